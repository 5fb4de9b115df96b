#include "tovu-rpt/net/netmt.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/timer.h"

namespace tovu {

int32_t g_netmt_transport_counter = 0;
int32_t g_netmt_sink_counter = 0;
int32_t g_netmt_accept_connection_counter = 0;

i_netmt_ioctl::~i_netmt_ioctl() = default;
i_netmt_transport::~i_netmt_transport() = default;
i_netmt_sink::~i_netmt_sink() = default;
i_netmt_executor_sink::~i_netmt_executor_sink() = default;
i_netmt_accept_connection::~i_netmt_accept_connection() = default;
i_netmt_connect_sink::~i_netmt_connect_sink() = default;
i_netmt_connect_sink_frontend::~i_netmt_connect_sink_frontend() = default;
i_netmt_connection_settings::~i_netmt_connection_settings() = default;

// ---------------------------------------------------------------------------
// Forwarding to an executor

namespace {

class c_fwdsink : public i_netmt_sink {
public:
    explicit c_fwdsink(i_netmt_executor_sink* target) : m_target(target) {}

    void broken(const exception& e) override {
        refc_obj<i_netmt_executor_sink> target = std::move(m_target);
        if (!target) return;
        post(new event(target, 0, &e));
    }
    void received(netbuf& buf, netmt_packet_handled& handled) override {
        if (!m_target) return;
        event* ev = new event(m_target, 2, nullptr);
        ev->buf.swap(buf);
        ev->handled.swap(handled);
        post(ev);
    }
    void queue_empty() override {
        if (!m_target) return;
        post(new event(m_target, 1, nullptr));
    }

private:
    struct event {
        event(const refc_obj<i_netmt_executor_sink>& t, int k, const exception* e)
            : target(t), kind(k) {
            if (e) error = *e;
        }
        void run() {
            switch (kind) {
                case 0:
                    target->broken(error);
                    break;
                case 1:
                    target->queue_empty();
                    break;
                default:
                    target->received(buf, handled);
                    break;
            }
        }

        refc_obj<i_netmt_executor_sink> target;
        int kind;
        exception error;
        netbuf buf;
        netmt_packet_handled handled;
    };

    static void post(event* ev) {
        tovu::executor ex;
        try {
            ex = ev->target->executor();
        } catch (...) {
            delete ev;
            return;
        }
        ex.execute(runnable_f<event>::make(ev));
    }

    refc_obj<i_netmt_executor_sink> m_target;
};

}  // namespace

refc_obj<i_netmt_sink> i_netmt_executor_sink::forward_to_executor() {
    return refc_obj<i_netmt_sink>(new c_fwdsink(this));
}

// ---------------------------------------------------------------------------
// Queue and join

namespace {

class c_queue : public i_netmt_queue {
public:
    void push(netbuf& buf, netmt_packet_handled& handled, bool back) override {
        entry e;
        m_bytes += buf.size();
        e.content.swap(buf);
        if (!handled.empty()) {
            e.handled.reset(new netmt_packet_handled());
            e.handled->swap(handled);
        }
        if (back)
            m_entries.push_back(std::move(e));
        else
            m_entries.push_front(std::move(e));
    }
    bool pop(netbuf& buf, netmt_packet_handled& handled, bool back) override {
        if (m_entries.empty()) return false;
        entry e = std::move(back ? m_entries.back() : m_entries.front());
        if (back)
            m_entries.pop_back();
        else
            m_entries.pop_front();
        m_bytes -= e.content.size();
        buf.clear();
        buf.swap(e.content);
        if (e.handled)
            handled.take(*e.handled);
        else
            handled.reset();
        return true;
    }
    int64_t bytes() override { return m_bytes; }
    bool not_empty() override { return !m_entries.empty(); }

private:
    struct entry {
        netbuf content;
        std::unique_ptr<netmt_packet_handled> handled;
    };

    std::deque<entry> m_entries;
    int64_t m_bytes = 0;
};

class c_join : public i_netmt_join_packet_handled {
public:
    void add(netmt_packet_handled& handled) override {
        if (handled.empty()) return;
        m_tokens.emplace_back(new netmt_packet_handled());
        m_tokens.back()->swap(handled);
    }
    ~c_join() override {
        for (auto& t : m_tokens) {
            try {
                t->reset();
            } catch (...) {
                // Nothing leaves a destructor.
            }
        }
    }

private:
    std::vector<std::unique_ptr<netmt_packet_handled>> m_tokens;
};

}  // namespace

refc_obj<i_netmt_queue> i_netmt_queue::create() { return refc_obj<i_netmt_queue>(new c_queue()); }

refc_obj<i_netmt_join_packet_handled> i_netmt_join_packet_handled::create() {
    return refc_obj<i_netmt_join_packet_handled>(new c_join());
}

bool netmt_implement_ioctl_own_thread(const std::string& name, std::string& value) {
    if (name != "own_thread") return false;
    value = "1";
    return true;
}

bool netmt_ioctl_own_thread(refc_obj<i_netmt_transport> transport) {
    try {
        if (!transport) return false;
        std::string value;
        transport->ioctl("own_thread", value);
        return !value.empty();
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Connect time-outs and the settings filter

namespace {

const char* const connection_timeout_e = "connection timeout";

class c_timeout : public i_netmt_connect_sink {
public:
    explicit c_timeout(const refc_obj<i_netmt_connect_sink>& sink) : m_sink(sink) {}

    // raw: the connection below the layer whose set-up is timed; a time-out
    // closes it, so a peer that never answers does not keep it open.
    void arm(const tovu::executor& ex, int64_t timeout_ms,
             const refc_obj<i_netmt_transport>& raw = {}) {
        struct fire {
            refc_obj<c_timeout> self;
            void run() { self->timed_out(); }
        };
        {
            std::lock_guard<std::mutex> lock(m_raw_mutex);
            if (m_events.load() == 0) m_raw = raw;
        }
        const int64_t at = relative_time() + timeout_ms;
        fire* task = new fire{refc_obj<c_timeout>(this)};
        int64_t id = -1;
        try {
            schedule_task_executor(&id, at, at_time, ex, runnable_f<fire>::make(task));
        } catch (...) {
            // The task was released; no time-out will come.
        }
        m_task.store(id);
        // A result that came while the task was being scheduled found no id
        // to cancel: cancel it now.
        if (m_events.load() > 0) cancel();
    }

    void timed_out() {
        refc_obj<i_netmt_transport> raw = take_raw();
        if (!deliver_failure(exception(connection_timeout_e))) return;
        try {
            if (raw) raw->close();
        } catch (...) {
            // Best effort: it is being given up either way.
        }
    }

    void failed(const exception& e) override { deliver_failure(e); }

    void accept(refc_obj<i_netmt_transport> transport, refc_obj<i_netmt_sink>& sink) override {
        if (m_events.fetch_add(1) + 1 != 1) {
            try {
                if (transport) transport->close();
            } catch (...) {
                // Best effort: it is being given up either way.
            }
            return;
        }
        take_raw();
        cancel();
        refc_obj<i_netmt_connect_sink> target = take_sink();
        try {
            if (target) target->accept(transport, sink);
        } catch (...) {
            tovu::errlog("netmt").caught("accept");
        }
    }

private:
    void cancel() {
        const int64_t id = m_task.exchange(-1);
        try {
            cancel_task(id);
        } catch (...) {
            // Best effort: it is being given up either way.
        }
    }
    // True when this result won.
    bool deliver_failure(const exception& e) {
        take_raw();
        if (m_events.fetch_add(1) + 1 != 1) return false;
        cancel();
        refc_obj<i_netmt_connect_sink> sink = take_sink();
        try {
            if (sink) sink->failed(e);
        } catch (...) {
            tovu::errlog("netmt").caught("failed");
        }
        return true;
    }

    // Only the result that won the event count gets here.
    refc_obj<i_netmt_connect_sink> take_sink() { return std::move(m_sink); }
    refc_obj<i_netmt_transport> take_raw() {
        std::lock_guard<std::mutex> lock(m_raw_mutex);
        return std::move(m_raw);
    }

    refc_obj<i_netmt_connect_sink> m_sink;
    std::atomic<int32_t> m_events{0};
    std::atomic<int64_t> m_task{-1};
    std::mutex m_raw_mutex;
    refc_obj<i_netmt_transport> m_raw;  // held only until a result arrives
};

class c_timeout_frontend : public i_netmt_connect_sink_frontend {
public:
    c_timeout_frontend(const refc_obj<c_timeout>& t, const tovu::executor& ex, int64_t ms)
        : m_timeout(t), m_executor(ex), m_ms(ms) {}

    class c_timeout_ : public i_netmt_connect_sink {
    public:
        c_timeout_(refc_obj<c_timeout> t, const refc_obj<i_netmt_connect_sink>& inner,
                   const tovu::executor& ex, int64_t ms)
            : m_timeout(std::move(t)), m_inner(inner), m_executor(ex), m_ms(ms) {}

        void accept(refc_obj<i_netmt_transport> transport, refc_obj<i_netmt_sink>& sink) override {
            refc_obj<i_netmt_connect_sink> inner = std::move(m_inner);
            m_timeout->arm(m_executor, m_ms, transport);
            try {
                if (inner) inner->accept(transport, sink);
            } catch (...) {
                tovu::errlog("netmt").caught("accept");
            }
        }
        void failed(const exception& e) override {
            refc_obj<i_netmt_connect_sink> inner = std::move(m_inner);
            try {
                if (inner) inner->failed(e);
            } catch (...) {
                tovu::errlog("netmt").caught("failed");
            }
        }

    private:
        refc_obj<c_timeout> m_timeout;
        refc_obj<i_netmt_connect_sink> m_inner;
        tovu::executor m_executor;
        int64_t m_ms;
    };

    refc_obj<i_netmt_connect_sink> wrap(const refc_obj<i_netmt_connect_sink>& inner) override {
        return refc_obj<i_netmt_connect_sink>(
            new c_timeout_(std::move(m_timeout), inner, m_executor, m_ms));
    }

private:
    refc_obj<c_timeout> m_timeout;
    tovu::executor m_executor;
    int64_t m_ms;
};

class c_netmt_connect_sink_filter : public i_netmt_connect_sink {
public:
    c_netmt_connect_sink_filter(const refc_obj<i_netmt_connect_sink>& sink,
                                const refc_obj<i_netmt_connection_settings>& settings)
        : m_sink(sink), m_settings(settings) {}

    void accept(refc_obj<i_netmt_transport> transport, refc_obj<i_netmt_sink>& sink) override {
        try {
            m_settings->apply(transport);
        } catch (...) {
            tovu::errlog("netmt").caught("apply");
        }
        m_sink->accept(transport, sink);
    }
    void failed(const exception& e) override { m_sink->failed(e); }

private:
    refc_obj<i_netmt_connect_sink> m_sink;
    refc_obj<i_netmt_connection_settings> m_settings;
};

}  // namespace

refc_obj<i_netmt_connect_sink> create_netmt_connect_timeout(
    const tovu::executor& ex, const refc_obj<i_netmt_connect_sink>& sink, int64_t timeout_ms) {
    refc_obj<c_timeout> t(new c_timeout(sink));
    t->arm(ex, timeout_ms);
    return refc_obj<i_netmt_connect_sink>(t.get());
}

refc_obj<i_netmt_connect_sink> create_netmt_connect_timeout_wrapped(
    refc_obj<i_netmt_connect_sink_frontend>& frontend, const tovu::executor& ex,
    const refc_obj<i_netmt_connect_sink>& sink, int64_t timeout_ms) {
    refc_obj<c_timeout> t(new c_timeout(sink));
    frontend = refc_obj<i_netmt_connect_sink_frontend>(new c_timeout_frontend(t, ex, timeout_ms));
    return refc_obj<i_netmt_connect_sink>(t.get());
}

refc_obj<i_netmt_connect_sink> i_netmt_connection_settings::create_netmt_connect_sink_filter(
    const refc_obj<i_netmt_connect_sink>& sink,
    const refc_obj<i_netmt_connection_settings>& settings) {
    if (!settings) return sink;
    return refc_obj<i_netmt_connect_sink>(new c_netmt_connect_sink_filter(sink, settings));
}

}  // namespace tovu
