#include "helper/launchd.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "helper/launchd_messages.h"
#include "tovu-rpt/log.h"
#include "platform/path_wait.h"
#include "platform/sysroot.h"
#include "tovu-rpt/process.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/xml.h"

namespace tovu {

void plist_elem::add_text(std::string& out, const std::string& tag, const std::string& text) {
    xml_write_string w(&out);
    w.xml_sax_element_begin(tag);
    w.xml_sax_element_children();
    w.xml_sax_text(text);
    w.xml_sax_element_end(tag);
}

plist_elem::plist_elem(const std::string& key, const std::string& value) {
    add_text(m_text, "key", key);
    m_text += "\n";
    add_text(m_text, "string", value);
}

plist_elem::plist_elem(const std::string& key, const char* value) : plist_elem(key, std::string(value ? value : "")) {}

plist_elem::plist_elem(const std::string& key, bool value) {
    add_text(m_text, "key", key);
    m_text += value ? "\n<true/>" : "\n<false/>";
}

plist_elem::plist_elem(const std::string& key, const std::vector<std::string>& values) {
    add_text(m_text, "key", key);
    m_text += "\n";
    list(values);
}

plist_elem::plist_elem(const std::string& key, const char* const* values) {
    add_text(m_text, "key", key);
    m_text += "\n";
    std::vector<std::string> copied;
    for (; values && *values; ++values)
        copied.push_back(*values);
    list(copied);
}

void plist_elem::list(const std::vector<std::string>& values) {
    m_text += "<array>\n";
    for (const std::string& v : values) {
        m_text += "\t";
        add_text(m_text, "string", v);
        m_text += "\n";
    }
    m_text += "</array>";
}

std::string get_plist(const std::vector<plist_elem>& elements) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n";
    for (const plist_elem& e : elements)
        out += e.text() + "\n";
    out += "</dict>\n</plist>";
    return out;
}

}  // namespace tovu

namespace {

const tovu::errlog g_log("launchd");
const tovu::errlog g_v2_log("launchd_agent_start_v2");
const tovu::errlog g_console_log("get_console");
const tovu::errlog g_attached_log("attached_to_console");

// Writes a job file whole, readable by all, root's.
void write_job(const std::string& path, const std::vector<tovu::plist_elem>& elements) {
    g_log.fmt_verbose("writing pinfo: %1%", path);
    platform::make_folders(tovu::dirname(path), 0755);
    tovu::put_file(path, tovu::get_plist(elements));
    if (chmod(path.c_str(), 0644) != 0 || chown(path.c_str(), 0, 0) != 0)
        g_log.fmt_verbose("cannot set the owner and mode of %1%: %2%", path, tovu::system_error_string());
}

// Loads run detached; an unload is waited for (at most 30 s), so the job
// file it reads is still there when the caller removes it next.
void run_launchctl(const std::vector<std::string>& args, bool wait = false) {
    tovu::process::system(launchctl_path(), args, wait ? 30000 : -1);
}

void for_every_session(const std::string& label, bool start) {
    if (!osx::is_os_version_or_later(10, 10)) {
        const bool attached = osx::attached_to_console();
        const uid_t console = osx::get_console();
        for (const auto& s : get_sessions())
            osx::launchd_agent_start(s.first, label, start, attached && s.first == console);
        return;
    }
    for (const auto& s : get_sessions())
        launchd_agent_start_v2(s.first, s.second, label, start);
}

}  // namespace

std::string launchctl_path() { return platform::system_path("/bin/launchctl"); }

namespace osx {

std::string launchd_daemon_path(const std::string& label) {
    return platform::system_path("/Library/LaunchDaemons/" + label + ".plist");
}

std::string launchd_agent_path(const std::string& label) {
    return platform::system_path("/Library/LaunchAgents/" + label + ".plist");
}

void launchd_daemon_install(const std::string& label, const std::vector<std::string>& arguments) {
    write_job(launchd_daemon_path(label), {tovu::plist_elem("Label", label), tovu::plist_elem("ProgramArguments", arguments),
                                           tovu::plist_elem("RunAtLoad", true), tovu::plist_elem("OnDemand", false)});
    launchd_daemon_start(label, true);
}

void launchd_daemon_start(const std::string& label, bool start) {
    g_log.fmt_verbose("launching %1%", start ? 1 : 0);
    run_launchctl({start ? "load" : "unload", "-w", launchd_daemon_path(label)}, !start);
}

void launchd_daemon_uninstall(const std::string& label) {
    launchd_daemon_start(label, false);
    launchd_remove_plist(launchd_daemon_path(label));
}

bool launchd_agent_install_only(const std::string& label, const std::vector<std::string>& arguments) {
    try {
        write_job(launchd_agent_path(label),
                  {tovu::plist_elem("Label", label),
                   tovu::plist_elem("LimitLoadToSessionType", std::vector<std::string>{"Aqua", "LoginWindow"}),
                   tovu::plist_elem("ProgramArguments", arguments), tovu::plist_elem("KeepAlive", true),
                   tovu::plist_elem("RunAtLoad", true)});
        return true;
    } catch (...) {
        g_log.fmt_verbose("unable to write pinfo");
        return false;
    }
}

bool launchd_agent_install(const std::string& label, const std::vector<std::string>& arguments) {
    if (!launchd_agent_install_only(label, arguments))
        return false;
    for_every_session(label, true);
    return true;
}

void launchd_agent_uninstall(const std::string& label) {
    const std::string path = launchd_agent_path(label);
    g_log.fmt_verbose("stopping %1%...", path);
    // Each session's unload was waited for: the file is no longer read.
    for_every_session(label, false);
    launchd_remove_plist(path);
}

uid_t get_console() {
    if (geteuid() != 0) {
        g_console_log.fmt_verbose("need to be admin");
        throw tovu::exception::function("get_console");
    }
    const std::string console = platform::system_path("/dev/console");
    // Early in a boot the device may not be there yet: its creation is
    // waited for, 10 s of the framework clock at most.
    struct stat st;
    if (!platform::wait_for_path(console, tovu::relative_to_real_ms(10000)) || stat(console.c_str(), &st) != 0)
        throw tovu::exception::function("get_console");
    g_console_log.fmt_verbose("console is %1%", uint64_t(st.st_uid));
    return st.st_uid;
}

bool attached_to_console() {
    // The security session's attribute bits: graphic access is 0x10.
    const char* bits = getenv("VELMORA_SECURITY_SESSION_BITS");
    const unsigned long value = bits ? strtoul(bits, nullptr, 0) : 0;
    const bool attached = (value & 0x10) != 0;
    g_attached_log.fmt_verbose("session %1% - %2% %3%", uint64_t(getsid(0)), uint64_t(value), attached ? 1 : 0);
    return attached;
}

bool is_os_version_or_later(int major, int minor) {
    int have_major = 0, have_minor = 0;
    tovu::os_version_osx(have_major, have_minor);
    return have_major > major || (have_major == major && have_minor >= minor);
}

}  // namespace osx

std::map<uint32_t, std::string> get_sessions() {
    return osx::is_os_version_or_later(10, 10) ? get_sessions_v2() : get_sessions_v1();
}

std::map<uint32_t, std::string> get_sessions_v2() {
    std::map<uint32_t, std::string> out;
    const std::string records = platform::system_path("/var/run/utmp");
    if (utmpxname(records.c_str()) != 0)
        return out;
    setutxent();
    while (const utmpx* r = getutxent()) {
        if (r->ut_type != USER_PROCESS)
            continue;
        const std::string line(r->ut_line, strnlen(r->ut_line, sizeof r->ut_line));
        if (line == "console")
            out[uint32_t(r->ut_pid)] = std::string(r->ut_user, strnlen(r->ut_user, sizeof r->ut_user));
    }
    setutxent();
    endutxent();
    return out;
}

void launchd_agent_start_v2(uint32_t key, const std::string& user, const std::string& label, bool start) {
    g_v2_log.fmt_verbose("agent in %1% update (start=%2%) for %3%", key, start ? 1 : 0, label);
    const std::string path = osx::launchd_agent_path(label);
    std::vector<std::string> args;
    if (osx::is_os_version_or_later(10, 11)) {
        int64_t status = -1;
        std::string uid;
        try {
            uid = tovu::process::system_immediate("id", {"-u", user}, &status, 30);
        } catch (const tovu::exception&) {
            status = -1;
        }
        if (status > 0)
            g_v2_log.fmt_verbose("err: %1%", tovu::system_error_string());
        while (!uid.empty() && (uid.back() == '\n' || uid.back() == '\r'))
            uid.pop_back();
        // A status not known yet (-1) is no failure: the printed id decides.
        if (status > 0 || uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos) {
            g_v2_log.fmt_verbose("failed to retrieve effective user id, will not load for user %1%", user);
            return;
        }
        args = {start ? "bootstrap" : "bootout", "gui/" + uid, path};
    } else {
        args = {"bsexec", std::to_string(key), "/usr/bin/sudo", "-u", user, "/bin/launchctl", start ? "load" : "unload",
                path};
    }
    run_launchctl(args, !start);
}

void launchd_remove_plist(const std::string& path) {
    tovu::process::system("/bin/rm", {"-fr", path}, 1000 * 1000);
}
