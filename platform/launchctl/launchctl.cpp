// launchctl for a system without launchd: every run is recorded as one line
// of its arguments (tab-separated) in "<sysroot>/var/log/velmora/
// launchctl.log"; a job file named last that does not exist is marked
// "(missing)". "load" starts a job file's program when it runs at load;
// "unload" and "bootout" end what a load of that file started (its pid kept
// in "<sysroot>/var/run/velmora-launchd/<label>.pid"); "simulate-restart"
// starts every daemon and agent under the system root that runs at load, as
// a boot and login would. Nothing else is done: the system's sessions are
// not ours to change.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/descriptor_io.h"
#include "platform/launchd_system.h"
#include "platform/sysroot.h"

namespace {

std::string unescape(const std::string& s) {
    static const std::pair<const char*, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool done = false;
        for (const auto& e : entities) {
            const std::string name = e.first;
            if (s.compare(i, name.size(), name) == 0) {
                out += e.second;
                i += name.size();
                done = true;
                break;
            }
        }
        if (!done)
            out += s[i++];
    }
    return out;
}

// The value after <key>name</key>: the text up to the next key or the end.
std::string value_of(const std::string& plist, const std::string& name) {
    const std::string key = "<key>" + name + "</key>";
    const size_t at = plist.find(key);
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + key.size();
    const size_t next = plist.find("<key>", from);
    return plist.substr(from, next == std::string::npos ? std::string::npos : next - from);
}

std::string label_of(const std::string& plist) {
    const std::string v = value_of(plist, "Label");
    const size_t open = v.find("<string>"), close = v.find("</string>");
    std::string label = open != std::string::npos && close != std::string::npos
                            ? unescape(v.substr(open + 8, close - open - 8))
                            : std::string();
    return label.empty() || label.find('/') != std::string::npos || label[0] == '.' ? std::string("job") : label;
}

std::string pid_file(const std::string& label) { return platform::system_path("/var/run/velmora-launchd/" + label + ".pid"); }

// Ends the job a load of this file started, as launchd does on unload.
void stop_job(const std::string& path) {
    std::string plist, pid_text;
    if (!platform::read_text_file(path, plist) || !platform::read_text_file(pid_file(label_of(plist)), pid_text))
        return;
    const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
    if (pid > 1)
        kill(pid_t(pid), SIGTERM);
    unlink(pid_file(label_of(plist)).c_str());
}

bool start_job(const std::string& path) {
    std::string plist;
    if (!platform::read_text_file(path, plist))
        return false;
    if (value_of(plist, "RunAtLoad").find("<true/>") == std::string::npos)
        return true;
    const std::string list = value_of(plist, "ProgramArguments");
    std::vector<std::string> args;
    for (size_t at = 0; (at = list.find("<string>", at)) != std::string::npos;) {
        const size_t end = list.find("</string>", at);
        if (end == std::string::npos)
            break;
        args.push_back(unescape(list.substr(at + 8, end - at - 8)));
        at = end;
    }
    if (args.empty() || args[0].empty() || args[0][0] != '/')
        return false;
    const std::string label = label_of(plist);
    std::string error;
    pid_t pid = -1;
    if (!platform::launchd_start_detached(args, platform::system_path("/var/log/velmora/" + label + ".out"), error, &pid))
        return false;
    if (pid > 0) {
        unlink(pid_file(label).c_str());
        platform::append_line(pid_file(label), std::to_string(pid), 0600);
    }
    return true;
}

int simulate_restart() {
    int failed = 0;
    for (const char* folder : {"/Library/LaunchDaemons", "/Library/LaunchAgents"}) {
        const std::string dir = platform::system_path(folder);
        DIR* d = opendir(dir.c_str());
        if (!d)
            continue;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".plist") == 0 && !start_job(dir + "/" + name))
                ++failed;
        }
        closedir(d);
    }
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += (i > 1 ? "\t" : "") + std::string(argv[i]);
    // A job file gone before its unload leaves the job loaded for good.
    if (argc > 2 && access(argv[argc - 1], F_OK) != 0 && argv[argc - 1][0] == '/')
        line += "\t(missing)";
    if (platform::append_line(platform::system_path("/var/log/velmora/launchctl.log"), line, 0644) != 0)
        std::perror("launchctl: record");
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "load" && args.size() >= 2)
        return start_job(args.back()) ? 0 : 1;
    if (!args.empty() && (args[0] == "unload" || args[0] == "bootout") && args.size() >= 2)
        stop_job(args.back());
    if (!args.empty() && args[0] == "simulate-restart")
        return simulate_restart();
    return 0;
}
