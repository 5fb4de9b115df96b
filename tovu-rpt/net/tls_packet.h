// TLS between two packet layers: the engine over a packet-layer context,
// rptMBEDTLS (plaintext above, ciphertext to a lower rptTransport), and the
// same machine as a filter without a lower transport of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/net/rpt_transport.h"
#include "tovu-rpt/net/tls_context.h"

namespace tovu {

// Bytes waiting for the engine, kept as the buffers they came in. One netbuf
// collecting them would merge its views into a single new chunk at every 128
// appends: a copy of the whole backlog, into freshly mapped pages, each time
// the engine falls behind the network.
class netbuf_queue {
public:
    void append(const netbuf& buf);
    bool empty() const { return m_size == 0; }
    int64_t size() const { return m_size; }
    // Copies out and drops the first length bytes (at most size()).
    void take_front(void* destination, int length);
    // The first bytes, at most max of them, as one buffer, dropped here.
    netbuf take(int max);

private:
    std::deque<netbuf> m_bufs;
    int64_t m_size = 0;
};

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
    // Whether seal_apart() can take the next write: the session's cipher is
    // AES-GCM of TLS 1.2 and nothing of the engine's waits to go out.
    bool can_seal_apart() const;
    // Seals plain as the records write() would make, appended to records,
    // several records at once on the connection workers and this thread.
    void seal_apart(const netbuf& plain, netbuf& records);
    bool shutdown();

    object<mbedtls_ctx> m_context;
    netbuf m_pending;
    bool m_closed = false;
    bool m_retry = false;
    bool m_setup = false;
    // The engine's last error code, 0 while none.
    int m_error = 0;
    // An error read behind plaintext, reported by the next read.
    int m_read_error = 0;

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
    // Once the handshake is over, records are sealed and opened on workers
    // of this layer, without the framework lock: the two ends of a channel
    // in one process then no longer take turns at the cipher. send() may
    // return before its records go down, and the empty-queue report follows
    // their sealing. What fits in one record with nothing queued before it
    // is sealed by the sending thread and opened by the receiving one, under
    // the framework lock. Call before start().
    void crypt_apart();
    bool handshake_done();
    // Why the layer failed ("" while it works), and whether it failed
    // because the peer's certificate did not verify.
    std::string failure() const;
    bool certificate_refused() const;

private:
    void flush();
    void seal_(bool with_framework_lock);
    bool open_(netbuf& got);
    void drain_();
    void fail_(const std::string& why);
    void post_(bool seal);
    void seal_pass_();
    void open_pass_();
    static int bio_send(void* self, const unsigned char* data, size_t length);
    static int bio_recv(void* self, unsigned char* data, size_t length);
    struct pass;

    object<rptTransportSink> m_sink;
    object<rptTransport> m_lower;
    // Lock order: the framework lock, m_engine_mutex, m_io. The engine runs
    // under m_engine_mutex alone; its records wait in m_out for whoever next
    // holds the framework lock, which hands them down in the order sealed.
    mutable std::mutex m_engine_mutex;
    mutable std::mutex m_io;
    netbuf_queue m_plain;
    netbuf_queue m_in;
    netbuf m_out;
    // Only forward; closed is final.
    enum state : int32_t {
        client_handshake = 0,
        server_handshake = 1,
        connected = 2,
        closed = 3,
    };
    std::atomic<state> m_state;
    object<mbedtls> m_engine;
    std::string m_failure;
    // With crypt_apart(): one worker queue per direction, and whether a pass
    // is due on each (under m_io).
    std::unique_ptr<queued_executor> m_seal_queue, m_open_queue;
    bool m_seal_due = false, m_open_due = false;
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
