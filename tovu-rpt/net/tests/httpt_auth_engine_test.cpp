#include "tovu-rpt/net/httpt_auth_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/net/xnet-http-auth.h"
#include "tovu-rpt/xstd.h"

namespace {

using tovu::httpt_auth_engine;

xstd::http connect_request() {
    xstd::http r = xstd::get_http_request("CONNECT", "server:443", 1, 1);
    r.set_field("User-Agent", "VORQ");
    return r;
}

xstd::http upgrade_request() {
    xstd::http r = xstd::get_http_request("GET", "/webaccess/wstun", 1, 1);
    r.set_field("Connection", "Upgrade");
    r.set_field("Upgrade", "websocket");
    return r;
}

// Feeds text and returns the result, the written request in *out.
int feed(httpt_auth_engine& e, const std::string& text, std::string* out = nullptr) {
    netbuf data = netbuf::from_string(text);
    tovu::netmt_packet_handled none;
    netbuf o;
    int r = e.received(data, none, o);
    if (out)
        *out = o.to_string();
    return r;
}

std::string flushed(httpt_auth_engine& e) {
    netbuf data;
    tovu::netmt_packet_handled token;
    e.flush_received(data, token);
    return data.to_string();
}

const char* k407(const std::string& challenges) {
    static std::string s;
    s = "HTTP/1.1 407 Proxy Authentication Required\r\n" + challenges + "Content-Length: 0\r\n\r\n";
    return s.c_str();
}

TEST(HttpAuthEngine, Successes) {
    httpt_auth_engine e(connect_request(), "proxy", 3128, nullptr);
    std::string out;
    EXPECT_EQ(feed(e, "", &out), 0);
    EXPECT_EQ(out, "CONNECT server:443 HTTP/1.1\r\nUser-Agent: VORQ\r\n\r\n");
    EXPECT_EQ(feed(e, "HTTP/1.1 200 Connection established\r\n\r\nhel"), 3);
    EXPECT_EQ(feed(e, "lo"), 3);
    EXPECT_EQ(flushed(e), "hello");
    EXPECT_THROW(flushed(e), tovu::exception);

    httpt_auth_engine body(connect_request(), "proxy", 3128, nullptr);
    feed(body, "");
    EXPECT_EQ(feed(body, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"), 0);
    EXPECT_THROW(flushed(body), tovu::exception);
    EXPECT_EQ(feed(body, "cdeTUNNEL"), 3);
    EXPECT_EQ(flushed(body), "TUNNEL");

    struct row {
        xstd::http request;
        const char* answer;
        int result;
    };
    xstd::http get = xstd::get_http_request("GET", "/webaccess/x", 1, 1);
    for (const row& r : std::vector<row>{
             {upgrade_request(), "HTTP/1.1 101 Switching Protocols\r\n\r\n", 3},
             {upgrade_request(), "HTTP/1.1 200 OK\r\n\r\n", 5},
             {get, "HTTP/1.1 101 Switching Protocols\r\n\r\n", 5},
             {get, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nbody", 3},
             {connect_request(), "HTTP/1.1 302 Found\r\nLocation: http://x/\r\n\r\n", 5},
             {connect_request(), "HTTP/1.1 401 Unauthorized\r\n\r\n", 5},
             {connect_request(), k407("Proxy-Authenticate: Negotiate\r\n"), 4},
         }) {
        httpt_auth_engine x(r.request, "proxy", 3128, nullptr);
        feed(x, "");
        EXPECT_EQ(feed(x, r.answer), r.result) << r.answer;
    }
    httpt_auth_engine g(get, "server", 80, nullptr);
    feed(g, "");
    feed(g, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nbody");
    EXPECT_EQ(flushed(g), "body");
}

TEST(HttpAuthEngine, CredentialsAndSchemes) {
    struct row {
        std::string challenges;
        std::string scheme;  // expected start of Proxy-Authorization, or "" for failure
    };
    for (const row& r : std::vector<row>{
             {"Proxy-Authenticate: Basic realm=\"p\"\r\nProxy-Authenticate: Digest realm=\"p\", nonce=\"n\", qop=\"auth\"\r\n",
              "Digest "},
             {"Proxy-Authenticate: Digest realm=\"p\", nonce=\"n\", algorithm=SHA-256\r\nProxy-Authenticate: Basic realm=\"p\"\r\n",
              "Basic "},
             {"Proxy-Authenticate: NTLM\r\n", "NTLM "},
             {"Proxy-Authenticate: Negotiate\r\n", ""},
         }) {
        httpt_auth_engine e(connect_request(), "proxy", 3128, nullptr);
        feed(e, "");
        ASSERT_EQ(feed(e, k407(r.challenges)), 4);
        EXPECT_THROW(e.set_credentials("other:3128", "u", "p"), tovu::exception);
        e.set_credentials("proxy:3128", "u", "p");
        std::string out;
        int result = feed(e, "", &out);
        if (r.scheme.empty()) {
            EXPECT_EQ(result, 5);
            continue;
        }
        EXPECT_EQ(result, 1) << r.challenges;
        EXPECT_EQ(e.request.get_field("Proxy-Authorization").substr(0, r.scheme.size()), r.scheme);
        e.connection_was_reset();
        EXPECT_EQ(feed(e, "", &out), 0);
        EXPECT_NE(out.find("Proxy-Authorization: " + r.scheme), std::string::npos);
        if (r.scheme == "NTLM ") {
            // The type 2 challenge is answered on the same connection after
            // the 407 body.
            std::string t2(48, '\0');
            memcpy(&t2[0], "NTLMSSP\0", 8);
            t2[8] = 2;
            t2[16] = 48;
            t2[20] = 1;
            t2[22] = 8;
            const std::string b = xstd::encode_base64(t2.data(), 48).to_string();
            EXPECT_EQ(feed(e,
                           "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " + b + "\r\nContent-Length: 4\r\n\r\nab",
                           &out),
                      0);
            EXPECT_EQ(feed(e, "cd", &out), 0);
            EXPECT_EQ(out.substr(0, 8), "CONNECT ");
            EXPECT_GT(e.request.get_field("Proxy-Authorization").size(), 100u);
        }
        EXPECT_EQ(feed(e, k407(r.challenges)), 6);
        EXPECT_EQ(feed(e, ""), 0);
        e.set_credentials("proxy:3128", "u", "p2");
        EXPECT_EQ(feed(e, ""), 2);
        httpt_auth_engine next(connect_request(), "proxy", 3128, &e);
        EXPECT_TRUE(next.have_credentials);
        EXPECT_EQ(next.password, "p2");
        EXPECT_TRUE(next.proxy_requires_auth);
        httpt_auth_engine elsewhere(connect_request(), "proxy2", 3128, &e);
        EXPECT_FALSE(elsewhere.have_credentials);
    }
}

TEST(HttpAuthEngine, NtlmUserSplit) {
    struct row {
        const char* user;
        const char* ntlm_user;
        const char* domain;
    };
    for (const row& r : std::vector<row>{{"DOM\\bob", "bob", "DOM"}, {".\\bob", "bob", ""}, {"bob@DOM", "bob", "DOM"},
                                         {"bob", "bob", ""}}) {
        httpt_auth_engine e(connect_request(), "proxy", 3128, nullptr);
        feed(e, "");
        feed(e, k407("Proxy-Authenticate: NTLM\r\n"));
        e.set_credentials("proxy:3128", r.user, "p");
        feed(e, "");
        EXPECT_EQ(e.ntlm_user, r.ntlm_user);
        EXPECT_EQ(e.ntlm_domain, r.domain);
    }
}

TEST(HttpAuthEngine, PostProbeAndMisuse) {
    xstd::http get = xstd::get_http_request("GET", "/webaccess/x", 1, 1);
    xstd::http post = xstd::get_http_request("POST", "/webaccess/x", 1, 1);
    post.set_field("Content-Length", "600000");
    EXPECT_THROW(httpt_auth_engine(post, "proxy", 3128, nullptr), tovu::exception);

    httpt_auth_engine plain_get(get, "proxy", 3128, nullptr);
    httpt_auth_engine plain(post, "proxy", 3128, &plain_get);
    std::string out;
    EXPECT_EQ(feed(plain, "", &out), 3);
    EXPECT_NE(out.find("Content-Length: 600000"), std::string::npos);

    httpt_auth_engine seen(get, "proxy", 3128, nullptr);
    feed(seen, "");
    feed(seen, k407("Proxy-Authenticate: Basic realm=\"p\"\r\n"));
    seen.set_credentials("proxy:3128", "u", "p");
    EXPECT_EQ(feed(seen, ""), 1);
    httpt_auth_engine probe(post, "proxy", 3128, &seen);
    EXPECT_TRUE(probe.have_credentials);
    EXPECT_EQ(feed(probe, "", &out), 0);
    EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(feed(probe, k407("Proxy-Authenticate: Basic realm=\"p\"\r\n")), 1);
    probe.connection_was_reset();
    EXPECT_EQ(feed(probe, "", &out), 3);
    EXPECT_NE(out.find("Content-Length: 600000"), std::string::npos);
    EXPECT_NE(out.find("Proxy-Authorization: Basic "), std::string::npos);

    httpt_auth_engine e(connect_request(), "proxy", 3128, nullptr);
    EXPECT_THROW(e.connection_was_reset(), tovu::exception);
    EXPECT_THROW(e.set_credentials("proxy:3128", "u", "p"), tovu::exception);
    EXPECT_THROW(flushed(e), tovu::exception);
}

}  // namespace
