#include "services/webapi2.h"

#include <mutex>
#include <vector>

#include "tovu-rpt/net/autotransport_c.h"
#include "tovu-rpt/clocks.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/rpc_wrapper.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"
#include "services/transport_link.h"
#include "tovu-rpt/url.h"

namespace tovu {
namespace webapi2 {

int32_t g_client_count = 0;

namespace {

std::atomic<int32_t> g_client_number{0};
const int64_t ping_period_ms = 30000;

bool has(const string_map& m, const char* key) { return m.find(key) != m.end(); }

class webapi2_client;
typedef velmora_services::transport_box<webapi2_client> transport_box;

class webapi2_client : public refc_obj_class {
public:
    webapi2_client(const string_map& options, const refc_obj<i_sink>& sink)
        : m_sink(sink),
          m_options(options),
          m_exec(scheduler_pool()),
          m_noping(has(options, "noping")),
          m_log_name("webapi2 " + std::to_string(g_client_number++)),
          m_log(m_log_name.c_str()) {
        m_box->owner = this;
        auto connect = options.find("connect");
        auto product = options.find("product");
        m_log.fmt_verbose("client for %1% (%2%)", connect == options.end() ? "" : connect->second,
                          product == options.end() ? "" : product->second);
    }

    ~webapi2_client() override {
        close_sink("close");
        cancel_task(m_ping_id);
        m_calls.clean("clearing");
        velmora_services::delete_with_box(m_at, m_box);
    }

    bool handles_own_release() override {
        m_box->forget();
        delete this;
        return true;
    }

    void stop() {
        close_sink("stop");
        post([](webapi2_client& c) { c.stop_step(); });
    }

    // The parameters have a lock of their own, never held across a call out:
    // a session's page window sets them under the framework's lock, which
    // the transport takes while this client's own lock is held.
    void set_params(const string_map& params) {
        std::lock_guard<std::mutex> p(m_params_mutex);
        m_params = params;
        m_params_due = true;
    }

    std::string session_token() {
        std::lock_guard<std::mutex> p(m_params_mutex);
        auto it = m_params.find("hs");
        return it == m_params.end() ? std::string() : it->second;
    }

    fut<vorqjson::element> call(const std::string& method, const vorqjson::element& argument) {
        return call_(method, argument, false);
    }

private:
    template <class F>
    void post(F f) {
        refc_obj<webapi2_client> self(this);
        pcall_(m_exec.get_executor(), [self, f] { f(*self.get()); });
    }

    fut<vorqjson::element> call_(const std::string& method, const vorqjson::element& argument, bool priority) {
        fut<netbuf> answer;
        {
            rec_lock l(m_mutex);
            if (!m_sink)
                throw exception::function("call_int");
            std::unique_lock<std::mutex> p(m_params_mutex);
            netbuf request = make_request(method, argument, m_params_due ? &m_params : nullptr);
            m_params_due = false;
            p.unlock();
            answer = m_calls.add(request);
            netbuf framed = packetize(request);
            if (priority)
                m_queue.insert(m_queue.begin(), framed);
            else
                m_queue.push_back(framed);
        }
        m_log.fmt_verbose("calling %1%", method);
        post([](webapi2_client& c) { c.flush(); });
        refc_obj<webapi2_client> self(this);
        const int64_t started = relative_time();
        return pcall_(executor::immediate,
                      [self, method, started](pcatch_t<netbuf>& outcome) {
                          return self->complete(method, started, outcome);
                      },
                      pcatch(executor::immediate, answer));
    }

    vorqjson::element complete(const std::string& method, int64_t started, pcatch_t<netbuf>& outcome) {
        m_log.fmt_verbose("call %1% took %2%ms", method, relative_time() - started);
        vorqjson::element result;
        std::unique_ptr<exception> failure;
        if (outcome.is2()) {
            failure.reset(new exception(outcome.get2()));
            m_log.fmt_verbose("error: %1%", failure->description());
        } else {
            try {
                result.pop(outcome.get1(), false);
            } catch (const exception& e) {
                failure.reset(new exception(e));
                result = vorqjson::element();
            } catch (...) {
                failure.reset(new exception());
                result = vorqjson::element();
            }
        }
        if (const vorqjson::element* info = result.c_get("result.info"))
            m_log.fmt_verbose("info: %1%", info->to_javascript());
        if (const vorqjson::element* server = result.c_get("result.server"))
            m_log.fmt_verbose("server: %1%", server->to_javascript());
        bool changed = false;
        const std::string* token = nullptr;
        process_return_data(result, method, changed, token);
        if (changed) {
            refc_obj<i_sink> sink;
            {
                rec_lock l(m_mutex);
                {
                    std::lock_guard<std::mutex> p(m_params_mutex);
                    process_return_data_hs(m_params, token);
                    m_params_due = true;
                }
                sink = m_sink;
            }
            m_log.fmt_verbose("new session token");
            if (sink) {
                try {
                    sink->session_token_changed(token ? *token : std::string());
                } catch (...) {
                    m_log.caught("session_token_changed");
                }
            }
        }
        if (failure)
            throw exception(*failure);
        return result;
    }

    // Runs on the client's own queue only, so sends keep the queue's order
    // without this client's lock, which they must not hold: the transport
    // takes the framework's lock, under which a session's page window calls
    // this client.
    void flush() {
        std::vector<netbuf> out;
        autotransport* at = nullptr;
        long long channel = 0;
        {
            rec_lock l(m_mutex);
            if (m_channel == -1) {
                m_channel = 0;
                post([](webapi2_client& c) { c.connect_step(); });
                return;
            }
            if (m_channel == 0 || !m_at)
                return;
            out.swap(m_queue);
            at = m_at;
            channel = m_channel;
        }
        for (netbuf& b : out)
            autotransport_send(at, channel, b.get_ptr());
    }

    void close_sink(const char* reason) {
        refc_obj<i_sink> sink;
        {
            rec_lock l(m_mutex);
            sink = m_sink;
            m_sink = refc_obj<i_sink>();
        }
        if (!sink)
            return;
        try {
            sink->closed(exception(reason));
        } catch (...) {
            m_log.caught("closed");
        }
        m_log.fmt_verbose("closed: %1%", reason);
    }

    void connect_step() {
        string_map options;
        {
            rec_lock l(m_mutex);
            options.swap(m_options);
        }
        autotransport* at = autotransport_new();
        autotransport_enable_reconnect_queue(at);
        autotransport_fill_from_options(at, options);
        if (!has(options, "nogeoreconnect"))
            autotransport_set_georeconnect(at, 0);
        auto it = options.find("service");
        const std::string service = it == options.end() || it->second.empty() ? "API" : it->second;
        if (!has(options, "noreconnect"))
            autotransport_set_servicereconnect(at, service.c_str());
        {
            rec_lock l(m_mutex);
            m_at_connecting = at;
        }
        const int ok = autotransport_connect(at, -1, m_box, &cb_received, &cb_broken, nullptr, &cb_closed,
                                             &cb_error, nullptr);
        if (!ok) {
            {
                rec_lock l(m_mutex);
                m_at_connecting = nullptr;
            }
            autotransport_delete(at);
            close_sink("cannot connect");
            m_calls.clean("cannot connect");
            return;
        }
        m_log.fmt_verbose("connected");
        autotransport_set_capture_reproduce(at, 1);
        const long long channel = autotransport_open_channel_ssl(at, "WEBAPI2");
        refc_obj<i_sink> sink;
        string_map connect_options;
        {
            rec_lock l(m_mutex);
            m_at_connecting = nullptr;
            m_at = at;
            if (channel >= 0) {
                m_channel = channel;
                {
                    std::lock_guard<std::mutex> p(m_params_mutex);
                    m_params_due = true;
                }
                sink = m_sink;
            }
        }
        if (channel >= 0) {
            // Outside the client's lock: the transport takes the framework's,
            // under which a session's page window sets this client's parameters.
            const char* text = nullptr;
            int length = 0;
            if (autotransport_get_connect_options(at, &text, &length) && length > 0)
                connect_options = cgi_parse_param(std::string(text, size_t(length)));
        }
        if (channel < 0) {
            close_sink("missing WEBAPI2 handler");
            autotransport_disconnect(at);
            return;
        }
        if (sink) {
            try {
                sink->connected(connect_options);
            } catch (...) {
                m_log.caught("connected");
            }
        }
        if (!m_noping) {
            struct ping_task {
                refc_obj<webapi2_client> client;
                void run() { client->ping(true); }
            };
            rec_lock l(m_mutex);
            if (m_sink)
                schedule_task_executor(&m_ping_id, ping_period_ms, periodic, m_exec.get_executor(),
                                       runnable_f<ping_task>::make(new ping_task{refc_obj<webapi2_client>(this)}));
        }
        if (!m_noping && !session_token().empty())
            ping(false);
        flush();
    }

    // The periodic ping sends an empty object, the one after connecting null.
    void ping(bool empty_object) {
        if (session_token().empty())
            return;
        try {
            vorqjson::element arg;
            if (empty_object)
                arg.make_object();
            call_("utils/echo/1", arg, true);
        } catch (...) {
            // A closed client pings no more; the stop step cancels the task.
        }
    }

    void stop_step() {
        autotransport* at;
        {
            rec_lock l(m_mutex);
            cancel_task(m_ping_id);
            m_ping_id = -1;
            at = m_at ? m_at : m_at_connecting;
        }
        if (at)
            autotransport_disconnect(at);
        else
            m_calls.clean("clearing");
    }

    void received(long long channel, netbuf& data) {
        std::vector<netbuf> messages;
        {
            rec_lock l(m_mutex);
            if (channel != m_channel || m_channel <= 0)
                return;
            m_rx.append(data);
            netbuf message;
            while (depacketize(&m_rx, message)) {
                messages.push_back(message);
                message = netbuf();
            }
        }
        for (netbuf& m : messages) {
            try {
                m_calls.received(m);
            } catch (...) {
                m_log.caught("received");
            }
        }
    }

    void broken() {
        autotransport* at;
        {
            rec_lock l(m_mutex);
            cancel_task(m_ping_id);
            m_ping_id = -1;
            at = m_at;
            m_at = nullptr;
            m_channel = -2;  // never reconnects: the owner makes a new client
        }
        m_log.fmt_verbose("connection broken");
        if (at)
            velmora_services::delete_transport_later(at, nullptr, nullptr);
        m_calls.clean("broken");
        close_sink("broken");
    }

    void channel_closed(long long channel, const std::string& reason) {
        {
            rec_lock l(m_mutex);
            if (channel != m_channel || m_channel <= 0)
                return;
        }
        m_log.fmt_verbose("channel closed: %1%", reason);
        close_sink(reason.c_str());
        stop_step();
    }

    // The transport's callbacks: each hands its event to the executor.
    static refc_obj<webapi2_client> take(void* user) { return static_cast<transport_box*>(user)->take(); }
    static void cb_received(void* user, long long channel, void* buffer) {
        if (refc_obj<webapi2_client> c = take(user)) {
            netbuf data;
            data.assign_from_ptr(buffer);
            c->post([channel, data](webapi2_client& self) {
                netbuf copy(data);
                self.received(channel, copy);
            });
        }
    }
    static void cb_broken(void* user) {
        if (refc_obj<webapi2_client> c = take(user))
            c->post([](webapi2_client& self) { self.broken(); });
    }
    static void cb_closed(void* user, long long channel) {
        if (refc_obj<webapi2_client> c = take(user))
            c->post([channel](webapi2_client& self) { self.channel_closed(channel, "closed"); });
    }
    static void cb_error(void* user, long long channel, const char* text) {
        if (refc_obj<webapi2_client> c = take(user)) {
            const std::string reason = text ? text : "closed";
            c->post([channel, reason](webapi2_client& self) { self.channel_closed(channel, reason); });
        }
    }

    object_counter<&g_client_count> m_counter;
    rec_mutex m_mutex;
    refc_obj<i_sink> m_sink;
    autotransport* m_at = nullptr;
    autotransport* m_at_connecting = nullptr;
    transport_box* m_box = new transport_box;
    rpc_call m_calls{&m_mutex};
    netbuf m_rx;
    std::vector<netbuf> m_queue;
    std::mutex m_params_mutex;
    bool m_params_due = false;
    string_map m_params;
    string_map m_options;
    long long m_channel = -1;
    queued_executor m_exec;
    int64_t m_ping_id = -1;
    bool m_noping;
    std::string m_log_name;
    errlog m_log;
};

class webapi2_client_base : public i_client {
public:
    explicit webapi2_client_base(webapi2_client* c) : m_client(c) {}
    ~webapi2_client_base() override {
        try {
            m_client->stop();
        } catch (...) {
            // Nothing leaves a destructor; the client is being given up either way.
        }
    }
    void stop() override { m_client->stop(); }
    void set_params(const string_map& params) override { m_client->set_params(params); }
    fut<vorqjson::element> call(const std::string& method, const vorqjson::element& argument) override {
        return m_client->call(method, argument);
    }
    std::string session_token() override { return m_client->session_token(); }

private:
    object_counter<&g_client_count> m_counter;
    refc_obj<webapi2_client> m_client;
};

class proxy_sink : public i_sink {
public:
    explicit proxy_sink(const string_map& options) : m_options(options) {}

    void connected() override {}
    void connected(const string_map&) override {}
    void closed(const exception&) override {
        refc_obj<webapi2_client> gone;
        rec_lock l(m_mutex);
        gone = m_client;
        m_client = refc_obj<webapi2_client>();
    }
    void session_token_changed(const std::string& token) override {
        rec_lock l(m_mutex);
        if (token.empty())
            m_params.erase("hs");
        else
            m_params["hs"] = token;
    }

    refc_obj<webapi2_client> client() {
        rec_lock l(m_mutex);
        if (!m_client) {
            m_client = refc_obj<webapi2_client>(new webapi2_client(m_options, refc_obj<i_sink>(this)));
            if (!m_params.empty())
                m_client->set_params(m_params);
        }
        return m_client;
    }
    refc_obj<webapi2_client> current() {
        rec_lock l(m_mutex);
        return m_client;
    }
    void set_params(const string_map& params) {
        rec_lock l(m_mutex);
        m_params = params;
        if (m_client)
            m_client->set_params(params);
    }

private:
    const string_map m_options;
    rec_mutex m_mutex;
    refc_obj<webapi2_client> m_client;
    string_map m_params;
};

class webapi2_client_proxy : public i_client {
public:
    explicit webapi2_client_proxy(const string_map& options) : m_sink(new proxy_sink(options)) {}
    ~webapi2_client_proxy() override {
        try {
            stop();
        } catch (...) {
            // Nothing leaves a destructor; the proxy is being given up either way.
        }
    }
    void stop() override {
        if (refc_obj<webapi2_client> c = m_sink->current())
            c->stop();
    }
    void set_params(const string_map& params) override { m_sink->set_params(params); }
    fut<vorqjson::element> call(const std::string& method, const vorqjson::element& argument) override {
        return m_sink->client()->call(method, argument);
    }
    std::string session_token() override { return m_sink->client()->session_token(); }

private:
    object_counter<&g_client_count> m_counter;
    refc_obj<proxy_sink> m_sink;
};

}  // namespace

refc_obj<i_client> create(const string_map& options, const refc_obj<i_sink>& sink) {
    if (sink)
        return refc_obj<i_client>(new webapi2_client_base(new webapi2_client(options, sink)));
    return refc_obj<i_client>(new webapi2_client_proxy(options));
}

void process_return_data(const vorqjson::element& result, const std::string& method, bool& changed,
                         const std::string*& token) {
    changed = false;
    token = nullptr;
    if (method == "utils/login/1") {
        if (const vorqjson::element* sid = result.c_get("data.sid")) {
            token = sid->c_string();
            changed = true;
        }
    } else {
        changed = method == "utils/logout/1";
        if (const vorqjson::element* hs = result.c_get("result.hs")) {
            token = hs->c_string();
            changed = true;
        } else {
            const vorqjson::element* error = result.c_get("result.errors._");
            if (error && error->c_string() && *error->c_string() == "/webapi/invalid-session")
                changed = true;
        }
    }
    if (changed && token && token->empty())
        token = nullptr;
}

void process_return_data_hs(string_map& params, const std::string* token) {
    if (token)
        params["hs"] = *token;
    else
        params.erase("hs");
}

netbuf make_request(const std::string& method, const vorqjson::element& argument, const string_map* params) {
    netbuf request;
    if (params)
        tovu_packet<string_map>::push(request, *params);
    netbuf body;
    argument.push(body);
    const int length = body.size();
    request.append(body);
    tovu_packet<int>::push(request, length);
    tovu_packet<std::string>::push(request, method);
    return request;
}

bool read_answer(netbuf& answer, uint64_t& id, vorqjson::element& result) {
    unsigned long long value = 0;
    rpc_call::pop(answer, value);
    id = value;
    if (answer.empty())
        return false;
    result.pop(answer, false);
    return true;
}

}  // namespace webapi2
}  // namespace tovu
