#include "helper/helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "helper/launchd.h"
#include "tovu-rpt/log.h"
#include "platform/descriptor_io.h"
#include "platform/path_wait.h"
#include "platform/helper_labels.h"
#include "platform/sysroot.h"

namespace {

const tovu::errlog g_folder_log("createFolder");
const tovu::errlog g_restore_log("moveRestoreFileIfNeeded");
const tovu::errlog g_helper_log("moveHelper");
const tovu::errlog g_bundle_log("moveAppBundle");
const tovu::errlog g_service_log("installService");
const tovu::errlog g_no_instant_log("installServiceNoInstant");
const tovu::errlog g_agent_log("uninstallAgent");
const tovu::errlog g_remove_log("uninstallServiceRemove");
const tovu::errlog g_test_move_log("testMoveFile");
const tovu::errlog g_test_instant_log("testInstantVersion");
const tovu::errlog g_test_file_log("createTestFile");

std::string service_label(const std::string& id) { return std::string(platform::helper_daemon_label) + "." + id; }
std::string agent_label(const std::string& id) { return std::string(platform::restart_agent_label) + "." + id; }

// A folder of ours that nobody else can change: no link, our owner, not
// writable by group or others.
bool private_folder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

gid_t admin_group() {
    const group* g = getgrnam("admin");
    return g ? g->gr_gid : 0;
}

// Copies the open file from into a new file to (never replacing one), with
// the owner and mode of from.
bool copy_open_file(int from, const struct stat& st, int dir, const std::string& name) {
    const int to = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0)
        return false;
    std::string bytes;
    bool ok = lseek(from, 0, SEEK_SET) == 0 && platform::read_all(from, bytes) &&
              platform::write_all(to, bytes.data(), bytes.size()) && fchown(to, st.st_uid, st.st_gid) == 0 &&
              fchmod(to, st.st_mode & 07777) == 0 && fsync(to) == 0;
    const int err = errno;
    ok = ::close(to) == 0 && ok;
    if (!ok) {
        unlinkat(dir, name.c_str(), 0);
        errno = err;
    }
    return ok;
}

// Copies a tree without following links; links are copied as links.
bool copy_tree(const std::string& from, const std::string& to) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(size_t(st.st_size) + 1);
        const ssize_t n = readlink(from.c_str(), target.data(), target.size());
        return n >= 0 && symlink(std::string(target.data(), size_t(n)).c_str(), to.c_str()) == 0;
    }
    if (S_ISREG(st.st_mode)) {
        const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        const int dir = ::open(tovu::dirname(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool ok = dir >= 0 && copy_open_file(fd, st, dir, tovu::basename(to));
        ::close(fd);
        if (dir >= 0)
            ::close(dir);
        return ok;
    }
    if (!S_ISDIR(st.st_mode))
        return true;  // devices, sockets and pipes have no place in a bundle
    if (mkdir(to.c_str(), 0755) != 0)
        return false;
    DIR* d = opendir(from.c_str());
    if (!d)
        return false;
    bool ok = true;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && !copy_tree(from + "/" + name, to + "/" + name))
            ok = false;
    }
    closedir(d);
    return ok;
}

void set_bundle_owner(const std::string& path, const std::string& relative, gid_t group, bool top) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    errno = 0;
    const bool ok = lchown(path.c_str(), 0, group) == 0 && (S_ISLNK(st.st_mode) || chmod(path.c_str(), 0775) == 0);
    if (!ok) {
        const std::string why = errno ? tovu::system_error_string() : std::string("Unknown error");
        if (top)
            g_bundle_log.fmt_verbose("failed to set permission %1%", why);
        else
            g_bundle_log.fmt_verbose("failed to set permissions for %1%:::%2%", relative, why);
    }
    if (!S_ISDIR(st.st_mode))
        return;
    DIR* d = opendir(path.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names)
        set_bundle_owner(path + "/" + n, relative.empty() ? n : relative + "/" + n, group, false);
}

}  // namespace

std::optional<std::string> restoreIDFromFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".dat") != 0)
        return std::nullopt;
    std::string id;
    for (size_t i = 0; i < name.size();) {
        if (name.compare(i, 4, ".dat") == 0) {
            i += 4;
        } else {
            id += name[i];
            ++i;
        }
    }
    if (id.empty() || id == "." || id == "..")
        return std::nullopt;
    return id;
}

std::string session_folder(const std::string& id) {
    return platform::system_path("/Library/VorqRuntime/sessions/" + id);
}

std::string installed_executable() {
    return platform::system_path("/Applications/Velmora.app/Contents/MacOS/velmora");
}

bool createFolder(const std::string& path, mode_t mode) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    if (!platform::make_folders(tovu::dirname(path), 0755) || (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) ||
        chmod(path.c_str(), mode) != 0) {
        g_folder_log.fmt_verbose("Failed to create directory: %1%", tovu::system_error_string());
        return false;
    }
    return true;
}

bool prepare_session_folder(const std::string& id) {
    const std::string runtime = platform::system_path("/Library/VorqRuntime");
    const std::string folder = session_folder(id);
    if (!createFolder(runtime, 0755) || !createFolder(runtime + "/sessions", 0755))
        return false;
    struct stat st;
    const bool fresh = lstat(folder.c_str(), &st) != 0;
    if (fresh && !createFolder(folder, 0755))
        return false;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        g_folder_log.fmt_verbose("wrong owner or type of %1%", folder);
        return false;
    }
    for (const char* sub : {"/helper", "/app"}) {
        const std::string path = folder + sub;
        if (lstat(path.c_str(), &st) != 0 && mkdir(path.c_str(), 0755) != 0) {
            g_folder_log.fmt_verbose("Failed to create directory: %1%", tovu::system_error_string());
            return false;
        }
        if (!private_folder(path)) {
            g_folder_log.fmt_verbose("wrong owner or mode of %1%", path);
            return false;
        }
    }
    // Only now may others add their lock files; the sticky bit keeps what
    // is ours ours.
    if (chmod(folder.c_str(), 01777) != 0) {
        g_folder_log.fmt_verbose("Failed to create directory: %1%", tovu::system_error_string());
        return false;
    }
    return true;
}

std::optional<std::string> moveRestoreFileIfNeeded(const std::string& file, const std::string& id, long owner) {
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) {
        g_restore_log.fmt_verbose("Restore file does not exist: %1%", file);
        return std::nullopt;
    }
    if (!prepare_session_folder(id)) {
        g_restore_log.fmt_verbose("Failed to create session folder");
        return std::nullopt;
    }
    const std::string folder = session_folder(id);
    const std::string name = id + ".dat";
    const int parent = ::open(tovu::dirname(file).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = parent < 0 ? -1
                              : openat(parent, tovu::basename(file).c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool moved = false;
    std::string why;
    if (fd < 0 || dir < 0 || fstat(fd, &st) != 0) {
        why = tovu::system_error_string();
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (owner >= 0 && st.st_uid != uid_t(owner)) {
        why = "the file belongs to another user";
    } else {
        // The very file opened goes in: a second name for it, else a copy.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        moved = linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                (errno == EXDEV && copy_open_file(fd, st, dir, name));
        if (!moved) {
            why = tovu::system_error_string();
        } else {
            // The old name goes only while it still names that file.
            struct stat now;
            if (fstatat(parent, tovu::basename(file).c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                now.st_dev == st.st_dev && now.st_ino == st.st_ino)
                unlinkat(parent, tovu::basename(file).c_str(), 0);
        }
    }
    for (int d : {fd, dir, parent})
        if (d >= 0)
            ::close(d);
    if (!moved) {
        g_restore_log.fmt_verbose("Failed to move file: %1%", why);
        return std::nullopt;
    }
    return folder + "/" + name;
}

std::optional<std::string> moveHelper(const std::string& helper, const std::string& id) {
    if (!tovu::file_exists(helper)) {
        g_helper_log.fmt_verbose("Helper file %1% does not exist", helper);
        return std::nullopt;
    }
    const std::string folder = session_folder(id) + "/helper";
    if (!createFolder(folder, 0755) || !private_folder(folder)) {
        g_helper_log.fmt_verbose("Failed to create helper folder");
        return std::nullopt;
    }
    const std::string to = folder + "/VelmoraHelper";
    bool ok = rename(helper.c_str(), to.c_str()) == 0;
    if (!ok && errno == EXDEV) {
        ok = copy_tree(helper, to);
        if (ok)
            unlink(helper.c_str());
    }
    ok = ok && chown(to.c_str(), 0, 0) == 0 && chmod(to.c_str(), 0755) == 0;
    if (!ok) {
        g_helper_log.fmt_verbose("Failed to move file to %1%: %2%", to, tovu::system_error_string());
        return std::nullopt;
    }
    return to;
}

std::optional<std::string> moveAppBundle(const std::string& bundle, const std::string& id) {
    const std::string folder = session_folder(id) + "/app";
    if (!createFolder(folder, 0755))
        g_bundle_log.fmt_verbose("Failed to create bundle folder");
    std::string name = bundle;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    const std::string to = folder + "/" + tovu::basename(name);
    if (!copy_tree(name, to)) {
        g_bundle_log.fmt_verbose("Failed to move bundle: %1%", tovu::system_error_string());
        return std::nullopt;
    }
    set_bundle_owner(to, std::string(), admin_group(), true);
    return to;
}

bool installService(const std::string& bundle, const std::string& file, const std::string& id) {
    if (bundle.empty() || file.empty()) {
        g_service_log.fmt_verbose("Insufficient arguments, exiting...");
        return false;
    }
    const std::optional<std::string> moved = moveRestoreFileIfNeeded(file, id);
    if (!moved) {
        g_service_log.fmt_verbose("Failed to move restore file");
        return false;
    }
    const std::optional<std::string> helper = moveHelper(tovu::get_exe_path(), id);
    if (!helper)
        return false;
    const std::optional<std::string> copy = moveAppBundle(bundle, id);
    if (!copy)
        return false;
    try {
        osx::launchd_daemon_install(service_label(id), {*helper, "-installed", "1", "-exePath",
                                                        *copy + "/Contents/MacOS/velmora", "-restoreFile", *moved});
    } catch (const tovu::exception& e) {
        g_service_log.fmt_verbose("Failed to install daemon: %1%", e.description());
        return false;
    }
    return tovu::file_exists(osx::launchd_daemon_path(service_label(id)));
}

bool installServiceNoInstant() {
    try {
        osx::launchd_daemon_install(platform::helper_daemon_label, {tovu::get_exe_path()});
    } catch (const tovu::exception& e) {
        g_no_instant_log.fmt_verbose("Failed to install daemon: %1%", e.description());
        return false;
    } catch (...) {
        g_no_instant_log.fmt_verbose("Failed to install daemon: unknown error");
        return false;
    }
    return tovu::file_exists(osx::launchd_daemon_path(platform::helper_daemon_label));
}

bool installAgent(const std::string& id, const std::string& executable, const std::string& file) {
    osx::launchd_agent_install(agent_label(id), {executable, "--connect-restore", file, "--on-connect",
                                                 "desktop?restart=continue", "--auto-close", "--wait-for-console"});
    return agentInstalled(id);
}

bool agentInstalled(const std::string& id) { return tovu::file_exists(osx::launchd_agent_path(agent_label(id))); }

bool uninstallAgent(const std::string& id) {
    osx::launchd_agent_uninstall(agent_label(id));
    return !agentInstalled(id);
}

bool uninstallService(const std::string& id) {
    osx::launchd_daemon_uninstall(service_label(id));
    return !tovu::file_exists(osx::launchd_daemon_path(service_label(id)));
}

void uninstallServiceRemove(const std::string& id) {
    g_remove_log.fmt_verbose("Removing all related files");
    try {
        // The job is unloaded while launchd can still read its file.
        uninstallService(id);
        tovu::delete_recursive(session_folder(id));
    } catch (...) {
        g_remove_log.fmt_verbose("Failed to remove launchd daemon plist: %1%", tovu::system_error_string());
    }
}

int run_test_sequence() {
    const std::string id = "test1245";
    try {
        tovu::delete_recursive(session_folder(id));
    } catch (const tovu::exception& e) {
        // An earlier run's folder that stays only shadows this run's check.
        g_test_file_log.fmt_verbose("Failed to remove an earlier test folder: %1%", e.description());
    }
    // A private folder: a name in /tmp could be anyone's link.
    char templ[] = "/tmp/velmora_helper_test_XXXXXX";
    if (!mkdtemp(templ)) {
        g_test_file_log.fmt_verbose("Failed to create test file");
        return 1;
    }
    const std::string temp = templ;
    const std::string file = temp + "/" + id + ".dat";
    auto create = [&] {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 || !platform::write_all(fd, "test", 4) || ::close(fd) != 0)
            g_test_file_log.fmt_verbose("Failed to create test file");
    };
    auto finish = [&](int status) {
        try {
            tovu::delete_recursive(temp);
        } catch (const tovu::exception& e) {
            // The status is the test's answer; a leftover private folder is not.
            g_test_file_log.fmt_verbose("Failed to remove the test folder: %1%", e.description());
        }
        return status;
    };
    create();
    if (!moveRestoreFileIfNeeded(file, id)) {
        g_test_move_log.fmt_verbose("Failed to move restore file");
        return finish(1);
    }
    tovu::delete_recursive(session_folder(id));
    create();
    if (!installService(platform::system_path("/Applications/Velmora.app"), file, id)) {
        g_test_instant_log.fmt_verbose("Failed to install service while simulating instant app rnr");
        return finish(1);
    }
    // The daemon just loaded installs the agent: its file is waited for,
    // 10 s of the framework clock at most.
    platform::wait_for_path(osx::launchd_agent_path(agent_label(id)), tovu::relative_to_real_ms(10000));
    uninstallAgent(id);
    uninstallService(id);
    tovu::delete_recursive(session_folder(id));
    return finish(0);
}
