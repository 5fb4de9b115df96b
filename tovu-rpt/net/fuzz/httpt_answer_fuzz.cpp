// A tunnel's HTTP answers as the authentication engine reads them: the
// first byte picks the request (CONNECT, the WebSocket upgrade, a tunnel
// GET) and the piece size; the rest is the peer's answer, fed in pieces,
// with credentials given whenever the engine asks.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/net/httpt_auth_engine.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/xstd-http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The engine's log lines would only slow the search down.
    static const bool quiet = (tovu::errlog::set_log_filter([](const char*, size_t) { return 0; }), true);
    (void)quiet;
    if (size < 1)
        return 0;
    xstd::http request;
    switch (data[0] % 3) {
    case 0:
        request = xstd::get_http_request("CONNECT", "server:443", 1, 1);
        break;
    case 1:
        request = xstd::get_http_request("GET", "/webaccess/wstun", 1, 1);
        request.set_field("Connection", "Upgrade");
        break;
    default:
        request = xstd::get_http_request("GET", "/webaccess/x", 1, 1);
        break;
    }
    const size_t piece = 1 + (data[0] >> 2);
    try {
        tovu::httpt_auth_engine engine(request, "proxy", 3128, nullptr);
        for (size_t at = 1; at <= size; at += piece) {
            const size_t n = at >= size ? 0 : (at + piece <= size ? piece : size - at);
            netbuf in = netbuf::from_buffer(data + at, int(n));
            tovu::netmt_packet_handled none;
            netbuf out;
            int r = engine.received(in, none, out);
            if (r == tovu::httpt_auth_engine::need_credentials || r == tovu::httpt_auth_engine::credentials_rejected) {
                engine.set_credentials("proxy:3128", "DOM\\user", "password");
                netbuf empty;
                r = engine.received(empty, none, out);
            }
            if (r == tovu::httpt_auth_engine::reset_connection)
                engine.connection_was_reset();
            if (r == tovu::httpt_auth_engine::done) {
                netbuf rest;
                engine.flush_received(rest, none);
                break;
            }
            if (r == tovu::httpt_auth_engine::failed || r == tovu::httpt_auth_engine::start_over)
                break;
        }
    } catch (const tovu::exception&) {
    }
    return 0;
}
