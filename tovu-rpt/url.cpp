#include "tovu-rpt/url.h"

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/fmt.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/sockets.h"
#include "tovu-rpt/xstd.h"

namespace {

bool is_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_protocol_byte(unsigned char c) {
    return is_alnum(c) || c == '+' || c == '-' || c == '.';
}

void collapse_slashes(std::string& path) {
    while (replace_all(path, "//", "/")) {
    }
}

}  // namespace

std::string urlencode(const std::string& text, urlencode_mode mode, bool plus) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || c == '_' ||
            (mode == urlencode_unreserved && (c == '-' || c == '.' || c == '~'))) {
            out += ch;
        } else if (c == ' ' && plus) {
            out += '+';
        } else {
            out += '%';
            xstd::push_hexchar(out, c);
        }
    }
    return out;
}

std::string urldecode(const tovu::string_ref& text, bool plus) {
    mini_char<1024> out;
    const char* p = text.begin();
    const char* const end = text.end();
    while (p != end) {
        const char c = *p;
        if (c == '%') {
            if (end - p < 3)
                break;  // a cut escape ends the text
            out.append(static_cast<char>(xstd::pop_hexchar(p[1], p[2])));
            p += 3;
            continue;
        }
        out.append(plus && c == '+' ? ' ' : c);
        ++p;
    }
    return out.str();
}

std::string urldecode(const std::string& text, bool plus) {
    return urldecode(tovu::string_ref(text), plus);
}

url_params cgi_parse_param(const std::string& text, char pair_sep, char kv_sep) {
    url_params map;
    mini_char<128> key;
    mini_char<128> value;
    bool in_value = false;
    auto store = [&]() {
        if (key.empty())
            return;
        map[urldecode(key.str(), true)] = urldecode(value.str(), true);
    };
    for (const char c : text) {
        if (c == pair_sep) {
            store();
            key.clear();
            value.clear();
            in_value = false;
        } else if (c == kv_sep && !in_value) {
            in_value = true;
        } else if (in_value) {
            value.append(c);
        } else {
            key.append(c);
        }
    }
    store();
    return map;
}

std::string cgi_get_param(const url_params& params, urlencode_mode mode) {
    std::vector<std::string> pairs;
    pairs.reserve(params.size());
    for (const auto& entry : params) {
        if (entry.first.empty())
            continue;
        pairs.push_back(urlencode(entry.first, mode, true) + "=" +
                        urlencode(entry.second, mode, true));
    }
    return join_tokens("&", pairs);
}

void cgi_make_path_param(std::string& out, const std::string& path, const std::string& query,
                         const std::string& anchor, bool collapse, urlencode_mode mode) {
    if (!path.empty()) {
        out = urlencode(path, mode, false);
        replace_all(out, "%2f", "/");
        replace_all(out, "%2F", "/");
        if (mode == urlencode_strict) {
            replace_all(out, "%2e", ".");
            replace_all(out, "%2E", ".");
            replace_all(out, "%2d", "-");
            replace_all(out, "%2D", "-");
            replace_all(out, "%5f", "_");
            replace_all(out, "%5F", "_");
        }
        if (collapse)
            collapse_slashes(out);
    }
    if (!query.empty()) {
        out += '?';
        out += query;
    }
    if (!anchor.empty()) {
        out += '#';
        out += urlencode(anchor, mode, false);
    }
}

void cgi_parse_path_param(const std::string& text, std::string* path, std::string* query,
                          std::string* anchor, bool collapse) {
    if (path)
        path->clear();
    if (query)
        query->clear();
    if (anchor)
        anchor->clear();
    size_t end = text.find('#');
    if (end != std::string::npos) {
        if (anchor)
            *anchor = urldecode(tovu::string_ref(text.data() + end + 1, text.size() - end - 1),
                                false);
    } else {
        end = text.size();
    }
    const size_t question = text.find('?');
    size_t path_end = end;
    if (question != std::string::npos && question < end) {
        path_end = question;
        if (query)
            query->assign(text, question + 1, end - question - 1);
    }
    if (path) {
        *path = urldecode(tovu::string_ref(text.data(), path_end), false);
        if (collapse)
            collapse_slashes(*path);
    }
}

namespace tovu {

void unpack_search_params(url_params& params, const std::string& query) {
    try {
        for (auto& entry : cgi_parse_param(query, '&', '='))
            params.insert(entry);
    } catch (...) {
        tovu::errlog("url").caught("cgi_parse_param");
    }
}

url::url(const std::string& text) {
    std::string rest = text;
    const size_t scheme_end = text.size() >= 3 ? text.find("://") : std::string::npos;
    if (scheme_end != std::string::npos) {
        bool plain = true;
        for (size_t i = 0; i < scheme_end && plain; ++i)
            plain = is_protocol_byte(static_cast<unsigned char>(text[i]));
        if (plain) {
            protocol = sanitize_protocol(text.substr(0, scheme_end));
            rest.erase(0, scheme_end + 3);
        }
    }

    if (!protocol.empty()) {
        const size_t authority_end = rest.find_first_of("/?#");
        host = ::urldecode(rest.substr(0, authority_end), true);
        rest.erase(0, authority_end);
        if (!host.empty() && host[0] == '[') {
            // "[" without "]" leaves the host as it is.
            const size_t close = host.find(']');
            if (close != std::string::npos) {
                if (close + 2 < host.size() && host[close + 1] == ':')
                    port = static_cast<int32_t>(destringify<unsigned int>(host.substr(close + 2)));
                host = host.substr(1, close - 1);
            }
        } else {
            const size_t colon = host.find(':');
            if (colon != std::string::npos) {
                port = static_cast<int32_t>(destringify<unsigned int>(host.substr(colon + 1)));
                host.erase(colon);
            }
        }
    }

    std::string query;
    cgi_parse_path_param(rest, &path, &query, &anchor, protocol != "file");
    params = cgi_parse_param(query, '&', '=');
}

url url::from_local_path(const std::string& local) {
    url u;
    u.protocol = "file";
    u.path = local;
    for (char& c : u.path)
        if (c == '\\')
            c = '/';
    if (u.path.empty() || u.path[0] != '/')
        u.path.insert(u.path.begin(), '/');
    return u;
}

std::string url::sanitize_protocol(const std::string& text) {
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z')
            out[i] = static_cast<char>(c - 'A' + 'a');
        else if (c >= 'a' && c <= 'z')
            continue;
        else if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            continue;
        else
            out[i] = '-';
    }
    return out;
}

std::string url::escape_host(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == '_' ||
            c == '~') {
            out += ch;
        } else {
            out += '%';
            xstd::push_hexchar(out, c);
        }
    }
    return out;
}

bool url::relative() const { return protocol.empty() && host.empty() && port == 0; }

int url::resolve_port() const {
    if (port != 0)
        return port;
    const std::string p = sanitize_protocol(protocol);
    if (p == "http")
        return 80;
    if (p == "https")
        return 443;
    if (p == "ftp")
        return 21;
    return 0;
}

std::string url::get_http_path(urlencode_mode mode) const {
    const std::string p = !path.empty() && path[0] == '/' ? path : "/" + path;
    std::string out;
    cgi_make_path_param(out, p, cgi_get_param(params, mode), anchor, true, mode);
    return out;
}

std::string url::get_http_host() const {
    std::string out = ip_address::is_ipv6(host) ? "[" + host + "]" : host;
    if (port != 0)
        out += ":" + stringify(port);
    return out;
}

std::string url::as_string(urlencode_mode mode) const {
    const std::string p = sanitize_protocol(protocol);
    std::string out;
    if (!p.empty())
        out = p + "://";
    if (!host.empty()) {
        out += ip_address::is_ipv6(host) ? "[" + host + "]" : escape_host(host);
        if (port != 0)
            out += ":" + stringify(port);
    }
    const std::string query = cgi_get_param(params, mode);
    if (!out.empty() && path.empty() && query.empty() && anchor.empty())
        return out;
    const std::string full_path =
        relative() || (!path.empty() && path[0] == '/') ? path : "/" + path;
    std::string tail;
    cgi_make_path_param(tail, full_path, query, anchor, p != "file", mode);
    return out + tail;
}

std::string mailto::as_string() const {
    std::string out = "mailto:" + to;
    std::vector<std::string> pieces;
    if (!subject.empty())
        pieces.push_back("subject=" + urlencode(subject, urlencode_strict, false));
    if (!body.empty())
        pieces.push_back("body=" + urlencode(body, urlencode_strict, false));
    if (!pieces.empty())
        out += "?" + xstd::join("&", pieces);
    return out;
}

}  // namespace tovu
