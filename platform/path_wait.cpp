// Waiting for a file to appear: see path_wait.h.
#include "platform/path_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The nearest folder above path that exists ("/" at worst).
std::string existing_folder(std::string path) {
    for (;;) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return ".";
        path.resize(slash ? slash : 1);
        if (path == "/" || exists(path))
            return path;
    }
}

}  // namespace

bool wait_for_path(const std::string& path, int64_t timeout_ms) {
    if (exists(path))
        return true;
    if (timeout_ms <= 0)
        return false;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return false;
    const int64_t deadline = now_ms() + timeout_ms;
    bool found = false;
    for (;;) {
        // Watched before the look, so an entry made in between still wakes us.
        if (inotify_add_watch(fd, existing_folder(path).c_str(), IN_CREATE | IN_MOVED_TO) < 0 && errno != ENOENT)
            break;
        if ((found = exists(path)))
            break;
        const int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) < 0 && errno != EINTR)
            break;
        char events[4096];
        while (::read(fd, events, sizeof events) > 0) {
        }
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    return found;
}

}  // namespace platform
