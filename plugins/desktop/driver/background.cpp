/*
 * Swaps the desktop pictures of all screens for a plain one and later puts them back, with two
 * levels of counting so that only the outermost user touches the screens. A bg_hold claims at most
 * once, the process-wide counter passes on only its first claim and its last release, and
 * mac_optimize then reads the user's marker file to see whether other processes still hold the
 * replacement. The saved pictures and the active flag live in the configuration store, so the
 * process that restores need not be the one that replaced.
 */
#include "plugins/desktop/driver/background.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "tovu-rpt/config_store.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/log.h"
#include "platform/sysroot.h"
#include "tovu-rpt/tovu_packet.h"

namespace desktop {

const char* const grey_picture = "/Library/Desktop Pictures/Solid Colors/Solid Gray Dark.png";
const char* const backgrounds_key = "/velmora/desktop/optimize/backgrounds";
const char* const active_key = "/velmora/desktop/optimize/active";

background_users& background_users::get() {
    // Never destroyed, so a bg_hold that drops its claim while the process exits still finds the
    // counter.
    static background_users* users = new background_users;
    return *users;
}

void background_users::acquire() {
    // fetch_add returns the old value, so only the step from 0 to 1 gets through; a second claim
    // in the process changes neither the screens nor the marker file.
    if (count.fetch_add(1) + 1 == 1)
        mac_optimize(false);
}

void background_users::release() {
    if (count.fetch_sub(1) - 1 == 0)
        mac_optimize(true);
}

// The released flag makes take and drop idempotent: repeated calls count once, and the
// destructor's drop does nothing after an explicit one.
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
    // The effective user id in the name gives each user a count of their own.
    return tovu::private_base_dir() + "/velmora_desktop_optimize_bg_active_" + std::to_string(geteuid());
}

int32_t current_active_bg_count() {
    const tovu::fmt_dbg log("current_active_bg_count");
    try {
        const std::string path = marker_path();
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // No file is the normal state before the first claim, so it counts as 0 without a log
            // line. Other failures are logged below and also read as 0.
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
        std::string bytes;
        tovu_packet<int32_t>::push(bytes, restore ? n - 1 : n + 1);
        const std::string path = marker_path();
        // Never through a link someone planted, and private from the start.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw tovu::exception::function("open");
        // A short write counts as a failure too, because a cut integer could not be read back as
        // the count.
        const bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
        close(fd);
        if (!ok)
            throw tovu::exception::function("write");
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
    // A missing or non-numeric value parses as 0, which means not active.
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
        // A failed parse may have left some entries behind; an empty list tells the caller there
        // is nothing to restore.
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
    // The storage may already have been set up by the program around it, so it is initialised only
    // when not ready, and tested once per process.
    std::call_once(once, [] {
        if (!xstd::storage_ready())
            xstd::init_storage();
    });
    // This is the count before the call's own change. With two processes, the first sees 0,
    // replaces and writes 1; the second sees 1 and only writes 2. On the way back the first to end
    // sees 2 and only writes 1; the last sees 1 and restores.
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
            // Screens beyond the saved list get its last entry: with two saved paths and three
            // screens, screen 2 gets paths[1]. A failure on one screen does not stop the others.
            if (!screens.set_picture(i, i < paths.size() ? paths[i] : paths.back(), error))
                log.fmt_verbose("failed to restore background for screen %1%: %2%", i,
                                error.empty() ? "(null)" : error);
        }
        xstd::set_config_string_ex(xstd::storage_user, active_key, "0");
    } else if (!restore && count == 0 && !active) {
        std::vector<std::string> paths;
        const std::string grey = platform::system_path(grey_picture);
        for (size_t i = 0; i < n; ++i) {
            // Read before the replacement; afterwards the screen would report the grey picture.
            paths.push_back(screens.picture(i));
            std::string error;
            if (!screens.set_picture(i, grey, error))
                log.fmt_verbose("failed to set gray background for screen %1%: %2%", i,
                                error.empty() ? "(null)" : error);
        }
        // Without a screen nothing was replaced: marked replaced, the empty
        // list would make every later restore give up, and the count with it.
        if (n > 0) {
            std::string packed;
            tovu_packet<std::vector<std::string>>::push(packed, paths);
            // The list is stored before the flag, so a flag of 1 is never written ahead of the
            // paths it stands for.
            xstd::set_config_string_ex(xstd::storage_user, backgrounds_key, packed);
            xstd::set_config_string_ex(xstd::storage_user, active_key, "1");
        }
    }
    // Also reached when neither branch applied, as each process counts even if it left the screens
    // alone.
    modify_active_bg_count(restore);
}

}  // namespace desktop
