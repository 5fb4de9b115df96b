// The codec's byte transport over one of the network library's TCP
// connections, for the tools and the real-server tests. What arrives goes to
// a decoder with its handled-token, which the decoder drops once it has
// parsed the bytes: while it falls behind, the socket stops reading.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>

#include "tovu-rpt/clocks.h"
#include "plugins/desktop/vexa/decoder.h"
#include "tovu-rpt/net/netmt.h"
#include "tovu-rpt/net/netmt_tcp.h"

namespace vexa_tools {

class tcp_transport : public vexa::transport_i {
public:
    void send(const netbuf& data) override {
        tovu::refc_obj<tovu::i_netmt_transport> t = transport();
        if (!t)
            return;
        netbuf copy(data);
        t->send(copy);
    }
    void close() override {
        tovu::refc_obj<tovu::i_netmt_transport> t;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_closing = true;
            t = m_transport;
        }
        if (t)
            t->close();
    }

    // Connects to host:port, trying again every 100 ms until timeout_ms have
    // passed; the bytes that arrive go to d. False (with the last failure in
    // error) when no attempt got through.
    bool connect(const std::string& host, int port, vexa::decoder* d, int64_t timeout_ms, std::string* error = nullptr) {
        const int64_t deadline = tovu::relative_time() + timeout_ms;
        tovu::refc_obj<receiver> r(new receiver(tovu::refc_obj<tcp_transport>(this), d));
        for (;;) {
            tovu::refc_obj<attempt> a(new attempt(tovu::refc_obj<tcp_transport>(this), r));
            tovu::tcp_connect(a, host, port);
            std::string failure;
            if (a->wait(failure))
                return true;
            if (error)
                *error = failure;
            if (tovu::relative_time() + 100 > deadline)
                return false;
            std::unique_lock<std::mutex> l(m_mutex);
            m_changed.wait_for(l, std::chrono::milliseconds(100));
        }
    }

    // Keeps a copy of every received byte for received_bytes.
    void keep_received() {
        std::lock_guard<std::mutex> l(m_mutex);
        m_keep = true;
    }
    std::string received_bytes() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_received;
    }
    // Waits until the connection has ended (closed by either side).
    bool wait_ended(int64_t timeout_ms) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_changed.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return m_ended; });
    }

private:
    tovu::refc_obj<tovu::i_netmt_transport> transport() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_transport;
    }

    class receiver : public tovu::i_netmt_sink {
    public:
        receiver(const tovu::refc_obj<tcp_transport>& link, vexa::decoder* d) : m_link(link), m_decoder(d) {}
        void received(netbuf& buf, tovu::netmt_packet_handled& handled) override {
            {
                std::lock_guard<std::mutex> l(m_link->m_mutex);
                if (m_link->m_keep)
                    m_link->m_received += buf.to_string();
            }
            tovu::refc_voidp token;
            token.swap(handled.m_ref);
            m_decoder->received(buf, std::move(token));
        }
        void queue_empty() override {}
        void broken(const tovu::exception&) override {
            tovu::refc_obj<tovu::i_netmt_transport> gone;
            {
                std::lock_guard<std::mutex> l(m_link->m_mutex);
                m_link->m_ended = true;
                std::swap(gone, m_link->m_transport);
            }
            m_link->m_changed.notify_all();
            // The server went away: the decoder ends too.
            m_decoder->stop();
        }

    private:
        tovu::refc_obj<tcp_transport> m_link;
        tovu::refc_obj<vexa::decoder> m_decoder;
    };

    class attempt : public tovu::i_netmt_connect_sink {
    public:
        attempt(const tovu::refc_obj<tcp_transport>& link, const tovu::refc_obj<receiver>& r) : m_link(link), m_receiver(r) {}
        void accept(tovu::refc_obj<tovu::i_netmt_transport> transport, tovu::refc_obj<tovu::i_netmt_sink>& sink) override {
            bool closing;
            {
                std::lock_guard<std::mutex> l(m_link->m_mutex);
                closing = m_link->m_closing;
                m_link->m_transport = transport;
            }
            sink = m_receiver;
            if (closing)
                transport->close();
            done(std::string());
        }
        void failed(const tovu::exception& e) override { done(e.description().empty() ? "failed" : e.description()); }
        // True once connected; false with the failure.
        bool wait(std::string& failure) {
            std::unique_lock<std::mutex> l(m_mutex);
            m_cv.wait(l, [&] { return m_done; });
            failure = m_failure;
            return m_failure.empty();
        }

    private:
        void done(const std::string& failure) {
            std::lock_guard<std::mutex> l(m_mutex);
            m_failure = failure;
            m_done = true;
            m_cv.notify_all();
        }
        tovu::refc_obj<tcp_transport> m_link;
        tovu::refc_obj<receiver> m_receiver;
        std::mutex m_mutex;
        std::condition_variable m_cv;
        bool m_done = false;
        std::string m_failure;
    };

    std::mutex m_mutex;
    std::condition_variable m_changed;
    tovu::refc_obj<tovu::i_netmt_transport> m_transport;
    bool m_closing = false;
    bool m_ended = false;
    bool m_keep = false;
    std::string m_received;
};

}  // namespace vexa_tools
