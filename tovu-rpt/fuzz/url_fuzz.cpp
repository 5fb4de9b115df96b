// URLs and CGI parameters from outside text: parsing, the parts a request
// is built from, and the encodings (decoding what was encoded gives the
// text back).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    tovu::url u(text);
    u.relative();
    u.resolve_port();
    u.get_http_path(urlencode_strict);
    u.get_http_host();
    tovu::url again(u.as_string(urlencode_unreserved));
    again.as_string(urlencode_strict);
    tovu::url::from_local_path(text).as_string(urlencode_unreserved);
    tovu::url::sanitize_protocol(text);
    tovu::url::escape_host(text);

    for (bool plus : {false, true}) {
        urldecode(text, plus);
        for (urlencode_mode mode : {urlencode_strict, urlencode_unreserved})
            if (urldecode(urlencode(text, mode, plus), plus) != text)
                __builtin_trap();
    }

    url_params params = cgi_parse_param(text);
    cgi_get_param(params, urlencode_unreserved);
    cgi_parse_param(text, ';', ':');
    std::string path, query, anchor, made;
    for (bool collapse : {false, true}) {
        cgi_parse_path_param(text, &path, &query, &anchor, collapse);
        cgi_make_path_param(made, path, query, anchor, collapse, urlencode_strict);
    }
    tovu::unpack_search_params(params, text);
    return 0;
}
