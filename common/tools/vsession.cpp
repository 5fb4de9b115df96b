// A headless session against a server, for tests and the run script:
//
//   vsession desk --relay HOST:PORT --user NAME [--password-file FILE] [options]
//   vsession client --relay HOST:PORT --code CODE [options]
//
// options: --keys DIR (session-channel material), --plugin-folder DIR (where
// plug-in packages are saved and extracted), --log FILE (the log, private to the
// user: it holds the join code), --conn-option KEY=VALUE
// (connection parameters, repeatable), --exit-on connected|waiting|continue
// (leave once that status was printed), --on-connect TARGET?QUERY (options of a
// built-in module, as the application takes them), --prompt PATH (a state
// handler at PATH of the session that the script answers, repeatable; as the
// input line "prompt PATH"), --sysinfo-version N (the version the
// system-information module offers), --time-scale N (tests only: the
// framework's clock and timers run N times as fast), and the notification arguments
// --notification-file FILE, --notification-slot QUERY. The desk's password
// comes from the file's first line or VSESSION_PASSWORD, never from the
// command line.
//
// One line per event on stdout: "code N", "status WORD", "channel WORD" (the
// session channel's reports), "connection up|down", "remote V" (the peer's
// version, after "status continue"), "message TEXT", "error TEXT", and
// "state JSON" (the session's state tree, secrets hidden) on SIGUSR1, on the
// input line "dump" and at the end, then "live ..." (the sessions, transports
// and transport sinks, program interfaces and plug-in sockets still alive,
// all 0 after a clean end). The input line "state KEY VALUE" sends
// the peer a state entry, which shows under its "remote_state"; "invoke PATH
// JSON" invokes the state handler at PATH of the session's node and prints
// "result JSON" or "failed TEXT"; "prompt PATH" makes PATH a handler that
// the script answers ("answering PATH" once it is): each call prints "prompt N PATH JSON" and waits for
// the input line "reply N JSON" (the session's end fails what is left). "watch PATH" prints
// "changed PATH JSON" each time the state at PATH of the session changes;
// "hear PATH" prints "set PATH JSON" each time it is set, also to the value it had;
// "stamp PATH" prints "stamped PATH NS" at once and each time PATH is set, and
// "stamped PATH NS BELOW" each time an entry BELOW directly in it is ("[3]" for an
// array's fourth), NS being CLOCK_MONOTONIC in nanoseconds when the set was heard
// (latency figures; the value is not read);
// "touch" prints "touched" once the session's state changed since the last dump;
// "dump PATH" prints "node PATH JSON", the process's own state at PATH (beside
// the sessions: "debug.performance" and "versions", say), secrets hidden;
// "callback NAME" prints "called NAME HEX" with the bytes of each later
// invocation of the plug-in host's named callback NAME; "invoke_process PATH
// JSON" invokes the handler at PATH of the process's state, as "invoke" does
// (a plug-in's settings-page handlers live there);
// "frame FILE", "pixel X Y", "mouse ..." and "key ..." reach the frames a viewing
// plug-in draws into (vsession_frames.h). SIGINT, SIGTERM, the input line "quit"
// or the end of standard input end the session (a script that dies takes its
// sessions with it). Texts of "error" and "message" lines are plain text,
// without the interface's markup. Exit status: 0 after an end that was asked
// for, 1 after a connection, login or session error, 2 for bad arguments
// (also a --keys folder without the session keys).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "common/config_init.h"
#include "common/configuration.h"
#include "common/headless_session.h"
#include "common/plugin_abi.h"
#include "common/session_channel.h"
#include "common/plugin_client.h"
#include "common/plugin_def.h"
#include "common/plugin_host.h"
#include "modules/sysinfo/sysinfo_module.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/encodings.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/net/netmt.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/vorqhtml.h"
#include "modules/modules.h"
#include "common/tools/vsession_frames.h"

namespace {

struct arguments {
    velmora::headless_session::options session;
    std::string password_file, exit_on, plugin_folder, log_file;
    std::vector<std::string> on_connect;
    std::vector<std::string> prompts;
    int sysinfo_version = 0;
    int time_scale = 0;
};

const char usage[] =
    "usage: vsession desk --relay HOST:PORT --user NAME [--password-file FILE] [options]\n"
    "       vsession client --relay HOST:PORT --code CODE [options]\n"
    "\n"
    "A desk logs in and prints its session code; a client joins it. The sessions carry the\n"
    "built-in chat, recording and system-information modules.\n"
    "\n"
    "options:\n"
    "  --keys DIR                 the session-channel material (scripts/gen-session-keys makes it)\n"
    "  --notification-file FILE, --notification-slot QUERY\n"
    "  --conn-option KEY=VALUE    a connection option\n"
    "  --plugin-folder DIR        where plug-in packages are saved and extracted\n"
    "  --log FILE                 the log\n"
    "  --on-connect TARGET?KEY=VALUE&...\n"
    "                             a built-in module's start options, as the application takes\n"
    "                             them, e.g. recording?record=silent&location=DIR\n"
    "  --prompt PATH              as the input line \"prompt PATH\", from the start (e.g.\n"
    "                             sysinfo.ask); repeatable\n"
    "  --sysinfo-version N        the version the system-information module offers; below 10\n"
    "                             it stands in for an older program that speaks only the legacy\n"
    "                             dialect\n"
    "  --time-scale N             tests only: the framework's clock and timers run N times as fast\n"
    "  --exit-on connected|waiting|continue\n"
    "                             end once that status was printed; a session ends at\n"
    "                             disconnected, error and canceled anyway\n"
    "\n"
    "output, one line per event on stdout and no others:\n"
    "  code N                     the desk got its session code\n"
    "  status WORD                connected, waiting, continue, disconnected, error or canceled\n"
    "                             (a refused login)\n"
    "  channel WORD               the session channel reports: connected, session_connect,\n"
    "                             broken, stopped, ...\n"
    "  connection up|down         the link to the peer came or went\n"
    "  remote V                   the peer's version, after status continue\n"
    "  message TEXT, error TEXT   a server message or an error, as plain text\n"
    "  state JSON                 the state tree (secrets as ***), on SIGUSR1, the input line\n"
    "                             dump and at the end\n"
    "  result JSON, failed TEXT   the answer to invoke PATH JSON or invoke_process PATH JSON\n"
    "  answering PATH             prompt PATH (or --prompt PATH) made PATH a handler that the\n"
    "                             script answers\n"
    "  prompt N PATH JSON         a call of such a handler, waiting for reply N JSON (true and\n"
    "                             false are 1 and 0)\n"
    "  changed PATH JSON          the state at PATH of the session, after watch PATH and at\n"
    "                             each change\n"
    "  set PATH JSON              the state at PATH each time it is written, also with the value\n"
    "                             it had, after hear PATH\n"
    "  stamped PATH NS [BELOW]    after stamp PATH, at once and each time PATH (or its entry\n"
    "                             BELOW) is set; NS is CLOCK_MONOTONIC in nanoseconds\n"
    "  touched                    after touch: the session's state changed since the last dump\n"
    "                             (once per dump)\n"
    "  node PATH JSON             the process's own state at PATH (beside the sessions, e.g.\n"
    "                             debug.performance.vexa; secrets as ***), after dump PATH\n"
    "  called NAME HEX            the bytes of a call of the plug-in host's named callback NAME,\n"
    "                             after callback NAME\n"
    "  presented PATH W H         a view frame's first present\n"
    "  frame W H|none             the answer to frame FILE\n"
    "  saved FILE NS              a present saved after frames PREFIX DIR\n"
    "  pixel X Y RRGGBB|none      the view's colour at X Y after pixel X Y, as it changes\n"
    "  live sessions=N transports=N sinks=N programs=N sockets=N\n"
    "                             what is still alive at the end, all 0 after a clean end\n"
    "\n"
    "input lines:\n"
    "  dump                       print the state tree\n"
    "  dump PATH                  print the process's state at PATH\n"
    "  state KEY VALUE            send the peer a state entry, shown under its remote_state\n"
    "  invoke PATH JSON           call a state handler of the session\n"
    "  invoke_process PATH JSON   call a handler of the process's state, as the settings page does\n"
    "  prompt PATH, reply N JSON  answer the session's calls of PATH, as a user answers a dialog;\n"
    "                             calls left open fail at the end\n"
    "  watch PATH, hear PATH      print the state at PATH as it changes, or each time it is set\n"
    "  stamp PATH                 print the clock each time PATH or an entry directly in it is set\n"
    "  touch                      print touched once the state changed since the last dump\n"
    "  callback NAME              print the bytes of each call of the host's callback NAME\n"
    "  frame FILE                 save the remote desktop view as PPM\n"
    "  frames PREFIX DIR          save each present of the frames whose path begins with PREFIX\n"
    "  pixel X Y                  print the view's colour there as it changes\n"
    "  mouse TYPE X Y BUTTONS, key TYPE KEY MODIFIERS CODE_POINT\n"
    "                             Qt events into the view's input\n"
    "  quit                       end the session; SIGINT, SIGTERM and the end of the input too\n"
    "\n"
    "exit status: 0 after an end that was asked for, 1 after a connection, login or session\n"
    "error, 2 for bad arguments (a --keys folder without the keys included).\n";

const char* const k_options[] = {"--relay", "--user", "--password-file", "--code", "--keys", "--exit-on",
                                 "--plugin-folder", "--log", "--conn-option", "--notification-file",
                                 "--notification-slot", "--on-connect", "--prompt", "--sysinfo-version",
                                 "--time-scale"};

// HOST:PORT with a port from 1 to 65535.
bool host_and_port(const std::string& v) {
    const size_t colon = v.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == v.size())
        return false;
    const std::string port = v.substr(colon + 1);
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int n = std::stoi(port);
    return n >= 1 && n <= 65535;
}

// Empty on success, else what is wrong.
std::string parse(int argc, char** argv, arguments& a) {
    if (argc < 2)
        return "missing mode";
    const std::string mode = argv[1];
    if (mode != "desk" && mode != "client")
        return mode.compare(0, 1, "-") == 0 ? "unknown option " + mode : "unknown mode " + mode;
    velmora::headless_session::options& o = a.session;
    o.desk = mode == "desk";
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        if (std::find(std::begin(k_options), std::end(k_options), name) == std::end(k_options))
            return "unknown option " + name;
        if (i + 1 >= argc)
            return name + " needs a value";
        const std::string v = argv[++i];
        if (name == "--relay") {
            if (!host_and_port(v))
                return "--relay takes HOST:PORT, not '" + v + "'";
            o.relay = v;
        } else if (name == "--user")
            o.username = v;
        else if (name == "--password-file")
            a.password_file = v;
        else if (name == "--code")
            o.code = v;
        else if (name == "--keys")
            o.key_folder = v;
        else if (name == "--exit-on") {
            // The words of the "status" lines a session passes through; it
            // leaves at "disconnected", "error" and "canceled" anyway.
            if (v != "connected" && v != "waiting" && v != "continue")
                return "--exit-on takes connected, waiting or continue, not '" + v + "'";
            a.exit_on = v;
        }
        else if (name == "--plugin-folder")
            a.plugin_folder = v;
        else if (name == "--log")
            a.log_file = v;
        else if (name == "--on-connect")
            a.on_connect.push_back(v);
        else if (name == "--prompt")
            a.prompts.push_back(v);
        else if (name == "--sysinfo-version") {
            if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos)
                return "--sysinfo-version takes a number, not '" + v + "'";
            a.sysinfo_version = std::stoi(v);
        } else if (name == "--time-scale") {
            if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos || v == "0")
                return "--time-scale takes a number from 1, not '" + v + "'";
            a.time_scale = std::stoi(v);
        }
        else if (name == "--conn-option") {
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                return "--conn-option needs KEY=VALUE";
            o.connect_options[v.substr(0, eq)] = v.substr(eq + 1);
        } else {
            o.notification_args.push_back(name);
            o.notification_args.push_back(v);
        }
    }
    if (o.relay.empty())
        return "--relay is required";
    if (o.desk && o.username.empty())
        return "a desk needs --user";
    if (!o.desk && (o.code.empty() || o.code.find_first_not_of("0123456789") != std::string::npos))
        return "a client needs --code with digits only";
    if (!o.key_folder.empty()) {
        // Without its material the session channel could never start: that
        // is the command line's fault, known before any login.
        try {
            velmora::load_session_tls_material(o.key_folder);
        } catch (const std::exception&) {
            return "--keys " + o.key_folder + " holds no session keys (ca.pem, desk.pem, dh.pem)";
        }
    }
    return "";
}

std::string read_password(const std::string& file, std::string& error) {
    if (file.empty()) {
        const char* env = std::getenv("VSESSION_PASSWORD");
        return env ? env : "";
    }
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        error = "cannot read the password file " + file;
    return line;
}

// The log holds the live join code: private to this user from its creation,
// and an existing one made so; a link in its place is refused.
bool make_private_log(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || ((st.st_mode & 077) && ::fchmod(fd, 0600) != 0)) {
        error = "cannot open the log " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

std::mutex g_out;
void say(const std::string& what, const std::string& value) {
    std::string line = what + " " + value;
    // One line per event: a line break inside a server text would read as
    // a second event.
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    line += '\n';
    std::lock_guard<std::mutex> l(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The session's texts are user-interface markup; a terminal shows them as
// text.
std::string plain_text(std::string text) {
    for (const char* mode : {"[output=html]", "[output=gui]"})
        replace_all(text, mode, "");
    return xstd::from_wide(XSTD_CP_UTF8, tovu::vorqhtml_as_guitext(xstd::to_wide(XSTD_CP_UTF8, text)));
}

std::atomic<int> g_exit_status{-1};
void finish(int status) {
    int none = -1;
    g_exit_status.compare_exchange_strong(none, status);
}

// Prints "connection up|down" as the session publishes it.
class connection_printer : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    explicit connection_printer(velmora::configuration_ptr config) : m_config(std::move(config)) {}
    int32_t notify(xapi_in<std::string>) override {
        const std::string value = m_config->get("connection.status");
        std::lock_guard<std::mutex> l(m_mutex);
        if (value != m_last) {
            m_last = value;
            say("connection", value);
        }
        return 0;
    }

private:
    velmora::configuration_ptr m_config;
    std::mutex m_mutex;
    std::string m_last = "down";
};

std::string remote_state_command(const std::string& key, const std::string& value) {
    std::string text("remote_state", 12);
    text.push_back('\0');
    tovu_packet<std::map<std::string, std::string>>::push(text, {{key, value}});
    return text;
}

// Input lines, read by the main loop itself: a line is handled as soon as it
// comes, without waking a second thread on the way.
class input_lines {
public:
    // False once standard input has ended (what came before is still taken).
    bool open() const { return m_open; }
    // What standard input holds now, as whole lines; at its end the last
    // piece too.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        char block[4096];
        const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
        if (n < 0)
            return out;
        if (n == 0)
            m_open = false;
        m_pending.append(block, size_t(n));
        size_t from = 0;
        for (size_t end; (end = m_pending.find('\n', from)) != std::string::npos; from = end + 1)
            out.push_back(m_pending.substr(from, end - from));
        m_pending.erase(0, from);
        if (!m_open && !m_pending.empty()) {
            out.push_back(m_pending);
            m_pending.clear();
        }
        return out;
    }

private:
    std::string m_pending;
    bool m_open = true;
};

const char k_nothing_left[] = "sessions=0 transports=0 sinks=0 programs=0 sockets=0";

// Invokes a state handler of the session's node; its answer is printed when
// it comes, on whichever thread completes it.
void invoke(const std::string& node, const std::string& rest) {
    const size_t blank = rest.find(' ');
    const std::string path = rest.substr(0, blank);
    const std::string json = blank == std::string::npos ? "null" : rest.substr(blank + 1);
    vorqjson::element args;
    try {
        vorqjson::element::parse_json(args, json.data(), int(json.size()));
    } catch (...) {
        say("failed", "arguments are not JSON");
        return;
    }
    // Through the root by the whole path: a node of its own for each call
    // would log its making and its end.
    plugin::state root(plugin_abi::g_init_ifc->root_state());
    tovu::fut<vorqjson::element> f = root.state_callback_invoke(vorqjson::prefix_path(node, path), args, false);
    tovu::fut<tovu::pcatch_t<vorqjson::element>> caught = tovu::pcatch(tovu::executor::immediate, f);
    tovu::pcall_(tovu::executor::immediate, [](tovu::pcatch_t<vorqjson::element>& outcome) {
        if (outcome.is1())
            say("result", outcome.get1().to_javascript());
        else
            say("failed", outcome.get2().description());
    }, caught);
}

// A handler whose calls the script on stdin answers.
class prompt_handler : public plugin::state_callback_proxy {
public:
    explicit prompt_handler(std::string path) : m_path(std::move(path)) {}
    vorqjson::element handle_callback_(const std::string&, const vorqjson::element&) override {
        return vorqjson::element();
    }
    tovu::fut<vorqjson::element> handle_callback_ex(const std::string&, const vorqjson::element& args) override {
        tovu::fut<vorqjson::element> f;
        long long n;
        {
            std::lock_guard<std::mutex> l(s_mutex);
            n = ++s_next;
            s_waiting[n] = f;
        }
        say("prompt", std::to_string(n) + " " + m_path + " " + args.to_javascript());
        return f;
    }
    // False for a number that waits for nothing.
    static bool reply(long long n, const vorqjson::element& answer) {
        tovu::fut<vorqjson::element> f;
        {
            std::lock_guard<std::mutex> l(s_mutex);
            auto it = s_waiting.find(n);
            if (it == s_waiting.end())
                return false;
            f = it->second;
            s_waiting.erase(it);
        }
        f.set(answer);
        return true;
    }
    static void fail_all() {
        std::map<long long, tovu::fut<vorqjson::element>> left;
        {
            std::lock_guard<std::mutex> l(s_mutex);
            left.swap(s_waiting);
        }
        for (auto& w : left)
            w.second.set_exception(tovu::exception("the session ended"));
    }

private:
    std::string m_path;
    static std::mutex s_mutex;
    static long long s_next;
    static std::map<long long, tovu::fut<vorqjson::element>> s_waiting;
};
std::mutex prompt_handler::s_mutex;
long long prompt_handler::s_next = 0;
std::map<long long, tovu::fut<vorqjson::element>> prompt_handler::s_waiting;

std::vector<tovu::refc_obj<prompt_handler>> g_prompts;

void add_prompt(const std::string& node, const std::string& path) {
    tovu::refc_obj<prompt_handler> h(new prompt_handler(path));
    h.get()->state_init(plugin_abi::g_init_ifc->root_state()->sub(xapi_in<std::string>(node)));
    if (!h.get()->state_callback_add(path)) {
        say("message", "cannot answer " + path);
        return;
    }
    g_prompts.push_back(h);
    say("answering", path);
}

void reply(const std::string& rest) {
    const size_t blank = rest.find(' ');
    const std::string number = rest.substr(0, blank);
    std::string json = blank == std::string::npos ? "null" : rest.substr(blank + 1);
    // The tree has no booleans: true and false are 1 and 0.
    if (json == "true" || json == "false")
        json = json == "true" ? "1" : "0";
    vorqjson::element answer;
    try {
        vorqjson::element::parse_json(answer, json.data(), int(json.size()));
    } catch (...) {
        say("message", "reply: not JSON");
        return;
    }
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
        !prompt_handler::reply(std::stoll(number), answer))
        say("message", "reply: no prompt " + number);
}

// Prints "changed PATH JSON" as the state at a path changes, or (every)
// "set PATH JSON" at each write of the path itself: a figure sampled again
// may be the same as before, and the script still hears that it came.
class state_printer : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    state_printer(velmora::configuration_ptr config, std::string path, bool every = false)
        : m_config(std::move(config)), m_path(std::move(path)), m_every(every) {}
    int32_t notify(xapi_in<std::string> below) override {
        // A write of the path is heard once, with "" below it, beside one
        // notification for each value inside it.
        if (m_every && !below.str().empty())
            return 0;
        vorqjson::element e;
        const std::string json = m_config->get_element(m_path, e) ? e.to_javascript() : "null";
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_every) {
            say("set", m_path + " " + json);
        } else if (json != m_last) {
            m_last = json;
            say("changed", m_path + " " + json);
        }
        return 0;
    }

private:
    velmora::configuration_ptr m_config;
    std::string m_path;
    bool m_every;
    std::mutex m_mutex;
    std::string m_last;
};

// Stamps each set of a path with the monotonic clock, read first so the
// figure is the moment the tree told its watchers, not when the line was
// written out.
class stamp_printer : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    explicit stamp_printer(std::string path) : m_path(std::move(path)) {}
    int32_t notify(xapi_in<std::string> below) override {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::string& where = below.str();
        if (where.find('.') != std::string::npos)
            return 0;
        std::string line = m_path + " " + std::to_string(int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
        if (!where.empty())
            line += " " + where;
        say("stamped", line);
        return 0;
    }

private:
    std::string m_path;
};

// The main loop's own change of the session duration while dumping is no
// news to a script waiting for the state to change.
thread_local bool t_dumping = false;

std::string dump(velmora::headless_session& s) {
    t_dumping = true;
    std::string state = s.state_dump();
    t_dumping = false;
    return state;
}

// Prints "touched" once the session's state changed since the last dump, so
// a script can wait for a change instead of asking again and again.
class touch_printer : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    int32_t notify(xapi_in<std::string>) override {
        if (!t_dumping && !m_pending.exchange(true))
            say("touched", "");
        return 0;
    }
    // Before a dump: a change from now on is not in the dump.
    void rearm() { m_pending = false; }

private:
    std::atomic<bool> m_pending{false};
};

// Prints the bytes each invocation of a host callback carries.
class callback_printer : public plugin_abi::counted<plugin_abi::callback_ifc> {
public:
    int32_t invoke(xapi_in<std::string> name, xapi_in<netbuf> data) override {
        netbuf b;
        data.copy_to(b);
        const std::string bytes = b.to_string();
        say("called", name.str() + " " + xstd::hexcode(bytes.data(), bytes.size()));
        return 0;
    }
};

std::string live() {
    return "sessions=" + std::to_string(tovu::counter_value(&velmora::g_velmora_session_count)) +
           " transports=" + std::to_string(tovu::counter_value(&tovu::g_netmt_transport_counter)) +
           " sinks=" + std::to_string(tovu::counter_value(&tovu::g_netmt_sink_counter)) +
           " programs=" + std::to_string(tovu::counter_value(&velmora::g_session_program_ifc_count)) +
           " sockets=" + std::to_string(tovu::counter_value(&velmora::g_socket_trans_ifc_count));
}

// A view's X clipboard may close its display on a plug-in's thread after
// the session's sockets are gone; the process must not end under it.
bool viewer_clipboards_left() {
    const vorqjson::element counters = velmora::plugin_host()->counters_snapshot();
    const vorqjson::element* e = counters.c_get("desktop_viewer_clipboard_count");
    const long long* n = e ? e->c_number() : nullptr;
    return n && *n != 0;
}

}  // namespace

void vsession_frames::say(const std::string& what, const std::string& value) { ::say(what, value); }

int main(int argc, char** argv) {
    arguments a;
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(usage, stdout);
            return 0;
        }
    const std::string wrong = parse(argc, argv, a);
    if (!wrong.empty()) {
        std::fprintf(stderr, "vsession: %s (see --help)\n", wrong.c_str());
        return 2;
    }
    std::string error;
    if (a.session.desk)
        a.session.password = read_password(a.password_file, error);
    if (error.empty() && !a.log_file.empty())
        make_private_log(a.log_file, error);
    if (!error.empty()) {
        std::fprintf(stderr, "vsession: %s\n", error.c_str());
        return 2;
    }

    // The signals are read from a signalfd below (SIGUSR2 there means
    // nothing); every thread started later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        // Before anything reads the clock or starts a timer.
        if (a.time_scale)
            tovu::set_time_scale_for_test(a.time_scale);
        static tovu::init framework(nullptr);
        xstd::init_storage();
        // The application's start-up: small writes leave at once.
        tovu::socket::g_nodelay = true;
        if (!a.log_file.empty())
            tovu::errlog::set_log_file(a.log_file);
        if (!a.plugin_folder.empty())
            velmora::set_loc_folders({a.plugin_folder + "/instance", a.plugin_folder + "/plugins",
                                      a.plugin_folder + "/resource"});
        velmora::plugin_host_startup(framework.api(), false);
        velmora::g_plugin_abi_impl_frame_alloc = &vsession_frames::host::alloc;
        register_chat_plugin();
        register_recording_plugin();
        {
            // As the application's "--on-connect": options of a module given
            // on the command line (e.g. "recording?record=silent").
            velmora::configuration_init start(velmora::configuration_simple("config"));
            for (const std::string& v : a.on_connect)
                start.append_options("connect", v);
        }
        if (a.sysinfo_version)
            plugin_sysinfo::set_offered_version(a.sysinfo_version);
        register_sysinfo_plugin();
        const std::string exit_on = a.exit_on;
        tovu::object<velmora::headless_session> s;
        std::mutex session_mutex;
        // A terminal that shows stdout has the error line already; the
        // copy on stderr is for runs whose stdout a program reads.
        const bool error_shown = isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
        auto on_event = [&](const std::string& what, const std::string& given) {
            const std::string value = what == "error" || what == "message" ? plain_text(given) : given;
            say(what, value);
            if (what == "status" && value == "continue") {
                std::lock_guard<std::mutex> l(session_mutex);
                if (s)
                    say("remote", s->remote_version());
            }
            if (what == "error") {
                if (!error_shown)
                    std::fprintf(stderr, "vsession: %s\n", value.c_str());
                finish(1);
            } else if (what == "status" && value == "canceled") {
                std::fprintf(stderr, "vsession: the login was refused\n");
                finish(1);
            }
            if (what == "status" && (value == exit_on || value == "disconnected"))
                finish(0);
        };
        {
            std::lock_guard<std::mutex> l(session_mutex);
            s = velmora::headless_session::create(a.session, on_event);
        }
        velmora::configuration_ptr config = s->config();
        // The session reads settings through the process's levels (built-in,
        // configuration file, stores, command line), as the application's
        // sessions do with the configuration they are given.
        config->set_vector("settings.paths",
                           velmora::configuration_simple("")->get_vector("config.settings.paths"));
        // The platform facts the session tells its peer, as the application's start-up sets them.
        velmora::configuration_init platform_facts(config);
        tovu_abi::refc_obj<plugin_abi::state_notify_ifc> watch(new connection_printer(config));
        config->notify_manage("connection.status", watch, true, false);
        for (const std::string& path : a.prompts)
            add_prompt(config->full_path(""), path);
        std::vector<std::pair<std::string, tovu_abi::refc_obj<plugin_abi::state_notify_ifc>>> watches;
        touch_printer* touch = nullptr;
        std::vector<std::pair<std::string, tovu_abi::refc_obj<plugin_abi::callback_ifc>>> callbacks;
        // The signals and the input lines wake one wait; the tick notices an
        // end that another thread asked for.
        const int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
        if (signal_fd < 0)
            throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
        input_lines input;
        s->begin();

        while (g_exit_status < 0) {
            pollfd wait[2] = {{signal_fd, POLLIN, 0}, {input.open() ? STDIN_FILENO : -1, POLLIN, 0}};
            if (::poll(wait, 2, 100) < 0)
                continue;
            signalfd_siginfo info;
            while (::read(signal_fd, &info, sizeof info) == ssize_t(sizeof info)) {
                if (info.ssi_signo == SIGUSR1)
                    say("state", dump(*s));
                else if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM)
                    finish(0);
            }
            if (!(wait[1].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            for (const std::string& line : input.take()) {
                if (line == "dump") {
                    if (touch)
                        touch->rearm();
                    say("state", dump(*s));
                } else if (line.compare(0, 5, "dump ") == 0) {
                    const std::string path = line.substr(5);
                    vorqjson::element e;
                    const bool found = velmora::configuration_simple("")->get_element(path, e);
                    say("node", path + " " + (found ? velmora::redact_secrets(e).to_javascript() : "null"));
                } else if (line.compare(0, 9, "callback ") == 0) {
                    tovu_abi::refc_obj<plugin_abi::callback_ifc> c(new callback_printer);
                    velmora::plugin_host()->callback_manage(xapi_in<std::string>(line.substr(9)), c.get(), true);
                    callbacks.emplace_back(line.substr(9), c);
                } else if (line == "touch") {
                    if (!touch) {
                        touch = new touch_printer;
                        tovu_abi::refc_obj<plugin_abi::state_notify_ifc> w(touch);
                        config->notify_manage("", w, true, false);
                        watches.emplace_back("", w);
                    }
                } else if (line == "quit") {
                    finish(0);
                } else if (line.compare(0, 6, "state ") == 0) {
                    const std::string rest = line.substr(6);
                    const size_t blank = rest.find(' ');
                    if (blank == std::string::npos || !s->send_command(remote_state_command(
                                                          rest.substr(0, blank), rest.substr(blank + 1))))
                        say("message", "not sent: " + line);
                } else if (line.compare(0, 15, "invoke_process ") == 0) {
                    invoke("", line.substr(15));
                } else if (line.compare(0, 7, "invoke ") == 0) {
                    invoke(s->config()->full_path(""), line.substr(7));
                } else if (line.compare(0, 7, "prompt ") == 0) {
                    add_prompt(s->config()->full_path(""), line.substr(7));
                } else if (line.compare(0, 6, "reply ") == 0) {
                    reply(line.substr(6));
                } else if (line.compare(0, 6, "watch ") == 0) {
                    const std::string path = line.substr(6);
                    tovu_abi::refc_obj<plugin_abi::state_notify_ifc> w(new state_printer(config, path));
                    config->notify_manage(path, w, true, false);
                    w.get()->notify(xapi_in<std::string>(std::string()));
                    watches.emplace_back(path, w);
                } else if (line.compare(0, 6, "stamp ") == 0) {
                    const std::string path = line.substr(6);
                    tovu_abi::refc_obj<plugin_abi::state_notify_ifc> w(new stamp_printer(path));
                    config->notify_manage(path, w, true, false);
                    w.get()->notify(xapi_in<std::string>(std::string()));
                    watches.emplace_back(path, w);
                } else if (line.compare(0, 5, "hear ") == 0) {
                    const std::string path = line.substr(5);
                    tovu_abi::refc_obj<plugin_abi::state_notify_ifc> w(new state_printer(config, path, true));
                    config->notify_manage(path, w, true, false);
                    watches.emplace_back(path, w);
                } else if (line.compare(0, 6, "frame ") == 0 || line.compare(0, 7, "frames ") == 0 ||
                           line.compare(0, 6, "mouse ") == 0 ||
                           line.compare(0, 4, "key ") == 0 || line.compare(0, 6, "pixel ") == 0) {
                    const size_t blank = line.find(' ');
                    vsession_frames::host::get().line(line.substr(0, blank), line.substr(blank + 1));
                } else if (!line.empty()) {
                    say("message", "unknown input: " + line);
                }
            }
            if (!input.open())
                finish(0);
        }
        say("state", s->state_dump());
        for (auto& h : g_prompts)
            h.get()->state_callback_clear();
        g_prompts.clear();
        prompt_handler::fail_all();
        vsession_frames::host::get().clear();
        config->notify_manage("connection.status", watch, false, false);
        for (auto& w : watches)
            config->notify_manage(w.first, w.second, false, false);
        for (auto& c : callbacks)
            velmora::plugin_host()->callback_manage(xapi_in<std::string>(c.first), c.second.get(), false);
        s->end();
        {
            std::lock_guard<std::mutex> l(session_mutex);
            s = tovu::object<velmora::headless_session>();
        }
        // The session's tasks and connections let go once it has stopped:
        // the process ends with nothing of it left.
        const int64_t deadline = tovu::relative_time() + 30000;
        while ((live() != k_nothing_left || viewer_clipboards_left()) && tovu::relative_time() < deadline)
            usleep(20000);
        say("live", live());
        return g_exit_status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vsession: %s\n", e.what());
        return 1;
    }
}
