// The peers that stand between our ends in the network tests: the local
// relay as a process with its admin socket, and cutproxy.py, a forwarder
// that cuts, holds and passes the connections it carries.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

namespace at_test {

// The relay on a free loopback port with keys, admin socket and log file in
// a folder of its own; extra is added to its command line (a later
// "--key-dir" or "--settings" wins).
class relay {
public:
    explicit relay(const std::vector<std::string>& extra = {}) : m_dir("relay"), m_child(argv(m_dir, extra)) {
        const std::string line = m_child.hear();
        std::istringstream in(line);
        for (std::string word; in >> word;)
            if (word.compare(0, 4, "tcp=") == 0 || word.compare(0, 4, "tls=") == 0)
                (word[1] == 'c' ? port : tls_port) = std::stoi(word.substr(word.rfind(':') + 1));
        if (line.compare(0, 19, "velmora-relay ready") != 0 || port == 0)
            throw std::runtime_error("relay did not start: " + line);
    }
    ~relay() { m_child.stop(SIGTERM); }
    relay(const relay&) = delete;
    relay& operator=(const relay&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    std::string log() const { return velmora_test::read_file(m_dir / "relay.log"); }
    std::string admin_socket() const { return m_dir / "admin.sock"; }
    // Runs one admin command; its JSON answer.
    std::string admin(const std::string& command) const {
        return velmora_test::run("python3 " + velmora_test::quote(source("relay/velmora-relay")) + " admin --socket " +
                                 velmora_test::quote(admin_socket()) + " " + command);
    }
    // Waits until pred holds for the answer to command, asking again each
    // time a figure of the relay's stats changed ("wait-stats").
    bool wait_admin(const std::string& command, const std::function<bool(const std::string&)>& pred,
                    int ms = 60000) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const std::string version = stats_version(admin("stats"));
            if (pred(admin(command)))
                return true;
            const auto left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            admin("wait-stats " + version + " " + std::to_string(std::min(left, 20.0)));
        }
    }
    const std::string& folder() const { return m_dir.path(); }
    static std::string source(const std::string& path) { return std::string(VELMORA_SOURCE_DIR) + "/" + path; }

    int port = 0;
    int tls_port = 0;

private:
    static std::string stats_version(const std::string& stats) {
        const size_t at = stats.find("\"version\": ");
        if (at == std::string::npos)
            throw std::runtime_error("no version in " + stats);
        return std::to_string(std::stoll(stats.substr(at + 11)));
    }
    static std::vector<std::string> argv(const velmora_test::temp_dir& dir, const std::vector<std::string>& extra) {
        std::vector<std::string> a{"python3",        source("relay/velmora-relay"), "--port", "0", "--key-dir",
                                   dir / "keys",     "--admin-socket",             dir / "admin.sock",
                                   "--log-file",     dir / "relay.log"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    velmora_test::temp_dir m_dir;
    velmora_test::child m_child;
};

// cutproxy.py in front of target: it cuts each connection cut_seconds after
// accepting it (0: never by time); as a web proxy it sends every name asked
// for to the target.
class cutproxy {
public:
    explicit cutproxy(int target, double cut_seconds = 0, bool web_proxy = false)
        : m_child({"python3", relay::source("tovu-rpt/net/tests/cutproxy.py"), std::to_string(target),
                   std::to_string(cut_seconds), web_proxy ? "--connect" : ""}),
          port(m_child.ready()) {}
    ~cutproxy() { m_child.finish(); }
    cutproxy(const cutproxy&) = delete;
    cutproxy& operator=(const cutproxy&) = delete;

    // "hold", "pass" or "cut"; done when it answers.
    void tell(const std::string& word) {
        m_child.say(word);
        const std::string answer = m_child.hear();
        if (answer != "ok")
            throw std::runtime_error("cutproxy " + word + ": " + answer);
    }
    // Closes the listener and cuts every connection: nothing reaches the
    // target any more.
    void stop() {
        m_child.say("stop");
        m_child.hear();
    }
    // Connections it cut so far.
    int cuts() {
        m_child.say("count");
        std::istringstream in(m_child.hear());
        std::string word;
        int n = -1;
        in >> word >> n;
        return n;
    }
    // The web proxy's targets so far.
    std::vector<std::string> names() {
        m_child.say("names");
        std::istringstream in(m_child.hear());
        std::vector<std::string> out;
        std::string word;
        in >> word;
        while (in >> word)
            out.push_back(word);
        return out;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

private:
    velmora_test::child m_child;

public:
    const int port;
};

}  // namespace at_test
