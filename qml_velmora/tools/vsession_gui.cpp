// A session of the application with its QML page, without a window: for
// tests until the front end exists. Its usage text says how it is run.
#include <QGuiApplication>
#include <QtQml>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "tovu-rpt/clocks.h"
#include "common/configuration.h"
#include "common/plugin_def.h"
#include "common/plugin_host.h"
#include "qml_velmora/session_cb.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/init.h"
#include "qml_velmora/gui_executor.h"
#include "qml_velmora/qml_files.h"
#include "qml_velmora/qml_types.h"

namespace {

std::mutex g_out;
void say(const std::string& what, std::string value) {
    for (char& c : value)
        if (c == '\n' || c == '\r') c = ' ';
    const std::string line = what + " " + value + "\n";
    std::lock_guard<std::mutex> l(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The shell's handle on the session (GUI thread only); dropped once the
// session has ended, so the session goes when its own work is done.
tovu::object<cb> g_session;

void drop_session() {
    tovu::pcall_(qt_gui_executor(false), [] {
        g_session = tovu::object<cb>();
        return 0;
    });
}

// Hands each line of standard input to on_line on a thread of its own, until
// the input ends; the destructor stops and joins that thread.
class line_reader {
public:
    explicit line_reader(std::function<void(const std::string&)> on_line) : m_on_line(std::move(on_line)) {
        if (pipe2(m_stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        m_thread = std::thread([this] { run(); });
    }
    ~line_reader() {
        if (::write(m_stop[1], "x", 1) != 1) {
            // Only a full pipe refuses, and that already stops the reader.
        }
        m_thread.join();
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;

private:
    void run() {
        std::string line;
        char buf[4096];
        for (;;) {
            pollfd p[2] = {{0, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A last line without its newline still counts.
                if (!line.empty()) m_on_line(line);
                return;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\n') {
                    line += buf[i];
                    continue;
                }
                m_on_line(line);
                line.clear();
            }
        }
    }

    std::function<void(const std::string&)> m_on_line;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

// Prints a value of the session's branch each time it changes.
class value_printer : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    value_printer(velmora::configuration_ptr config, std::string path, std::string word)
        : m_config(std::move(config)), m_path(std::move(path)), m_word(std::move(word)) {}
    int32_t notify(xapi_in<std::string>) override {
        const std::string value = m_config->get(m_path);
        std::lock_guard<std::mutex> l(m_mutex);
        if (value.empty() || value == m_last) return 0;
        m_last = value;
        say(m_word, value);
        if (m_word == "status" && (value == "disconnected" || value == "error" || value == "canceled"))
            drop_session();
        return 0;
    }
    std::string last() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_last;
    }

private:
    velmora::configuration_ptr m_config;
    std::string m_path, m_word;
    std::mutex m_mutex;
    std::string m_last;
};

const char k_usage[] =
    "usage: vsession_gui desk --relay HOST:PORT --user NAME --password-file FILE [options]\n"
    "       vsession_gui client --relay HOST:PORT --code CODE [options]\n"
    "       vsession_gui restore --connect-restore FILE [--wait-for-console] [options]\n"
    "\n"
    "The application's session with its QML page instead of the headless one, run with\n"
    "QT_QPA_PLATFORM=offscreen; restore resumes a saved session. It ends with its session.\n"
    "\n"
    "options:\n"
    "  --keys DIR        the session-channel material\n"
    "  --resources DIR   the bundle's resources: conf_static/ (dialogs.ini, dialogs_client.ini),\n"
    "                    qml/session.qml and qml_lib/\n"
    "  --instance DIR    where the generated dialogs go\n"
    "  --log FILE        the log\n"
    "  --set KEY=VALUE   a value of the session's branch before it starts; repeatable\n"
    "\n"
    "output lines: status WORD (each new value of the session's status), code N (the desk's\n"
    "code), page TEXT (what the page logs, e.g. page dialog qml_runtime/dlg1.qml), saved PATH,\n"
    "error TEXT, and at the end live sessions=N.\n"
    "input lines: stop (the page's force_stop), save DIR (the saved connection state),\n"
    "set KEY JSON, shutdown ordered|silent|logoff and quit (the program's end, as the shell\n"
    "sends it).\n"
    "exit status: 0 after a session that ended, 1 when none could start or it ended in an\n"
    "error, 2 for bad arguments.\n";

struct arguments {
    std::string mode, relay, user, password_file, code, keys, resources, instance, log, restore;
    bool wait_for_console = false;
    std::vector<std::pair<std::string, std::string>> values;
};

std::string parse(int argc, char** argv, arguments& a) {
    if (argc < 2) return "missing mode";
    a.mode = argv[1];
    if (a.mode != "desk" && a.mode != "client" && a.mode != "restore") return "unknown mode " + a.mode;
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--wait-for-console") {
            a.wait_for_console = true;
            continue;
        }
        if (i + 1 >= argc) return name + " needs a value";
        const std::string v = argv[++i];
        if (name == "--relay") a.relay = v;
        else if (name == "--user") a.user = v;
        else if (name == "--password-file") a.password_file = v;
        else if (name == "--code") a.code = v;
        else if (name == "--keys") a.keys = v;
        else if (name == "--resources") a.resources = v;
        else if (name == "--instance") a.instance = v;
        else if (name == "--log") a.log = v;
        else if (name == "--connect-restore") a.restore = v;
        else if (name == "--set") {
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) return "--set needs KEY=VALUE";
            a.values.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else {
            return "unknown option " + name;
        }
    }
    if (a.mode == "restore" ? a.restore.empty() : a.relay.empty()) return "--relay or --connect-restore is required";
    if (a.mode == "desk" && (a.user.empty() || a.password_file.empty())) return "a desk needs --user and --password-file";
    if (a.mode == "client" && a.code.empty()) return "a client needs --code";
    return "";
}


}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(k_usage, stdout);
            return 0;
        }
    arguments a;
    const std::string wrong = parse(argc, argv, a);
    if (!wrong.empty()) {
        std::fprintf(stderr, "vsession_gui: %s (see --help)\n", wrong.c_str());
        return 2;
    }
    std::string password;
    if (!a.password_file.empty()) {
        std::ifstream in(a.password_file);
        if (!in || !std::getline(in, password)) {
            std::fprintf(stderr, "vsession_gui: cannot read %s\n", a.password_file.c_str());
            return 2;
        }
    }
    QGuiApplication app(argc, argv);
    static tovu::init framework(nullptr);
    xstd::init_storage();
    if (!a.log.empty()) tovu::errlog::set_log_file(a.log);
    init_executor();
    try {
        if (!a.instance.empty()) tovu::create_directory_tree(a.instance);
    } catch (const tovu::exception& e) {
        // Pages are still shown; only generated dialogs cannot be kept.
        tovu::errlog("vsession_gui").fmt_verbose("no instance folder: %1%", e.description());
    }
    velmora::set_loc_folders({a.instance, a.instance + "/plugins", a.resources + "/plugins"});
    velmora::plugin_host_startup(framework.api(), false);
    velmora::session::startup(nullptr);
    VorqState::init();
    if (!a.keys.empty()) velmora::session::set_default_key_folder(a.keys);
    velmora_qml::set_resource_folder(a.resources);
    velmora_qml::set_page_log([](const std::string& text) { say("page", text); });
    velmora::set_global_notification(velmora::create_notification({}));

    velmora::configuration_ptr process = velmora::configuration_simple("config");
    process->set("qml.session", "qml/session.qml");
    std::vector<std::string> args(argv, argv + argc);
    process->set_vector("app_args", args);

    // The program ends with its session, as a restored one does.
    velmora::count_auto_close();
    velmora::check_session_limit();
    tovu::object<cb> s(new cb(a.mode != "desk", std::string(), std::string()));
    velmora::configuration_ptr view = s->config();
    value_printer* status_printer = new value_printer(view, "status", "status");
    tovu_abi::refc_obj<plugin_abi::state_notify_ifc> status(status_printer);
    tovu_abi::refc_obj<plugin_abi::state_notify_ifc> code(new value_printer(view, "session_params.code", "code"));
    view->notify_manage("status", status, true, true);
    view->notify_manage("session_params.code", code, true, false);
    for (const auto& v : a.values) view->set(v.first, v.second);

    if (a.mode == "restore") {
        std::string holder;
        if (!s->connect_check(&holder)) {
            say("error", holder.empty() ? "invalid connect resume specified"
                                        : "session in use by another process (" + holder + ")");
            view->notify_manage("status", status, false, false);
            view->notify_manage("session_params.code", code, false, false);
            std::fflush(stdout);
            tovu::errlog::wait_for_flush();
            _exit(1);
        }
        s->connect();
    } else {
        std::map<std::string, std::string> cp{{"force", "direct"}, {"noreadopt", "1"}};
        cp["connect"] = cp["original"] = a.relay;
        view->set_map("connect_params", cp);
        if (a.mode == "desk") {
            view->set("auth.username", a.user);
            view->set("auth.password", password);
            s->requestcode();
        } else {
            view->set("session_params.code", a.code);
            s->connect();
        }
    }

    const std::string node = s->path();
    g_session.swap(s);
    std::unique_ptr<line_reader> commands(new line_reader([node](const std::string& line) {
            tovu::pcall_(qt_gui_executor(false), [node, line] {
                plugin::state st(plugin_abi::g_init_ifc->root_state()->sub(xapi_in<std::string>(node)));
                if (line == "stop") {
                    st.state_callback_invoke("force_stop", vorqjson::element(), false);
                } else if (line.compare(0, 5, "save ") == 0) {
                    std::string saved;
                    if (g_session && g_session->connect_file_save(line.substr(5), saved))
                        say("saved", saved);
                    else
                        say("error", "not saved");
                } else if (line.compare(0, 4, "set ") == 0) {
                    const std::string rest = line.substr(4);
                    const size_t blank = rest.find(' ');
                    vorqjson::element e;
                    const std::string json = blank == std::string::npos ? "null" : rest.substr(blank + 1);
                    try {
                        vorqjson::element::parse_json(e, json.data(), int(json.size()));
                        st.state_set(rest.substr(0, blank), e);
                    } catch (...) {
                        say("error", "not JSON: " + json);
                    }
                } else if (line == "shutdown ordered") {
                    velmora::shutdown(true);
                } else if (line == "shutdown silent" || line == "quit") {
                    velmora::shutdown(false);
                } else if (line == "shutdown logoff") {
                    velmora::shutdown_logoff();
                } else if (!line.empty()) {
                    say("error", "unknown input: " + line);
                }
                return 0;
            });
    }));
    app.exec();
    commands.reset();
    velmora_qml::qml_orderly_end();
    view->notify_manage("status", status, false, false);
    view->notify_manage("session_params.code", code, false, false);
    // The last session's destructor asked for the end and may still be running.
    const int64_t deadline = tovu::relative_time() + 10000;
    while (velmora::sessions_count() != 0 && tovu::relative_time() < deadline) usleep(20000);
    say("live", "sessions=" + std::to_string(velmora::sessions_count()));
    const std::string last = status_printer->last();
    std::fflush(stdout);
    tovu::errlog::wait_for_flush();
    // No static destructor runs after the event loop, as the application does.
    _exit(last == "disconnected" ? 0 : 1);
}
