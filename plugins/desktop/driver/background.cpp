#include "plugins/desktop/driver/background.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "tovu-rpt/config_store.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tovu_packet.h"

namespace desktop {

const char* const backgrounds_key = "/velmora/desktop/optimize/backgrounds";
const char* const active_key = "/velmora/desktop/optimize/active";

background_users& background_users::get() {
    static background_users* users = new background_users;
    return *users;
}

namespace {

// The per-user steps of different processes, one at a time.
class step_lock {
public:
    step_lock() {
        try {
            m_fd = open((tovu::private_base_dir() + "/velmora_desktop_optimize_bg_lock_" + std::to_string(geteuid()))
                            .c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        } catch (const tovu::exception&) {
        }
        if (m_fd >= 0)
            flock(m_fd, LOCK_EX);
    }
    ~step_lock() {
        if (m_fd >= 0)
            close(m_fd);
    }
    step_lock(const step_lock&) = delete;
    step_lock& operator=(const step_lock&) = delete;

private:
    int m_fd = -1;
};

std::string holders_path() {
    return tovu::private_base_dir() + "/velmora_desktop_optimize_bg_holders_" + std::to_string(geteuid());
}

void write_active_bg_count(int32_t n) {
    std::string bytes;
    tovu_packet<int32_t>::push(bytes, n);
    const std::string path = marker_path();
    // Never through a link someone planted, and private from the start.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw tovu::exception::function("open");
    const bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(fd);
    if (!ok)
        throw tovu::exception::function("write");
}

bool read_active();

// Under the step lock. A process that holds the replacement keeps a shared
// lock on the holders file, which the kernel drops when it dies: without
// any, a count above 0 or a set active entry was left by a process that
// died holding it, and nobody else would ever restore what it saved.
void restore_after_lost_holders(int holders) {
    const tovu::fmt_dbg log("background_users");
    if (holders < 0 || flock(holders, LOCK_EX | LOCK_NB) != 0)
        return;
    const int32_t n = current_active_bg_count();
    if (n != 0 || read_active()) {
        log.fmt_verbose("no live holder of the plain background but count %1%, restoring the saved one", n);
        try {
            write_active_bg_count(1);
            mac_optimize(true);
            write_active_bg_count(0);
        } catch (const tovu::exception& e) {
            log.fmt_verbose("failed to reset active sessions count: %1%", e.description());
        }
    }
    flock(holders, LOCK_UN);
}

int open_holders() {
    try {
        return open(holders_path().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } catch (const tovu::exception&) {
        return -1;
    }
}

}  // namespace

background_users::background_users() {
    const step_lock step;
    const int holders = open_holders();
    restore_after_lost_holders(holders);
    if (holders >= 0)
        close(holders);
}

background_users::~background_users() {
    if (m_holders >= 0)
        close(m_holders);
}

void background_users::acquire() {
    if (count.fetch_add(1) + 1 != 1)
        return;
    const step_lock step;
    if (m_holders < 0)
        m_holders = open_holders();
    restore_after_lost_holders(m_holders);
    if (m_holders >= 0)
        flock(m_holders, LOCK_SH);
    mac_optimize(false);
}

void background_users::release() {
    if (count.fetch_sub(1) - 1 != 0)
        return;
    const step_lock step;
    mac_optimize(true);
    if (m_holders >= 0)
        flock(m_holders, LOCK_UN);
}

void bg_hold::take() {
    if (!released)
        return;
    released = false;
    m_users->acquire();
}

void bg_hold::drop() {
    if (released)
        return;
    released = true;
    m_users->release();
}

std::string marker_path() {
    return tovu::private_base_dir() + "/velmora_desktop_optimize_bg_active_" + std::to_string(geteuid());
}

int32_t current_active_bg_count() {
    const tovu::fmt_dbg log("current_active_bg_count");
    try {
        const std::string path = marker_path();
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                return 0;
            throw tovu::exception::function("open");
        }
        char buf[4];
        const ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        if (n <= 0)
            throw tovu::exception("read");
        std::string bytes(buf, size_t(n));
        int32_t v = 0;
        tovu_packet<int32_t>::pop(bytes, v);
        return v;
    } catch (...) {
        log.fmt_verbose("failed to get active sessions count");
        return 0;
    }
}

void modify_active_bg_count(bool restore) {
    const tovu::fmt_dbg log("modify_active_bg_count");
    try {
        const int32_t n = current_active_bg_count();
        write_active_bg_count(restore ? n - 1 : n + 1);
    } catch (const tovu::exception& e) {
        log.fmt_verbose("failed to write active sessions count: %1%", e.description());
    } catch (const std::exception& e) {
        log.fmt_verbose("failed to write active sessions count: %1%", e.what());
    } catch (...) {
        log.fmt_verbose("failed to write active sessions count");
    }
}

namespace {

bool read_active() {
    const std::string v = xstd::get_config_string_ex(xstd::storage_user, active_key);
    return atoll(v.c_str()) != 0;
}

std::vector<std::string> read_backgrounds() {
    std::vector<std::string> list;
    std::string v = xstd::get_config_string_ex(xstd::storage_user, backgrounds_key);
    if (v.empty())
        return list;
    try {
        tovu_packet<std::vector<std::string>>::pop(v, list);
    } catch (const tovu::exception&) {
        list.clear();
    }
    return list;
}

}  // namespace

void mac_optimize(bool restore) {
    std::unique_ptr<platform::desktop_pictures> screens = platform::make_desktop_pictures();
    mac_optimize(restore, *screens);
}

void mac_optimize(bool restore, platform::desktop_pictures& screens) {
    const tovu::fmt_dbg log("mac_optimize");
    static std::once_flag once;
    std::call_once(once, [] {
        if (!xstd::storage_ready())
            xstd::init_storage();
    });
    const int32_t count = current_active_bg_count();
    const bool active = read_active();
    log.fmt_verbose("%1% background", restore ? "restoring" : "removing");
    const size_t n = screens.screen_count();
    if (restore && count == 1 && active) {
        const std::vector<std::string> paths = read_backgrounds();
        if (paths.empty()) {
            log.fmt_verbose("failed to get backgrounds restore info, bailing early");
            return;
        }
        if (n != paths.size()) {
            log.fmt_verbose("display count mismatch, have %1% screens with %2% backgrounds", n, paths.size());
            log.fmt_verbose(
                "will attempt to restore as much as possible, replacing non existing backgrounds with the one from "
                "the last screen");
        }
        for (size_t i = 0; i < n; ++i) {
            std::string error;
            if (!screens.set_picture(i, i < paths.size() ? paths[i] : paths.back(), error))
                log.fmt_verbose("failed to restore background for screen %1%: %2%", i,
                                error.empty() ? "(null)" : error);
        }
        xstd::set_config_string_ex(xstd::storage_user, active_key, "0");
    } else if (!restore && count == 0 && !active) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < n; ++i) {
            paths.push_back(screens.picture(i));
            std::string error;
            if (!screens.set_plain(i, error))
                log.fmt_verbose("failed to set gray background for screen %1%: %2%", i,
                                error.empty() ? "(null)" : error);
        }
        // Without a screen nothing was replaced: marked replaced, the empty
        // list would make every later restore give up, and the count with it.
        if (n > 0) {
            std::string packed;
            tovu_packet<std::vector<std::string>>::push(packed, paths);
            xstd::set_config_string_ex(xstd::storage_user, backgrounds_key, packed);
            xstd::set_config_string_ex(xstd::storage_user, active_key, "1");
        }
    }
    modify_active_bg_count(restore);
}

}  // namespace desktop
