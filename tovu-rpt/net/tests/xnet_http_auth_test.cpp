#include "tovu-rpt/net/xnet-http-auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/net/xnet-http-ntlm-ff-21-0.h"
#include "tovu-rpt/xstd.h"

namespace {

xstd::http challenge_response(const std::vector<std::string>& values, const char* field = "Proxy-Authenticate") {
    xstd::http h;
    h.is_request = false;
    for (const std::string& v : values)
        h.fields[field].push_back(v);
    return h;
}

template <typename F>
std::string error_of(F f) {
    try {
        f();
    } catch (const tovu::exception& e) {
        return e.description();
    }
    return "no error";
}

// Splits "Digest a=\"b\", c=d" into its items for checks that ignore the cnonce.
std::map<std::string, std::string> digest_items(const std::string& answer) {
    EXPECT_EQ(answer.substr(0, 7), "Digest ");
    std::map<std::string, std::string> out;
    for (const std::string& item : xstd::split(",", answer.substr(7))) {
        std::string t = xstd::trim(" ", item);
        size_t eq = t.find('=');
        out[t.substr(0, eq)] = t.substr(eq + 1);
    }
    return out;
}

TEST(HttpAuth, ChallengeParser) {
    auto c = xnet::get_http_auth(
        challenge_response({"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\", algorithm=MD5"}), true);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c["digest"], (xnet::http_auth_params{{"realm", "r"}, {"nonce", "n"}, {"qop", "auth,auth-int"},
                                                   {"algorithm", "MD5"}}));

    c = xnet::get_http_auth(challenge_response({"NTLM", "Basic realm=\"proxy\""}), true);
    EXPECT_EQ(c.size(), 2u);
    EXPECT_TRUE(c["ntlm"].empty());
    EXPECT_EQ(c["basic"]["realm"], "proxy");

    // The server field is not read for a proxy, and the other way round.
    EXPECT_TRUE(xnet::get_http_auth(challenge_response({"Basic realm=x"}, "WWW-Authenticate"), true).empty());
    EXPECT_EQ(xnet::get_http_auth(challenge_response({"Basic realm=x"}, "WWW-Authenticate"), false).size(), 1u);

    struct row {
        const char* value;
        const char* name;
        const char* expected;
    };
    for (const row& r : std::vector<row>{
             {"Basic realm=two words", "realm", "two words"},
             {"Basic realm=", "realm", ""},
             {"Digest a=1,  b=2", " b", "2"},
             {"Digest a=\"x\\\"", "a", "x\\"},
             {"Digest A=1, a=2", "a", "2"},
         }) {
        auto parsed = xnet::get_http_auth(challenge_response({r.value}), true);
        EXPECT_EQ(xstd::take(parsed.begin()->second, r.name), r.expected) << r.value;
    }
    for (const char* bad : {"Digest realm=\"a\" nonce=\"b\"", "Digest realm", "Digest realm=\"open"})
        EXPECT_EQ(error_of([&] { xnet::get_http_auth(challenge_response({bad}), true); }),
                  "/xnet/http_auth/parse:Parse error")
            << bad;
}

TEST(HttpAuth, Basic) {
    struct row {
        const char* user;
        const char* password;
        const char* pair;
    };
    for (const row& r : std::vector<row>{{"u", "p:a:ss", "u:p:a:ss"}, {"u", "", "u:"}, {"Aladdin", "open sesame",
                                                                                         "Aladdin:open sesame"}}) {
        xstd::http h;
        xnet::set_basic_auth(h, true, r.user, r.password);
        EXPECT_EQ(h.get_field("Proxy-Authorization"),
                  "Basic " + xstd::encode_base64(r.pair, int(strlen(r.pair))).to_string());
    }
    xstd::http h;
    xnet::set_basic_auth(h, false, "Aladdin", "open sesame");
    EXPECT_EQ(h.get_field("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(error_of([&] { xnet::set_basic_auth(h, true, "a:b", "p"); }),
              "/xnet/set_basic_auth:Username cannot contain ':'");
}

TEST(HttpAuth, DigestKnownAnswers) {
    // RFC 2617 section 3.5.
    xnet::http_auth_params rfc2617{{"realm", "testrealm@host.com"},
                                   {"qop", "auth,auth-int"},
                                   {"nonce", "dcd98b7102dd2f0e8b11d0f600bfb0c093"},
                                   {"opaque", "5ccc069c403ebaf9f0171e9517f40e41"}};
    auto items = digest_items(xnet::make_digest_answer("GET", "/dir/index.html", rfc2617, "Mufasa",
                                                       "Circle Of Life", false, "", "0a4f113b"));
    EXPECT_EQ(items["response"], "\"6629fae49393a05397450978507c4ef1\"");
    EXPECT_EQ(items["qop"], "\"auth\"");
    EXPECT_EQ(items["nc"], "00000001");
    EXPECT_EQ(items["algorithm"], "\"MD5\"");
    EXPECT_EQ(items["opaque"], "\"5ccc069c403ebaf9f0171e9517f40e41\"");

    // RFC 7616 section 3.9.1, the MD5 variant.
    xnet::http_auth_params rfc7616{{"realm", "http-auth@example.org"},
                                   {"qop", "auth"},
                                   {"algorithm", "MD5"},
                                   {"nonce", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"},
                                   {"opaque", "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"}};
    const std::string answer =
        xnet::make_digest_answer("GET", "/dir/index.html", rfc7616, "Mufasa", "Circle of Life", false, "",
                                 "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
    EXPECT_EQ(answer,
              "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", qop=\"auth\", algorithm=\"MD5\", "
              "uri=\"/dir/index.html\", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", nc=00000001, "
              "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
              "response=\"8ca523f5e9506fed4657c9700eebdbec\", "
              "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");

    // Without qop: the RFC 2069 form, algorithm still named.
    xnet::http_auth_params old{{"realm", "r"}, {"nonce", "n"}};
    items = digest_items(xnet::make_digest_answer("CONNECT", "h:443", old, "u", "p", false, "", "c"));
    const std::string ha1 = xnet::digest_ha1("u", "r", "p", false, "", "");
    const std::string ha2 = xnet::digest_ha2("CONNECT", "h:443", false, "");
    EXPECT_EQ(items["response"], "\"" + xstd::hexcode(tovu::get_md5(ha1 + ":n:" + ha2)) + "\"");
    EXPECT_EQ(items.count("qop") + items.count("nc") + items.count("cnonce"), 0u);
    EXPECT_EQ(items["algorithm"], "\"MD5\"");

    // MD5-sess hashes the hex of the first HA1.
    EXPECT_EQ(xnet::digest_ha1("u", "r", "p", true, "n", "c"),
              xstd::hexcode(tovu::get_md5(xnet::digest_ha1("u", "r", "p", false, "", "") + ":n:c")));
}

TEST(HttpAuth, DigestChoices) {
    struct row {
        const char* qop;
        const char* algorithm;
        bool allow_int;
        bool usable;
        const char* chosen;
    };
    for (const row& r : std::vector<row>{
             {"auth-int,auth", "", false, true, "\"auth\""},
             {"auth-int,auth", "", true, true, "\"auth-int\""},
             {"auth, auth-int", "", true, true, "\"auth\""},
             {"auth-int", "", false, false, ""},
             {"", "MD5-sess", false, false, ""},
             {"auth", "MD5-sess", false, true, "\"auth\""},
             {"auth", "SHA-256", false, false, ""},
             {"", "", false, true, ""},
         }) {
        xnet::http_auth_params p{{"realm", "r"}, {"nonce", "n"}};
        if (*r.qop)
            p["qop"] = r.qop;
        if (*r.algorithm)
            p["algorithm"] = r.algorithm;
        EXPECT_EQ(xnet::can_digest_auth(p, r.allow_int), r.usable) << r.qop << r.algorithm;
        xstd::http h = xstd::get_http_request("CONNECT", "h:443", 1, 1);
        if (!r.usable) {
            EXPECT_EQ(error_of([&] { xnet::set_digest_auth(h, true, p, "u", "p", r.allow_int, ""); }),
                      "/xnet/set_digest_auth:Cannot perform digest authorization");
            continue;
        }
        xnet::set_digest_auth(h, true, p, "u", "p", r.allow_int, "body");
        auto items = digest_items(h.get_field("Proxy-Authorization"));
        EXPECT_EQ(xstd::take(items, "qop"), r.chosen) << r.qop;
        if (*r.algorithm) {
            EXPECT_EQ(items["algorithm"], "\"MD5-sess\"");
        }
    }
    xstd::http h = xstd::get_http_request("CONNECT", "h:443", 1, 1);
    xnet::http_auth_params p{{"realm", "r"}, {"nonce", "n"}, {"qop", "auth"}, {"charset", "UTF-8"}, {"opaque", ""}};
    xnet::set_digest_auth(h, true, p, "u", "p", false, "");
    auto first = digest_items(h.get_field("Proxy-Authorization"));
    xnet::set_digest_auth(h, true, p, "u", "p", false, "");
    auto second = digest_items(h.get_field("Proxy-Authorization"));
    EXPECT_NE(first["cnonce"], second["cnonce"]);
    EXPECT_NE(first["response"], second["response"]);
    EXPECT_EQ(first["nc"], "00000001");
    EXPECT_EQ(second["nc"], "00000001");
    EXPECT_EQ(first["cnonce"].size(), 34u);
    EXPECT_EQ(first["charset"], "UTF-8");
    EXPECT_EQ(first["opaque"], "\"\"");
    EXPECT_EQ(error_of([&] { xnet::set_digest_auth(h, true, p, "a\"b", "p", false, ""); }),
              "/xnet/set_digest_auth:Username cannot contain double quote");
}

std::string unhex(const std::string& hex) {
    std::string s = hex;
    xstd::dehexcode(s);
    return s;
}

std::string type2(uint32_t flags, const std::string& challenge, int total = 48) {
    std::string m(size_t(total), '\0');
    memcpy(&m[0], "NTLMSSP\0", 8);
    m[8] = 2;
    m[12] = 0;  // empty target name at offset 48
    m[16] = 48;
    for (int i = 0; i < 4; ++i)
        m[size_t(20 + i)] = char((flags >> (8 * i)) & 0xff);
    memcpy(&m[24], challenge.data(), 8);
    return m;
}

TEST(Ntlm, KnownAnswers) {
    // [MS-NLMP] 4.2.2 (NTLMv1) and 4.2.3 (extended session security).
    EXPECT_EQ(xstd::hexcode(xnet::ntlm_hash("Password")), "a4f49c406510bdcab6824ee7c30fd852");
    const std::string server = unhex("0123456789abcdef");
    const std::string client = unhex("aaaaaaaaaaaaaaaa");
    EXPECT_EQ(xstd::hexcode(xnet::ntlm_lm_response(xnet::ntlm_hash("Password"), server)),
              "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    // An independent NTLMv1 sample.
    EXPECT_EQ(xstd::hexcode(xnet::ntlm_hash("Podalirius!")), "122473d75ad16d4b28026364f6c0a978");
    EXPECT_EQ(xstd::hexcode(xnet::ntlm_lm_response(xnet::ntlm_hash("Podalirius!"), unhex("1122334455667788"))),
              "8110779a47517b1e6bd686317bd8bc395a07a640ad9e3e70");
    EXPECT_EQ(xstd::hexcode(xnet::ntlm_des_makekey(unhex("122473d75ad16d"))), "13131c7a75d645da");

    xnet::ntlm_type2 t;
    t.ok = true;
    t.challenge = server;
    t.flags = 0x80201;
    std::string m = xnet::ntlm_type3_message(t, "Domain", "User", "Password", "COMPUTER", client);
    const size_t d = 12, u = 8, w = 16;
    ASSERT_EQ(m.size(), 112 + d + u + w);
    EXPECT_EQ(m.substr(64, d), xstd::to_utf16le("Domain"));
    EXPECT_EQ(m.substr(64 + d, u), xstd::to_utf16le("User"));
    EXPECT_EQ(m.substr(64 + d + u, w), xstd::to_utf16le("COMPUTER"));
    EXPECT_EQ(xstd::hexcode(m.substr(64 + d + u + w, 24)), "aaaaaaaaaaaaaaaa" + std::string(32, '0'));
    EXPECT_EQ(xstd::hexcode(m.substr(88 + d + u + w, 24)), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
    EXPECT_EQ(xstd::hexcode(m.substr(60, 4)), "01020800");

    t.flags = 0x2 | 0x200;  // OEM, plain NTLMv1: LM field repeats the NT response
    m = xnet::ntlm_type3_message(t, "Domain", "User", "Password", "COMPUTER", "");
    ASSERT_EQ(m.size(), 112u + 6 + 4 + 8);
    EXPECT_EQ(m.substr(64, 6), "Domain");
    EXPECT_EQ(m.substr(82, 24), m.substr(106, 24));
    EXPECT_EQ(xstd::hexcode(m.substr(106, 24)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

TEST(Ntlm, HeadFields) {
    xstd::http req = xstd::get_http_request("CONNECT", "h:443", 1, 1);
    xnet::set_ntlm_ff_auth1(req, true);
    const std::string type1 = xnet::ntlm_type1_message();
    ASSERT_EQ(type1.size(), 32u);
    EXPECT_EQ(xstd::hexcode(type1), "4e544c4d53535000010000000782080000000000000000000000000000000000");
    const std::string value = req.get_field("Proxy-Authorization");
    EXPECT_EQ(value.size(), 5u + 44u);
    EXPECT_EQ(value, "NTLM " + xstd::encode_base64(type1.data(), 32).to_string());

    char host[256] = {0};
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    const size_t w = 2 * strlen(host);
    auto type3_of = [&](const std::string& field_value) {
        xstd::http resp = challenge_response({field_value});
        xstd::http r = xstd::get_http_request("CONNECT", "h:443", 1, 1);
        xnet::set_ntlm_ff_auth3(r, true, resp, "d", "u", "p\xc3\xa9");
        std::string v = r.get_field("Proxy-Authorization");
        EXPECT_EQ(v.substr(0, 5), "NTLM ");
        std::string b = v.substr(5);
        xstd::decode_base64(b);
        return b;
    };
    const std::string chal = unhex("0123456789abcdef");
    std::string t2 = type2(0x201, chal);
    std::string m = type3_of("NTLM " + xstd::encode_base64(t2.data(), int(t2.size())).to_string());
    ASSERT_EQ(m.size(), 116 + w);
    EXPECT_EQ(m.substr(64 + 4 + w, 24), m.substr(88 + 4 + w, 24));
    EXPECT_EQ(m.substr(88 + 4 + w, 24), xnet::ntlm_lm_response(xnet::ntlm_hash("p\xc3\xa9"), chal));
    EXPECT_EQ(xstd::hexcode(m.substr(60, 4)), "01020000");

    t2 = type2(0x80201, chal);
    const std::string enc = xstd::encode_base64(t2.data(), int(t2.size())).to_string();
    std::string a = type3_of("ntlm " + enc), b = type3_of("NTLM " + enc);
    EXPECT_EQ(a.substr(64 + 4 + w + 8, 16), std::string(16, '\0'));
    EXPECT_NE(a.substr(64 + 4 + w, 8), b.substr(64 + 4 + w, 8));

    for (const char* bad : {"Negotiate abc", "NTLM", "NTLM a b"}) {
        xstd::http resp = challenge_response({bad});
        xstd::http r;
        EXPECT_EQ(error_of([&] { xnet::set_ntlm_ff_auth3(r, true, resp, "", "u", "p"); }),
                  "/xnet/set_ntlm_ff_auth3:No message type 2 response found")
            << bad;
    }
    // A message that is no type 2 gives an empty token.
    std::string short_msg = type2(0x201, chal).substr(0, 31);
    xstd::http r;
    xnet::set_ntlm_ff_auth3(r, true,
                            challenge_response({"NTLM " + xstd::encode_base64(short_msg.data(), 31).to_string()}), "",
                            "u", "p");
    EXPECT_EQ(r.get_field("Proxy-Authorization"), "NTLM ");
    // A target name pointing outside the message is ignored, as it is never read.
    std::string outside = type2(0x201, chal);
    outside[12] = 10;
    outside[19] = char(0xaa);
    EXPECT_TRUE(xnet::ntlm_read_type2(outside).ok);
    std::string wrong_type = type2(0x201, chal);
    wrong_type[8] = 3;
    EXPECT_FALSE(xnet::ntlm_read_type2(wrong_type).ok);
    std::string wrong_signature = type2(0x201, chal);
    wrong_signature[0] = 'n';
    EXPECT_FALSE(xnet::ntlm_read_type2(wrong_signature).ok);
    EXPECT_TRUE(xnet::ntlm_read_type2(type2(0x201, chal)).ok);
    EXPECT_EQ(xstd::hexcode(xnet::ntlm_hash("")), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

}  // namespace
