// URLs: percent-encoding, "&"/"=" parameter strings, URL tails (path, query,
// anchor), the parsed record tovu::url and the "mailto:" link.
//
// Nothing here throws on malformed input: a bad "%" sequence decodes to a
// zero byte or ends the decoding, a bad port reads as 0, and text that is no
// absolute URL becomes a relative reference.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tovu-rpt/text.h"

// Which bytes urlencode leaves as they are.
enum urlencode_mode {
    urlencode_strict = 0,        // letters, digits and "_"
    urlencode_unreserved = 1,    // the same and "-", "." and "~"
};

// Bytes outside the mode's set as "%hh" (lower-case hex); with plus a space
// becomes "+".
std::string urlencode(const std::string& text, urlencode_mode mode, bool plus);
// "%hh" as a byte (a non-hex digit counts as 0), "+" as a space with plus;
// a "%" with fewer than two bytes after it ends the text.
std::string urldecode(const tovu::string_ref& text, bool plus);
std::string urldecode(const std::string& text, bool plus);

typedef std::map<std::string, std::string> url_params;

// The pairs of text, split before decoding (so encoded separators stay part
// of keys and values). A pair without a key is dropped; a later pair with the
// same key wins; a key without kv_sep gets the empty value.
url_params cgi_parse_param(const std::string& text, char pair_sep = '&', char kv_sep = '=');
// key=value pairs (encoded with the plus rule) in key order joined by "&";
// entries with an empty key are left out.
std::string cgi_get_param(const url_params& params, urlencode_mode mode);
// Appends path (encoded, "/" "." "-" kept; with collapse every run of "/"
// made one), "?" query as it is, "#" anchor encoded, to out.
void cgi_make_path_param(std::string& out, const std::string& path, const std::string& query,
                         const std::string& anchor, bool collapse, urlencode_mode mode);
// Splits text at the first "#" and then the first "?"; path and anchor are
// decoded (no plus rule), the query is not. Each output may be null.
void cgi_parse_path_param(const std::string& text, std::string* path, std::string* query,
                          std::string* anchor, bool collapse);

namespace tovu {

// Adds the pairs of query whose keys params does not hold yet; errors are
// swallowed.
void unpack_search_params(url_params& params, const std::string& query);

class url {
public:
    url() = default;
    // Never fails; see the source for the exact split.
    explicit url(const std::string& text);

    static url from_local_path(const std::string& path);
    // Letters lower-cased; digits, "+", "-", "." kept except as the first
    // byte; everything else "-".
    static std::string sanitize_protocol(const std::string& text);
    // Letters, digits and "-.:[]_~" kept; every other byte "%hh".
    static std::string escape_host(const std::string& host);

    // No protocol, no host and no port.
    bool relative() const;
    // port, or the protocol's default (http 80, https 443, ftp 21), or 0.
    int resolve_port() const;
    // The HTTP request target: path (at least "/"), query and anchor.
    std::string get_http_path(urlencode_mode mode) const;
    // The Host header: an IPv6 host in brackets, ":port" when there is one.
    std::string get_http_host() const;
    std::string as_string(urlencode_mode mode) const;

    std::string protocol;
    std::string host;       // decoded; an IPv6 address without brackets
    int32_t port = 0;       // 0 when the text names none
    std::string path;       // decoded
    url_params params;      // decoded query parameters
    std::string anchor;     // decoded
};

class mailto {
public:
    // "mailto:" to, then "?subject=..&body=.." for the fields that are set.
    std::string as_string() const;

    std::string to;
    std::string subject;
    std::string body;
};

}  // namespace tovu
