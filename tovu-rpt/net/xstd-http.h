// xstd::http: the one HTTP head object of the network stack.
//
// It holds a request head (method, target, protocol) or a response head
// (protocol, status code, reason) with its header fields, reads such a head
// incrementally from received bytes and writes it out again. It never holds a
// body: bytes after the blank line go back to the caller untouched.
//
// A plain value: copyable, no locking, one thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "tovu-rpt/netbuf.h"

namespace xstd {

class http {
public:
    // A head that has not ended within this many bytes is refused: a peer
    // that trickles bytes without a blank line must not grow memory without
    // bound, however patiently it sends.
    static const int max_head_size = 65536;

    http() = default;

    // Appends in to the head. False while the head is incomplete (all of in
    // is buffered); true once the blank line was read, rest then holding the
    // bytes after it. Throws "/xstd/http/parse:HTTP header parse error" on a
    // malformed or oversized head, and on every push after that.
    bool push(const netbuf& in, netbuf& rest);
    // Appends the serialized head to out.
    void pop(netbuf& out) const;

    // First value of the field (name without regard to case), or "".
    std::string get_field(const std::string& name) const;
    // The field afterwards has exactly this one value, stored as spelled.
    void set_field(const std::string& name, const std::string& value);
    void erase_field(const std::string& name);
    // "Content-Length" as a number; absent or no number gives 0, a negative
    // value throws "content_length".
    int64_t content_length() const;

    int32_t state = 0;          // 0 first line, 1 header lines, -2 complete, -1 failed
    netbuf pending;             // received bytes not yet consumed as a line
    std::string protocol;
    bool is_request = true;
    std::string method;
    std::string uri;
    int32_t code = 0;
    std::string reason;
    std::map<std::string, std::list<std::string>> fields;
    int32_t head_bytes = 0;     // bytes of the head consumed as lines so far

private:
    [[noreturn]] void fail();
    void parse_line(const std::string& line);
};

// Upper-cases the first letter of the name and every letter after a '-';
// never lowers a letter.
std::string get_http_field_canon(std::string name);
// A request head "method uri HTTP/major.minor".
http get_http_request(const std::string& method, const std::string& uri, int major, int minor);
// "OK" for 1xx and 2xx, "Redirect" for 3xx, "Error" for 4xx and 5xx, else "".
std::string get_http_response_text(int code);

}  // namespace xstd
