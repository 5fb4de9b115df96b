#include "tovu-rpt/net/xstd-http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/xstd.h"

namespace {

xstd::http response() {
    xstd::http h;
    h.is_request = false;
    return h;
}

std::string popped(const xstd::http& h) {
    netbuf out;
    h.pop(out);
    return out.to_string();
}

bool push_text(xstd::http& h, const std::string& text, std::string* rest_out = nullptr) {
    netbuf rest;
    bool done = h.push(netbuf::from_string(text), rest);
    if (rest_out)
        *rest_out = rest.to_string();
    return done;
}

std::string error_of(xstd::http& h, const std::string& text) {
    try {
        push_text(h, text);
    } catch (const tovu::exception& e) {
        return e.description();
    }
    return "no error";
}

TEST(XstdHttp, ResponseAtOnceAndByteByByte) {
    const std::string text = "HTTP/1.1 200 OK\r\n\r\nabc";
    xstd::http h = response();
    std::string rest;
    ASSERT_TRUE(push_text(h, text, &rest));
    EXPECT_EQ(h.code, 200);
    EXPECT_EQ(h.reason, "OK");
    EXPECT_EQ(rest, "abc");
    EXPECT_EQ(h.state, -2);
    EXPECT_EQ(h.pending.size(), 0);

    xstd::http b = response();
    const size_t end = text.find("\r\n\r\n") + 3;
    for (size_t i = 0; i < text.size(); ++i) {
        std::string r;
        bool done = push_text(b, text.substr(i, 1), &r);
        EXPECT_EQ(done, i >= end) << i;
        if (i == end) {
            EXPECT_EQ(r, "");
        }
        if (i > end) {
            EXPECT_EQ(r, text.substr(i, 1));
        }
    }
}

TEST(XstdHttp, FirstLines) {
    struct row {
        bool request;
        std::string text;
        bool ok;
        std::string protocol;
        int code;
        std::string reason;
    };
    const std::vector<row> rows = {
        {false, "HTTP/1.0   407   Proxy    Authentication  Required\n\n", true, "HTTP/1.0", 407,
         "Proxy Authentication Required"},
        {false, "HTTP/1.1 200\r\n\r\n", true, "HTTP/1.1", 200, ""},
        {false, "HTTP/1.1 abc x\r\n\r\n", true, "HTTP/1.1", 0, "x"},
        {false, "HTTP/1.1\r\n\r\n", false, "", 0, ""},
        {false, "\r\nHTTP/1.1 200 OK\r\n\r\n", false, "", 0, ""},
        {true, "GET /\r\n\r\n", false, "", 0, ""},
        {true, "GET / HTTP/1.1 extra\r\n\r\n", false, "", 0, ""},
        {true, "CONNECT h:443 HTTP/1.1\r\n\r\n", true, "HTTP/1.1", 0, ""},
    };
    for (const row& r : rows) {
        xstd::http h;
        h.is_request = r.request;
        if (!r.ok) {
            EXPECT_EQ(error_of(h, r.text), "/xstd/http/parse:HTTP header parse error") << r.text;
            EXPECT_EQ(h.state, -1);
            EXPECT_EQ(error_of(h, "x"), "/xstd/http/parse:HTTP header parse error");
            continue;
        }
        ASSERT_TRUE(push_text(h, r.text)) << r.text;
        EXPECT_EQ(h.protocol, r.protocol);
        EXPECT_EQ(h.code, r.code);
        EXPECT_EQ(h.reason, r.reason);
    }
    xstd::http h = response();
    push_text(h, "HTTP/1.1 200\r\n\r\n");
    EXPECT_EQ(popped(h), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST(XstdHttp, FieldsAndLookups) {
    xstd::http h = response();
    ASSERT_TRUE(push_text(h,
                          "HTTP/1.1 407 x\r\n"
                          "content-length:  12  \r\n"
                          "Proxy-Authenticate: NTLM\r\n"
                          "proxy-authenticate: Basic realm=\"r\"\r\n"
                          "Host: b\r\n"
                          ": empty name\r\n"
                          "x-tab:\tv\t\r\n"
                          "\r\n"));
    EXPECT_EQ(xstd::take(h.fields, "Content-Length").front(), "12");
    EXPECT_EQ(h.get_field("CONTENT-LENGTH"), "12");
    EXPECT_EQ(h.content_length(), 12);
    EXPECT_EQ(h.fields["Proxy-Authenticate"], (std::list<std::string>{"NTLM", "Basic realm=\"r\""}));
    EXPECT_EQ(h.get_field("proxy-authenticate"), "NTLM");
    EXPECT_EQ(h.get_field(""), "empty name");
    EXPECT_EQ(h.get_field("X-Tab"), "\tv\t");
    h.set_field("host", "a");
    EXPECT_EQ(h.get_field("Host"), "a");
    const std::string out = popped(h);
    EXPECT_EQ(out,
              "HTTP/1.1 407 x\r\n"
              ": empty name\r\n"
              "Content-Length: 12\r\n"
              "Proxy-Authenticate: NTLM\r\n"
              "Proxy-Authenticate: Basic realm=\"r\"\r\n"
              "X-Tab: \tv\t\r\n"
              "Host: a\r\n"
              "\r\n");
    h.erase_field("PROXY-AUTHENTICATE");
    EXPECT_EQ(h.get_field("Proxy-Authenticate"), "");

    xstd::http bad = response();
    EXPECT_EQ(error_of(bad, "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"),
              "/xstd/http/parse:HTTP header parse error");
    xstd::http folded = response();
    ASSERT_TRUE(push_text(folded, "HTTP/1.1 200 OK\r\n x: y\r\n\r\n"));
    EXPECT_EQ(folded.get_field(" x"), "y");
}

TEST(XstdHttp, ContentLength) {
    struct row {
        const char* field;
        long long value;
        bool throws;
    };
    for (const row& r : std::vector<row>{{nullptr, 0, false}, {"abc", 0, false}, {"-5", 0, true},
                                         {" 7x", 7, false}, {"9000000000", 9000000000LL, false}}) {
        xstd::http h;
        if (r.field)
            h.set_field("Content-Length", r.field);
        if (r.throws)
            EXPECT_THROW(h.content_length(), tovu::exception);
        else
            EXPECT_EQ(h.content_length(), r.value);
    }
}

TEST(XstdHttp, CanonAndHelpers) {
    EXPECT_EQ(xstd::get_http_field_canon("content-length"), "Content-Length");
    EXPECT_EQ(xstd::get_http_field_canon("x-forwarded-for"), "X-Forwarded-For");
    EXPECT_EQ(xstd::get_http_field_canon("WWW-authenticate"), "WWW-Authenticate");
    EXPECT_EQ(xstd::get_http_field_canon("CONTENT-LENGTH"), "CONTENT-LENGTH");
    struct row {
        int code;
        const char* text;
    };
    for (const row& r : std::vector<row>{{101, "OK"}, {299, "OK"}, {300, "Redirect"}, {404, "Error"},
                                         {599, "Error"}, {99, ""}, {600, ""}, {-404, ""}})
        EXPECT_EQ(xstd::get_http_response_text(r.code), r.text) << r.code;

    xstd::http connect = xstd::get_http_request("CONNECT", "example.org:443", 1, 1);
    connect.set_field("User-Agent", "VORQ");
    connect.set_field("proxy-authorization", "Basic x");
    EXPECT_EQ(popped(connect), "CONNECT example.org:443 HTTP/1.1\r\nUser-Agent: VORQ\r\n"
                               "Proxy-Authorization: Basic x\r\n\r\n");
}

TEST(XstdHttp, HeadIsBounded) {
    // A peer that never ends its head is cut off, one line or many.
    xstd::http trickle = response();
    std::string line(1000, 'a');
    bool threw = false;
    try {
        for (int i = 0; i < 200; ++i)
            push_text(trickle, line);
    } catch (const tovu::exception&) {
        threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_LE(trickle.pending.size(), xstd::http::max_head_size + 1000);

    xstd::http many = response();
    push_text(many, "HTTP/1.1 200 OK\r\n");
    threw = false;
    try {
        for (int i = 0; i < 10000; ++i)
            push_text(many, "X-A: b\r\n");
    } catch (const tovu::exception&) {
        threw = true;
    }
    EXPECT_TRUE(threw);

    // A head just within the bound passes.
    xstd::http ok = response();
    std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(xstd::http::max_head_size - 30, 'v') + "\r\n\r\n";
    ASSERT_LE(head.size(), size_t(xstd::http::max_head_size));
    EXPECT_TRUE(push_text(ok, head));
}

}  // namespace
