// The helper's launchd layer: job property lists for daemons and agents,
// loading and unloading them with launchctl, the console sessions and the
// agents started in each.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tovu {

// One key and its value of a job dictionary, as property-list XML.
class plist_elem {
public:
    plist_elem(const std::string& key, const std::string& value);
    plist_elem(const std::string& key, const char* value);
    plist_elem(const std::string& key, bool value);
    plist_elem(const std::string& key, const std::vector<std::string>& values);
    // values ends with a null pointer.
    plist_elem(const std::string& key, const char* const* values);

    static void add_text(std::string& out, const std::string& tag, const std::string& text);
    const std::string& text() const { return m_text; }

private:
    void list(const std::vector<std::string>& values);
    std::string m_text;
};

// The whole document: prolog, the elements in order inside one dictionary,
// no line feed after the closing tag.
std::string get_plist(const std::vector<plist_elem>& elements);

}  // namespace tovu

namespace osx {

std::string launchd_daemon_path(const std::string& label);
std::string launchd_agent_path(const std::string& label);

// Writes the daemon's file (a failure throws) and loads it.
void launchd_daemon_install(const std::string& label, const std::vector<std::string>& arguments);
void launchd_daemon_start(const std::string& label, bool start);
// Unloads the daemon, then removes its file: launchd forgets a job only
// while it can still read its file.
void launchd_daemon_uninstall(const std::string& label);

bool launchd_agent_install_only(const std::string& label, const std::vector<std::string>& arguments);
// Writes the agent's file and starts the agent in every console session.
bool launchd_agent_install(const std::string& label, const std::vector<std::string>& arguments);
void launchd_agent_uninstall(const std::string& label);

// The uid owning the console (root only; throws "get_console" otherwise or
// when the console cannot be examined).
uid_t get_console();
// Whether this process's security session has graphic access.
bool attached_to_console();
bool is_os_version_or_later(int major, int minor);

}  // namespace osx

// Console sessions: from 10.10 on, process id of each console login record
// to its user name.
std::map<uint32_t, std::string> get_sessions();
std::map<uint32_t, std::string> get_sessions_v2();
void launchd_agent_start_v2(uint32_t key, const std::string& user, const std::string& label, bool start);
void launchd_remove_plist(const std::string& path);

// The launchctl program (under the system root).
std::string launchctl_path();
