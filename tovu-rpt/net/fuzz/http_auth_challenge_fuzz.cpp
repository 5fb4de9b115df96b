// The challenge parser over a proxy's 407 head, then the answers built from
// what it found.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/net/xnet-http-auth.h"
#include "tovu-rpt/net/xstd-http.h"

// Completes a 407 head from the input, collects its challenges and, if a usable digest one is
// among them, builds an answer to it on a fresh CONNECT request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xstd::http response;
    response.is_request = false;
    try {
        netbuf rest;
        response.push(netbuf::from_string("HTTP/1.1 407 Proxy Authentication Required\r\n"), rest);
        // A true result means the head is complete. Otherwise the pushed line ends finish the open
        // header line and add the blank line that closes the head.
        if (!response.push(netbuf::from_buffer(data, int(size)), rest))
            response.push(netbuf::from_string("\r\n\r\n"), rest);
        xnet::http_auth_challenges c = xnet::get_http_auth(response, true);
        xstd::http request = xstd::get_http_request("CONNECT", "h:443", 1, 1);
        auto digest = c.find("digest");
        if (digest != c.end() && xnet::can_digest_auth(digest->second, true))
            xnet::set_digest_auth(request, true, digest->second, "u", "p", true, "body");
    } catch (const tovu::exception&) {
    }
    return 0;
}
