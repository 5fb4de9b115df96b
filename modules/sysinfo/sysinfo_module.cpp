// The system-information session and socket: see sysinfo_module.h.
#include "modules/sysinfo/sysinfo_module.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "common/plugin_client.h"
#include "tovu-rpt/clocks.h"
#include "common/product.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/log.h"
#include "platform/desktop_open.h"
#include "tovu-rpt/process.h"
#include "tovu-rpt/sysfacts.h"
#include "modules/sysinfo/sysinfo.h"
#include "modules/sysinfo/system_report.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/url.h"
#include "tovu-rpt/zstream.h"

namespace plugin_sysinfo {

// Lets the two sides of a session ask each other for a system report, the log and live figures,
// and gives out local data once the user or a setting allows it. The session object compares both
// versions and makes a socket in current or legacy form. State callbacks send the local user's
// requests, while the peer's messages are posted to the socket's executor, which publishes results
// as state keys or answers through send(). The socket must be opened before it can supply figures,
// and closed() takes its shared references away, after which send() throws.
int32_t g_sysinfo_socket_count = 0;
int32_t g_sysinfo_session_count = 0;

namespace {

// The version init() reports for this side. Below 10 the session works in legacy form whatever the
// peer offers. It is atomic because set_offered_version() may be called while sessions read it.
std::atomic<int> g_offered{11};

// What a peer's fields may hold before the message is dropped.
const size_t k_word_max = 64;
const size_t k_text_max = 4096;
const size_t k_names_max = 64;
// Reports this side makes for the peer at once.
const size_t k_reports_max = 4;

template <class F>
struct call_task {
    F f;
    void run() { f(); }
};
// Queues f on ex and returns. f is moved to the heap and may outlive the caller's frame, so
// callers capture a counted pointer to the socket and copies of the data.
template <class F>
void post(const tovu::executor& ex, F f) {
    ex.execute(tovu::runnable_f<call_task<F>>::make(new call_task<F>{std::move(f)}));
}

vorqjson::element text_element(const std::string& v) {
    vorqjson::element e;
    *e.make_string() = v;
    return e;
}

// Takes the next field off the packet and throws when it is too long: with the default limit 64
// characters pass and 65 don't. The exception ends the message, which handle_message() or
// handle_legacy() then logs and drops.
std::string pop_word(netbuf& b, size_t max = k_word_max) {
    std::string s;
    tovu_packet<std::string>::pop(b, s);
    if (s.size() > max)
        throw tovu::exception("field too long");
    return s;
}

uint64_t pop_id(netbuf& b) {
    uint64_t id = 0;
    tovu_packet<uint64_t>::pop(b, id);
    return id;
}

netbuf gzip(const netbuf& data) {
    netbuf out;
    tovu::zlib_compress z(true);
    z.push(out, data);
    // Writes the end of the stream. Without it the receiver's gunzip() would see an incomplete
    // stream and return an empty text.
    z.finish(out);
    return out;
}

// Empty when data is no whole gzip stream within the limit.
std::string gunzip(const netbuf& data) {
    netbuf out;
    tovu::zlib_decompress z(true, k_received_limit);
    z.push(out, data);
    return out.to_string();
}

// Own platform for peers: "win" for any Windows flavour.
std::string peer_platform() {
    const std::string p = tovu::platform();
    return p.compare(0, 3, "win") == 0 ? "win" : p;
}

// version_info() is a flat list of names, each followed by its value, and a null name ends it.
// That is why the loop moves by two and returns f[1]. Without a match the identity is empty.
std::string build_identity() {
    for (const char* const* f = velmora::version_info(); f[0]; f += 2)
        if (!std::strcmp(f[0], "buildcmd"))
            return f[1];
    return std::string();
}

// The word the peer protocol uses for a tracking group: group 0, the 2-second one, is "high", and
// group 2, the 10-second one, is "low". Null for other numbers, which may come straight from a
// peer and must be checked.
const char* level_name(int group) {
    static const char* const names[3] = {"high", "medium", "low"};
    return group >= 0 && group < 3 ? names[group] : nullptr;
}

// The reverse of level_name(): "medium" gives 1. Unknown words give -1, which callers must test
// before using it as an index.
int level_group(const std::string& level) {
    for (int g = 0; g < 3; ++g)
        if (level == level_name(g))
            return g;
    return -1;
}

// The program's own platform facts, name=value for the peer's legacy view.
std::string platform_line(plugin_abi::session_program_ifc* program) {
    // Without a program the line has no pairs after its prefix. The pairs are URL-encoded, so the
    // last blank in the line is the one before them, and the legacy "init" handler relies on that
    // to cut them out.
    std::map<std::string, std::string> info;
    if (program)
        plugin::state(program->get_state(xapi_in<std::string>(std::string()))).state_get("platform_info", info);
    return "remote_info : " + cgi_get_param(info, urlencode_strict);
}

class sysinfo_socket;

// Passes state callbacks on to the socket that owns it.
class socket_handlers : public plugin::state_callback_proxy {
public:
    explicit socket_handlers(sysinfo_socket* owner) : m_owner(owner) {}
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element& args) override;

private:
    // A plain pointer, because the socket already holds this object and a counted one would make a
    // cycle that frees neither. It stays usable because closed() clears the callbacks.
    sysinfo_socket* m_owner;
};

// One side's end of the exchange. References to the host's objects, the figures and running
// reports are under m_mutex, while request bookkeeping is under m_shared. The methods copy or swap
// what they need under a lock and call out after releasing it.
class sysinfo_socket : public plugin_abi::counted<plugin_abi::socket_sink> {
public:
    sysinfo_socket(plugin_abi::socket_trans* socket, plugin_abi::session_program_ifc* program, bool legacy,
                   int peer_version);
    ~sysinfo_socket() override;

    int32_t version() override { return 1; }
    void closed() override;
    void opened() override;
    void reserved_5() override {}
    int32_t received(xapi_in<netbuf> data) override;
    int32_t forwarded(xapi_in<netbuf> data) override;

    vorqjson::element callback(const std::string& name, const vorqjson::element& args);

private:
    // Counted pointer to this socket. Each posted task or continuation captures one, so the socket
    // can't be destroyed while work for it is still waiting.
    typedef tovu_abi::refc_obj<sysinfo_socket> self_ptr;
    self_ptr self() { return self_ptr(this); }

    void opening();
    void handle_message(netbuf b);
    void handle_legacy(netbuf b);
    void send(netbuf message);
    void send_session_text(const std::string& text);
    void send_status(uint64_t id, const std::string& status);
    void request_report();
    void make_report(uint64_t id, const std::string& platform);
    void send_log();
    void store_report(uint64_t id, const netbuf& data, const std::string& platform);
    void cancel_report(uint64_t id);
    void store_log(netbuf& message);
    void set_remote_status(netbuf& message);
    void start_pushed_tracking();
    void answer_info(const std::string& level, const std::set<std::string>& names);
    void get_nfos(const std::string& level);
    void reset_pending();
    void complete_pending(const std::string& level);
    void open_file(const std::string& path);
    std::string instance_file(const std::string& name);
    // Runs then(true) once the local user allowed what, else logs the refusal.
    void with_consent(const std::string& what, std::function<void()> then);
    tovu::fut<bool> consent(const std::string& what);

    std::atomic<bool> m_opened{false};
    // Guards m_socket, m_program, m_info, m_reports and m_handlers, the members closed() empties.
    // Code elsewhere must copy a reference under it and test the copy for null.
    tovu::rec_mutex m_mutex;
    tovu_abi::refc_obj<plugin_abi::socket_trans> m_socket;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    tovu::refc_obj<vorq_sysinfo::sysinfo_i> m_info;
    // Reports being made here for the peer, by the peer's id. An entry lasts until its report is
    // finished, so that "stop" can find it.
    std::map<uint64_t, tovu::refc_obj<vorq_system_report::sys_report_i>> m_reports;

    // Declared before m_ex, which the constructor gets from it. Members are initialized in
    // declaration order, so the two must not be swapped.
    tovu::queued_executor m_queue;
    tovu::executor m_ex;
    const bool m_legacy;
    // Decides how live figures are fetched: a peer at 10 is told to push them, while one at 11 or
    // above is asked for each level in turn.
    const int m_peer_version;
    plugin::state m_state;
    tovu::errlog m_log{"system info"};
    tovu_abi::refc_obj<socket_handlers> m_handlers;

    // Guards what the state callbacks and the executor share below.
    std::mutex m_shared;
    // The last id given to a report asked of the peer. Ids start at 1, so 0 can stand for no id in
    // store and status messages.
    uint64_t m_request_counter = 0;
    std::set<uint64_t> m_requested;  // reports asked of the peer, not yet received
    // Set by "remote_log" and cleared by the log that answers it, so one request admits one log.
    bool m_log_requested = false;
    // The answer awaited for each level. An entry is there from get_nfos() until the answer
    // arrives or reset_pending() takes it out.
    std::map<std::string, tovu::fut<bool>> m_pending;
    // True while the current polling rounds may go on. Each round keeps the flag it started with,
    // so setting that flag to false ends the old rounds without touching those started later.
    std::shared_ptr<std::atomic<bool>> m_generation = std::make_shared<std::atomic<bool>>(true);
    // One answer for each kind of request: "report", "log" and "tracking". Entries stay until
    // closed(), so the user is asked about a kind once per socket and later requests reuse the
    // answer.
    std::map<std::string, tovu::fut<bool>> m_consent;
};

class tracking_listener : public vorq_sysinfo::track_func {
public:
    explicit tracking_listener(std::function<void(const vorqjson::element&, int32_t)> f) : m_f(std::move(f)) {}
    void on_data(const vorqjson::element& sample, int32_t group) override { m_f(sample, group); }

private:
    std::function<void(const vorqjson::element&, int32_t)> m_f;
};

vorqjson::element socket_handlers::handle_callback_(const std::string& name, const vorqjson::element& args) {
    return m_owner->callback(name, args);
}

sysinfo_socket::sysinfo_socket(plugin_abi::socket_trans* socket, plugin_abi::session_program_ifc* program,
                               bool legacy, int peer_version)
    : m_socket(socket), m_program(program), m_queue(tovu::scheduler_pool()), m_ex(m_queue.get_executor()),
      m_legacy(legacy), m_peer_version(peer_version) {
    __atomic_add_fetch(&g_sysinfo_socket_count, 1, __ATOMIC_SEQ_CST);
    // Reads the program without a null test; create_sink() makes a socket only when it still has
    // one.
    m_state.state_init(program->get_state(xapi_in<std::string>(std::string("sysinfo"))));
}

sysinfo_socket::~sysinfo_socket() { __atomic_sub_fetch(&g_sysinfo_socket_count, 1, __ATOMIC_SEQ_CST); }

// Copies the data, because the work happens after this has returned. The 0 only means the message
// was queued; errors in it show up in the log, not here.
int32_t sysinfo_socket::received(xapi_in<netbuf> data) {
    netbuf b;
    data.copy_to(b);
    self_ptr me = self();
    post(m_ex, [me, b] { me.get()->handle_message(b); });
    return 0;
}

// Legacy messages use the same executor as received(), with a different decoder.
int32_t sysinfo_socket::forwarded(xapi_in<netbuf> data) {
    netbuf b;
    data.copy_to(b);
    self_ptr me = self();
    post(m_ex, [me, b] { me.get()->handle_legacy(b); });
    return 0;
}

void sysinfo_socket::opened() {
    // A legacy socket the host opened itself is opened again when the
    // negotiation links the name: once is enough.
    if (m_opened.exchange(true))
        return;
    tovu_abi::refc_obj<socket_handlers> h(new socket_handlers(this));
    h.get()->state_init(m_state.node());
    for (const char* name : {"cancel", "detailed_report", "remote_log"})
        h.get()->state_callback_add(name);
    if (!m_legacy)
        h.get()->state_callback_add("tracking");
    {
        // A legacy socket gets no m_info. That is why opening() sends it no inventory and why
        // answer_info() and start_pushed_tracking() test for null.
        tovu::rec_lock l(m_mutex);
        m_handlers = h;
        if (!m_legacy)
            m_info = vorq_sysinfo::get_sysinfo();
    }
    m_log.fmt_verbose("initialized socket compatmode:%1%", m_legacy ? 1 : 0);
    self_ptr me = self();
    post(m_ex, [me] { me.get()->opening(); });
}

// Runs on the executor, so the inventory's probes don't hold up the host's call to opened(). The
// references are copied first because closed() may run meanwhile, and then nothing is sent if the
// program is already gone.
void sysinfo_socket::opening() {
    m_log.fmt_verbose("generating init packet");
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program;
    tovu::refc_obj<vorq_sysinfo::sysinfo_i> sysinfo;
    {
        tovu::rec_lock l(m_mutex);
        program = m_program;
        sysinfo = m_info;
    }
    if (!program)
        return;
    if (!m_legacy && sysinfo) {
        netbuf m;
        sysinfo.get()->static_info().push(m);
        tovu_packet<std::string>::push(m, std::string("simple"));
        tovu_packet<std::string>::push(m, std::string("report"));
        send(m);
    }
    send_session_text(platform_line(program.get()));
    m_log.fmt_verbose("init done");
}

// Everything shared is swapped into locals under the lock and shut down after it is released. From
// then on other threads find null members, and no foreign code runs while m_mutex is held.
void sysinfo_socket::closed() {
    m_state.state_set("tracking.status", std::string("false"));
    tovu_abi::refc_obj<socket_handlers> h;
    tovu::refc_obj<vorq_sysinfo::sysinfo_i> info;
    std::map<uint64_t, tovu::refc_obj<vorq_system_report::sys_report_i>> reports;
    {
        tovu::rec_lock l(m_mutex);
        std::swap(h, m_handlers);
        m_socket.reset();
        m_program.reset();
        std::swap(info, m_info);
        reports.swap(m_reports);
    }
    if (h)
        h.get()->state_callback_clear();
    if (info) {
        try {
            // The periodic tasks hold the tracking listener, and the listener holds this socket.
            // Without this stop they would keep each other alive and go on sampling.
            info.get()->stop_tracking();
        } catch (...) {
            m_log.caught("stop_tracking");
        }
    }
    for (auto& r : reports) {
        try {
            // Each cancel has its own guard, so one that throws doesn't leave the remaining
            // reports running.
            r.second.get()->cancel();
        } catch (...) {
            m_log.caught("cancel");
        }
    }
    reset_pending();
    // Answers still pending are no.
    std::map<std::string, tovu::fut<bool>> consent;
    {
        std::lock_guard<std::mutex> l(m_shared);
        consent.swap(m_consent);
    }
    for (auto& c : consent) {
        // One settled already keeps its answer.
        c.second.try_set(false);
    }
}

// ---------------------------------------------------------------------------
// Sending

void sysinfo_socket::send(netbuf message) {
    // The message comes by value, so adding the legacy prefix leaves the caller's copy alone.
    // Throws "closed" once closed() has dropped the references, and callers on pool threads must
    // catch that.
    tovu_abi::refc_obj<plugin_abi::socket_trans> socket;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program;
    {
        tovu::rec_lock l(m_mutex);
        socket = m_socket;
        program = m_program;
    }
    if (m_legacy) {
        if (!program)
            throw tovu::exception("closed");
        // On a legacy link the command shares the session channel with other traffic, so the
        // "remote_info" word goes on top of it, where it is read first.
        tovu_packet<std::string>::push(message, std::string("remote_info"));
        program.get()->send_session(xapi_in<netbuf>(message));
        return;
    }
    if (!socket)
        throw tovu::exception("closed");
    socket.get()->send(xapi_in<netbuf>(message));
}

void sysinfo_socket::send_session_text(const std::string& text) {
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program;
    {
        tovu::rec_lock l(m_mutex);
        program = m_program;
    }
    if (!program)
        return;
    // The line goes out as bare text, without the packet fields send() works with. Unlike send(),
    // it returns quietly when the socket is closed.
    netbuf b;
    b.append(text);
    if (program.get()->send_session(xapi_in<netbuf>(b)) != 0)
        m_log.fmt_verbose("the platform line could not be sent");
}

void sysinfo_socket::send_status(uint64_t id, const std::string& status) {
    // The local state is set first, so it shows the new status even when sending throws.
    m_state.state_set("local." + std::to_string(id) + ".status", status);
    netbuf m;
    // The empty text and the 0 fill the places of the "short" status's text and progress.
    // set_remote_status() reads those two for "short" only, so other words leave them unread.
    tovu_packet<std::string>::push(m, std::string());
    tovu_packet<int32_t>::push(m, 0);
    tovu_packet<std::string>::push(m, status);
    tovu_packet<uint64_t>::push(m, id);
    tovu_packet<std::string>::push(m, std::string("status"));
    if (!m_legacy)
        tovu_packet<std::string>::push(m, std::string("report"));
    send(m);
}

// ---------------------------------------------------------------------------
// The user's requests (state callbacks, on the caller's thread)

vorqjson::element sysinfo_socket::callback(const std::string& name, const vorqjson::element& args) {
    vorqjson::element none;
    if (name == "detailed_report") {
        uint64_t id = 0;
        {
            // The id is recorded before the request is sent. Otherwise a quick answer could reach
            // store_report() first and be refused as never asked for.
            std::lock_guard<std::mutex> l(m_shared);
            id = ++m_request_counter;
            m_requested.insert(id);
        }
        // Packets are filled from the back: the field pushed last is the one popped first. Here
        // the peer reads "request", "report", the platform and then the id, so the pushes must
        // stay in this order.
        netbuf m;
        tovu_packet<uint64_t>::push(m, id);
        if (m_legacy) {
            tovu_packet<std::string>::push(m, std::string("get"));
        } else {
            tovu_packet<std::string>::push(m, peer_platform());
            tovu_packet<std::string>::push(m, std::string("report"));
            tovu_packet<std::string>::push(m, std::string("request"));
        }
        send(m);
        vorqjson::element answer;
        *answer.make_number() = (long long)id;
        return answer;
    }
    if (name == "cancel") {
        const long long* id = args.c_number();
        if (!id)
            return none;
        netbuf m;
        tovu_packet<uint64_t>::push(m, uint64_t(*id));
        tovu_packet<std::string>::push(m, std::string("stop"));
        if (!m_legacy)
            tovu_packet<std::string>::push(m, std::string("report"));
        send(m);
        return none;
    }
    if (name == "remote_log") {
        // Clears the result of an earlier request, so that "received" appearing again means the
        // new log has arrived.
        m_state.state_del("log");
        {
            std::lock_guard<std::mutex> l(m_shared);
            m_log_requested = true;
        }
        netbuf m;
        if (m_legacy) {
            tovu_packet<std::string>::push(m, std::string("log_get"));
        } else {
            tovu_packet<std::string>::push(m, std::string("log"));
            tovu_packet<std::string>::push(m, std::string("request"));
        }
        send(m);
        return none;
    }
    if (name == "tracking" && !m_legacy) {
        const std::string* value = args.c_string();
        const std::string v = value ? *value : std::string();
        if (v == "enable") {
            m_state.state_set("tracking.status", std::string("true"));
            // Ends the rounds of an earlier "enable" first. Without it, enabling twice would leave
            // two polling chains per level.
            reset_pending();
            if (m_peer_version >= 11)
                for (const char* level : {"low", "medium", "high"})
                    get_nfos(level);
        } else if (v == "disable") {
            m_state.state_set("tracking.status", std::string("false"));
            reset_pending();
        }
        // A version 10 peer sends samples by itself after one "request" until it gets "stop".
        // Newer peers are polled by get_nfos() instead and get no such message.
        if (m_peer_version == 10) {
            netbuf m;
            tovu_packet<std::string>::push(m, v == "enable" ? std::string("request")
                                              : v == "disable" ? std::string("stop") : std::string());
            tovu_packet<std::string>::push(m, std::string("tracking"));
            send(m);
        }
        return none;
    }
    return none;
}

// One round of polling for a level: ask for the group's names, then wait for both the answer and
// the period. On the 2-second level an answer after 300 ms starts the next round at 2 s, while one
// after 3 s starts it at 3 s, so requests don't pile up on a slow link.
void sysinfo_socket::get_nfos(const std::string& level) {
    const int group = level_group(level);
    if (group < 0)
        throw tovu::exception("get_nfos");
    const std::set<std::string>& names = vorq_sysinfo::tracking_groups()[size_t(group)];
    netbuf m;
    tovu_packet<std::set<std::string>>::push(m, names);
    tovu_packet<std::string>::push(m, level);
    tovu_packet<std::string>::push(m, std::string("info"));
    tovu_packet<std::string>::push(m, std::string("request"));
    std::shared_ptr<std::atomic<bool>> generation;
    tovu::fut<bool> answer;
    {
        // The flag and the pending answer are taken under one lock, so they belong to the same
        // generation and reset_pending() either catches both or neither.
        std::lock_guard<std::mutex> l(m_shared);
        generation = m_generation;
        auto it = m_pending.find(level);
        if (it == m_pending.end())
            it = m_pending.emplace(level, tovu::fut<bool>()).first;
        answer = it->second;
    }
    // The request goes out only once its answer is awaited, so an answer
    // that comes at once finds it.
    send(m);
    tovu::fut<int> timer = tovu::ptimer(tovu::relative_time() + vorq_sysinfo::tracking_period(group));
    self_ptr me = self();
    tovu::pcall_(m_ex, [me, generation, level](bool, int) {
        // Tracking may have been switched off or restarted while this round waited; its own flag
        // then says false and the chain ends here.
        if (generation->load())
            me.get()->get_nfos(level);
    }, answer, timer);
}

// Ends polling: waiting rounds see their flag go false, and a fresh flag is put in place for the
// next "enable". It is called on enable, on disable and on closing.
void sysinfo_socket::reset_pending() {
    std::map<std::string, tovu::fut<bool>> pending;
    {
        std::lock_guard<std::mutex> l(m_shared);
        m_generation->store(false);
        m_generation = std::make_shared<std::atomic<bool>>(true);
        pending.swap(m_pending);
    }
    // Settled after m_shared is released, because a continuation that ran at once could come back
    // to that mutex, which can't be locked twice by one thread.
    for (auto& p : pending) {
        p.second.try_set_exception(tovu::exception("clear"));
    }
}

// An answer nobody waits for, such as a late one after reset_pending() or one for an unknown
// level, finds no entry and is ignored. The entry is removed so that the next round makes a new
// future.
void sysinfo_socket::complete_pending(const std::string& level) {
    tovu::fut<bool> f;
    {
        std::lock_guard<std::mutex> l(m_shared);
        auto it = m_pending.find(level);
        if (it == m_pending.end())
            return;
        f = it->second;
        m_pending.erase(it);
    }
    f.try_set(true);
}

// ---------------------------------------------------------------------------
// Consent

tovu::fut<bool> sysinfo_socket::consent(const std::string& what) {
    // Returns a future that is settled once, by the "sysinfo.share" setting, the user's answer,
    // the time limit or closed(), whichever comes first.
    tovu::fut<bool> answer;
    {
        std::lock_guard<std::mutex> l(m_shared);
        auto it = m_consent.find(what);
        if (it != m_consent.end())
            return it->second;
        // Entered before the question goes out, so a second request of the same kind waits for the
        // same answer instead of asking again.
        m_consent.emplace(what, answer);
    }
    auto settle = [answer](bool yes) {
        // The first answer holds.
        answer.try_set(yes);
    };
    plugin::state settings(m_state);
    settings.state_settings_init();
    const std::string share = settings.state_settings_get_str("sysinfo.share");
    // The setting decides without a question. Its default, "ask", matches neither word and goes on
    // to the user.
    if (share == "allow" || share == "deny") {
        settle(share == "allow");
        return answer;
    }
    vorqjson::element args;
    args["what"] = text_element(what);
    tovu::fut<vorqjson::element> asked = m_state.state_callback_invoke("ask", args, false);
    // Only the number 1 or the text "yes" allows the request. An exception, no value or any other
    // answer counts as no.
    tovu::pcall_(tovu::executor::immediate, [settle](tovu::pcatch_t<vorqjson::element>& outcome) {
        bool yes = false;
        if (outcome.is1()) {
            const vorqjson::element& e = outcome.get1();
            yes = (e.c_number() && *e.c_number() == 1) || (e.c_string() && *e.c_string() == "yes");
        }
        settle(yes);
    }, tovu::pcatch(tovu::executor::immediate, asked));
    // No answer in time is no; the question is then given up, so nothing
    // waits on it any longer.
    tovu::pcall_(tovu::executor::immediate, [settle, asked](int) {
        settle(false);
        asked.try_set_exception(tovu::exception("no answer"));
    }, tovu::ptimer(tovu::relative_time() + k_consent_limit_ms));
    return answer;
}

// The caller isn't blocked while the user decides; then runs on m_ex afterwards, possibly much
// later. So then must copy what it needs from the message and expect that the socket has been
// closed meanwhile.
void sysinfo_socket::with_consent(const std::string& what, std::function<void()> then) {
    self_ptr me = self();
    tovu::pcall_(m_ex, [me, what, then](bool yes) {
        if (yes)
            then();
        else
            me.get()->m_log.fmt_verbose("the user did not allow the peer's %1% request", what);
    }, consent(what));
}

// ---------------------------------------------------------------------------
// The peer's messages (on the executor)

void sysinfo_socket::handle_message(netbuf b) {
    // Reads the command word, then its fields in the order the sender's pushes dictate. Fields are
    // checked before the state is changed, and any exception drops just this message, so a
    // malformed packet doesn't end the session. Unknown commands are ignored.
    std::string cmd;
    try {
        cmd = pop_word(b);
        if (cmd == "request") {
            const std::string what = pop_word(b);
            if (what == "report") {
                const std::string platform = pop_word(b);
                const uint64_t id = pop_id(b);
                m_log.fmt_verbose("starting detailed report for: %1% on:%2%", platform, id);
                self_ptr me = self();
                with_consent("report", [me, id, platform] { me.get()->make_report(id, platform); });
            } else if (what == "log") {
                self_ptr me = self();
                with_consent("log", [me] { me.get()->send_log(); });
            } else if (what == "info") {
                const std::string level = pop_word(b);
                std::set<std::string> names;
                tovu_packet<std::set<std::string>>::pop(b, names);
                // The names come from the peer. The limit bounds the set before it is kept for the
                // consent wait, and get_info() later skips names it doesn't know.
                if (names.size() > k_names_max)
                    throw tovu::exception("too many names");
                self_ptr me = self();
                with_consent("tracking", [me, level, names] { me.get()->answer_info(level, names); });
            }
        } else if (cmd == "info") {
            const std::string level = pop_word(b);
            vorqjson::element figures;
            figures.pop(b, false);
            if (!figures.c_object())
                throw tovu::exception("figures are no object");
            // Releases the waiting round in get_nfos(). The level is the peer's word, so it
            // becomes part of a state key only when level_group() knows it.
            complete_pending(level);
            if (level_group(level) >= 0)
                m_state.state_set("tracking_data." + level, figures);
        } else if (cmd == "report") {
            const std::string what = pop_word(b);
            if (what == "stop") {
                cancel_report(pop_id(b));
            } else if (what == "status") {
                set_remote_status(b);
            } else if (what == "simple") {
                vorqjson::element inventory;
                inventory.pop(b, false);
                if (!inventory.c_object())
                    throw tovu::exception("inventory is no object");
                m_state.state_set("simple", inventory);
            } else if (what == "detail") {
                const std::string platform = pop_word(b);
                netbuf data;
                tovu_packet<netbuf>::pop(b, data);
                uint64_t id = 0;
                // The id is the last field and may be absent. The report is then taken as the
                // answer to the latest request, so after three requests it counts as number 3.
                if (!b.empty())
                    id = pop_id(b);
                if (id == 0) {
                    std::lock_guard<std::mutex> l(m_shared);
                    id = m_request_counter;
                }
                m_log.fmt_verbose("got report: %1% size:%2%", id, data.size());
                store_report(id, data, platform);
            }
        } else if (cmd == "tracking") {
            const std::string what = pop_word(b);
            if (what == "data") {
                vorqjson::element figures;
                figures.pop(b, false);
                int32_t group = -1;
                tovu_packet<int32_t>::pop(b, group);
                const char* level = level_name(group);
                // The group number is the peer's too; level_name() gives null outside 0 to 2, and
                // no key is built from it.
                if (!level || !figures.c_object())
                    throw tovu::exception("bad tracking sample");
                m_state.state_set(std::string("tracking_data.") + level, figures);
            } else if (what == "request") {
                self_ptr me = self();
                with_consent("tracking", [me] { me.get()->start_pushed_tracking(); });
            } else if (what == "stop") {
                // Stopping gives nothing away, so it needs no consent. The reference is copied
                // under the lock because closed() may be emptying m_info.
                tovu::refc_obj<vorq_sysinfo::sysinfo_i> info;
                {
                    tovu::rec_lock l(m_mutex);
                    info = m_info;
                }
                if (info)
                    info.get()->stop_tracking();
            }
        } else if (cmd == "log_file") {
            store_log(b);
        }
    } catch (const std::exception& e) {
        m_log.fmt_verbose("message %1% dropped: %2%", cmd, e.what());
    } catch (...) {
        m_log.fmt_verbose("message %1% dropped", cmd);
    }
}

void sysinfo_socket::handle_legacy(netbuf b) {
    // The older command set: one command word, with no "request" or "report" in front. It leads to
    // the same handlers and the same consent as the current form.
    std::string cmd;
    try {
        cmd = pop_word(b);
        m_log.fmt_verbose("got cmd %1%", cmd);
        if (cmd == "stop") {
            cancel_report(pop_id(b));
        } else if (cmd == "get") {
            const uint64_t id = pop_id(b);
            self_ptr me = self();
            // The legacy request carries no platform, so the report is made for "win".
            with_consent("report", [me, id] { me.get()->make_report(id, "win"); });
        } else if (cmd == "status") {
            set_remote_status(b);
        } else if (cmd == "msinfo32") {
            const uint64_t id = pop_id(b);
            netbuf data;
            tovu_packet<netbuf>::pop(b, data);
            store_report(id, data, "win32");
        } else if (cmd == "log_get") {
            self_ptr me = self();
            with_consent("log", [me] { me.get()->send_log(); });
        } else if (cmd == "log_file") {
            store_log(b);
        } else if (cmd == "init") {
            if (size_t(b.size()) > k_text_max)
                throw tovu::exception("init line too long");
            const std::string line = b.to_string();
            // Takes the line platform_line() writes on the other side. For "remote_info : os=x"
            // the last blank is at position 13, and the pairs are the rest, "os=x". A line without
            // a blank is parsed whole.
            if (line.compare(0, 11, "remote_info") == 0 || line.compare(0, 11, "remote_inf_") == 0) {
                const size_t blank = line.find_last_of(' ');
                const std::string pairs = blank == std::string::npos ? line : line.substr(blank + 1);
                const url_params params = cgi_parse_param(pairs);
                vorqjson::element e;
                e.set(params);
                m_state.state_set("compatibility.simple", e);
            }
        } else {
            m_log.fmt_verbose("unknown legacy cmd");
        }
    } catch (const std::exception& e) {
        m_log.fmt_verbose("legacy command %1% dropped: %2%", cmd, e.what());
    } catch (...) {
        m_log.fmt_verbose("legacy command %1% dropped", cmd);
    }
}

// The reference is copied so that cancel() runs without the lock. An unknown or finished id does
// nothing; the entry itself is removed by make_report()'s task.
void sysinfo_socket::cancel_report(uint64_t id) {
    tovu::refc_obj<vorq_system_report::sys_report_i> r;
    {
        tovu::rec_lock l(m_mutex);
        auto it = m_reports.find(id);
        if (it != m_reports.end())
            r = it->second;
    }
    if (r)
        r.get()->cancel();
}

// ID, status word, and for "short" the progress and its text.
void sysinfo_socket::set_remote_status(netbuf& rest) {
    const uint64_t id = pop_id(rest);
    const std::string status = pop_word(rest);
    const bool has_rest = !rest.empty();
    // Only reports this side asked for have keys.
    {
        std::lock_guard<std::mutex> l(m_shared);
        // Ids run from 1 to the counter: after three requests 1, 2 and 3 pass, while 0 and 4
        // throw. Without this a peer could fill the state with keys of its choosing.
        if (id == 0 || id > m_request_counter)
            throw tovu::exception("status for a report never asked for");
    }
    const std::string key = "remote." + std::to_string(id) + ".";
    // "delete" is what the maker sends last, after it has let go of the report. It is shown as
    // "done", since nothing more will come.
    m_state.state_set(key + "status", status == "delete" ? std::string("done") : status);
    if (status == "short" && has_rest) {
        int32_t progress = 0;
        tovu_packet<int32_t>::pop(rest, progress);
        std::string text = pop_word(rest, k_text_max);
        replace_all(text, "\n", "<br/>");
        m_state.state_set(key + "progress", progress);
        m_state.state_set(key + "short", text);
    }
}

// Runs after consent, when the socket may already be closed; m_info is then null and no answer
// goes out. The level is sent back unchanged, so that the asking side can match the answer to its
// pending round.
void sysinfo_socket::answer_info(const std::string& level, const std::set<std::string>& names) {
    tovu::refc_obj<vorq_sysinfo::sysinfo_i> info;
    {
        tovu::rec_lock l(m_mutex);
        info = m_info;
    }
    if (!info)
        return;
    netbuf m;
    info.get()->get_info(names).push(m);
    tovu_packet<std::string>::push(m, level);
    tovu_packet<std::string>::push(m, std::string("info"));
    send(m);
}

void sysinfo_socket::start_pushed_tracking() {
    tovu::refc_obj<vorq_sysinfo::sysinfo_i> info;
    {
        tovu::rec_lock l(m_mutex);
        info = m_info;
    }
    if (!info)
        return;
    // The listener keeps the socket alive for as long as tracking runs; stop_tracking(), called by
    // the peer's "stop" or by closed(), ends that.
    self_ptr me = self();
    info.get()->start_tracking(tovu::refc_obj<vorq_sysinfo::track_func>(
        new tracking_listener([me](const vorqjson::element& sample, int32_t group) {
            netbuf m;
            tovu_packet<int32_t>::push(m, group);
            sample.push(m);
            tovu_packet<std::string>::push(m, std::string("data"));
            tovu_packet<std::string>::push(m, std::string("tracking"));
            // A sample that can't be sent is logged and given up here, with this socket's own log.
            try {
                me.get()->send(m);
            } catch (...) {
                me.get()->m_log.caught("tracking data");
            }
        })));
}

// Makes one report for the peer and tells it each step by a status message. Registration happens
// on the calling executor, and the slow work is done on the pool.
void sysinfo_socket::make_report(uint64_t id, const std::string& platform) {
    tovu::refc_obj<vorq_system_report::sys_report_i> report = vorq_system_report::get_system_report(platform);
    {
        tovu::rec_lock l(m_mutex);
        // Counting, the duplicate test and the insertion share one lock, so the limit of four
        // holds. An id already in use is refused too, because replacing its entry would leave the
        // running report beyond the reach of "stop".
        if (m_reports.size() >= k_reports_max || m_reports.count(id)) {
            m_log.fmt_verbose("report %1% refused: too many at once", id);
            report = tovu::refc_obj<vorq_system_report::sys_report_i>();
        } else {
            m_reports[id] = report;
        }
    }
    if (!report) {
        send_status(id, "faled");
        return;
    }
    self_ptr me = self();
    // Posted to the pool and not to m_ex. The socket's own executor stays free to handle the
    // peer's messages, among them the "stop" that cancels this very report.
    post(tovu::scheduler_pool(), [me, id, report] {
        sysinfo_socket* s = me.get();
        try {
            // Inside the try on purpose: if the socket has been closed, sending throws and the
            // report isn't generated at all.
            s->send_status(id, "start");
            const netbuf data = report.get()->generate();
            // No output is a failed report, not an empty one.
            if (data.empty())
                throw tovu::exception("no report");
            netbuf m;
            // The legacy form has the id both in front of and behind the data. handle_legacy()
            // reads the front one and leaves the other.
            if (s->m_legacy) {
                tovu_packet<uint64_t>::push(m, id);
                tovu_packet<netbuf>::push(m, gzip(data));
                tovu_packet<uint64_t>::push(m, id);
                tovu_packet<std::string>::push(m, std::string("msinfo32"));
            } else {
                tovu_packet<uint64_t>::push(m, id);
                tovu_packet<netbuf>::push(m, gzip(data));
                tovu_packet<std::string>::push(m, peer_platform());
                tovu_packet<std::string>::push(m, std::string("detail"));
                tovu_packet<std::string>::push(m, std::string("report"));
            }
            s->send(m);
            s->send_status(id, "done");
        } catch (...) {
            try {
                s->send_status(id, "faled");
            } catch (...) {
                s->m_log.caught("report status");
            }
        }
        {
            tovu::rec_lock l(s->m_mutex);
            auto it = s->m_reports.find(id);
            // Compares the object as well as the id, so that only this task's own entry is
            // removed. After closed() the map is empty and there is nothing to erase.
            if (it != s->m_reports.end() && it->second.bool_test() && it->second.get() == report.get())
                s->m_reports.erase(it);
        }
        try {
            // Sent after success and failure alike, once the entry is gone, so the peer may use
            // the id again from here on.
            s->send_status(id, "delete");
        } catch (...) {
            s->m_log.caught("report status");
        }
    });
}

void sysinfo_socket::send_log() {
    // Has the host write its counters to the log first, so that they are part of what is sent.
    if (plugin_abi::g_init_ifc)
        plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>(std::string("dump_counters")),
                                                xapi_in<netbuf>(netbuf()));
    // The counters' lines are in the file once the log's writer flushed them.
    tovu::errlog::wait_for_flush();
    const std::string path = tovu::errlog::get_log_file();
    std::string text;
    try {
        // If the file can't be read, the text stays empty and an empty log still goes out, so the
        // request doesn't remain unanswered.
        tovu::get_file(text, path);
    } catch (const tovu::exception& e) {
        m_log.fmt_verbose("cannot read the log %1%: %2%", path, e.description());
    }
    netbuf compressed;
    tovu::zlib_compress z(true);
    std::istringstream in(text);
    std::string line;
    // getline removes the newline and each line gets "\r\n" instead, including a last line that
    // had none. Lines are compressed one by one, which avoids a second full copy of the text.
    while (std::getline(in, line)) {
        line += "\r\n";
        z.push(compressed, line.data(), line.size());
    }
    z.finish(compressed);
    netbuf m;
    tovu_packet<netbuf>::push(m, compressed);
    tovu_packet<std::string>::push(m, std::string("log_file"));
    send(m);
}

// Throws when the socket is closed or the host names no folder, so callers never get a bare
// "/name" path. The folder isn't created here.
std::string sysinfo_socket::instance_file(const std::string& name) {
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program;
    {
        tovu::rec_lock l(m_mutex);
        program = m_program;
    }
    if (!program)
        throw tovu::exception("closed");
    std::string folder;
    if (program.get()->instance_folder(xapi_out<std::string>(folder)) != 0 || folder.empty())
        throw tovu::exception("no instance folder");
    return folder + "/" + name;
}

// Opening is a convenience: the file is already stored, so a failure to start the viewer is logged
// and goes no further.
void sysinfo_socket::open_file(const std::string& path) {
    try {
        const std::string command = platform::open_command();
        tovu::process::system(command, {path}, 100 * 1000);
    } catch (const tovu::exception& e) {
        m_log.fmt_verbose("cannot open %1%: %2%", path, e.description());
    }
}

void sysinfo_socket::store_report(uint64_t id, const netbuf& data, const std::string& platform) {
    m_log.fmt_verbose("detail size: %1%", data.size());
    {
        std::lock_guard<std::mutex> l(m_shared);
        // Erasing tests the id and uses it up in one step. The first report for id 3 is taken; a
        // second one, or one for an id never given out, throws before anything is written.
        if (!m_requested.erase(id))
            throw tovu::exception("a report never asked for");
    }
    if (platform.size() > k_word_max)
        throw tovu::exception("platform too long");
    const std::string own = tovu::platform();
    // The system-specific extension is used only when both sides run the same family, because only
    // then can the local system be expected to open it. A "mac" report on Windows becomes .txt.
    const char* extension = ".txt";
    if (own.compare(0, 3, "win") == 0 && platform.compare(0, 3, "win") == 0)
        extension = ".nfo";
    else if (own.compare(0, 3, "mac") == 0 && platform.compare(0, 3, "mac") == 0)
        extension = ".spx";
    const std::string text = data.empty() ? std::string() : gunzip(data);
    if (text.empty()) {
        m_log.fmt_verbose("msinfo32 nfo received is invalid");
    } else {
        // The file name is fixed apart from the extension, so nothing the peer sends enters the
        // path. A later report with the same extension replaces the earlier one.
        const std::string path = instance_file(std::string("remote_info") + extension);
        tovu::create_directory_tree(tovu::dirname(path));
        tovu::put_file(path, text);
        open_file(path);
    }
    const std::string key = "remote." + std::to_string(id) + ".";
    m_state.state_set(key + "type", platform);
    m_state.state_set(key + "status", std::string("received"));
}

void sysinfo_socket::store_log(netbuf& message) {
    netbuf data;
    tovu_packet<netbuf>::pop(message, data);
    {
        std::lock_guard<std::mutex> l(m_shared);
        // Test and reset share one lock, so of two logs after a single request only the first is
        // written.
        if (!m_log_requested)
            throw tovu::exception("a log never asked for");
        m_log_requested = false;
    }
    const std::string text = data.empty() ? std::string() : gunzip(data);
    if (text.empty()) {
        m_log.fmt_verbose("received remote log is invalid");
    } else {
        const std::string path = instance_file("remote_log.txt");
        tovu::create_directory_tree(tovu::dirname(path));
        tovu::put_file(path, text);
        open_file(path);
    }
    m_state.state_set("log", std::string("received"));
}

// ---------------------------------------------------------------------------
// The session object

class sysinfo_session : public plugin_abi::counted<plugin_abi::session_plugin_ifc> {
public:
    // Keeps the host's program object until stop() and remembers the peer's version from accept(),
    // which create_sink() needs. Both are under m_mutex.
    explicit sysinfo_session(plugin_abi::session_program_ifc* program) : m_program(program) {
        __atomic_add_fetch(&g_sysinfo_session_count, 1, __ATOMIC_SEQ_CST);
        m_state.state_init(program->get_state(xapi_in<std::string>(std::string("sysinfo"))));
    }
    ~sysinfo_session() override { __atomic_sub_fetch(&g_sysinfo_session_count, 1, __ATOMIC_SEQ_CST); }

    int32_t version() override { return 2; }
    // After this create_sink() returns null and announce() does nothing, so calls that come late
    // do no harm.
    void stop() override {
        std::lock_guard<std::mutex> l(m_mutex);
        m_program.reset();
    }
    uint32_t init() override { return uint32_t(offered_version()); }
    // Must come before create_sink(), which decides by the version stored here; until then it is 0
    // and means a legacy peer. With 11 offered on this side, a peer at 10 is accepted and one at 9
    // is not.
    bool accept(uint32_t peer) override {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_peer_version = int(peer);
        }
        m_state.state_set("remote_version", int(peer));
        // In legacy form there is nothing to negotiate: this side announces itself by session
        // command and turns the link down.
        if (offered_version() < 10) {
            announce();
            return false;
        }
        return peer > 9;
    }
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans* socket) override {
        tovu_abi::refc_obj<plugin_abi::session_program_ifc> program;
        int peer = 0;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            program = m_program;
            peer = m_peer_version;
        }
        if (!program)
            return nullptr;
        // The older side decides: one version below 10 on either end is enough for legacy form.
        const bool legacy = peer < 10 || offered_version() < 10;
        m_state.state_set("compatibility_mode", legacy);
        return new sysinfo_socket(socket, program.get(), legacy, peer);
    }
    // An older program announces itself as its session starts, and again
    // when the peer's offer reaches it, whichever the peer hears first.
    void start() override {
        if (offered_version() < 10)
            announce();
    }

private:
    // An older program announces its system information with a session
    // command; the peer's host then opens its legacy socket.
    void announce() {
        tovu_abi::refc_obj<plugin_abi::session_program_ifc> program;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            program = m_program;
        }
        if (!program)
            return;
        netbuf b;
        b.append(platform_line(program.get()));
        program.get()->send_session(xapi_in<netbuf>(b));
    }

    std::mutex m_mutex;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    plugin::state m_state;
    int m_peer_version = 0;
};

}  // namespace

void set_offered_version(int version) { g_offered = version; }
int offered_version() { return g_offered; }

// Without a program there is no session, and the constructor counts on that, since it uses the
// pointer at once.
plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program) {
    return program ? new sysinfo_session(program) : nullptr;
}

// The packet is built on the first call and kept, so the pointer stays usable after the call
// returns. It holds packed bytes and not a C string, so the length has to be used with it.
const char* info_packet(int& length) {
    static const std::string bytes = [] {
        vorqjson::element p;
        vorqjson::element& info = p["info"];
        info["name"] = text_element("sysinfo");
        info["version"] = text_element("4.3.0");
        info["release"] = text_element("2017-03-09");
        info["interface"] = text_element("125");
        info["features_root"] = text_element("velmora_v2");
        info["build"] = text_element(build_identity());
        p["features_root"] = text_element("velmora_v2");
        p["features"].make_object();
        vorqjson::element& share = p["settings"]["share"];
        share["type"] = text_element("text");
        // "ask" makes consent() put the question to the user; "allow" and "deny" settle it without
        // one.
        share["default"] = text_element("ask");
        share["text"] = text_element("[]Let the peer see this computer's log, report and live figures: ask, allow or deny");
        netbuf b;
        p.push(b);
        return b.to_string();
    }();
    length = int(bytes.size());
    return bytes.data();
}

}  // namespace plugin_sysinfo

void register_sysinfo_plugin() {
    plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
    if (!host)
        throw tovu::exception("register_sysinfo_plugin");
    // The host gets the addresses of the two counters. They must therefore be globals, and the
    // constructors and destructors change them with atomic operations, since sessions and sockets
    // may come and go on different threads.
    host->register_counter("sysinfo_socket_count", &plugin_sysinfo::g_sysinfo_socket_count);
    host->register_counter("sysinfo_session_count", &plugin_sysinfo::g_sysinfo_session_count);
    host->register_plugin("sysinfo", plugin_sysinfo::create_session, plugin_sysinfo::info_packet);
}
