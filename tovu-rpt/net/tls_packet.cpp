/*
 * Runs TLS for the packet layer: mbedtls drives the library's state machine, rptMBEDTLS joins it
 * to the layers above and below, and ssl_filter wraps that layer for callers that work on plain
 * buffers. Plaintext waits in m_plain, is sealed into m_out and goes down in drain_(); arriving
 * bytes wait in m_in until the engine asks for them, and the opened text goes up through the sink.
 * flush() runs the handshake and, without workers, the traffic after it. After crypt_apart()
 * sealing and opening run as passes. Locks are taken in the order framework lock, engine mutex,
 * m_io.
 */
#include "tovu-rpt/net/tls_packet.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl_internal.h>

#include <mbedtls/gcm.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "tovu-rpt/fmt.h"
#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/text.h"

namespace tovu {

namespace {

const errlog g_ssl_log("SSL");
const errlog g_mbedtls_log("mbedTLS");
const errlog g_conn_log("mbedTLS connection");
const errlog g_transport_log("SSL transport");
const errlog g_disconnect_log("tovu::RPTSSL_CLASS::disconnect");

// What one seal takes when records are sealed several at once: 16 records.
constexpr int k_apart_piece = 16 * 16384;
// At most one record's worth with nothing queued before it is sealed by the
// sender, or opened by the receiver: the hand-off to a worker costs more
// than the cipher.
constexpr int k_inline_bytes = 16384;

bool want_more(int r) { return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE; }

void log_lines(const char* label, const mbedtls_x509_crt* crt) {
    if (!crt || !crt->raw.p) return;
    char info[8192] = {0};
    mbedtls_x509_crt_info(info, sizeof info, "", crt);
    const std::string all(info);
    size_t at = 0;
    for (size_t end = all.find('\n'); end != std::string::npos;
         at = end + 1, end = all.find('\n', at))
        g_conn_log.fmt_verbose("(%1%) %2%", label, all.substr(at, end - at));
}

}  // namespace

// ---------------------------------------------------------------------------
// The engine

mbedtls::mbedtls(object<mbedtls_ctx> context) : m_context(context) {}
mbedtls::~mbedtls() = default;

// Throws once the engine has closed, whether by a finished shutdown or an error. handshake(),
// read(), write() and shutdown() begin with it, so a closed engine does not reach the library
// through them.
void mbedtls::check_fail() {
    if (!m_closed) return;
    g_ssl_log.fmt_verbose("SSL object in closed state");
    throw exception("SSL object in closed state");
}

// Builds and logs the exception and leaves the throw to the caller. The code stays in m_error,
// where certificate_refused() looks for it after the exception has become plain text.
exception mbedtls::engine_error(int code, const char* operation) {
    m_error = code;
    mbedtls_ctx& c = *m_context.get();
    std::string text = "SSL exception -0x" + fnum(-code, 16) + ", caused by '" + operation + "'";
    if (c.ssl.hostname && *c.ssl.hostname) text += ", hostname=[" + std::string(c.ssl.hostname) + "]";
    char buf[8192] = {0};
    mbedtls_strerror(code, buf, sizeof buf);
    if (buf[0]) text += std::string(": ") + buf;
    if (code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        char info[8192] = {0};
        mbedtls_x509_crt_verify_info(info, sizeof info, "", mbedtls_ssl_get_verify_result(&c.ssl));
        std::string reasons(info);
        if (!reasons.empty()) {
            std::replace(reasons.begin(), reasons.end(), '\n', ';');
            text += " (" + reasons + ")";
        }
    }
    g_mbedtls_log.fmt_verbose("%1%", text);
    return exception(text);
}

// Returns true when the handshake ends, and false when the engine needs more bytes; the next call
// then goes on from the state reached. It goes step by step so that the Diffie-Hellman length can
// be read on the way.
bool mbedtls::handshake(int endpoint) {
    check_fail();
    mbedtls_ctx& c = *m_context.get();
    if (!m_setup) {
        mbedtls_ssl_conf_endpoint(&c.conf, endpoint);
        const int r = mbedtls_ssl_setup(&c.ssl, &c.conf);
        if (r != 0) throw engine_error(r, "ssl_handshake");
        // The host name set before the set-up lives in the state already.
        m_setup = true;
    }
    for (;;) {
        if (c.ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER) {
            const int r = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
            m_closed = true;
            throw engine_error(r, "ssl_handshake");
        }
        const int before = c.ssl.state;
        const int r = mbedtls_ssl_handshake_step(&c.ssl);
        // Read as soon as the key-exchange state is left, because the library frees its handshake
        // data at the end. The length is in bytes (256 is logged as 2048 bits) and stays 0 for
        // suites without finite-field Diffie-Hellman.
        if (before == MBEDTLS_SSL_SERVER_KEY_EXCHANGE && c.ssl.state != before && c.ssl.handshake)
            c.dhm_len = static_cast<int>(c.ssl.handshake->dhm_ctx.len);
        if (r == 0) {
            if (c.ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER) {
                log_handshake();
                return true;
            }
            continue;
        }
        if (want_more(r)) return false;
        m_closed = true;
        throw engine_error(r, "ssl_handshake");
    }
}

void mbedtls::log_handshake() {
    mbedtls_ctx& c = *m_context.get();
    const std::string dhm =
        c.dhm_len > 0 ? "{len=" + stringify(c.dhm_len * 8) + "bits}" : std::string();
    g_conn_log.fmt_verbose("endpoint=%1% version=%2% ciphersuite=%3% dhm_ctx=%4%",
                           c.conf.endpoint == MBEDTLS_SSL_IS_SERVER ? "server" : "client",
                           mbedtls_ssl_get_version(&c.ssl), mbedtls_ssl_get_ciphersuite(&c.ssl),
                           dhm);
    // The handshake data may be gone by now, so the first configured pair stands in for it.
    const mbedtls_x509_crt* own = nullptr;
    if (c.ssl.handshake && c.ssl.handshake->key_cert)
        own = c.ssl.handshake->key_cert->cert;
    else if (c.conf.key_cert)
        own = c.conf.key_cert->cert;
    if (own) {
        // A shallow copy with the rest of the chain cut off; it shares the original's buffers and
        // must not be freed.
        mbedtls_x509_crt first = *own;
        first.next = nullptr;
        log_lines("own_cert", &first);
    }
    log_lines("peer_cert", mbedtls_ssl_get_peer_cert(&c.ssl));
}

// Gathers plaintext into out. True means out holds some, false that no whole record is there yet;
// the end of the stream and errors throw. max bounds a single library read and ends the loop once
// out has reached it, so the total can pass max, though it stays below twice that.
bool mbedtls::read(netbuf& out, unsigned long max) {
    check_fail();
    if (m_read_error != 0) {
        m_closed = true;
        throw engine_error(m_read_error, "ssl_read");
    }
    mbedtls_ctx& c = *m_context.get();
    out.clear();
    int r;
    for (;;) {
        // With nothing decrypted yet, asking for 1 byte makes the library open the next record,
        // and its count then covers the rest: a record of 1000 bytes comes out as 1 and 999.
        size_t n = std::max<size_t>(1, mbedtls_ssl_get_bytes_avail(&c.ssl));
        n = std::min<size_t>(n, max);
        char* room = nullptr;
        int given = 0;
        out.wish_allocate_back(static_cast<int>(n), room, given);
        const int length = std::min<int>(given, static_cast<int>(n));
        r = mbedtls_ssl_read(&c.ssl, reinterpret_cast<unsigned char*>(room),
                             static_cast<size_t>(length));
        if (r >= 0) {
            out.erase_back(given - r);
            if (r == 0 || out.size() >= static_cast<int>(std::min<unsigned long>(max, 0x7fffffff))) break;
            continue;
        }
        out.erase_back(given);
        break;
    }
    if (want_more(r)) return !out.empty();
    if (!out.empty()) {
        // The plaintext before the end (a close notify behind the last
        // record) goes up first; the next read reports the end.
        if (r < 0) m_read_error = r;
        return true;
    }
    m_closed = true;
    throw engine_error(r, "ssl_read");
}

// Queues data behind what is pending, then feeds the engine until nothing is left. Null data just
// goes on with the rest. False means the engine has to wait, with the unsent bytes still queued.
bool mbedtls::write(const netbuf* data, unsigned long max) {
    check_fail();
    mbedtls_ctx& c = *m_context.get();
    if (data) m_pending.append(*data);
    while (!m_pending.empty()) {
        const char* p;
        int n;
        if (m_retry) {
            m_pending.front(p, n, 0);
        } else {
            m_pending.front(p, n, static_cast<int>(std::min<unsigned long>(max, 0x7fffffff)));
        }
        n = static_cast<int>(std::min<unsigned long>(static_cast<unsigned long>(n), max));
        const int r = mbedtls_ssl_write(&c.ssl, reinterpret_cast<const unsigned char*>(p),
                                        static_cast<size_t>(n));
        m_retry = false;
        if (r >= 0) {
            // One call takes at most one record, so r can be less than n: 40000 bytes go as 16384,
            // 16384 and 7232 when max and the queue's pieces allow full records.
            m_pending.erase_front(r);
            continue;
        }
        if (want_more(r)) {
            // The library wants the same bytes again after this result, so they stay at the front
            // and the next call takes the retry branch.
            m_retry = true;
            return false;
        }
        m_closed = true;
        throw engine_error(r, "ssl_write");
    }
    return true;
}

namespace {

// Every record sealed here is 13 + 16 = 29 bytes longer than its plaintext.
constexpr int k_record_head = 5 + 8;  // header, explicit nonce
constexpr int k_record_tag = 16;
constexpr int k_sealers = 4;           // this thread and three workers at most

// Records sealed by several threads: each takes the next record number until
// none is left. The key schedule is shared and only read; every thread seals
// with a copy of the cipher's context of its own, whose running state it
// alone writes.
struct record_sealer {
    // Copied from the engine's context together with its pointer to the key schedule, so neither
    // this nor the copies in work() may be freed by the sealer.
    mbedtls_gcm_context gcm;
    unsigned char salt[4];
    unsigned char version[2];
    unsigned char first[8];
    char* out = nullptr;
    int payload = 0, total = 0, count = 0;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable all_done;

    void work() {
        mbedtls_gcm_context own = gcm;
        // fetch_add gives an index to one thread alone; a helper that starts late gets count or
        // more and leaves without touching out.
        for (int i; (i = next.fetch_add(1)) < count;) {
            if (!seal(own, i)) failed = true;
            // A failed record counts as done too, or the waiting thread would never wake. The lock
            // keeps the notice from falling between that thread's test and its sleep.
            if (done.fetch_add(1) + 1 == count) {
                const std::lock_guard<std::mutex> lock(mutex);
                all_done.notify_all();
            }
        }
    }

    bool seal(mbedtls_gcm_context& own, int i) {
        // With payload 16384 and total 40000, record 2 gets 40000 - 32768 = 7232 bytes and starts
        // at 2 * 16413 = 32826. Records before the last are full, so a thread finds its place from
        // i alone.
        const int length = std::min(payload, total - i * payload);
        unsigned char* r = reinterpret_cast<unsigned char*>(out) + size_t(i) * (payload + k_record_head + k_record_tag);
        unsigned char counter[8];
        std::memcpy(counter, first, 8);
        // Adds i to the big-endian number, lowest byte first: a counter ending in 00 ff plus 2
        // gives a sum of 0x101, which leaves 01 and carries 1, so it ends in 01 01.
        for (int carry = i, at = 7; carry && at >= 0; --at) {
            const int sum = counter[at] + (carry & 0xff);
            counter[at] = static_cast<unsigned char>(sum);
            carry = (carry >> 8) + (sum >> 8);
        }
        // The header's length takes in the explicit nonce and the tag: 7232 bytes of text make
        // 7256, sent as 1c 58. The authenticated data further down carries the plaintext length,
        // 7232, instead.
        const int body = 8 + length + k_record_tag;
        r[0] = MBEDTLS_SSL_MSG_APPLICATION_DATA;
        r[1] = version[0];
        r[2] = version[1];
        r[3] = static_cast<unsigned char>(body >> 8);
        r[4] = static_cast<unsigned char>(body);
        std::memcpy(r + 5, counter, 8);
        unsigned char nonce[12], extra[13];
        // Fixed salt and record number make the 12-byte nonce. A nonce must not repeat under one
        // key, so no two records may get the same number.
        std::memcpy(nonce, salt, 4);
        std::memcpy(nonce + 4, counter, 8);
        std::memcpy(extra, counter, 8);
        extra[8] = MBEDTLS_SSL_MSG_APPLICATION_DATA;
        extra[9] = version[0];
        extra[10] = version[1];
        extra[11] = static_cast<unsigned char>(length >> 8);
        extra[12] = static_cast<unsigned char>(length);
        unsigned char* text = r + k_record_head;
        return mbedtls_gcm_crypt_and_tag(&own, MBEDTLS_GCM_ENCRYPT, size_t(length), nonce, sizeof nonce, extra,
                                         sizeof extra, text, text, k_record_tag, text + length) == 0;
    }
};

struct sealer_task {
    // Shared, because a helper may run after seal_apart() has returned and still has to read the
    // counters to see that nothing is left.
    std::shared_ptr<record_sealer> job;
    void run() { job->work(); }
};

}  // namespace

// Tells whether seal_apart() can stand in for the engine's own write. No output may be half sent,
// or the new records would overtake it, and the suite must be TLS 1.2 GCM with a 4-byte salt, an
// 8-byte explicit nonce and a 16-byte tag. The answer holds while the caller keeps the engine
// mutex.
bool mbedtls::can_seal_apart() const {
    const mbedtls_ssl_context& ssl = m_context.get()->ssl;
    const mbedtls_ssl_transform* t = ssl.transform_out;
    if (m_closed || !m_pending.empty() || ssl.state != MBEDTLS_SSL_HANDSHAKE_OVER || ssl.out_left != 0 || !t ||
        !ssl.conf || ssl.conf->transport != MBEDTLS_SSL_TRANSPORT_STREAM)
        return false;
#if defined(MBEDTLS_SSL_RENEGOTIATION)
    // The engine's write counts records towards a renegotiation.
    if (ssl.renego_status != MBEDTLS_SSL_INITIAL_HANDSHAKE ||
        ssl.conf->disable_renegotiation != MBEDTLS_SSL_RENEGOTIATION_DISABLED)
        return false;
#endif
#if defined(MBEDTLS_ZLIB_SUPPORT)
    if (ssl.session_out && ssl.session_out->compression != MBEDTLS_SSL_COMPRESS_NULL) return false;
#endif
    // A first counter byte below 0xff leaves far more record numbers than one piece uses, so the
    // counter cannot wrap while the piece is sealed.
    return t->minor_ver == MBEDTLS_SSL_MINOR_VERSION_3 && mbedtls_ssl_transform_uses_aead(t) &&
           mbedtls_cipher_get_cipher_mode(&t->cipher_ctx_enc) == MBEDTLS_MODE_GCM && t->ivlen == 12 &&
           t->fixed_ivlen == 4 && t->taglen == k_record_tag && t->cipher_ctx_enc.cipher_ctx &&
           ssl.cur_out_ctr[0] != 0xff && mbedtls_ssl_get_max_out_record_payload(&ssl) > 0;
}

// Needs a true can_seal_apart() under the same hold of the engine mutex. Lays the plaintext out at
// the record positions, lets several threads seal it, then moves the engine's counter on by the
// number of records.
void mbedtls::seal_apart(const netbuf& plain, netbuf& records) {
    mbedtls_ssl_context& ssl = m_context.get()->ssl;
    const mbedtls_ssl_transform* t = ssl.transform_out;
    std::shared_ptr<record_sealer> job(new record_sealer());
    job->gcm = *static_cast<const mbedtls_gcm_context*>(t->cipher_ctx_enc.cipher_ctx);
    std::memcpy(job->salt, t->iv_enc, 4);
    job->version[0] = static_cast<unsigned char>(ssl.major_ver);
    job->version[1] = static_cast<unsigned char>(ssl.minor_ver);
    std::memcpy(job->first, ssl.cur_out_ctr, 8);
    job->payload = mbedtls_ssl_get_max_out_record_payload(&ssl);
    job->total = plain.size();
    // Rounded up: 40000 bytes with a payload of 16384 give 56383 / 16384 = 3 records, and whole
    // becomes 40000 + 3 * 29 = 40087.
    job->count = (job->total + job->payload - 1) / job->payload;
    if (job->count == 0) return;
    const int whole = job->total + job->count * (k_record_head + k_record_tag);
    netbuf sealed;
    job->out = sealed.allocate_back(whole);
    // The plaintext goes where each record's ciphertext goes; the cipher
    // works in place.
    netbuf rest(plain);
    for (int i = 0; i < job->count; ++i)
        rest.take_front(job->out + size_t(i) * (job->payload + k_record_head + k_record_tag) + k_record_head,
                        std::min(job->payload, rest.size()));
    // Three records get two helpers, sixteen get three. This thread works too, so the job finishes
    // even if the pool has no thread to spare.
    const int helpers = std::min(job->count, k_sealers) - 1;
    for (int i = 0; i < helpers; ++i) conn_pool().execute(runnable_f<sealer_task>::make(new sealer_task{job}));
    job->work();
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        // Waits for the records, not for the helpers; after this, no thread uses out or the key
        // schedule for this job.
        job->all_done.wait(lock, [&] { return job->done.load() == job->count; });
    }
    if (job->failed) {
        m_closed = true;
        throw engine_error(MBEDTLS_ERR_SSL_INTERNAL_ERROR, "ssl_write");
    }
    // The engine's own counter goes on from the last record.
    for (int left = job->count; left > 0; --left)
        for (int at = 7; at >= 0 && ++ssl.cur_out_ctr[at] == 0; --at) {
        }
    records.append(sealed);
}

// False means the close notify has not gone out yet and the call is to be repeated. Success closes
// the engine as well, so a second call throws.
bool mbedtls::shutdown() {
    check_fail();
    const int r = mbedtls_ssl_close_notify(&m_context.get()->ssl);
    if (r == 0) {
        m_closed = true;
        return true;
    }
    if (want_more(r)) return false;
    m_closed = true;
    throw engine_error(r, "ssl_close_notify");
}

// ---------------------------------------------------------------------------
// rptMBEDTLS

rptMBEDTLS::rptMBEDTLS(object<rptTransportSink> sink, object<mbedtls_ctx> context, bool server)
    : m_sink(sink), m_state(server ? server_handshake : client_handshake), m_engine(new mbedtls(context)) {
    // The library keeps this as a bare pointer and calls back through it. The destructor takes it
    // out again, since the context is counted and may outlive the layer.
    mbedtls_ssl_set_bio(&context.get()->ssl, this, &bio_send, &bio_recv, nullptr);
}

rptMBEDTLS::~rptMBEDTLS() {
    try {
        mbedtls_ctx& c = *m_engine.get()->m_context.get();
        mbedtls_ssl_set_bio(&c.ssl, nullptr, nullptr, nullptr, nullptr);
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

// Empty buffers are not queued, so the loops in take_front() and take() make progress at every
// turn.
void netbuf_queue::append(const netbuf& buf) {
    if (buf.empty()) return;
    m_bufs.push_back(buf);
    m_size += buf.size();
}

void netbuf_queue::take_front(void* destination, int length) {
    auto* out = static_cast<char*>(destination);
    while (length > 0 && !m_bufs.empty()) {
        netbuf& front = m_bufs.front();
        const int n = std::min(length, front.size());
        front.take_front(out, n);
        out += n;
        length -= n;
        m_size -= n;
        if (front.empty()) m_bufs.pop_front();
    }
}

// Whole buffers are moved and the last one is split: from two of 10000 bytes, take(16384) gives
// the first and 6384 bytes of the second, leaving 3616.
netbuf netbuf_queue::take(int max) {
    netbuf piece;
    while (max > 0 && !m_bufs.empty()) {
        netbuf& front = m_bufs.front();
        if (front.size() <= max) {
            max -= front.size();
            m_size -= front.size();
            piece.append_move(front);
            m_bufs.pop_front();
        } else {
            piece.append(netbuf(front, 0, max));
            front.erase_front(max);
            m_size -= max;
            max = 0;
        }
    }
    return piece;
}

// The engine's records wait in m_out: the engine may run without the
// framework lock, which the layer below is called under.
int rptMBEDTLS::bio_send(void* self, const unsigned char* data, size_t length) {
    rptMBEDTLS* t = static_cast<rptMBEDTLS*>(self);
    if (!t || t->m_state == closed) return MBEDTLS_ERR_NET_SEND_FAILED;
    const std::lock_guard<std::mutex> io(t->m_io);
    // Takes all it is given, so the engine is never told to wait for room.
    t->m_out.append(data, static_cast<int>(length));
    return static_cast<int>(length);
}

int rptMBEDTLS::bio_recv(void* self, unsigned char* data, size_t length) {
    rptMBEDTLS* t = static_cast<rptMBEDTLS*>(self);
    if (!t || t->m_state == closed) return MBEDTLS_ERR_NET_RECV_FAILED;
    const std::lock_guard<std::mutex> io(t->m_io);
    // This answer is what makes handshake() and read() return false until received() brings more.
    if (t->m_in.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    const int n = static_cast<int>(std::min<int64_t>(t->m_in.size(), std::min<size_t>(length, 1 << 30)));
    t->m_in.take_front(data, n);
    return n;
}

// Under the framework lock. What the engine wrote goes down in sends of
// about one network chunk, below what the layers under it take in one
// frame; the records of one handshake step go down together (sent one by
// one, with Nagle's rule on, the second waits for the peer's delayed ack).
void rptMBEDTLS::drain_() {
    netbuf out;
    {
        const std::lock_guard<std::mutex> io(m_io);
        if (!m_lower) return;  // start() sends it
        // Swapped out under m_io and sent without it, so an engine running on a worker can go on
        // writing during the send.
        out.swap(m_out);
    }
    if (out.empty()) return;
    object<rptTransport> lower = m_lower;
    try {
        for (int at = 0; at < out.size(); at += network_chunk)
            lower->send(netbuf(out, at, std::min(network_chunk, out.size() - at)));
    } catch (...) {
        throw exception::function("send_flight");
    }
}

// Seals what send() queued a piece at a time, each handed down at once so
// the socket works on the first while the rest is sealed. A piece is taken
// under the engine's mutex: pieces are sealed in the order queued.
void rptMBEDTLS::seal_(bool with_framework_lock) {
    for (;;) {
        {
            const std::lock_guard<std::mutex> engine(m_engine_mutex);
            const bool apart = m_engine->can_seal_apart();
            netbuf piece;
            {
                const std::lock_guard<std::mutex> io(m_io);
                if (m_plain.empty() || m_state != connected) {
                    // Cleared under the same hold of m_io that saw the queue empty: bytes added
                    // later find the flag down and can start a new pass.
                    m_seal_due = false;
                    return;
                }
                piece = m_plain.take(apart ? k_apart_piece : network_chunk);
            }
            if (apart && piece.size() > network_chunk / 2) {
                netbuf records;
                m_engine->seal_apart(piece, records);
                const std::lock_guard<std::mutex> io(m_io);
                m_out.append(records);
            } else {
                m_engine->write(&piece, static_cast<unsigned long>(network_chunk));
            }
        }
        // The engine mutex is released by now. Taking the framework lock while holding it would
        // reverse the order used in flush() and disconnect() and could deadlock.
        if (with_framework_lock) {
            drain_();
        } else {
            framework_lock lock;
            drain_();
        }
    }
}

bool rptMBEDTLS::open_(netbuf& got) {
    const std::lock_guard<std::mutex> engine(m_engine_mutex);
    return m_engine->read(got, static_cast<unsigned long>(network_chunk));
}

// Under the framework lock.
void rptMBEDTLS::fail_(const std::string& why) {
    // The first failure keeps its text. m_lower is still set here, which lets drain_() send.
    if (m_state != closed) {
        m_state = closed;
        m_failure = why;
        g_transport_log.fmt_verbose("error %1%", m_failure);
    }
    try {
        drain_();  // an alert still goes to the peer
    } catch (...) {
        g_ssl_log.caught("send_flight");
    }
}

// Drives the layer as far as the bytes at hand allow. If it ends up closed, for whatever cause,
// disconnect() tells both neighbours and the call throws; the text of a std::exception is kept in
// m_failure.
void rptMBEDTLS::flush() {
    try {
        if (m_state == client_handshake || m_state == server_handshake) {
            bool done;
            try {
                const std::lock_guard<std::mutex> engine(m_engine_mutex);
                m_engine->check_fail();
                done = m_engine->handshake(m_state == server_handshake ? MBEDTLS_SSL_IS_SERVER
                                                                        : MBEDTLS_SSL_IS_CLIENT);
            } catch (...) {
                // The alert that ends a failed handshake still goes to the peer.
                try {
                    drain_();
                } catch (...) {
                    g_ssl_log.caught("send_flight");
                }
                throw;
            }
            drain_();
            if (done) {
                m_state = connected;
                if (m_seal_queue) {
                    // What came with the last step and what was sent meanwhile.
                    post_(true);
                    post_(false);
                }
                queue_empty();
            }
        }
        // Without workers both directions run here in turn: seal what is queued, open one batch,
        // send what the engine answered, hand the batch up. The loop ends when the engine wants
        // more bytes.
        while (m_state == connected && !m_seal_queue) {
            seal_(true);
            netbuf got;
            if (!open_(got)) break;
            drain_();
            // The engine mutex is free and the sink held by a handle of its own, since received()
            // may call back into send() or disconnect().
            object<rptTransportSink> sink = m_sink;
            try {
                sink->received(got);
            } catch (...) {
                g_ssl_log.caught("received");
            }
        }
    } catch (const std::exception& e) {
        fail_(e.what());
    } catch (...) {
        m_state = closed;
    }
    if (m_state == closed) {
        disconnect();
        throw exception::function("flush");
    }
}

struct rptMBEDTLS::pass {
    object<rptMBEDTLS> layer;
    bool seal;
    void run() {
        if (seal)
            layer->seal_pass_();
        else
            layer->open_pass_();
    }
};

// Under the framework lock.
void rptMBEDTLS::post_(bool seal) {
    {
        const std::lock_guard<std::mutex> io(m_io);
        // One flag per direction keeps a second pass from being queued while one waits or runs;
        // that one picks up what was added.
        bool& due = seal ? m_seal_due : m_open_due;
        if (due || (seal ? m_plain : m_in).empty()) return;
        due = true;
    }
    (seal ? m_seal_queue : m_open_queue)->execute(runnable_f<pass>::make(new pass{object<rptMBEDTLS>(this), seal}));
}

// A worker's: seals what send() queued, without the framework lock.
void rptMBEDTLS::seal_pass_() {
    try {
        seal_(false);
    } catch (const std::exception& e) {
        framework_lock lock;
        fail_(e.what());
    }
    if (m_state == closed) {
        disconnect();
        return;
    }
    queue_empty();
}

// A worker's: opens what arrived, without the framework lock, and hands the
// plaintext up in order.
void rptMBEDTLS::open_pass_() {
    try {
        for (;;) {
            netbuf got;
            const bool any = m_state == connected && open_(got);
            framework_lock lock;
            drain_();
            if (!any) {
                // received() leaves bytes to a pass whose flag is up, so m_in is looked at again
                // before the flag goes down. Otherwise bytes that came after open_() gave up would
                // lie there until the next packet.
                const std::lock_guard<std::mutex> io(m_io);
                if (m_in.empty() || m_state != connected) {
                    m_open_due = false;
                    break;
                }
                continue;
            }
            object<rptTransportSink> sink = m_sink;
            // disconnect() has taken the sink away: the plaintext is dropped, and the next turn
            // finds the layer closed and ends.
            if (!sink) continue;
            try {
                sink->received(got);
            } catch (...) {
                g_ssl_log.caught("received");
            }
        }
    } catch (const std::exception& e) {
        framework_lock lock;
        fail_(e.what());
    }
    if (m_state == closed) disconnect();
}

// Up to 16384 queued bytes with no pass under way are sealed by the caller, and 16385 go to a
// worker. During the handshake or without workers flush() takes over; until the layer is
// connected, the plaintext just waits in m_plain.
void rptMBEDTLS::send(const netbuf& buf) {
    framework_lock lock;
    bool here = false;
    {
        const std::lock_guard<std::mutex> io(m_io);
        m_plain.append(buf);
        // Taken as a worker's pass would be; the framework lock keeps other
        // sends out until it is over, and a pass under way keeps its turn.
        if (m_seal_queue && m_state == connected && !m_seal_due && m_plain.size() <= k_inline_bytes)
            here = m_seal_due = true;
    }
    if (here) {
        // Outside the m_io block, because seal_() locks that mutex itself. It also takes the
        // framework lock already held here, so that lock has to be one a thread can take twice.
        seal_pass_();
        return;
    }
    if (m_seal_queue && m_state == connected) {
        post_(true);
        return;
    }
    flush();
    queue_empty();
}

// Can be called again: the handles are swapped out under the framework lock, so a second call
// finds none and each neighbour is told once.
void rptMBEDTLS::disconnect() {
    g_disconnect_log.fmt_verbose("disconnect %1%", static_cast<const void*>(this));
    try {
        // Whatever was sent before goes down first, then the close.
        framework_lock lock;
        if (m_engine && m_state != closed) {
            {
                const std::lock_guard<std::mutex> engine(m_engine_mutex);
                // What is still queued goes through the engine ahead of the close notify. If the
                // handshake never ended, it is dropped.
                netbuf plain;
                {
                    const std::lock_guard<std::mutex> io(m_io);
                    while (!m_plain.empty()) plain.append(m_plain.take(INT32_MAX));
                }
                if (m_state == connected && !plain.empty()) m_engine->write(&plain, static_cast<unsigned long>(network_chunk));
                m_engine->shutdown();
            }
            drain_();
        }
    } catch (...) {
        g_ssl_log.caught("shutdown");
    }
    object<rptTransportSink> sink;
    object<rptTransport> lower;
    {
        framework_lock lock;
        m_state = closed;
        sink.swap(m_sink);
        lower.swap(m_lower);
    }
    try {
        if (sink) sink->broken();
    } catch (...) {
        g_ssl_log.caught("broken");
    }
    try {
        if (lower) lower->disconnect();
    } catch (...) {
        // Best effort: it is being given up either way.
    }
}

void rptMBEDTLS::set_sink(object<rptTransportSink> sink) {
    framework_lock lock;
    // A sink can be exchanged but not removed, and after disconnect() has cleared it a new one is
    // refused.
    if (!sink || !m_sink) throw exception::function("set_sink");
    m_sink = sink;
}

void rptMBEDTLS::no_delay() {
    try {
        object<rptTransport> lower = m_lower;
        lower->no_delay();
    } catch (...) {
        g_ssl_log.caught("no_delay");
    }
}

int64_t rptMBEDTLS::last_received() {
    object<rptTransport> lower = m_lower;
    return lower->last_received();
}

void rptMBEDTLS::ioctl(const std::string& request, std::string& answer) {
    object<rptTransport> lower = m_lower;
    lower->ioctl(request, answer);
}

// The mirror of send(): small input is opened by the caller, larger input by a worker, and flush()
// serves the handshake. An exception from flush() stops here, as it has already called
// disconnect().
void rptMBEDTLS::received(const netbuf& buf) {
    framework_lock lock;
    bool here = false;
    {
        const std::lock_guard<std::mutex> io(m_io);
        m_in.append(buf);
        if (m_open_queue && m_state == connected && !m_open_due && m_in.size() <= k_inline_bytes)
            here = m_open_due = true;
    }
    if (here) {
        open_pass_();
        return;
    }
    if (m_open_queue && m_state == connected) {
        post_(false);
        return;
    }
    try {
        flush();
    } catch (...) {
        g_ssl_log.caught("flush");
    }
}

// Tells the sink that it may send more, but only when nothing is left waiting to be sealed. A seal
// pass under way calls this itself at its end.
void rptMBEDTLS::queue_empty() {
    framework_lock lock;
    if (m_state != connected || !m_sink) return;
    {
        const std::lock_guard<std::mutex> io(m_io);
        if (!m_plain.empty() || m_seal_due) return;
    }
    object<rptTransportSink> sink = m_sink;
    sink->queue_empty();
}

// With the workers, the end of the stream waits for what arrived before it.
void rptMBEDTLS::broken() {
    if (!m_open_queue) {
        disconnect();
        return;
    }
    struct end {
        object<rptMBEDTLS> layer;
        void run() { layer->disconnect(); }
    };
    // Goes into the queue that the open passes use; the handle keeps the layer alive until it has
    // run.
    m_open_queue->execute(runnable_f<end>::make(new end{object<rptMBEDTLS>(this)}));
}

void rptMBEDTLS::crypt_apart() {
    framework_lock lock;
    // A second call changes nothing. Separate queues let a seal pass and an open pass be posted at
    // the same time, while the engine mutex still lets just one of them into the engine.
    if (m_seal_queue) return;
    m_seal_queue.reset(new queued_executor(conn_pool()));
    m_open_queue.reset(new queued_executor(conn_pool()));
}

// m_lower has to be set first, as drain_() sends nothing without it. A client's flush() sends its
// hello; a server's finds no input yet and waits for received().
void rptMBEDTLS::start(object<rptTransport> lower) {
    framework_lock lock;
    m_lower = lower;
    flush();
}

bool rptMBEDTLS::handshake_done() {
    framework_lock lock;
    // True for a failed connection as well: it says that the handshake is over, not that it went
    // well.
    return m_state == connected || m_state == closed;
}

std::string rptMBEDTLS::failure() const {
    framework_lock lock;
    return m_failure;
}

bool rptMBEDTLS::certificate_refused() const {
    framework_lock lock;
    if (m_failure.empty() || !m_engine) return false;
    const std::lock_guard<std::mutex> engine(m_engine_mutex);
    return m_engine->m_error == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
}

// ---------------------------------------------------------------------------
// The filter

SSLFilter::~SSLFilter() = default;

namespace {

// Stands on both sides of the layer: as sink it gathers plaintext, as transport ciphertext.
// Nothing is sent on; the bytes wait until ssl_filter takes them.
class ssl_filter_sink : public rptTransportSink, public rptTransport {
public:
    void received(const netbuf& buf) override { plaintext.append(buf); }
    void broken() override { is_broken = true; }
    void queue_empty() override {}
    void send(const netbuf& buf) override { ciphertext.append(buf); }
    void disconnect() override {}
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string&, std::string&) override {}

    bool is_broken = false;
    netbuf ciphertext;
    netbuf plaintext;
};

class ssl_filter : public SSLFilter {
public:
    ssl_filter(object<ssl_filter_sink> sink, object<rptMBEDTLS> tls) : m_sink(sink), m_tls(tls) {}
    ~ssl_filter() override {
        try {
            m_tls->disconnect();
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }
    // Before the handshake ends the result holds handshake bytes at most, perhaps nothing; the
    // plaintext is sealed once it is done and then comes out through take_output().
    netbuf encrypt(const netbuf& plaintext) override {
        check();
        m_tls->send(plaintext);
        check();
        return take(m_sink.get()->ciphertext);
    }
    // received() logs a failure from flush() instead of throwing, so the second check is what
    // reports it. The engine's answers, such as handshake records, stay in ciphertext for
    // take_output().
    netbuf decrypt(const netbuf& ciphertext) override {
        check();
        m_tls->received(ciphertext);
        check();
        return take(m_sink.get()->plaintext);
    }
    netbuf take_output() override {
        check();
        return take(m_sink.get()->ciphertext);
    }
    bool handshake_done() override { return m_tls->handshake_done(); }

private:
    void check() {
        if (m_sink.get()->is_broken) throw exception::function("check_error");
    }
    static netbuf take(netbuf& b) {
        netbuf out;
        out.swap(b);
        return out;
    }

    object<ssl_filter_sink> m_sink;
    object<rptMBEDTLS> m_tls;
};

}  // namespace

object<SSLFilter> mbedtls_create_filter(object<mbedtls_ctx> context, bool server) {
    ssl_filter_sink* raw_sink = new ssl_filter_sink();
    object<ssl_filter_sink> sink(raw_sink);
    object<rptMBEDTLS> tls(new rptMBEDTLS(object<rptTransportSink>(raw_sink), context, server));
    object<SSLFilter> filter(new ssl_filter(sink, tls));
    // Runs the first handshake steps, so a client's hello is ready in take_output() when the
    // filter is returned. crypt_apart() is not called on this layer, so encrypt() and decrypt() do
    // their work before they return.
    tls->start(object<rptTransport>(static_cast<rptTransport*>(raw_sink)));
    return filter;
}

}  // namespace tovu
