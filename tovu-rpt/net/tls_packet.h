// TLS between two packet layers: the engine over a packet-layer context,
// rptMBEDTLS (plaintext above, ciphertext to a lower rptTransport), and the
// same machine as a filter without a lower transport of its own.
#pragma once

#include <string>

#include "rpt_transport.h"
#include "tls_context.h"

namespace tovu {

class mbedtls {
public:
    explicit mbedtls(object<mbedtls_ctx> context);
    virtual ~mbedtls();

    void check_fail();
    // True exactly when this call completed the handshake.
    bool handshake(int endpoint);
    bool read(netbuf& out, unsigned long max);
    // True when everything pending was taken.
    bool write(const netbuf* data, unsigned long max);
    bool shutdown();

    object<mbedtls_ctx> m_context;
    netbuf m_pending;
    bool m_closed = false;
    bool m_retry = false;
    bool m_setup = false;
    // The engine's last error code, 0 while none.
    int m_error = 0;

private:
    exception engine_error(int code, const char* operation);
    void log_handshake();
};

class rptMBEDTLS : public rptTransport, public rptTransportSink {
public:
    rptMBEDTLS(object<rptTransportSink> sink, object<mbedtls_ctx> context, bool server);
    ~rptMBEDTLS() override;

    // rptTransport
    void send(const netbuf& buf) override;
    void disconnect() override;
    void set_sink(object<rptTransportSink> sink) override;
    void no_delay() override;
    int64_t last_received() override;
    void ioctl(const std::string& request, std::string& answer) override;
    // rptTransportSink
    void received(const netbuf& buf) override;
    void queue_empty() override;
    void broken() override;

    // Holds lower and runs the machine (a client sends its first message).
    void start(object<rptTransport> lower);
    bool handshake_done();
    // Why the layer failed ("" while it works), and whether it failed
    // because the peer's certificate did not verify.
    std::string failure() const;
    bool certificate_refused() const;

private:
    void flush();
    bool handshake_flight();
    void send_flight();
    static int bio_send(void* self, const unsigned char* data, size_t length);
    static int bio_recv(void* self, unsigned char* data, size_t length);

    object<rptTransportSink> m_sink;
    object<rptTransport> m_lower;
    netbuf m_plain;
    netbuf m_in;
    netbuf m_out;  // the handshake flight being gathered
    bool m_gather = false;
    // Only forward; closed is final.
    enum state : int32_t {
        client_handshake = 0,
        server_handshake = 1,
        connected = 2,
        closed = 3,
    };
    state m_state;
    object<mbedtls> m_engine;
    std::string m_failure;
};

class SSLFilter {
public:
    virtual ~SSLFilter();
    virtual netbuf encrypt(const netbuf& plaintext) = 0;
    virtual netbuf decrypt(const netbuf& ciphertext) = 0;
    virtual netbuf take_output() = 0;
    virtual bool handshake_done() = 0;
};

object<SSLFilter> mbedtls_create_filter(object<mbedtls_ctx> context, bool server);

}  // namespace tovu
