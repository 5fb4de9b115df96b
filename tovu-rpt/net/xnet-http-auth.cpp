#include "tovu-rpt/net/xnet-http-auth.h"

#include <vector>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/xstd.h"

namespace xnet {

namespace {

[[noreturn]] void parse_error() {
    xstd::exception_wrap(__FILE__, __LINE__, "get_http_auth").thr("/xnet/http_auth/parse", "Parse error");
}

std::string md5_hex(const std::string& text) { return xstd::hexcode(tovu::get_md5(text)); }

void parse_challenge(const std::string& value, http_auth_challenges& out) {
    size_t space = value.find(' ');
    if (space == std::string::npos) {
        out[xstd::lc(value)];
        return;
    }
    http_auth_params& params = out[xstd::lc(value.substr(0, space))];
    std::string rest = value.substr(space + 1);
    while (!rest.empty()) {
        size_t eq = rest.find('=');
        if (eq == std::string::npos)
            parse_error();
        const std::string name = xstd::lc(rest.substr(0, eq));
        rest.erase(0, eq + 1);
        if (rest.empty()) {
            params[name] = std::string();
            return;
        }
        std::string v;
        if (rest[0] == '"') {
            rest.erase(0, 1);
            size_t quote = rest.find('"');
            if (quote == std::string::npos)
                parse_error();
            v = rest.substr(0, quote);
            rest.erase(0, quote + 1);
            if (rest.empty()) {
                params[name] = v;
                return;
            }
            if (rest[0] != ',')
                parse_error();
            rest.erase(0, 1);
        } else {
            size_t comma = rest.find(',');
            if (comma == std::string::npos) {
                params[name] = rest;
                return;
            }
            v = rest.substr(0, comma);
            rest.erase(0, comma + 1);
        }
        params[name] = v;
        if (rest.empty())
            return;
        if (rest[0] == ' ')
            rest.erase(0, 1);
    }
}

std::vector<std::string> qop_list(const http_auth_params& digest) {
    std::vector<std::string> pieces;
    get_tokens(pieces, xstd::lc(xstd::take(digest, "qop")), ',');
    return pieces;
}

bool has(const std::vector<std::string>& list, const char* item) {
    for (const std::string& piece : list)
        if (piece == item)
            return true;
    return false;
}

[[noreturn]] void digest_error(const char* message) {
    xstd::exception_wrap(__FILE__, __LINE__, "set_digest_auth").thr("/xnet/set_digest_auth", message);
}

}  // namespace

std::string get_field_authenticate(bool proxy) { return proxy ? "Proxy-Authenticate" : "WWW-Authenticate"; }
std::string get_field_authorization(bool proxy) { return proxy ? "Proxy-Authorization" : "Authorization"; }

http_auth_challenges get_http_auth(const xstd::http& response, bool proxy) {
    http_auth_challenges out;
    const std::string wanted = xstd::lc(get_field_authenticate(proxy));
    for (const auto& field : response.fields) {
        if (xstd::lc(field.first) != wanted)
            continue;
        for (const std::string& value : field.second)
            parse_challenge(value, out);
    }
    return out;
}

void set_basic_auth(xstd::http& request, bool proxy, const std::string& user, const std::string& password) {
    if (user.find(':') != std::string::npos)
        xstd::exception_wrap(__FILE__, __LINE__, "set_basic_auth")
            .thr("/xnet/set_basic_auth", "Username cannot contain ':'");
    const std::string pair = user + ":" + password;
    request.set_field(get_field_authorization(proxy),
                      "Basic " + xstd::encode_base64(pair.data(), int(pair.size())).to_string());
}

bool can_digest_auth(const http_auth_params& digest, bool allow_auth_int) {
    const std::string algorithm = xstd::lc(xstd::take(digest, "algorithm"));
    if (!algorithm.empty() && algorithm != "md5" && algorithm != "md5-sess")
        return false;
    const std::vector<std::string> qop = qop_list(digest);
    if (qop.empty())
        return algorithm != "md5-sess";
    return has(qop, "auth") || (allow_auth_int && has(qop, "auth-int"));
}

std::string digest_ha1(const std::string& user, const std::string& realm, const std::string& password,
                       bool md5_sess, const std::string& nonce, const std::string& cnonce) {
    std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
    if (md5_sess)
        ha1 = md5_hex(ha1 + ":" + nonce + ":" + cnonce);
    return ha1;
}

std::string digest_ha2(const std::string& method, const std::string& uri, bool auth_int,
                       const std::string& body_hash) {
    std::string a2 = method + ":" + uri;
    if (auth_int)
        a2 += ":" + body_hash;
    return md5_hex(a2);
}

std::string digest_response(const std::string& ha1, const std::string& ha2, const std::string& nonce,
                            const std::string& qop, const std::string& nc, const std::string& cnonce) {
    std::string text = ha1 + ":" + nonce;
    if (!qop.empty())
        text += ":" + nc + ":" + cnonce + ":" + qop;
    return md5_hex(text + ":" + ha2);
}

std::string make_digest_answer(const std::string& method, const std::string& uri,
                               const http_auth_params& digest, const std::string& user,
                               const std::string& password, bool allow_auth_int,
                               const std::string& body, const std::string& cnonce_in) {
    if (user.find('"') != std::string::npos)
        digest_error("Username cannot contain double quote");
    if (!can_digest_auth(digest, allow_auth_int))
        digest_error("Cannot perform digest authorization");
    const std::vector<std::string> qops = qop_list(digest);
    std::string qop;
    if (has(qops, "auth"))
        qop = "auth";
    if (allow_auth_int && has(qops, "auth-int"))
        qop = "auth-int";
    const std::string nonce = xstd::take(digest, "nonce");
    const std::string realm = xstd::take(digest, "realm");
    const std::string nc = "00000001";
    const bool md5_sess = xstd::lc(xstd::take(digest, "algorithm")) == "md5-sess";
    const std::string cnonce = qop.empty() ? std::string() : cnonce_in;
    const std::string body_hash = qop == "auth-int" ? md5_hex(body) : std::string();
    const std::string ha1 = digest_ha1(user, realm, password, md5_sess, nonce, cnonce);
    const std::string ha2 = digest_ha2(method, uri, qop == "auth-int", body_hash);
    const std::string response = digest_response(ha1, ha2, nonce, qop, nc, cnonce);

    std::vector<std::string> items;
    items.push_back("username=\"" + user + "\"");
    items.push_back("realm=\"" + realm + "\"");
    if (!qop.empty())
        items.push_back("qop=\"" + qop + "\"");
    items.push_back(std::string("algorithm=\"MD5") + (md5_sess ? "-sess" : "") + "\"");
    items.push_back("uri=\"" + uri + "\"");
    items.push_back("nonce=\"" + nonce + "\"");
    if (!qop.empty()) {
        items.push_back("nc=" + nc);
        items.push_back("cnonce=\"" + cnonce + "\"");
    }
    items.push_back("response=\"" + response + "\"");
    if (const std::string* opaque = xstd::take_r(digest, "opaque"))
        items.push_back("opaque=\"" + *opaque + "\"");
    if (const std::string* charset = xstd::take_r(digest, "charset"))
        items.push_back("charset=" + *charset);
    return "Digest " + xstd::join(", ", items);
}

void set_digest_auth(xstd::http& request, bool proxy, const http_auth_params& digest,
                     const std::string& user, const std::string& password, bool allow_auth_int,
                     const std::string& body) {
    // The cnonce protects the answer against chosen-plaintext replays, so it
    // comes from the cryptographic generator.
    std::string random;
    xstd::crypto_random_bytes(random, 16, false);
    request.set_field(get_field_authorization(proxy),
                      make_digest_answer(request.method, request.uri, digest, user, password,
                                         allow_auth_int, body, xstd::hexcode(random)));
}

}  // namespace xnet
