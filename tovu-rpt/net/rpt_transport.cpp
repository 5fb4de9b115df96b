// The packet transport over a byte stream, the connect sink that yields
// one, and the connection pools.
#include "tovu-rpt/net/rpt_transport.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/tovu_packet.h"

rptTransport::~rptTransport() = default;
rptTransportSink::~rptTransportSink() = default;

namespace tovu {

rpt_netmt_connect_sink::~rpt_netmt_connect_sink() = default;

// ---------------------------------------------------------------------------
// Pools

int conn_pool_b_threads(int hardware_threads) {
    return hardware_threads < 6 ? 24 : 4 * hardware_threads;
}

namespace {

struct connection_pools {
    connection_pools()
        : a(std::max(1, hardware_threads()), 500),
          b(conn_pool_b_threads(std::max(1, hardware_threads())), 5000) {}
    thread_pool a;
    thread_pool b;
};

connection_pools& pools() {
    static connection_pools* p = new connection_pools();
    return *p;
}

}  // namespace

void init_netmt_connections() { pools(); }
void init_conn_at_() { init_netmt_connections(); }
void init_conn_w3proxy_() {}
void init_conn() {
    init_conn_at_();
    init_conn_w3proxy_();
}

tovu::executor conn_pool() { return pools().a.get_executor(); }
tovu::executor conn_pool_b() { return pools().b.get_executor(); }

// ---------------------------------------------------------------------------
// The adapter

namespace {

const errlog g_sink_log("netmt sink");

class netmt_2_tr : public rptTransport {
public:
    explicit netmt_2_tr(const refc_obj<i_netmt_transport>& t)
        : m_transport(t), m_last_received(relative_time()) {}
    ~netmt_2_tr() override {
        try {
            disconnect();
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }

    void send(const netbuf& buf) override {
        framework_lock lock;
        if (!m_transport) throw exception::function("get");
        netbuf view(buf, 0, INT_MAX);
        m_transport->send(view);
    }
    void disconnect() override {
        framework_lock lock;
        refc_obj<i_netmt_transport> transport = std::move(m_transport);
        object<rptTransportSink> sink;
        sink.swap(m_sink);
        try {
            if (transport) transport->close();
        } catch (...) {
            // Best effort: it is being given up either way.
        }
        try {
            sink->broken();
        } catch (...) {
            g_sink_log.caught("broken");
        }
    }
    void set_sink(object<rptTransportSink> sink) override {
        framework_lock lock;
        m_sink = sink;
    }
    void no_delay() override {
        framework_lock lock;
        get_tcp_socket_interface(m_transport)->set_no_delay(true);
    }
    int64_t last_received() override { return m_last_received.load(); }
    void ioctl(const std::string& request, std::string& answer) override {
        framework_lock lock;
        refc_obj<i_tcp_socket_interface_handle> iface = get_tcp_socket_interface(m_transport);
        std::string rest = request;
        std::string command;
        tovu_packet<std::string>::pop(rest, command);
        if (command == "get_dst" || command == "get_src") {
            std::string address_port;
            if (command == "get_dst")
                iface->get_remote_address(nullptr, nullptr, &address_port);
            else
                iface->get_local_address(nullptr, nullptr, &address_port);
            const tIProcessId id = get_hostport(address_port, 0);
            tovu_packet<unsigned int>::push(answer, id.address);
            tovu_packet<unsigned short>::push(answer, id.port);
        } else if (command == "set_sndbuf") {
            int size = 0;
            tovu_packet<int>::pop(rest, size);
            iface->set_send_buffer(size);
        } else {
            throw exception::function("ioctl");
        }
    }

    void first_sink(const object<rptTransportSink>& sink) { m_sink = sink; }

    // Forwarder side, under the global lock.
    void deliver(netbuf& buf) {
        m_last_received.store(relative_time());
        object<rptTransportSink> sink = m_sink;
        sink->received(buf);
    }
    void drained() {
        object<rptTransportSink> sink = m_sink;
        sink->queue_empty();
    }

private:
    refc_obj<i_netmt_transport> m_transport;
    object<rptTransportSink> m_sink;
    std::atomic<int64_t> m_last_received;
};

// The byte stream's receiver for one adapter.
class fwdsink : public i_netmt_executor_sink {
public:
    fwdsink(const object<rptTransport>& adapter, bool own_thread) : m_adapter(adapter) {
        if (!own_thread) m_queue.reset(new queued_executor(conn_pool_b()));
    }
    ~fwdsink() override {
        try {
            framework_lock lock;
            object<rptTransport> adapter;
            adapter.swap(m_adapter);
            if (adapter) adapter->disconnect();
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }

    tovu::executor executor() override {
        return m_queue ? m_queue->get_executor() : tovu::executor::immediate;
    }
    void received(netbuf& buf, netmt_packet_handled&) override {
        framework_lock lock;
        try {
            adapter()->deliver(buf);
        } catch (...) {
            g_sink_log.caught("deliver");
        }
    }
    void queue_empty() override {
        framework_lock lock;
        try {
            adapter()->drained();
        } catch (...) {
            g_sink_log.caught("drained");
        }
    }
    void broken(const exception& e) override {
        framework_lock lock;
        g_sink_log.fmt_verbose("transport broken: %1%", e.description());
        object<rptTransport> adapter;
        adapter.swap(m_adapter);
        adapter->disconnect();  // "get" on an empty handle, swallowed by the caller
    }

private:
    netmt_2_tr* adapter() { return static_cast<netmt_2_tr*>(m_adapter.get()); }

    object<rptTransport> m_adapter;
    std::unique_ptr<queued_executor> m_queue;
};

class c_rpt_netmt_connect_sink : public virtual rpt_netmt_connect_sink,
                                 public virtual i_netmt_connect_sink {
public:
    object<rptTransport> get_transport() override {
        m_done.wait();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failure) throw exception(*m_failure);
        object_registry_lock registry;
        return m_result;
    }
    refc_obj<i_netmt_connect_sink> connect_sink(object<rptTransportSink> receiver) override {
        {
            object_registry_lock registry;
            m_receiver = receiver;
        }
        return refc_obj<i_netmt_connect_sink>(static_cast<i_netmt_connect_sink*>(this));
    }

    void accept(refc_obj<i_netmt_transport> transport, refc_obj<i_netmt_sink>& sink) override {
        // Runs on the connector's poll thread, which never takes the global
        // lock; nobody else knows the adapter yet.
        netmt_2_tr* raw = new netmt_2_tr(transport);
        object<rptTransport> adapter(raw);
        {
            object_registry_lock registry;
            raw->first_sink(m_receiver);
        }
        const bool own_thread = netmt_ioctl_own_thread(transport);
        refc_obj<fwdsink> forwarder(new fwdsink(adapter, own_thread));
        if (own_thread)
            sink = refc_obj<i_netmt_sink>(forwarder.get());
        else
            sink = forwarder->forward_to_executor();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            object_registry_lock registry;
            m_result = adapter;
        }
        m_done.post();
    }
    void failed(const exception& e) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_failure.reset(new exception(e));
        }
        m_done.post();
    }

private:
    object<rptTransportSink> m_receiver;
    semaphore m_done{2147483647, 0};
    std::mutex m_mutex;
    object<rptTransport> m_result;
    std::unique_ptr<exception> m_failure;
};

}  // namespace

refc_obj<rpt_netmt_connect_sink> rpt_netmt_connect_sink::create() {
    return refc_obj<rpt_netmt_connect_sink>(
        static_cast<rpt_netmt_connect_sink*>(new c_rpt_netmt_connect_sink()));
}

}  // namespace tovu
