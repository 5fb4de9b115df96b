// The packet transport of the connection layers and its receiver, the
// adapter that runs one over a byte stream, and the connection pools.
//
// Both interfaces are held by tovu::object handles. The adapter adds no
// framing: one received() carries whatever the byte stream delivered.
#pragma once

#include <cstdint>
#include <string>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/net/netmt.h"
#include "tovu-rpt/refc.h"

class rptTransportSink;

class rptTransport {
public:
    virtual void send(const netbuf& buf) = 0;
    // Ends the connection; the receiver is told broken.
    virtual void disconnect() = 0;
    virtual void set_sink(tovu::object<rptTransportSink> sink) = 0;
    virtual ~rptTransport();
    virtual void no_delay() = 0;
    // Monotonic milliseconds (relative_time) of the last received data.
    virtual int64_t last_received() = 0;
    virtual void ioctl(const std::string& request, std::string& answer) = 0;
};

class rptTransportSink {
public:
    virtual void received(const netbuf& buf) = 0;
    // The connection ended; nothing follows.
    virtual void broken() = 0;
    virtual void queue_empty() = 0;
    virtual ~rptTransportSink();
};

namespace tovu {

// The result holder of one connection attempt: hand connect_sink()'s sink
// (wrapped as needed) to a connector, then get_transport() blocks until the
// attempt ends and returns the adapter or throws the failure.
class rpt_netmt_connect_sink : public virtual refc_obj_class {
public:
    virtual object<rptTransport> get_transport() = 0;
    virtual refc_obj<i_netmt_connect_sink> connect_sink(object<rptTransportSink> receiver) = 0;
    ~rpt_netmt_connect_sink() override;

    static refc_obj<rpt_netmt_connect_sink> create();
};

// Start-up of the connection layer (framework start-up calls it once).
void init_conn();
void init_conn_at_();
void init_conn_w3proxy_();
void init_netmt_connections();
// Connection pool A: time-outs of connections and their TLS wrappers.
tovu::executor conn_pool();
// Connection pool B: the queued executors of packet adapters.
tovu::executor conn_pool_b();
// Pool B's size for a machine with that many hardware threads.
int conn_pool_b_threads(int hardware_threads);

}  // namespace tovu
