#include "tovu-rpt/url.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "tovu-rpt/tests/test_support.h"

using velmora_test::hex;
using velmora_test::read_file;
using velmora_test::run;
using velmora_test::temp_dir;
using velmora_test::write_file;

namespace {

using params = std::map<std::string, std::string>;

TEST(UrlEncode, Table) {
    EXPECT_EQ(urlencode(" a~/\xe9", urlencode_unreserved, false), "%20a~%2f%e9");
    EXPECT_EQ(urlencode("~", urlencode_strict, false), "%7e");
    EXPECT_EQ(urlencode("a b", urlencode_strict, true), "a+b");
    EXPECT_EQ(urlencode("a-b.c_d", urlencode_strict, false), "a%2db%2ec_d");
    EXPECT_EQ(urlencode("a-b.c_d", urlencode_unreserved, false), "a-b.c_d");
    EXPECT_EQ(urlencode("+", urlencode_unreserved, true), "%2b");
    EXPECT_EQ(urlencode(std::string("\0", 1), urlencode_strict, false), "%00");
    EXPECT_EQ(urlencode("", urlencode_strict, true), "");
}

TEST(UrlDecode, Table) {
    EXPECT_EQ(urldecode("a+b%2Fc%zz", true), std::string("a b/c\0", 6));
    EXPECT_EQ(urldecode("ab%4", true), "ab");
    EXPECT_EQ(urldecode("ab%", true), "ab");
    EXPECT_EQ(urldecode("%41%4", false), "A");
    EXPECT_EQ(urldecode("a+b", false), "a+b");
    EXPECT_EQ(urldecode("%e9%C3%a9", false), "\xe9\xc3\xa9");
    EXPECT_EQ(urldecode("%g1", false), std::string("\x01", 1));
    const std::string big(5000, 'x');
    EXPECT_EQ(urldecode(big + "%41", false), big + "A") << "past the inline buffer";
    const std::string raw = "k%3D1&rest";
    EXPECT_EQ(urldecode(tovu::string_ref(raw.data(), 5), false), "k=1") << "a borrowed range";
}

TEST(CgiParams, ParseAndPrint) {
    EXPECT_EQ(cgi_parse_param("a=1&&=x&b&c=2=3&a=4"), (params{{"a", "4"}, {"b", ""}, {"c", "2=3"}}));
    EXPECT_EQ(cgi_parse_param("k%26=v%3D&x+y=1+2"), (params{{"k&", "v="}, {"x y", "1 2"}}))
        << "separators are found before decoding";
    EXPECT_EQ(cgi_parse_param(""), params{});
    EXPECT_EQ(cgi_parse_param("a:1;b:2", ';', ':'), (params{{"a", "1"}, {"b", "2"}}));
    const std::string long_key(300, 'k');
    EXPECT_EQ(cgi_parse_param(long_key + "=" + std::string(200, 'v')),
              (params{{long_key, std::string(200, 'v')}}));

    EXPECT_EQ(cgi_get_param({{"a", "x y"}, {"b", "&"}}, urlencode_strict), "a=x+y&b=%26");
    EXPECT_EQ(cgi_get_param({{"", "dropped"}, {"k.1", "~"}}, urlencode_unreserved), "k.1=~");
    EXPECT_EQ(cgi_get_param({}, urlencode_strict), "");

    params p = {{"a", "kept"}};
    tovu::unpack_search_params(p, "a=new&b=2&c");
    EXPECT_EQ(p, (params{{"a", "kept"}, {"b", "2"}, {"c", ""}}));
}

TEST(CgiPaths, MakeAndSplit) {
    std::string out;
    cgi_make_path_param(out, "/a b//c.d-e_f~", "q=1", "x y", true, urlencode_strict);
    EXPECT_EQ(out, "/a%20b/c.d-e_f%7e?q=1#x%20y");
    out.clear();
    cgi_make_path_param(out, "/a%2f//b", "", "", false, urlencode_unreserved);
    EXPECT_EQ(out, "/a%252f//b") << "a % of the path stays encoded; no collapse";
    out = "kept";
    cgi_make_path_param(out, "", "", "", true, urlencode_unreserved);
    EXPECT_EQ(out, "kept");

    std::string path = "x", query = "x", anchor = "x";
    cgi_parse_path_param("/a%20b//c?x=%41#fr%20ag?z", &path, &query, &anchor, true);
    EXPECT_EQ(path, "/a b/c");
    EXPECT_EQ(query, "x=%41");
    EXPECT_EQ(anchor, "fr ag?z");
    cgi_parse_path_param("/p+q", &path, &query, &anchor, false);
    EXPECT_EQ(path, "/p+q");
    EXPECT_EQ(query, "");
    EXPECT_EQ(anchor, "");
    cgi_parse_path_param("/only?x#y", nullptr, &query, nullptr, true);
    EXPECT_EQ(query, "x");
    cgi_parse_path_param("a#b?c", &path, &query, nullptr, true);
    EXPECT_EQ(path, "a");
    EXPECT_EQ(query, "") << "a ? after the # belongs to the anchor";
}

struct parsed {
    std::string protocol, host;
    int port;
    std::string path;
    params query;
    std::string anchor, printed;
};

TEST(Url, ParseAndPrintTable) {
    const std::pair<std::string, parsed> rows[] = {
        {"https://[::1]:8443/a//b?x=1&y=%41#frag",
         {"https", "::1", 8443, "/a/b", {{"x", "1"}, {"y", "A"}}, "frag",
          "https://[::1]:8443/a/b?x=1&y=A#frag"}},
        {"HTTP://h:80", {"http", "h", 80, "", {}, "", "http://h:80"}},
        {"http://h?q=1", {"http", "h", 0, "", {{"q", "1"}}, "", "http://h/?q=1"}},
        {"file:///tmp//x", {"file", "", 0, "/tmp//x", {}, "", "file:///tmp//x"}},
        {"/local/path?a=1", {"", "", 0, "/local/path", {{"a", "1"}}, "", "/local/path?a=1"}},
        {"x1://h", {"x1", "h", 0, "", {}, "", "x1://h"}},
        {"a b://h//x", {"", "", 0, "a b:/h/x", {}, "", "a%20b%3a/h/x"}},
        {"http://h:70000/", {"http", "h", 70000, "/", {}, "", "http://h:70000/"}},
        {"http://h:abc/", {"http", "h", 0, "/", {}, "", "http://h/"}},
        {"http://[::1/x", {"http", "[::1", 0, "/x", {}, "", "http://[::1/x"}},
        {"http://[::1]:/x", {"http", "::1", 0, "/x", {}, "", "http://[::1]/x"}},
        {"http://a%20b+c/", {"http", "a b c", 0, "/", {}, "", "http://a%20b%20c/"}},
        {"http://user:pw@h/", {"http", "user", 0, "/", {}, "", "http://user/"}},
        {"://x", {"", "", 0, "x", {}, "", "x"}},
        {"rel/x", {"", "", 0, "rel/x", {}, "", "rel/x"}},
        {"", {"", "", 0, "", {}, "", ""}},
        {"http://1.2.3.4:8080#a%20b", {"http", "1.2.3.4", 8080, "", {}, "a b",
                                      "http://1.2.3.4:8080/#a%20b"}},
        {"svn+SSH.1-x://h/p", {"svn+ssh.1-x", "h", 0, "/p", {}, "", "svn+ssh.1-x://h/p"}},
    };
    for (const auto& r : rows) {
        const tovu::url u(r.first);
        const parsed& e = r.second;
        SCOPED_TRACE(r.first);
        EXPECT_EQ(u.protocol, e.protocol);
        EXPECT_EQ(u.host, e.host);
        EXPECT_EQ(u.port, e.port);
        EXPECT_EQ(u.path, e.path);
        EXPECT_EQ(u.params, e.query);
        EXPECT_EQ(u.anchor, e.anchor);
        EXPECT_EQ(u.as_string(urlencode_unreserved), e.printed);
    }
    const tovu::url rel("/local/path?a=1");
    EXPECT_TRUE(rel.relative());
    EXPECT_EQ(tovu::url(rel.as_string(urlencode_unreserved)).as_string(urlencode_unreserved),
              "/local/path?a=1");
}

TEST(Url, HostsPortsAndRequestTargets) {
    const tovu::url v6("https://[::1]:8443/a//b?x=1&y=%41#frag");
    EXPECT_EQ(v6.get_http_host(), "[::1]:8443");
    EXPECT_EQ(v6.get_http_path(urlencode_unreserved), "/a/b?x=1&y=A#frag");
    EXPECT_EQ(tovu::url("http://h").get_http_path(urlencode_unreserved), "/");
    EXPECT_EQ(tovu::url("http://h").get_http_host(), "h");
    EXPECT_EQ(tovu::url("http://[fe80::1]").get_http_host(), "[fe80::1]");
    EXPECT_EQ(tovu::url("http://h:81").get_http_host(), "h:81");

    const std::pair<std::string, int> ports[] = {
        {"ftp://h", 21}, {"gopher://h", 0}, {"http://h", 80}, {"HTTPS://h", 443},
        {"https://h:9", 9}, {"/rel", 0},
    };
    for (const auto& p : ports)
        EXPECT_EQ(tovu::url(p.first).resolve_port(), p.second) << p.first;

    tovu::url built;
    built.protocol = "Http";
    built.host = "exa mple";
    built.path = "rel";
    EXPECT_EQ(built.as_string(urlencode_unreserved), "http://exa%20mple/rel");
    EXPECT_FALSE(built.relative());
    tovu::url port_only;
    port_only.port = 5;
    EXPECT_FALSE(port_only.relative());
    EXPECT_TRUE(tovu::url().relative());
    EXPECT_EQ(tovu::url().as_string(urlencode_unreserved), "");
}

TEST(Url, HelpersTable) {
    const tovu::url f = tovu::url::from_local_path("C:\\dir\\f");
    EXPECT_EQ(f.protocol, "file");
    EXPECT_EQ(f.path, "/C:/dir/f");
    EXPECT_EQ(f.host, "");
    EXPECT_EQ(f.port, 0);
    EXPECT_EQ(tovu::url::from_local_path("/abs//p").as_string(urlencode_unreserved), "file:///abs//p");

    EXPECT_EQ(tovu::url::sanitize_protocol("HtTp"), "http");
    EXPECT_EQ(tovu::url::sanitize_protocol("1a+-.b"), "-a+-.b");
    EXPECT_EQ(tovu::url::sanitize_protocol("+x y:"), "-x-y-");
    EXPECT_EQ(tovu::url::sanitize_protocol(""), "");
    EXPECT_EQ(tovu::url::escape_host("a-b.c:[1]_~ %/\xe9"), "a-b.c:[1]_~%20%25%2f%e9");
}

TEST(Mailto, Table) {
    tovu::mailto m;
    m.to = "r";
    EXPECT_EQ(m.as_string(), "mailto:r");
    m.subject = "Hi there";
    EXPECT_EQ(m.as_string(), "mailto:r?subject=Hi%20there");
    m.body = "a.b\n";
    EXPECT_EQ(m.as_string(), "mailto:r?subject=Hi%20there&body=a%2eb%0a");
    m.subject.clear();
    EXPECT_EQ(m.as_string(), "mailto:r?body=a%2eb%0a");
}

// ---- python's urllib.parse as the peer -------------------------------------

std::string from_hex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

class peer {
public:
    void ask(const std::string& op, const std::vector<std::string>& plain,
             const std::vector<std::string>& bytes) {
        m_requests += op;
        for (const auto& p : plain)
            m_requests += "\t" + p;
        for (const auto& b : bytes)
            m_requests += "\t" + hex(b);
        m_requests += "\n";
    }
    std::vector<std::string> answers() {
        temp_dir dir;
        write_file(dir / "req", m_requests);
        int st = -1;
        run("python3 '" + velmora_test::test_file("url_peer.py") + "' '" + dir / "req" + "' '" +
                    dir / "ans" + "'",
                &st);
        if (st != 0)
            throw std::runtime_error("url_peer.py failed");
        std::vector<std::string> out;
        std::istringstream in(read_file(dir / "ans"));
        std::string line;
        while (std::getline(in, line))
            out.push_back(from_hex(line));
        return out;
    }

private:
    std::string m_requests;
};

std::string pick(std::mt19937& g, const std::string& alphabet, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += alphabet[g() % alphabet.size()];
    return s;
}

// Raw safe bytes, "+" and escapes of any byte (upper or lower case digits).
std::string encoded_piece(std::mt19937& g, size_t n, const std::string& raw, bool allow_slash_escape) {
    static const char hexu[] = "0123456789ABCDEF", hexl[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (g() % 3) {
            s += raw[g() % raw.size()];
        } else {
            unsigned b = g() % 256;
            if (!allow_slash_escape && b == '/')
                b = 'x';
            const char* hex = g() % 2 ? hexu : hexl;
            s += '%';
            s += hex[b >> 4];
            s += hex[b & 15];
        }
    }
    return s;
}

std::string joined_pairs(const params& p) {
    std::string s;
    for (const auto& e : p)
        s += e.first + '\0' + e.second + '\0';
    return s;
}

TEST(UrlPeer, EncodingAndDecodingAgreeWithPython) {
    std::mt19937 g(2024);
    peer py;
    struct enc_case {
        std::string text;
        urlencode_mode mode;
        bool plus;
    };
    std::vector<enc_case> encs;
    for (int i = 0; i < 400; ++i) {
        std::string text;
        const size_t n = g() % 40;
        for (size_t k = 0; k < n; ++k)
            text += static_cast<char>(g() % 4 ? " -._~azAZ09/+%&="[g() % 16] : g() % 256);
        encs.push_back({text, g() % 2 ? urlencode_strict : urlencode_unreserved, g() % 2 == 1});
        py.ask("enc", {std::to_string(encs.back().mode), encs.back().plus ? "1" : "0"}, {text});
    }
    std::vector<std::pair<std::string, bool>> decs;
    for (int i = 0; i < 400; ++i) {
        decs.push_back({encoded_piece(g, g() % 40, "abcXYZ019-._~ +/?&=:\x80\xff", true), g() % 2 == 1});
        py.ask("dec", {decs.back().second ? "1" : "0"}, {decs.back().first});
    }
    std::vector<std::string> queries;
    for (int i = 0; i < 300; ++i) {
        std::string q;
        const int n = static_cast<int>(g() % 6);
        for (int k = 0; k < n; ++k) {
            if (k)
                q += g() % 8 ? "&" : "&&";
            q += encoded_piece(g, 1 + g() % 8, "abcK09-._~+/?:", true);
            if (g() % 5)
                q += "=" + encoded_piece(g, g() % 8, "abcV09-._~+/?:=", true);
        }
        queries.push_back(q);
        py.ask("qs", {}, {q});
    }
    const auto answers = py.answers();
    ASSERT_EQ(answers.size(), encs.size() + decs.size() + queries.size());
    size_t a = 0;
    for (const auto& e : encs)
        EXPECT_EQ(urlencode(e.text, e.mode, e.plus), answers[a++])
            << hex(e.text) << " mode " << e.mode << " plus " << e.plus;
    for (const auto& d : decs)
        EXPECT_EQ(urldecode(d.first, d.second), answers[a++]) << d.first << " plus " << d.second;
    for (const auto& q : queries)
        EXPECT_EQ(joined_pairs(cgi_parse_param(q)), answers[a++]) << q;
}

TEST(UrlPeer, ParsingAndPrintingAgreeWithPython) {
    std::mt19937 g(99);
    peer py;
    std::vector<std::string> texts;
    const std::vector<std::string> schemes = {"http", "https", "ftp", "ws", "x1", "svn+ssh"};
    const std::vector<std::string> v6 = {"::1", "2001:db8::5", "fe80::1:2:3:4"};
    for (int i = 0; i < 300; ++i) {
        std::string u = schemes[g() % schemes.size()] + "://";
        const unsigned kind = g() % 4;
        if (kind == 0)
            u += "[" + v6[g() % v6.size()] + "]";
        else if (kind == 1)
            u += std::to_string(g() % 256) + "." + std::to_string(g() % 256) + ".0." +
                 std::to_string(g() % 256);
        else
            u += pick(g, "abcdexyz", 1 + g() % 6) + "." + pick(g, "abc-09", 1 + g() % 4) + ".org";
        if (g() % 2)
            u += ":" + std::to_string(1 + g() % 65535);
        const int segments = 1 + static_cast<int>(g() % 4);
        for (int s = 0; s < segments; ++s)
            u += "/" + encoded_piece(g, 1 + g() % 6, "abcXYZ09-._~!$'()*,;=:@+", false);
        if (g() % 2) {
            u += "?";
            const int n = 1 + static_cast<int>(g() % 4);
            for (int k = 0; k < n; ++k) {
                if (k)
                    u += "&";
                u += encoded_piece(g, 1 + g() % 6, "abcK09-._~+/?:", true) + "=" +
                     encoded_piece(g, g() % 6, "abcV09-._~+/?:=", true);
            }
        }
        if (g() % 2)
            u += "#" + encoded_piece(g, g() % 8, "abcF09-._~/?:@", true);
        texts.push_back(u);
        py.ask("url", {}, {u});
    }
    const auto answers = py.answers();
    ASSERT_EQ(answers.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        std::vector<std::string> f;
        std::string cur;
        for (char c : answers[i]) {
            if (c == ':') {
                f.push_back(from_hex(cur));
                cur.clear();
            } else {
                cur += c;
            }
        }
        f.push_back(from_hex(cur));
        ASSERT_EQ(f.size(), 7u);
        const tovu::url u(texts[i]);
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(u.protocol, f[0]);
        EXPECT_EQ(u.host, f[1]);
        EXPECT_EQ(std::to_string(u.port), f[2]);
        EXPECT_EQ(u.path, f[3]);
        EXPECT_EQ(joined_pairs(u.params), f[4]);
        EXPECT_EQ(u.anchor, f[5]);
        EXPECT_EQ(u.as_string(urlencode_unreserved), f[6]);
    }
}

}  // namespace
