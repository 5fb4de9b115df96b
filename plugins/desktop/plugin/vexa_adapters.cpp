// The adapters between one codec stream and the desktop channel, and the
// copies of a stream's bytes for the session recording.
#include <atomic>

#include "plugins/desktop/plugin/desktop_plugin.h"
#include "tovu-rpt/exception.h"

namespace desktop {

namespace {
// Recording ids 1, 2, 3, ... across the process.
std::atomic<int64_t> g_recording_id{0};
}  // namespace

desktop_socket::vexa_rec::vexa_rec(socket_session& session) : m_program(session.program()) {
    tovu_packet<std::string>::push(m_header, std::to_string(++g_recording_id));
    tovu_packet<std::string>::push(m_header, std::string("vnc"));
    const bool desk = m_program && m_program.get()->is_desk();
    tovu_packet<std::string>::push(m_header, std::string(desk ? "desk" : "client"));
}

void desktop_socket::vexa_rec::record(const netbuf& data) {
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p;
    {
        tovu::rec_lock l(m_mutex);
        p = m_program;
    }
    if (!p)
        return;
    netbuf b;
    b.append(data);
    b.append(m_header);
    p.get()->callback_invoke(xapi_in<std::string>(std::string("rec.data")), xapi_in<netbuf>(b));
}

void desktop_socket::vexa_rec::stop_recording() {
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p;
    tovu::rec_lock l(m_mutex);
    std::swap(p, m_program);
}

desktop_socket::vexa_transport::vexa_transport(desktop_socket* socket, int32_t stream)
    : m_stream(stream),
      m_socket(socket),
      m_link(socket->channel().get()->socket()),
      m_target(m_link.get()),
      m_basic(socket->channel().get()->basic),
      m_rfb(&socket->channel().get()->rfb),
      m_session(socket->channel()) {}

desktop_socket::vexa_transport::~vexa_transport() = default;

void desktop_socket::vexa_transport::send(const netbuf& data) {
    tovu_abi::refc_obj<plugin_abi::socket_trans> target;
    {
        tovu::rec_lock l(m_mutex);
        target = m_link;
    }
    netbuf b;
    b.append(data);
    if (*m_rfb) {
        tovu_packet<int32_t>::push(b, m_stream);
        tovu_packet<std::string>::push(b, std::string("r"));
    } else if (m_basic) {
        tovu_packet<std::string>::push(b, std::string("rfb"));
    }
    // After close the link is gone: a send then fails as on a closed socket.
    if (!target || target.get()->send(xapi_in<netbuf>(b)) != 0)
        throw tovu::exception("send");
}

void desktop_socket::vexa_transport::close() {
    tovu::refc_obj<desktop_socket> socket;
    tovu_abi::refc_obj<plugin_abi::socket_trans> link;
    {
        tovu::rec_lock l(m_mutex);
        std::swap(socket, m_socket);
        std::swap(link, m_link);
        m_target = nullptr;
    }
    if (!socket)
        return;
    // The entry goes without being called: its stream is this one, ending.
    tovu::refc_obj<sink> removed = socket.get()->find_stream(m_stream, true);
    removed.reset();
    socket.get()->send_stream_closed(m_stream);
}

void desktop_socket::vexa_transport::streamer_lost() {
    tovu::refc_obj<desktop_socket> socket;
    {
        tovu::rec_lock l(m_mutex);
        socket = m_socket;
    }
    if (socket)
        socket.get()->streamer_lost(m_stream);
}

desktop_socket::vexa_transport_rec_fwd::vexa_transport_rec_fwd(desktop_socket* socket, int32_t stream)
    : vexa_transport(socket, stream), vexa_rec(*socket->channel().get()) {}

void desktop_socket::vexa_transport_rec_fwd::send(const netbuf& data) {
    vexa_rec::record(data);
    vexa_transport::send(data);
}

void desktop_socket::vexa_transport_rec_fwd::close() {
    stop_recording();
    vexa_transport::close();
}

desktop_socket::vexa_transport_rec_rev::vexa_transport_rec_rev(desktop_socket* socket, int32_t stream)
    : vexa_transport(socket, stream), vexa_rec(*socket->channel().get()) {}

void desktop_socket::vexa_transport_rec_rev::send(const netbuf& data) { vexa_transport::send(data); }

void desktop_socket::vexa_transport_rec_rev::close() {
    stop_recording();
    vexa_transport::close();
}

void desktop_socket::vexa_transport_rec_rev::record(const netbuf& data) { vexa_rec::record(data); }

desktop_socket::vexa_sink_rec::vexa_sink_rec(desktop_socket* socket, const tovu::refc_obj<desktop::sink>& runner)
    : vexa_rec(*socket->channel().get()), m_runner(runner) {}

desktop_socket::vexa_sink_rec::~vexa_sink_rec() = default;

tovu::refc_obj<desktop::sink> desktop_socket::vexa_sink_rec::wrapped() {
    tovu::refc_obj<desktop::sink> r;
    {
        tovu::rec_lock l(m_mutex);
        r = m_runner;
    }
    if (!r)
        throw tovu::exception("get");
    return r;
}

void desktop_socket::vexa_sink_rec::close() {
    stop_recording();
    tovu::refc_obj<desktop::sink> r;
    {
        tovu::rec_lock l(m_mutex);
        std::swap(r, m_runner);
    }
    if (r)
        r.get()->close();
}

void desktop_socket::vexa_sink_rec::received(const netbuf& data) {
    tovu::refc_obj<desktop::sink> r = wrapped();
    vexa_rec::record(data);
    r.get()->received(data);
}

std::string desktop_socket::vexa_sink_rec::ioctl(const std::string& name, const std::string& value) {
    return wrapped().get()->ioctl(name, value);
}

void desktop_socket::vexa_sink_rec::start() { wrapped().get()->start(); }

}  // namespace desktop
