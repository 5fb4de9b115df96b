#include "common/saved_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "tovu-rpt/cmdline.h"
#include "common/config_init.h"
#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "platform/sysroot.h"
#include "common/session.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/url.h"

namespace velmora {

namespace {

const tovu::errlog g_connect_log("connect_file");
const tovu::errlog g_lock_log("lock_session");
const tovu::errlog g_console_log("user_on_console");
const tovu::errlog g_join_log("get_join_page_url");

// A stale holder must not keep a restoring program from starting for ever:
// the waits (500 ms, then 500 ms longer each time) end after this much.
const int64_t restore_lock_wait_limit_ms = 120000;

const char* const saved_members[] = {"session_params", "connect_params", "external_params",
                                     "app_run",        "app_on",         "reconnect_params",
                                     "binary",         "args"};

[[noreturn]] void refuse(const std::string& why) {
    tovu::exception e = tovu::exception::function("restore_file");
    e.stream() << " " << why;
    throw e;
}

bool texts_only(const vorqjson::element& e) {
    const vorqjson::object_type* o = e.c_object();
    if (!o)
        return false;
    for (const auto& m : *o)
        if (!m.second.c_string())
            return false;
    return true;
}

// The real folder a path names, "" when it cannot be resolved.
std::string real_dir(const std::string& dir) {
    std::unique_ptr<char, void (*)(void*)> p(realpath(dir.c_str(), nullptr), free);
    return p ? std::string(p.get()) : std::string();
}

bool hex_dat_name(const std::string& name) {
    const size_t n = name.size();
    if (n <= 4 || name.compare(n - 4, 4, ".dat") != 0)
        return false;
    return std::all_of(name.begin(), name.end() - 4,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The "--wait-for-console" test: whether the console belongs to this user.
bool user_on_console() {
    const std::string console = platform::system_path("/dev/console");
    struct stat st;
    if (stat(console.c_str(), &st) != 0) {
        g_console_log.fmt_verbose("failed to stat console %1%", tovu::system_error_string());
        return false;
    }
    return st.st_uid == geteuid();
}

// A pause on the framework clock, so the test time scale reaches it.
void pause_ms(int64_t ms) {
    tovu::semaphore never(1, 0);
    never.wait_ms(ms);
}

void merge_members(vorqjson::element& into, const vorqjson::element& from) {
    const vorqjson::object_type* o = from.c_object();
    if (!o)
        return;
    vorqjson::object_type* target = into.make_object();
    for (const auto& m : *o)
        (*target)[m.first] = m.second;
}

}  // namespace

vorqjson::element restore_file_parse(const std::string& bytes) {
    if (bytes.empty())
        refuse("empty file");
    if (bytes.size() > restore_file_limit)
        refuse("larger than " + std::to_string(restore_file_limit) + " bytes");
    netbuf in;
    in.append(bytes);
    vorqjson::element e;
    try {
        e.pop(in, false);
    } catch (const tovu::exception& x) {
        refuse("not a saved element (" + x.description() + ")");
    }
    // The element is taken off the end: whatever is left stood before it.
    if (!in.empty())
        refuse("stray bytes before the saved element");
    const vorqjson::object_type* o = e.c_object();
    if (!o)
        refuse("not an object");
    for (const auto& m : *o)
        if (std::find_if(std::begin(saved_members), std::end(saved_members),
                         [&](const char* name) { return m.first == name; }) == std::end(saved_members))
            refuse("unknown member \"" + m.first + "\"");
    const vorqjson::element* session_params = e.c_get("session_params");
    if (!session_params || !texts_only(*session_params))
        refuse("\"session_params\" is not an object of texts");
    const vorqjson::element* sid = session_params->c_get("sid_string");
    if (!sid || sid->c_string()->empty())
        refuse("no sid");
    for (const char* name : {"connect_params", "reconnect_params"}) {
        const vorqjson::element* m = e.c_get(name);
        if (m && !m->is_null() && !texts_only(*m))
            refuse(std::string("\"") + name + "\" is not an object of texts");
    }
    for (const char* name : {"external_params", "app_run", "app_on"}) {
        const vorqjson::element* m = e.c_get(name);
        if (m && !m->is_null() && !m->c_object())
            refuse(std::string("\"") + name + "\" is not an object");
    }
    for (const char* name : {"binary", "args"}) {
        const vorqjson::element* m = e.c_get(name);
        if (m && !m->is_null() && !m->c_string())
            refuse(std::string("\"") + name + "\" is not a text");
    }
    return e;
}

vorqjson::element restore_file_read(const std::string& path) {
    // Non-blocking, so a FIFO put in its place cannot hold start-up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        refuse("cannot open " + path + ": " + tovu::system_error_string());
    std::string bytes;
    std::string fault;
    struct stat st;
    if (fstat(fd, &st) != 0)
        fault = "cannot examine " + path + ": " + tovu::system_error_string();
    else if (!S_ISREG(st.st_mode))
        fault = path + " is not a regular file";
    else if (st.st_uid != geteuid() && st.st_uid != 0)
        fault = path + " belongs to another user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        fault = path + " is writable by other users";
    else if (st.st_size <= 0)
        fault = path + " is empty";
    else if (uint64_t(st.st_size) > restore_file_limit)
        fault = path + " is larger than " + std::to_string(restore_file_limit) + " bytes";
    else if (!tovu::read_all(fd, bytes))
        fault = "cannot read " + path + ": " + tovu::system_error_string();
    ::close(fd);
    if (!fault.empty())
        refuse(fault);
    return restore_file_parse(bytes);
}

bool restore_file_deletable(const std::string& path) {
    const std::string name = tovu::basename(path);
    if (!hex_dat_name(name))
        return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return false;
    const std::string dir = real_dir(tovu::dirname(path));
    if (dir.empty())
        return false;
    try {
        if (dir == real_dir(tovu::private_base_dir()))
            return true;
    } catch (const tovu::exception&) {
    }
    const std::string helper = real_dir(platform::system_path("/Library/VorqRuntime/sessions"));
    return !helper.empty() && real_dir(tovu::dirname(dir)) == helper &&
           tovu::basename(dir) + ".dat" == name;
}

tovu::object<tovu::lock_file> lock_session(const std::string& path, std::string* holder) {
    const std::string lock_path = path + ".lock";
    g_lock_log.fmt_verbose("creating session lock %1%", lock_path);
    tovu::object<tovu::lock_file> lock(new tovu::lock_file(lock_path, 0600));
    if (!lock->locked()) {
        if (holder)
            *holder = lock->locked_by();
        g_lock_log.fmt_verbose("failed to lock session: %1%", tovu::system_error_string());
        return tovu::object<tovu::lock_file>();
    }
    // Private whatever mode an older lock file of the same name was left with.
    if (fchmod(lock->m_fd, 0600) != 0)
        g_lock_log.fmt_verbose("failed to chmod on sessions lock: %1%", tovu::system_error_string());
    return lock;
}

std::string get_join_page_url(const std::string& link, const std::string& host_name) {
    if (link.empty() || host_name.empty()) {
        g_join_log.fmt_verbose("one or both parameters are empty");
        return std::string();
    }
    std::string host = host_name;
    replace_all(host, "www-*.", "www.");
    const tovu::url u(link);
    const int port = u.resolve_port();
    std::string code;
    auto cmdline = u.params.find("cmdline");
    if (cmdline != u.params.end()) {
        std::vector<std::string> args;
        tovu::parse_cmdline(cmdline->second, args, false);
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--connect") {
                code = args[i + 1];
                break;
            }
    } else {
        g_join_log.fmt_verbose("no cmdline in download link");
    }
    if (code.empty()) {
        g_join_log.fmt_verbose("failed to parse session code");
        return std::string();
    }
    std::string out = u.protocol + "://" + host;
    if (!((u.protocol == "https" && port == 443) || (u.protocol == "http" && port == 80)))
        out += ":" + std::to_string(port);
    return out + "/join/" + code;
}

// ---- the session's saved state -------------------------------------------

bool session::connect_file_save(const std::string& dir, std::string& out) {
    tovu::object<session_link> link;
    {
        tovu::rec_lock l(m_lock);
        if (!m_connect_file.empty()) {
            g_connect_log.fmt_verbose("state already exists");
            out = m_connect_file;
            return true;
        }
        link = m_channel;
    }
    if (!link) {
        g_connect_log.fmt_verbose("saving state when not connected!");
        return false;
    }
    vorqjson::element content;
    vorqjson::object_type& members = *content.make_object();
    for (const char* name : {"session_params", "connect_params", "external_params", "app_run", "app_on"}) {
        vorqjson::element e;
        m_config->get_element(name, e);
        members[name] = e;
    }
    std::map<std::string, std::string> secrets;
    try {
        link->secret_get(secrets);
    } catch (...) {
        secrets.clear();
    }
    members["reconnect_params"].set(secrets);
    const std::string sid = m_config->get("session_params.sid_string");
    if (sid.empty()) {
        g_connect_log.fmt_verbose("saving state when no sid string!");
        return false;
    }
    const std::string path = dir + "/" + xstd::hexcode(sid) + ".dat";
    try {
        *members["binary"].make_string() = tovu::get_exe_path();
    } catch (const tovu::exception&) {
    }
    *members["args"].make_string() = "--connect-restore \"" + path + "\"";
    try {
        tovu::create_directory(dir);
    } catch (const tovu::exception&) {
    }
    g_connect_log.fmt_verbose("saving connection %1%", path);
    tovu::object<tovu::lock_file> lock = lock_session(path, nullptr);
    if (!lock) {
        g_connect_log.fmt_verbose("session already locked!");
        return false;
    }
    try {
        netbuf bytes;
        content.push(bytes);
        // The file carries the session's keys and reconnect secrets: never
        // readable by other users, not even for a moment.
        tovu::put_file_private(path, bytes.to_string());
    } catch (const tovu::exception& e) {
        g_connect_log.fmt_verbose("failed to save file %1%", e.description());
        return false;
    }
    g_connect_log.fmt_verbose("saved to %1%", path);
    tovu::rec_lock l(m_lock);
    m_connect_file = path;
    m_session_lock = lock;
    out = path;
    return true;
}

void session::connect_file_clear(bool remove) {
    std::string path;
    tovu::object<tovu::lock_file> lock;  // released at the end of this call
    {
        tovu::rec_lock l(m_lock);
        path.swap(m_connect_file);
        lock.swap(m_session_lock);
    }
    if (!path.empty() && remove) {
        g_connect_log.fmt_verbose("clear session file %1%: %2%", m_active.load(), path);
        try {
            tovu::delete_file(path);
        } catch (const tovu::exception&) {
        }
    }
}

bool session::connect_file_exists() {
    tovu::rec_lock l(m_lock);
    return bool(m_session_lock);
}

bool session::connect_check(std::string* holder) {
    const std::vector<std::string> args = m_config->get_vector("app_args");
    m_log.fmt_verbose("checking %1% arguments for connect", args.size());
    const bool wait = std::find(args.begin(), args.end(), "--wait-for-console") != args.end();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (!starts_with(args[i], "--connect"))
            continue;
        if (get_arg_value(args, "--connect", i, true))
            m_config->set("session_params.code", args[i]);
        else if (get_arg_value(args, "--connect-restore", i, true))
            connect_restore(args[i], wait, holder);
    }
    return m_config->child_count("connect_params") > 0 && m_config->child_count("session_params") > 0;
}

bool session::connect_restore(const std::string& file, bool wait_for_console, std::string* holder) {
    m_log.fmt_verbose("checking %1%", file);
    std::string path;
    // A file that cannot be used is deleted, but only where saved sessions
    // live: the argument may name any file of the user.
    auto reject = [&](const std::string& why) {
        m_log.fmt_verbose("invalid connect file %1%: %2%", path.empty() ? file : path, why);
        if (!path.empty() && restore_file_deletable(path)) {
            m_log.fmt_verbose("deleting invalid connect file");
            try {
                tovu::delete_file(path);
            } catch (const tovu::exception&) {
            }
        } else {
            m_log.fmt_verbose("not deleting %1%: not a saved session file", file);
        }
        return false;
    };
    vorqjson::element content;
    try {
        path = tovu::expand_filename(file);
        content = restore_file_read(path);
    } catch (const tovu::exception& e) {
        return reject(e.description());
    }

    tovu::object<tovu::lock_file> lock;
    int64_t delay = 500, waited = 0;
    for (;;) {
        const bool allowed = !wait_for_console || user_on_console();
        std::string by;
        if (allowed) {
            lock = lock_session(path, &by);
            if (lock)
                break;
            if (holder)
                *holder = by;
        }
        m_log.fmt_verbose("cannot lock session: %1% %2%", by, allowed ? "" : "not on console");
        if (waited >= restore_lock_wait_limit_ms) {
            // Another run owns the file: it is left to that run.
            m_log.fmt_verbose("giving up on the session lock of %1% after %2% ms", path, waited);
            return false;
        }
        pause_ms(delay);
        waited += delay;
        delay += 500;
    }

    try {
        // The content may have changed while we waited.
        content = restore_file_read(path);
        {
            tovu::rec_lock l(m_lock);
            m_session_lock = lock;
            m_connect_file = path;
        }
        *content.get("session_params.__restore_connection__").make_string() = "true";
        for (const char* name : {"session_params", "connect_params", "reconnect_params", "external_params"}) {
            const vorqjson::element* m = content.c_get(name);
            if (m && !m->is_null())
                m_config->set_element(name, *m);
            else
                m_config->erase(name);
        }
        configuration_ptr process = configuration_simple("config");
        for (const char* name : {"app_run", "app_on"}) {
            vorqjson::element merged;
            m_config->get_element(name, merged);
            if (const vorqjson::element* m = content.c_get(name))
                merge_members(merged, *m);
            if (!merged.is_null())
                process->set_element(name, merged);
        }
    } catch (const tovu::exception& e) {
        {
            tovu::rec_lock l(m_lock);
            m_session_lock = tovu::object<tovu::lock_file>();
            m_connect_file.clear();
        }
        return reject(e.description());
    }
    return true;
}

}  // namespace velmora
