#include "plugins/desktop/x11/desktop_pictures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/display_list.h"
#include "tovu-rpt/lockfile.h"

namespace platform {
namespace {

class registry final : public desktop_pictures {
public:
    explicit registry(size_t screens) : m_screens(screens) {}
    size_t screen_count() override { return m_screens; }

    std::string picture(size_t screen) override {
        std::string out;
        const int fd = open(entry(screen).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < 65536)
            out.append(buf, size_t(n));
        close(fd);
        return out;
    }

    bool set_picture(size_t screen, const std::string& path, std::string& error) override {
        if (screen >= m_screens) {
            error = "no screen " + std::to_string(screen);
            return false;
        }
        struct stat st {};
        if (!path.empty() && (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
            error = "The file \"" + path + "\" couldn't be opened because there is no such file.";
            return false;
        }
        try {
            const std::string dir = folder();
            const std::string target = entry(screen);
            if (path.empty())
                return unlink(target.c_str()) == 0 || errno == ENOENT || fail(error);
            // A new file replaces the old one whole: readers in other
            // processes see one picture or the other.
            const std::string temp = target + ".new." + std::to_string(getpid());
            unlink(temp.c_str());
            const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0)
                return fail(error);
            const bool written = write(fd, path.data(), path.size()) == ssize_t(path.size());
            close(fd);
            if (!written || rename(temp.c_str(), target.c_str()) != 0) {
                unlink(temp.c_str());
                return fail(error);
            }
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }

private:
    static bool fail(std::string& error) {
        error = strerror(errno);
        return false;
    }
    static std::string folder() {
        const std::string dir = tovu::private_base_dir() + "/desktop_pictures";
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error(strerror(errno));
        return dir;
    }
    static std::string entry(size_t screen) {
        try {
            return folder() + "/" + std::to_string(screen);
        } catch (const std::exception&) {
            return std::string();
        }
    }
    size_t m_screens;
};

}  // namespace

std::unique_ptr<desktop_pictures> make_desktop_pictures() {
    std::vector<display_info> displays;
    std::string error;
    active_displays(displays, error);
    return std::unique_ptr<desktop_pictures>(new registry(displays.size()));
}

}  // namespace platform
