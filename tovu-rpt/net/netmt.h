// The asynchronous byte-stream layer ("netmt"): the interfaces every TCP
// socket, TLS session, tunnel and adapter speaks, the handled-token that
// carries flow control, and the small utilities they share.
//
// Nothing here blocks. A connector reports to a connect sink once (accept or
// failed); a transport reports received bytes, a drained send queue and the
// end of the stream to its sink, one event at a time, on its own executor.
// Every buffer travels with a handled-token: a receiver that keeps the token
// keeps the bytes counted as unhandled, which is how it slows the sender.
#pragma once

#include <cstdint>
#include <string>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"

#define TOVU_NET_EXPORT __attribute__((visibility("default")))

namespace tovu {

// Live objects of the three counted families.
extern TOVU_NET_EXPORT int32_t g_netmt_transport_counter;
extern TOVU_NET_EXPORT int32_t g_netmt_sink_counter;
extern TOVU_NET_EXPORT int32_t g_netmt_accept_connection_counter;

// A counted reference standing for bytes not yet handled. Releasing it (reset,
// destruction) tells its owner the bytes are done with. Copies add a
// reference; swap moves one without counting.
class netmt_packet_handled {
public:
    netmt_packet_handled() noexcept = default;
    // A new reference on an object held by refc_obj<I>.
    template <class I>
    static netmt_packet_handled of(I* object) {
        netmt_packet_handled h;
        h.m_ref = refc_voidp(static_cast<void*>(object), &refc_obj<I>::inc_voidp,
                             &refc_obj<I>::dec_voidp);
        return h;
    }

    bool empty() const noexcept { return m_ref.pointer == nullptr; }
    void reset() { m_ref.reset(); }
    void swap(netmt_packet_handled& other) noexcept { m_ref.swap(other.m_ref); }
    // Releases what it held, then takes other's reference; other is emptied.
    void take(netmt_packet_handled& other) {
        reset();
        swap(other);
    }

    refc_voidp m_ref;
};

class i_netmt_ioctl {
public:
    virtual ~i_netmt_ioctl();
    // A named control request; unknown names throw exception "ioctl".
    virtual void ioctl(const std::string& name, std::string& value) = 0;
};

class i_netmt_transport : public virtual refc_obj_class, public virtual i_netmt_ioctl {
public:
    i_netmt_transport() = default;
    ~i_netmt_transport() override;
    // Takes buf's content (buf is left empty) and handled's token, which is
    // released once the bytes are written or dropped at close.
    virtual void send(netbuf& buf, netmt_packet_handled& handled) = 0;
    // Ends the stream asynchronously; the sink then hears broken once.
    virtual void close() = 0;
    // Where the transport works and delivers its sink's events.
    virtual tovu::executor executor() = 0;

    // Sends with an empty token.
    void send(netbuf& buf) {
        netmt_packet_handled none;
        send(buf, none);
    }

private:
    object_counter<&g_netmt_transport_counter> m_live;
};

class i_netmt_sink : public virtual refc_obj_class {
public:
    i_netmt_sink() = default;
    // The last event; the transport drops its reference on the sink around it.
    virtual void broken(const exception& e) = 0;
    // Bytes in stream order. The token is released when the call returns
    // unless the sink moves it into storage of its own.
    virtual void received(netbuf& buf, netmt_packet_handled& handled) = 0;
    // Everything given to send has been written.
    virtual void queue_empty() = 0;
    ~i_netmt_sink() override;

private:
    object_counter<&g_netmt_sink_counter> m_live;
};

// A sink whose events are to run on an executor of its choice.
class i_netmt_executor_sink : public virtual i_netmt_sink {
public:
    // Asked anew for every forwarded event.
    virtual tovu::executor executor() = 0;
    ~i_netmt_executor_sink() override;

    // A new sink that re-posts every event onto executor(), holding the
    // received token until the event has run there.
    refc_obj<i_netmt_sink> forward_to_executor();
};

class i_netmt_accept_connection : public virtual refc_obj_class {
public:
    i_netmt_accept_connection() = default;
    // sink is empty on entry; the callee fills it with the receiver of the
    // transport's events.
    virtual void accept(refc_obj<i_netmt_transport> transport, refc_obj<i_netmt_sink>& sink) = 0;
    ~i_netmt_accept_connection() override;

private:
    object_counter<&g_netmt_accept_connection_counter> m_live;
};

// Receives exactly one of accept and failed from its connector.
class i_netmt_connect_sink : public virtual i_netmt_accept_connection {
public:
    virtual void failed(const exception& e) = 0;
    ~i_netmt_connect_sink() override;
};

class i_netmt_connect_sink_frontend : public virtual refc_obj_class {
public:
    virtual refc_obj<i_netmt_connect_sink> wrap(const refc_obj<i_netmt_connect_sink>& inner) = 0;
    ~i_netmt_connect_sink_frontend() override;
};

// Per-connection settings put on a transport as soon as it connects.
class i_netmt_connection_settings : public virtual refc_obj_class {
public:
    virtual void apply(const refc_obj<i_netmt_transport>& transport) = 0;
    ~i_netmt_connection_settings() override;

    // A connect sink that applies settings (exceptions swallowed) before it
    // passes accept on; the given sink itself when settings is empty.
    static refc_obj<i_netmt_connect_sink> create_netmt_connect_sink_filter(
        const refc_obj<i_netmt_connect_sink>& sink,
        const refc_obj<i_netmt_connection_settings>& settings);
};

// A double-ended queue of buffers with their tokens and a running byte total.
class i_netmt_queue : public refc_obj_class {
public:
    virtual void push(netbuf& buf, netmt_packet_handled& handled, bool back) = 0;
    // False when empty (arguments untouched).
    virtual bool pop(netbuf& buf, netmt_packet_handled& handled, bool back) = 0;
    virtual int64_t bytes() = 0;
    virtual bool not_empty() = 0;

    static refc_obj<i_netmt_queue> create();
};

// Many tokens released as one: put the join itself into a token (of()).
class i_netmt_join_packet_handled : public refc_obj_class {
public:
    // An empty token is ignored; otherwise its reference moves in.
    virtual void add(netmt_packet_handled& handled) = 0;

    static refc_obj<i_netmt_join_packet_handled> create();
};

// "own_thread": value "1", true; any other name: false, value untouched.
bool netmt_implement_ioctl_own_thread(const std::string& name, std::string& value);
// Whether the transport delivers its events on a thread of its own; every
// failure (empty handle included) is false.
bool netmt_ioctl_own_thread(refc_obj<i_netmt_transport> transport);

// A connect sink that fails sink with "connection timeout" unless a result
// arrives within timeout_ms; armed at once, the time-out runs on ex. A late
// connection is closed.
refc_obj<i_netmt_connect_sink> create_netmt_connect_timeout(
    const tovu::executor& ex, const refc_obj<i_netmt_connect_sink>& sink, int64_t timeout_ms);
// The same, armed only when the raw connection below a higher layer is
// accepted: build the layer on the returned sink, pass its connect sink
// through frontend->wrap and give the raw connector what wrap returns.
refc_obj<i_netmt_connect_sink> create_netmt_connect_timeout_wrapped(
    refc_obj<i_netmt_connect_sink_frontend>& frontend, const tovu::executor& ex,
    const refc_obj<i_netmt_connect_sink>& sink, int64_t timeout_ms);

}  // namespace tovu
