// launchctl for a system without launchd: every run is recorded as one line
// of its arguments (tab-separated) in "<sysroot>/var/log/velmora/
// launchctl.log". "load" starts a job file's program when it runs at load;
// "simulate-restart" starts every daemon and agent under the system root
// that runs at load, as a boot and login would. Nothing else is done: the
// system's sessions are not ours to change.
#include <dirent.h>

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
    std::string label = value_of(plist, "Label");
    const size_t open = label.find("<string>"), close = label.find("</string>");
    label = open != std::string::npos && close != std::string::npos ? unescape(label.substr(open + 8, close - open - 8))
                                                                    : std::string("job");
    if (label.find('/') != std::string::npos)
        label = "job";
    std::string error;
    return platform::launchd_start_detached(args, platform::system_path("/var/log/velmora/" + label + ".out"), error);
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
    if (platform::append_line(platform::system_path("/var/log/velmora/launchctl.log"), line, 0644) != 0)
        std::perror("launchctl: record");
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "load" && args.size() >= 2)
        return start_job(args.back()) ? 0 : 1;
    if (!args.empty() && args[0] == "simulate-restart")
        return simulate_restart();
    return 0;
}
