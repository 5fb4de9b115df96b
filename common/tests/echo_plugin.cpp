// The "echo" test plug-in, shipped as a signed package. Both sides ask for
// its socket; the desk sends back every buffer it receives, the client
// counts and hashes what comes back. On the session's state node:
//   echo.send {"bytes": N}   (client) sends N pseudo-random bytes, answers
//                            with their SHA-256; once as many bytes came
//                            back, "echo.received" holds {"bytes", "sha256"}
//   message.async ARGS       (desk) answers {"side": "desk", "args": ARGS};
//                            ARGS {"fail": TEXT} fails with TEXT
// and "echo.opened" becomes true when the socket links.
#include <mbedtls/sha256.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"

namespace {

int32_t g_live = 0;

std::string hex(const unsigned char* d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[d[i] >> 4]);
        out.push_back(digits[d[i] & 15]);
    }
    return out;
}

class sha256 {
public:
    sha256() {
        mbedtls_sha256_init(&m_ctx);
        mbedtls_sha256_starts_ret(&m_ctx, 0);
    }
    ~sha256() { mbedtls_sha256_free(&m_ctx); }
    void update(const std::string& bytes) {
        mbedtls_sha256_update_ret(&m_ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size());
    }
    std::string finish() {
        unsigned char d[32];
        mbedtls_sha256_finish_ret(&m_ctx, d);
        return hex(d, sizeof d);
    }

private:
    mbedtls_sha256_context m_ctx;
};

class echo_session;

class echo_sink : public plugin_abi::counted<plugin_abi::socket_sink> {
public:
    echo_sink(echo_session* owner, plugin_abi::socket_trans* trans);
    ~echo_sink() override;
    int32_t version() override { return 1; }
    void closed() override;
    void opened() override;
    void reserved_5() override {}
    int32_t received(xapi_in<netbuf> data) override;
    int32_t forwarded(xapi_in<netbuf>) override { return 0; }

private:
    echo_session* m_owner;
    tovu_abi::refc_obj<plugin_abi::socket_trans> m_trans;
};

class handlers : public plugin::state_callback_proxy {
public:
    explicit handlers(echo_session* owner) : m_owner(owner) {}
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element& args) override;
    echo_session* m_owner;
};

class echo_session : public plugin_abi::counted<plugin_abi::session_plugin_ifc> {
public:
    explicit echo_session(plugin_abi::session_program_ifc* program) : m_program(program) {
        __atomic_add_fetch(&g_live, 1, __ATOMIC_SEQ_CST);
        m_state.state_init(program->get_state(xapi_in<std::string>(std::string())));
        m_desk = program->is_desk();
        m_handlers = new handlers(this);
        m_handlers.get()->state_init(m_state.node());
        m_handlers.get()->state_callback_add(m_desk ? "message.async" : "echo.send");
    }
    ~echo_session() override { __atomic_sub_fetch(&g_live, 1, __ATOMIC_SEQ_CST); }

    int32_t version() override { return 2; }
    void stop() override {
        tovu_abi::refc_obj<handlers> h;
        tovu_abi::refc_obj<plugin_abi::socket_trans> t;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            std::swap(h, m_handlers);
            std::swap(t, m_trans);
        }
        if (h)
            h.get()->state_callback_clear();
    }
    uint32_t init() override { return 1; }
    bool accept(uint32_t peer) override { return peer >= 1; }
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans* trans) override {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_trans = trans;
        }
        return new echo_sink(this, trans);
    }
    void start() override { m_state.state_set("echo.started", true, false); }

    void received(plugin_abi::socket_trans* trans, const netbuf& data) {
        if (m_desk) {
            trans->send(xapi_in<netbuf>(data));
            return;
        }
        std::string bytes = data.to_string();
        std::lock_guard<std::mutex> g(m_mutex);
        m_back.update(bytes);
        m_received += bytes.size();
        if (m_expected && m_received == m_expected) {
            vorqjson::element e;
            *e.get("bytes").make_number() = static_cast<long long>(m_received);
            *e.get("sha256").make_string() = m_back.finish();
            m_state.state_set("echo.received", e, true);
        }
    }

    void opened() { m_state.state_set("echo.opened", true, true); }

    vorqjson::element send(long long count) {
        tovu_abi::refc_obj<plugin_abi::socket_trans> trans;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            trans = m_trans;
            m_expected = static_cast<uint64_t>(count);
            m_received = 0;
        }
        if (!trans)
            throw tovu::exception("echo socket not connected");
        sha256 sent;
        uint32_t x = 2463534242u;
        std::string piece;
        for (long long done = 0; done < count;) {
            const long long n = count - done < 65536 ? count - done : 65536;
            piece.resize(static_cast<size_t>(n));
            for (char& c : piece) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = static_cast<char>(x);
            }
            sent.update(piece);
            netbuf b;
            b.append(piece);
            if (trans.get()->send(xapi_in<netbuf>(b)) != 0)
                throw tovu::exception("echo send failed");
            done += n;
        }
        vorqjson::element e;
        *e.get("sha256").make_string() = sent.finish();
        return e;
    }

    bool desk() const { return m_desk; }

private:
    plugin_abi::session_program_ifc* m_program;
    plugin::state m_state;
    bool m_desk = false;
    std::mutex m_mutex;
    tovu_abi::refc_obj<handlers> m_handlers;
    tovu_abi::refc_obj<plugin_abi::socket_trans> m_trans;
    sha256 m_back;
    uint64_t m_expected = 0;
    uint64_t m_received = 0;
};

vorqjson::element handlers::handle_callback_(const std::string& name, const vorqjson::element& args) {
    if (name == "echo.send") {
        long long count = 0;
        vorqjson::c_get_value(args, "bytes", count);
        return m_owner->send(count);
    }
    std::string fail;
    if (vorqjson::c_get_value(args, "fail", fail))
        throw tovu::exception(fail);
    vorqjson::element out;
    *out.get("side").make_string() = "desk";
    out.get("args") = args;
    return out;
}

echo_sink::echo_sink(echo_session* owner, plugin_abi::socket_trans* trans)
    : m_owner(owner), m_trans(trans) {
    m_owner->add_ref();
}
echo_sink::~echo_sink() { m_owner->release(); }
void echo_sink::closed() { m_trans = tovu_abi::refc_obj<plugin_abi::socket_trans>(); }
void echo_sink::opened() { m_owner->opened(); }
int32_t echo_sink::received(xapi_in<netbuf> data) {
    netbuf b;
    data.copy_to(b);
    if (m_trans)
        m_owner->received(m_trans.get(), b);
    return 0;
}

plugin_abi::session_plugin_ifc* factory(plugin_abi::session_program_ifc* program) {
    return new echo_session(program);
}

tovu::init* g_framework = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) int load_plugin_v4(plugin_abi::init_ifc* host) {
    try {
        plugin_abi::g_init_ifc = host;
        if (!g_framework)
            g_framework = new tovu::init(static_cast<tovu_api_t*>(host->runtime_api()));
        host->register_counter("echo_sessions", &g_live);
        return host->register_plugin("echo", factory, nullptr);
    } catch (...) {
        return 1;
    }
}
