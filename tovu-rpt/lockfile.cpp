#include "tovu-rpt/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/threads.h"

namespace tovu {

namespace {

const char* const lock_name = "writeacc.dat";
const char* const marker_name = "remove.dir";
const uint32_t max_instances = 1000;
// Where no candidate can ever be locked (an unwritable parent) the folder
// search would not end; it gives up after this many numbered tries.
const uint32_t max_directory_candidates = 1000;

std::set<std::string>* g_held = nullptr;  // under the global framework lock

std::set<std::string>& held() {
    if (!g_held)
        g_held = new std::set<std::string>;
    return *g_held;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class lock_result { locked, busy, stale };

// Takes the record lock on a freshly opened descriptor and checks that the
// path still names the locked file: a holder deletes its file while still
// holding the lock, so a lock won on a file that is gone meanwhile is no lock.
lock_result lock_fd(int fd, const std::string& path) {
    struct flock query = {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    struct flock take = query;
    if (fcntl(fd, F_GETLK, &query) != 0 || fcntl(fd, F_SETLK, &take) != 0)
        return lock_result::busy;
    struct stat by_fd, by_path;
    if (fstat(fd, &by_fd) == 0 && lstat(path.c_str(), &by_path) == 0 && same_file(by_fd, by_path))
        return lock_result::locked;
    return lock_result::stale;
}

void sleep_ms(int ms) { usleep(useconds_t(ms) * 1000); }

}  // namespace

void init_util_fs() {
    framework_lock g;
    held();
}

bool lock_registry_ready() {
    framework_lock g;
    return g_held != nullptr;
}

std::string private_base_dir() {
    std::string dir;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        dir = std::string(runtime) + "/velmora";
    } else {
        const char* tmp = getenv("TMPDIR");
        std::string parent = (tmp && tmp[0] == '/') ? tmp : "/tmp";
        while (parent.size() > 1 && parent.back() == '/')
            parent.pop_back();
        dir = parent + "/velmora-" + std::to_string(geteuid());
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw exception::system_error_context("private_base_dir", "mkdir", dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw exception::system_error_context("private_base_dir", "open", dir);
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
              ((st.st_mode & 077) == 0 || fchmod(fd, 0700) == 0);
    ::close(fd);
    if (!ok) {
        exception e = exception::function("private_base_dir");
        e.stream() << " [" << dir << "] not a private folder of this user";
        throw e;
    }
    return dir;
}

// ---- lock_file ---------------------------------------------------------

lock_file::lock_file(const std::string& path, unsigned mode) : m_path(path) {
    try {
        framework_lock g;
        if (held().count(path))
            return;
        // A few tries: a file deleted by its previous holder right after we
        // opened it is opened (created) again.
        for (int attempt = 0; attempt < 3 && m_fd < 0; ++attempt) {
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            mode_t(mode));
            if (fd < 0)
                return;
            lock_result r = lock_fd(fd, path);
            if (r == lock_result::locked) {
                held().insert(path);
                m_fd = fd;
                return;
            }
            ::close(fd);
            if (r == lock_result::busy)
                return;
        }
    } catch (...) {
        // Never throws: the caller asks locked().
    }
}

lock_file::~lock_file() {
    if (m_fd < 0)
        return;
    try {
        framework_lock g;
        // Deleted before the lock goes, so nobody can win a lock on a file
        // that is about to disappear.
        unlink(m_path.c_str());
        ::close(m_fd);
        m_fd = -1;
        held().erase(m_path);
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

std::string lock_file::locked_by() const {
    if (m_fd >= 0)
        return std::to_string(getpid());
    try {
        // Held throughout: closing our probe descriptor would drop a record
        // lock that another object of this process took on the same file.
        framework_lock g;
        if (held().count(m_path))
            return std::to_string(getpid());
        int fd = ::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return std::string();
        struct flock query = {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        int rc = fcntl(fd, F_GETLK, &query);
        ::close(fd);
        if (rc != 0 || query.l_type == F_UNLCK)
            return std::string();
        return std::to_string(query.l_pid);
    } catch (...) {
        return std::string();
    }
}

// ---- lock_directory ----------------------------------------------------

lock_directory::lock_directory(const std::string& dir, const std::string& name) {
    std::string base = dir;
    if (base.empty()) {
        try {
            base = get_current_dir();
        } catch (...) {
            base = ".";
        }
    }
    // The created flag means made here: a folder that was there before
    // (the caller's, perhaps empty) is never removed.
    if (name.empty())
        m_created = mkdir(base.c_str(), 0755) == 0;
    for (uint32_t n = 0;; ++n) {
        const std::string candidate = n == 0 ? base : base + name + "_" + std::to_string(n);
        m_lock.reset();
        m_lock.reset(new lock_file(candidate + "/" + lock_name));
        m_path = candidate;
        if (m_lock->locked())
            return;
        if (m_created)
            rmdir(candidate.c_str());
        if (n == max_directory_candidates) {
            m_created = false;
            fmt_dbg("lock_directory", true).fmt_verbose("no folder could be locked for %1%", base);
            return;
        }
        m_created = mkdir((base + name + "_" + std::to_string(n + 1)).c_str(), 0755) == 0;
    }
}

lock_directory::~lock_directory() {
    m_lock.reset();
    if (m_created)
        rmdir(m_path.c_str());
}

// ---- lock_instance -----------------------------------------------------

// Everything in folder but its lock file.
static bool empty_instance_folder(const std::string& folder) {
    bool ok = true;
    read_dir entries(folder);
    for (std::string name = entries.next(); !name.empty(); name = entries.next()) {
        if (name == lock_name)
            continue;
        try {
            delete_recursive(folder + "/" + name);
        } catch (...) {
            ok = false;
        }
    }
    return ok;
}

lock_instance::lock_instance(const std::string& base) {
    try {
        create_directory(base);
    } catch (...) {
        // It may be there already; what uses it next reports a real fault.
    }
    while (m_counter < max_instances) {
        ++m_counter;
        const std::string candidate = base + "/" + std::to_string(m_counter);
        try {
            create_directory(candidate);
        } catch (...) {
            // It may be there already; what uses it next reports a real fault.
        }
        m_lock.reset();
        m_lock.reset(new lock_file(candidate + "/" + lock_name));
        m_path = candidate;
        if (!m_lock->locked())
            continue;
        const std::string marker = candidate + "/" + marker_name;
        if (file_exists(marker)) {
            // Left by an instance that has ended. It is emptied while we keep
            // its lock, so an instance starting at the same moment cannot
            // claim it in between and lose its files to our clean-up.
            if (!empty_instance_folder(candidate)) {
                m_lock.reset();
                sleep_ms(1);
                continue;
            }
        }
        try {
            put_file(marker, std::string());
        } catch (...) {
            m_lock.reset();
            throw;
        }
        return;
    }
}

}  // namespace tovu
