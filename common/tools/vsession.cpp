// A headless session against a server, for tests and the run script:
//
//   vsession desk --relay HOST:PORT --user NAME [--password-file FILE] [options]
//   vsession client --relay HOST:PORT --code CODE [options]
//
// options: --keys DIR (session-channel material), --conn-option KEY=VALUE
// (connection parameters, repeatable; default force=direct), --exit-on WORD
// (leave once a status word was printed, e.g. "continue"), and the
// notification arguments --notification-file FILE, --notification-slot Q.
// The desk's password comes from the file's first line or VSESSION_PASSWORD,
// never from the command line.
//
// One line per event on stdout: "code N", "status WORD" for each callback,
// "channel WORD" and "connection WORD" for the published state, "remote V"
// for the peer's version, "message TITLE: TEXT", "error TEXT". SIGUSR1 and
// the end print "state JSON", the session's state tree with secrets hidden.
// SIGINT or SIGTERM ends the session. Exit status: 0 after a clean end, 1 after
// a connection error or a refused login, 2 for bad arguments.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/configuration.h"
#include "common/notification.h"
#include "common/plugin_abi.h"
#include "common/session.h"
#include "config_store.h"
#include "init.h"

namespace {

struct options {
    std::string mode, relay, user, password_file, code, keys, exit_on;
    std::map<std::string, std::string> conn{{"force", "direct"}};
    std::vector<std::string> notification_args;
};

const char usage[] =
    "usage: vsession desk --relay HOST:PORT --user NAME [--password-file FILE] [options]\n"
    "       vsession client --relay HOST:PORT --code CODE [options]\n"
    "options: --keys DIR, --conn-option KEY=VALUE, --exit-on WORD,\n"
    "         --notification-file FILE, --notification-slot QUERY\n";

// Empty on success, else what is wrong.
std::string parse(int argc, char** argv, options& o) {
    if (argc < 2)
        return "missing mode";
    o.mode = argv[1];
    if (o.mode != "desk" && o.mode != "client")
        return "unknown mode " + o.mode;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return a + " needs a value";
        const std::string v = argv[++i];
        if (a == "--relay")
            o.relay = v;
        else if (a == "--user")
            o.user = v;
        else if (a == "--password-file")
            o.password_file = v;
        else if (a == "--code")
            o.code = v;
        else if (a == "--keys")
            o.keys = v;
        else if (a == "--exit-on")
            o.exit_on = v;
        else if (a == "--conn-option") {
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                return "--conn-option needs KEY=VALUE";
            o.conn[v.substr(0, eq)] = v.substr(eq + 1);
        } else if (a == "--notification-file" || a == "--notification-slot") {
            o.notification_args.push_back(a);
            o.notification_args.push_back(v);
        } else {
            return "unknown option " + a;
        }
    }
    if (o.relay.empty())
        return "--relay is required";
    if (o.mode == "desk" && o.user.empty())
        return "a desk needs --user";
    if (o.mode == "client" && o.code.empty())
        return "a client needs --code";
    if (o.mode == "client" && o.code.find_first_not_of("0123456789") != std::string::npos)
        return "the code is digits only";
    return "";
}

std::mutex g_out;
void say(const std::string& line) {
    std::lock_guard<std::mutex> l(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Keeps one line per event: a line break inside a server text would read as
// a second event.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

std::atomic<int> g_exit_status{-1};

class headless : public velmora::session {
public:
    explicit headless(std::string exit_on) : m_exit_on(std::move(exit_on)) {}

    void cb_message(const std::string& title, const std::string& text, unsigned) override {
        say("message " + one_line(title) + ": " + one_line(text));
    }
    // Headless, a refused login has no one to ask for other credentials.
    void cb_canceled() override {
        status("canceled");
        g_exit_status = 1;
    }
    void cb_connected() override { status("connected"); }
    void cb_waiting() override { status("waiting"); }
    void cb_session_continue() override {
        status("continue");
        say("remote " + one_line(remote_version()));
    }
    void cb_session_connect() override { status("session_connect"); }
    void cb_stopped() override {
        status("stopped");
        int none = -1;
        g_exit_status.compare_exchange_strong(none, 0);
    }
    void cb_restarting() override { status("restarting"); }
    void cb_reconnecting() override { status("reconnecting"); }
    void cb_connect_error(const std::string& text) override {
        say("error " + one_line(text));
        std::fprintf(stderr, "vsession: %s\n", one_line(text).c_str());
        g_exit_status = 1;
    }
    void cb_service_ready(const std::string& text) override { say("service " + one_line(text)); }
    void cb_server_call(const netbuf&) override { say("server_call"); }
    // Headless: the credentials are the settings given at start.
    bool cb_login_prompt(std::string&, std::string&) override { return false; }
    void cb_got_code(const std::string& code, const std::string&, const std::string&, const std::string&,
                     const std::string&) override {
        say("code " + code);
    }

private:
    void status(const std::string& word) {
        say("status " + word);
        int none = -1;
        if (word == m_exit_on)
            g_exit_status.compare_exchange_strong(none, 0);
    }
    std::string m_exit_on;
};

// Prints the published connection state as it changes.
class state_printer : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    state_printer(velmora::configuration_ptr config, std::string path, std::string word)
        : m_config(std::move(config)), m_path(std::move(path)), m_word(std::move(word)) {}
    int32_t notify(xapi_in<std::string>) override {
        const std::string value = m_config->get(m_path);
        std::lock_guard<std::mutex> l(m_mutex);
        if (value != m_last) {
            m_last = value;
            say(m_word + " " + one_line(value));
        }
        return 0;
    }

private:
    velmora::configuration_ptr m_config;
    std::string m_path, m_word;
    std::mutex m_mutex;
    std::string m_last;
};

void dump(const velmora::configuration_ptr& config) {
    vorqjson::element tree;
    config->get_element("", tree);
    say("state " + velmora::redact_secrets(tree).to_javascript());
}

std::string read_password(const options& o, std::string& error) {
    if (!o.password_file.empty()) {
        std::ifstream in(o.password_file);
        std::string line;
        if (!in || !std::getline(in, line)) {
            error = "cannot read the password file " + o.password_file;
            return "";
        }
        return line;
    }
    const char* env = std::getenv("VSESSION_PASSWORD");
    return env ? env : "";
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    const std::string wrong = parse(argc, argv, o);
    if (!wrong.empty()) {
        std::fprintf(stderr, "vsession: %s\n%s", wrong.c_str(), usage);
        return 2;
    }
    std::string error;
    const std::string password = o.mode == "desk" ? read_password(o, error) : "";
    if (!error.empty()) {
        std::fprintf(stderr, "vsession: %s\n", error.c_str());
        return 2;
    }

    // The signals are taken by sigtimedwait below; every thread started
    // later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        static tovu::init framework(nullptr);
        xstd::init_storage();
        velmora::session::startup(nullptr);
        const bool desk = o.mode == "desk";
        velmora::configuration_ptr config = velmora::configuration_simple(desk ? "ss.1_d" : "ss.1_c");
        std::map<std::string, std::string> conn = o.conn;
        conn["connect"] = o.relay;
        conn.emplace("original", o.relay.substr(0, o.relay.rfind(':')));
        config->set_map("connect_params", conn);
        if (!o.keys.empty())
            config->set("options.session_keys", o.keys);
        if (desk) {
            config->set("auth.username", o.user);
            config->set("auth.password", password);
        } else {
            config->set("session_params.code", o.code);
        }
        tovu_abi::refc_obj<plugin_abi::state_notify_ifc> channel_watch(
            new state_printer(config, "connection.channel_status", "channel"));
        tovu_abi::refc_obj<plugin_abi::state_notify_ifc> connection_watch(
            new state_printer(config, "connection.status", "connection"));
        config->notify_manage("connection.channel_status", channel_watch, true, false);
        config->notify_manage("connection.status", connection_watch, true, false);

        tovu::object<headless> s(new headless(o.exit_on));
        s->init(config, velmora::create_notification(o.notification_args));
        if (desk)
            s->requestcode();
        else
            s->connect();

        const timespec tick{0, 200 * 1000 * 1000};
        while (g_exit_status < 0) {
            const int got = sigtimedwait(&signals, nullptr, &tick);
            if (got == SIGUSR1)
                dump(config);
            else if (got == SIGINT || got == SIGTERM) {
                int none = -1;
                g_exit_status.compare_exchange_strong(none, 0);
            }
        }
        dump(config);
        try {
            s->clear_callback();
        } catch (...) {
        }
        config->notify_manage("connection.channel_status", channel_watch, false, false);
        config->notify_manage("connection.status", connection_watch, false, false);
        return g_exit_status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vsession: %s\n", e.what());
        return 1;
    } catch (const std::string& text) {
        std::fprintf(stderr, "vsession: %s\n", text.c_str());
        return 1;
    }
}
