#include "tovu-rpt/net/rqueue_filter.h"

#include <climits>
#include <cstdio>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/net/conn_targets.h"
#include "tovu-rpt/encodings.h"
#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/reconnect_queue.h"
#include "tovu-rpt/net/rpt_channel.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/net/xstd-http.h"

namespace tovu {

namespace {

const errlog g_log("Reconnect transport");

class filter;
class logical;

xstd::http response_parser() {
    xstd::http h;
    h.is_request = false;
    return h;
}

// What a reconnect needs to build a new AutoTransport later.
class filter : public AutoTransportFilter {
public:
    void configure(const string_map& o, std::string*, autotransport_report_fn r, void* context,
                   object<httpt_password> p) override {
        options = o;
        report = r;
        report_context = context;
        password = std::move(p);
    }
    object<Sink> wrap_sink(object<rptTransportSink> upper) override;

    string_map options;
    autotransport_report_fn report = nullptr;
    void* report_context = nullptr;
    object<httpt_password> password;
};

// The receiver of one raw connection: passes its events on only while that
// connection is still the logical connection's current one.
class wrapper : public AutoTransportFilter::Sink {
public:
    wrapper(object<filter> f, object<rptTransportSink> up, object<logical> l = object<logical>())
        : owner(std::move(f)), upper(std::move(up)), sink(std::move(l)) {}

    void received(const netbuf& buf) override;
    void broken() override;
    void queue_empty() override;
    // Starts the first connection on raw.
    object<rptTransport> take_transport(object<rptTransport> raw, int64_t timeout_seconds,
                                        const string_map& options) override;

    object<filter> owner;
    object<rptTransportSink> upper;
    object<logical> sink;
    // Compared, never called.
    const rptTransport* raw = nullptr;

private:
    object<logical> current();
};

// The state of one logical connection, which outlives its raw connections.
class logical : public AutoTransportFilter::Sink {
public:
    logical(object<filter> f, object<rptTransportSink> up) : owner(std::move(f)), upper(std::move(up)) {}

    // Framework lock held by the caller for the three events.
    void received(const netbuf& buf) override;
    void broken() override;
    void queue_empty() override;
    object<rptTransport> take_transport(object<rptTransport>, int64_t, const string_map&) override {
        throw exception::function("start");
    }

    void send_request();
    bool pump();
    void give_up();
    void reconnect();
    string_map reconnect_options() const;

    object<filter> owner;
    object<rptTransportSink> upper;
    std::string key;
    rqueue queue;
    bool connected = false;
    // Accepted answers so far: a waiter sees its answer even when that
    // connection broke again before it looked.
    uint64_t accepted = 0;
    xstd::http answer = response_parser();
    semaphore answered{INT_MAX, 0};
    object<rptTransport> transport;
    int64_t last_received = relative_time();
    bool no_delay = false;
    bool closing = false;
    string_map options;
    int64_t timeout = 0;
    std::string server;

private:
    void accept_answer(netbuf& rest);
};

// The transport the layer above holds.
class sender : public rptTransport {
public:
    explicit sender(object<logical> l) : sink(std::move(l)) {}
    ~sender() override {
        // Dropped without a disconnect: close the connection quietly.
        try {
            framework_lock lock;
            sink->upper = object<rptTransportSink>();
            sink->give_up();
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }

    void send(const netbuf& buf) override {
        framework_lock lock;
        netbuf shared(buf);
        netmt_packet_handled none;
        try {
            sink->queue.push_by_user(shared, none);
        } catch (...) {
            sink->give_up();
            throw;
        }
        sink->pump();
    }
    void disconnect() override { sink->give_up(); }
    void set_sink(object<rptTransportSink> s) override {
        framework_lock lock;
        sink->upper = std::move(s);
    }
    void no_delay() override {
        framework_lock lock;
        sink->no_delay = true;
        object<rptTransport> t = sink->transport;
        try {
            if (t) t->no_delay();
        } catch (...) {
            g_log.caught("no_delay");
        }
    }
    int64_t last_received() override {
        framework_lock lock;
        return sink->last_received;
    }
    void ioctl(const std::string& request, std::string& answer) override {
        framework_lock lock;
        object<rptTransport> t = sink->transport;
        t->ioctl(request, answer);
    }

private:
    object<logical> sink;
};

struct reconnect_task {
    object<logical> sink;
    void run() { sink->reconnect(); }
};

std::string random_key() {
    unsigned char bytes[16];
    xstd::crypto_random_bytes(bytes, sizeof bytes, false);
    return xstd::hexcode(bytes, sizeof bytes);
}

// A decimal count as the answer's "State" gives it; anything else is refused.
unsigned long long parse_state(const std::string& text) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        throw exception::function("received");
    unsigned long long n = 0;
    for (char c : text) {
        const unsigned long long digit = (unsigned long long)(c - '0');
        if (n > (ULLONG_MAX - digit) / 10) throw exception::function("received");
        n = n * 10 + digit;
    }
    return n;
}

// ---------------------------------------------------------------------------

object<AutoTransportFilter::Sink> filter::wrap_sink(object<rptTransportSink> upper) {
    object<wrapper> w(new wrapper(object<filter>(this), std::move(upper)));
    return object<AutoTransportFilter::Sink>(w.get());
}

object<logical> wrapper::current() {
    if (sink && sink->transport && sink->transport.get() == raw) return sink;
    return object<logical>();
}

void wrapper::received(const netbuf& buf) {
    framework_lock lock;
    object<logical> s = current();
    if (s) s->received(buf);
}

void wrapper::queue_empty() {
    framework_lock lock;
    object<logical> s = current();
    if (s) s->queue_empty();
}

void wrapper::broken() {
    framework_lock lock;
    object<logical> s = current();
    if (!s) return;
    owner = object<filter>();
    upper = object<rptTransportSink>();
    sink = object<logical>();
    raw = nullptr;
    s->broken();
}

object<rptTransport> wrapper::take_transport(object<rptTransport> raw_transport, int64_t timeout_seconds,
                                             const string_map& method_options) {
    framework_lock lock;
    raw = raw_transport.get();
    object<logical> s(new logical(owner, upper));
    sink = s;
    s->transport = raw_transport;
    s->options = method_options;
    s->timeout = timeout_seconds;
    s->key = random_key();
    s->send_request();
    lock.unlock();
    s->answered.wait(timeout_seconds);
    lock.lock();
    if (s->accepted != 0) return object<rptTransport>(new sender(s));
    s->upper = object<rptTransportSink>();
    s->give_up();
    throw exception::function("connect");
}

// ---------------------------------------------------------------------------

void logical::send_request() {
    std::string request = "RQ / HTTP/1.0\r\nKey: " + key + "\r\nState: " + std::to_string(queue.received_state()) +
                          "\r\n";
    int lb = INT_MAX;
    std::string copy = server;
    if (!extract_lb_server(lb, copy)) {
        auto it = options.find("lb");
        if (it == options.end() || std::sscanf(it->second.c_str(), "%d", &lb) != 1) lb = INT_MAX;
    }
    if (lb != INT_MAX) request += "Lb: " + std::to_string(lb) + "\r\n";
    request += "\r\n";
    object<rptTransport> t = transport;
    // A failed send leaves the request unanswered, which ends in the time-out.
    try {
        t->send(netbuf::from_string(request));
    } catch (...) {
        g_log.caught("send");
    }
}

void logical::received(const netbuf& buf) {
    last_received = relative_time();
    if (buf.empty() || !upper) return;
    if (connected) {
        try {
            netbuf data(buf);
            netmt_packet_handled none;
            queue.push_by_network(data, none);
            pump();
        } catch (...) {
            give_up();
        }
        return;
    }
    try {
        netbuf rest;
        if (!answer.push(buf, rest)) return;
        accept_answer(rest);
    } catch (...) {
        give_up();
    }
}

void logical::accept_answer(netbuf& rest) {
    netbuf head;
    answer.pop(head);
    g_log.fmt_verbose("response: [%1%]", head.to_string());
    if (answer.code != 200) throw exception::function("received");
    const unsigned long long state = parse_state(answer.get_field("State"));
    connected = true;
    ++accepted;
    if (server.empty()) server = answer.get_field("Server");
    answered.post();
    queue.reconnected(state);
    if (!rest.empty())
        received(rest);
    else
        pump();
}

bool logical::pump() {
    if (!upper || !transport || !connected) return false;
    bool sent = false;
    try {
        netbuf out;
        netmt_packet_handled token;
        if (queue.pop_for_network(out, token)) {
            sent = true;
            object<rptTransport> t = transport;
            try {
                t->send(out);
            } catch (...) {
                g_log.caught("send");
            }
        }
        netbuf packet;
        while (upper && queue.pop_for_user(packet, token)) {
            object<rptTransportSink> up = upper;
            try {
                up->received(packet);
            } catch (...) {
                g_log.caught("received");
            }
            token.reset();
            packet.clear();
        }
    } catch (...) {
        give_up();
        throw;
    }
    return sent;
}

void logical::queue_empty() {
    bool sent = false;
    try {
        sent = pump();
    } catch (...) {
        return;
    }
    if (sent) return;
    object<rptTransportSink> up = upper;
    try {
        if (up) up->queue_empty();
    } catch (...) {
        g_log.caught("queue_empty");
    }
}

void logical::broken() {
    object<rptTransport> t;
    t.swap(transport);
    object<rptTransportSink> up;
    const bool established = connected && !closing;
    if (!established) {
        closing = true;
        up.swap(upper);
    }
    try {
        if (t) t->disconnect();
    } catch (...) {
        // Best effort: it is being given up either way.
    }
    if (!established) {
        try {
            if (up) up->broken();
        } catch (...) {
            g_log.caught("broken");
        }
        return;
    }
    connected = false;
    answer = response_parser();
    schedule_task(relative_time() + rqueue_reconnect_delay_ms, at_time, true,
                  runnable_f<reconnect_task>::make(new reconnect_task{object<logical>(this)}));
    g_log.log(0, "restarting the connection after a short delay...");
}

void logical::give_up() {
    framework_lock lock;
    closing = true;
    broken();
}

string_map logical::reconnect_options() const {
    string_map o = owner->options;
    for (const auto& kv : options) o[kv.first] = kv.second;
    std::string& connect = o["connect"];
    const size_t colon = connect.find(':');
    connect = colon == std::string::npos ? server : server + connect.substr(colon);
    o.erase("additional");
    return o;
}

void logical::reconnect() {
    object<logical> self(this);
    try {
        object<wrapper> w;
        string_map o;
        object<filter> f;
        uint64_t answers = 0;
        {
            framework_lock lock;
            // A layer that gave up meanwhile stays closed.
            if (closing) return;
            w = object<wrapper>(new wrapper(owner, upper, self));
            f = owner;
            o = reconnect_options();
        }
        g_log.log(0, "running reconnect");
        std::string last;
        AutoTransport transports(o, last);
        transports.set_report(f->report, f->report_context);
        transports.set_httpt_password(f->password);
        object<rptTransport> raw =
            transports.get_next(object<rptTransportSink>(w.get()), false, long(timeout), nullptr, nullptr, nullptr);
        {
            framework_lock lock;
            if (closing) {
                lock.unlock();
                raw->disconnect();
                return;
            }
            w->raw = raw.get();
            transport = raw;
            answers = accepted;
            send_request();
        }
        answered.wait(timeout);
        framework_lock lock;
        if (accepted == answers) throw exception::function("reconnect");
        if (no_delay) {
            try {
                transport->no_delay();
            } catch (...) {
                g_log.caught("no_delay");
            }
        }
        queue_empty();
    } catch (const exception& e) {
        g_log.fmt_verbose("reconnect failed: %1%", e.description());
        give_up();
    } catch (...) {
        give_up();
    }
}

}  // namespace

object<AutoTransportFilter> create_reconnect_queue_filter() {
    object<filter> f(new filter());
    return object<AutoTransportFilter>(f.get());
}

}  // namespace tovu
