#include "tovu-rpt/tovu_packet.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

using velmora_test::error_of;

namespace {

const velmora_test::netbuf_start g_start;

// "2c 01 02" -> bytes
std::string hex(const char* text) {
    std::string out;
    unsigned v = 0;
    int digits = 0;
    for (const char* p = text;; ++p) {
        if (*p && std::isxdigit(static_cast<unsigned char>(*p))) {
            v = v * 16 + unsigned(std::isdigit(static_cast<unsigned char>(*p))
                                      ? *p - '0'
                                      : std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10);
            ++digits;
            continue;
        }
        if (digits)
            out.push_back(char(v));
        v = 0;
        digits = 0;
        if (!*p)
            return out;
    }
}

std::string bytes_of(const netbuf& b) {
    std::string s;
    b.append_from_back(s, b.size());
    return s;
}

const char* view_data(const netbuf& b, int i) {
    netbuf_imp::view v = netbuf_imp::view_at(b.get_ptr(), i);
    return v.c->data + v.offset;
}

const std::string kParse = "error parsing packet";
const std::string kTooBig = "number too big to be stored in native variable";

// Same bytes into a netbuf and a string; both read back to the value and
// leave nothing behind.
template <class T>
void check_int(T value, const char* golden) {
    SCOPED_TRACE(testing::Message() << "value " << +value << " as " << sizeof(T) << " bytes");
    netbuf b;
    std::string s;
    tovu_packet<T>::push(b, value);
    tovu_packet<T>::push(s, value);
    EXPECT_EQ(bytes_of(b), hex(golden));
    EXPECT_EQ(s, hex(golden));
    T from_b{}, from_s{};
    tovu_packet<T>::pop(b, from_b);
    tovu_packet<T>::pop(s, from_s);
    EXPECT_EQ(from_b, value);
    EXPECT_EQ(from_s, value);
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(s.empty());
}

TEST(tovu_packet, error_texts) {
    EXPECT_EQ(tovu::packet_parse_e, kParse);
    EXPECT_EQ(tovu::packet_number_too_big_e, kTooBig);
}

TEST(tovu_packet, integers_golden_bytes) {
    check_int<int>(0, "00");
    check_int<unsigned short>(0, "00");
    check_int<long long>(0, "00");
    check_int<unsigned long>(0, "00");
    check_int<int>(300, "2c 01 02");
    check_int<int>(-1, "01 81");
    check_int<int>(255, "ff 01");
    check_int<int>(256, "00 01 02");
    check_int<int>(-256, "00 01 82");
    check_int<int>(0x7fffffff, "ff ff ff 7f 04");
    check_int<int>(-0x7fffffff, "ff ff ff 7f 84");
    check_int<unsigned int>(0xffffffffu, "ff ff ff ff 04");
    check_int<unsigned int>(300, "2c 01 02");
    check_int<unsigned short>(65535, "ff ff 02");
    check_int<unsigned short>(1, "01 01");
    check_int<long>(-300, "2c 01 82");
    check_int<long>(0x100000000L, "00 00 00 00 01 05");
    check_int<long long>(LLONG_MAX, "ff ff ff ff ff ff ff 7f 08");
    check_int<long long>(-LLONG_MAX, "ff ff ff ff ff ff ff 7f 88");
    check_int<unsigned long>(ULONG_MAX, "ff ff ff ff ff ff ff ff 08");
    check_int<unsigned long long>(0x0102030405060708ull, "08 07 06 05 04 03 02 01 08");
    // The most negative values travel too: magnitude one above the maximum.
    check_int<int>(INT_MIN, "00 00 00 80 84");
    check_int<long>(LONG_MIN, "00 00 00 00 00 00 00 80 88");
    check_int<long long>(LLONG_MIN, "00 00 00 00 00 00 00 80 88");
}

// What each reader makes of bytes another writer wrote.
TEST(tovu_packet, integer_readers) {
    struct {
        const char* bytes;
        std::function<void(netbuf&)> read_netbuf;
        std::function<void(std::string&)> read_string;
        std::string error;  // empty: read succeeds
    } cases[] = {
        // unsigned int 0xffffffff: too big for int, fine for unsigned int.
        {"ff ff ff ff 04", [](netbuf& b) { int v; tovu_packet<int>::pop(b, v); },
         [](std::string& s) { int v; tovu_packet<int>::pop(s, v); }, kTooBig},
        {"ff ff ff ff 04",
         [](netbuf& b) {
             unsigned v;
             tovu_packet<unsigned>::pop(b, v);
             EXPECT_EQ(v, 0xffffffffu);
         },
         [](std::string& s) {
             unsigned long v;
             tovu_packet<unsigned long>::pop(s, v);
             EXPECT_EQ(v, 0xffffffffu);
         },
         ""},
        // long long 0x100000000 into int.
        {"00 00 00 00 01 05", [](netbuf& b) { int v; tovu_packet<int>::pop(b, v); },
         [](std::string& s) { int v; tovu_packet<int>::pop(s, v); }, kTooBig},
        // count 5, five bytes present / one byte present.
        {"01 02 03 04 05 05", [](netbuf& b) { int v; tovu_packet<int>::pop(b, v); },
         [](std::string& s) { int v; tovu_packet<int>::pop(s, v); }, kTooBig},
        {"01 05", [](netbuf& b) { int v; tovu_packet<int>::pop(b, v); },
         [](std::string& s) { int v; tovu_packet<int>::pop(s, v); }, kParse},
        {"", [](netbuf& b) { long v; tovu_packet<long>::pop(b, v); },
         [](std::string& s) { int v; tovu_packet<int>::pop(s, v); }, kParse},
        // Three magnitude bytes for a 2-byte reader.
        {"01 00 01 03",
         [](netbuf& b) { unsigned short v; tovu_packet<unsigned short>::pop(b, v); },
         [](std::string& s) { unsigned short v; tovu_packet<unsigned short>::pop(s, v); }, kTooBig},
        // -1 for an unsigned reader: count byte 0x81 is a count of 129.
        {"01 81", [](netbuf& b) { unsigned v; tovu_packet<unsigned>::pop(b, v); },
         [](std::string& s) { unsigned long v; tovu_packet<unsigned long>::pop(s, v); }, kParse},
        // Magnitude 2^63 positive does not fit; negative it is the minimum.
        {"00 00 00 00 00 00 00 80 08",
         [](netbuf& b) { long long v; tovu_packet<long long>::pop(b, v); },
         [](std::string& s) { int v; tovu_packet<int>::pop(s, v); }, kTooBig},
        {"00 00 00 80 04", [](netbuf& b) { int v; tovu_packet<int>::pop(b, v); },
         [](std::string& s) { int v; tovu_packet<int>::pop(s, v); }, kTooBig},
        {"01 00 00 80 84", [](netbuf& b) { int v; tovu_packet<int>::pop(b, v); },
         [](std::string& s) { int v; tovu_packet<int>::pop(s, v); }, kTooBig},
        // A non-negative value reads the same whatever the reader's width.
        {"2c 01 02",
         [](netbuf& b) {
             long v;
             tovu_packet<long>::pop(b, v);
             EXPECT_EQ(v, 300);
         },
         [](std::string& s) {
             unsigned short v;
             tovu_packet<unsigned short>::pop(s, v);
             EXPECT_EQ(v, 300);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        netbuf b = netbuf::from_string(hex(c.bytes));
        std::string s = hex(c.bytes);
        std::string want = c.error.empty() ? velmora_test::no_error : c.error;
        EXPECT_EQ(error_of([&] { c.read_netbuf(b); }), want);
        EXPECT_EQ(error_of([&] { c.read_string(s); }), want);
    }
}

// After a failure a netbuf reader has removed the count byte, a string
// reader nothing.
TEST(tovu_packet, state_after_a_failed_pop) {
    netbuf b = netbuf::from_string(hex("01 02 03 04 05 05"));
    std::string s = hex("01 02 03 04 05 05");
    int v;
    EXPECT_EQ(error_of([&] { tovu_packet<int>::pop(b, v); }), kTooBig);
    EXPECT_EQ(error_of([&] { tovu_packet<int>::pop(s, v); }), kTooBig);
    EXPECT_EQ(b.size(), 5);
    EXPECT_EQ(s.size(), 6u);

    // Range failure after reading: the string keeps the value's bytes.
    s = hex("ff ff ff ff 04");
    EXPECT_EQ(error_of([&] { tovu_packet<int>::pop(s, v); }), kTooBig);
    EXPECT_EQ(s, hex("ff ff ff ff 04"));

    bool f;
    b = netbuf::from_string("xt");
    s = "xt";
    EXPECT_EQ(error_of([&] { tovu_packet<bool>::pop(b, f); }), kParse);
    EXPECT_EQ(error_of([&] { tovu_packet<bool>::pop(s, f); }), kParse);
    EXPECT_EQ(b.to_string(), "x");
    EXPECT_EQ(s, "xt");

    // A string length of 10 with 3 bytes left.
    b = netbuf::from_string("abc" + hex("0a 01"));
    s = "abc" + hex("0a 01");
    std::string out;
    netbuf nb;
    EXPECT_EQ(error_of([&] { tovu_packet<std::string>::pop(b, out); }), kParse);
    EXPECT_EQ(error_of([&] { tovu_packet<std::string>::pop(s, out); }), kParse);
    b = netbuf::from_string("abc" + hex("0a 01"));
    EXPECT_EQ(error_of([&] { tovu_packet<netbuf>::pop(b, nb); }), kParse);
    b = netbuf::from_string("abc" + hex("01 81"));  // negative length
    EXPECT_EQ(error_of([&] { tovu_packet<netbuf>::pop(b, nb); }), kParse);
}

TEST(tovu_packet, booleans) {
    netbuf b;
    std::string s;
    tovu_packet<bool>::push(b, true);
    tovu_packet<bool>::push(b, false);
    tovu_packet<bool>::push(s, true);
    tovu_packet<bool>::push(s, false);
    EXPECT_EQ(b.to_string(), "TF");
    EXPECT_EQ(s, "TF");
    bool v1, v2;
    tovu_packet<bool>::pop(b, v1);
    tovu_packet<bool>::pop(b, v2);
    EXPECT_FALSE(v1);
    EXPECT_TRUE(v2);
    tovu_packet<bool>::pop(s, v1);
    tovu_packet<bool>::pop(s, v2);
    EXPECT_FALSE(v1);
    EXPECT_TRUE(v2);
    EXPECT_EQ(error_of([&] { tovu_packet<bool>::pop(b, v1); }), kParse);
    EXPECT_EQ(error_of([&] { tovu_packet<bool>::pop(s, v1); }), kParse);
}

// std::string, const char* and netbuf are the same bytes for the same
// content, and each reads back as the others.
TEST(tovu_packet, byte_strings) {
    const std::string golden = "abc" + hex("03 01");
    netbuf a, c, n;
    std::string sa, sc, sn;
    tovu_packet<std::string>::push(a, std::string("abc"));
    tovu_packet<const char*>::push(c, "abc");
    tovu_packet<netbuf>::push(n, netbuf::from_string("abc"));
    tovu_packet<std::string>::push(sa, std::string("abc"));
    tovu_packet<const char*>::push(sc, "abc");
    tovu_packet<netbuf>::push(sn, netbuf::from_string("abc"));
    for (const std::string& got : {bytes_of(a), bytes_of(c), bytes_of(n), sa, sc, sn})
        EXPECT_EQ(got, golden);

    std::string s;
    netbuf nb;
    tovu_packet<std::string>::pop(c, s);
    tovu_packet<netbuf>::pop(a, nb);
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(nb.to_string(), "abc");
    tovu_packet<netbuf>::pop(sc, nb);
    tovu_packet<std::string>::pop(sn, s);
    EXPECT_EQ(nb.to_string(), "abc");
    EXPECT_EQ(s, "abc");
    EXPECT_TRUE(a.empty() && c.empty() && sc.empty() && sn.empty());

    // Empty values are one zero byte; binary content survives.
    netbuf e;
    tovu_packet<std::string>::push(e, std::string());
    tovu_packet<netbuf>::push(e, netbuf());
    EXPECT_EQ(bytes_of(e), hex("00 00"));
    std::string bin("\0\xff\n", 3);
    tovu_packet<std::string>::push(e, bin);
    tovu_packet<std::string>::pop(e, s);
    EXPECT_EQ(s, bin);
    tovu_packet<netbuf>::pop(e, nb);
    tovu_packet<std::string>::pop(e, s);
    EXPECT_TRUE(nb.empty() && s.empty() && e.empty());
}

// A netbuf value goes in and out as views: no byte is copied.
TEST(tovu_packet, netbuf_fields_are_views) {
    netbuf payload = netbuf::from_string(std::string(100000, 'p'));
    const char* data = view_data(payload, 0);

    netbuf msg;
    tovu_packet<int>::push(msg, 7);
    tovu_packet<netbuf>::push(msg, payload);
    tovu_packet<std::string>::push(msg, std::string("tail"));
    EXPECT_EQ(view_data(msg, 1), data);

    std::string tail;
    netbuf out;
    int seven;
    tovu_packet<std::string>::pop(msg, tail);
    tovu_packet<netbuf>::pop(msg, out);
    tovu_packet<int>::pop(msg, seven);
    EXPECT_EQ(tail, "tail");
    EXPECT_EQ(seven, 7);
    EXPECT_TRUE(msg.empty());
    EXPECT_EQ(out.size(), 100000);
    EXPECT_EQ(view_data(out, 0), data);
    EXPECT_EQ(netbuf_imp::view_at(payload.get_ptr(), 0).c->count.load(), 2);
}

TEST(tovu_packet, containers_golden_bytes) {
    struct {
        const char* what;
        std::function<void(netbuf&)> push_netbuf;
        std::function<void(std::string&)> push_string;
        const char* golden;
    } cases[] = {
        {"vector of strings",
         [](netbuf& b) { tovu_packet<std::vector<std::string>>::push(b, {"x", "yz"}); },
         [](std::string& s) { tovu_packet<std::vector<std::string>>::push(s, {"x", "yz"}); },
         "79 7a 02 01 78 01 01 02 01"},
        {"empty vector", [](netbuf& b) { tovu_packet<std::vector<int>>::push(b, {}); },
         [](std::string& s) { tovu_packet<std::vector<int>>::push(s, {}); }, "00"},
        {"set", [](netbuf& b) { tovu_packet<std::set<int>>::push(b, {3, 1, 2}); },
         [](std::string& s) { tovu_packet<std::set<int>>::push(s, {2, 3, 1}); },
         "03 01 02 01 01 01 03 01"},
        {"map",
         [](netbuf& b) {
             tovu_packet<std::map<std::string, std::string>>::push(b, {{"b", "2"}, {"a", "1"}});
         },
         [](std::string& s) {
             tovu_packet<std::map<std::string, std::string>>::push(s, {{"a", "1"}, {"b", "2"}});
         },
         "61 01 01 31 01 01 62 01 01 32 01 01 02 01"},
        {"vector of vectors",
         [](netbuf& b) { tovu_packet<std::vector<std::vector<int>>>::push(b, {{1}, {2, 3}}); },
         [](std::string& s) { tovu_packet<std::vector<std::vector<int>>>::push(s, {{1}, {2, 3}}); },
         "03 01 02 01 02 01 01 01 01 01 02 01"},
        {"map of vectors",
         [](netbuf& b) { tovu_packet<std::map<std::string, std::vector<int>>>::push(b, {{"k", {5}}}); },
         [](std::string& s) {
             tovu_packet<std::map<std::string, std::vector<int>>>::push(s, {{"k", {5}}});
         },
         "6b 01 01 05 01 01 01 01 01"},
        {"map of bools",
         [](netbuf& b) { tovu_packet<std::map<int, bool>>::push(b, {{-1, true}, {2, false}}); },
         [](std::string& s) { tovu_packet<std::map<int, bool>>::push(s, {{-1, true}, {2, false}}); },
         "01 81 54 02 01 46 02 01"},
    };
    for (const auto& c : cases) {
        netbuf b;
        std::string s;
        c.push_netbuf(b);
        c.push_string(s);
        EXPECT_EQ(bytes_of(b), hex(c.golden)) << c.what;
        EXPECT_EQ(s, hex(c.golden)) << c.what;
    }
}

template <class T>
void round_trip(const T& value) {
    netbuf b = netbuf::from_string("prefix");
    std::string s = "prefix";
    tovu_packet<T>::push(b, value);
    tovu_packet<T>::push(s, value);
    EXPECT_EQ(bytes_of(b), s);
    T from_b, from_s;
    tovu_packet<T>::pop(b, from_b);
    tovu_packet<T>::pop(s, from_s);
    EXPECT_TRUE(from_b == value);
    EXPECT_TRUE(from_s == value);
    EXPECT_EQ(b.to_string(), "prefix");
    EXPECT_EQ(s, "prefix");
}

TEST(tovu_packet, containers_round_trip) {
    round_trip(std::vector<std::string>{"x", "yz", "", "long string"});
    round_trip(std::vector<int>{});
    round_trip(std::vector<long long>{LLONG_MIN, -1, 0, 1, LLONG_MAX});
    round_trip(std::set<unsigned>{5, 1, 0xffffffffu});
    round_trip(std::set<std::string>{"b", "a", "c"});
    round_trip(std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"", ""}});
    round_trip(std::vector<std::map<std::string, int>>{{{"a", 1}}, {}, {{"b", -2}, {"c", 3}}});
    round_trip(std::map<std::string, std::map<std::string, std::string>>{
        {"outer", {{"inner", "value"}}}, {"empty", {}}});
    round_trip(std::vector<bool>{true, false, false});

    // A map of maps of maps of buffers, compared by content.
    using deep = std::map<std::string, std::map<std::string, std::map<std::string, netbuf>>>;
    deep d;
    d["a"]["b"]["c"] = netbuf::from_string("one");
    d["a"]["b"]["d"] = netbuf::from_string(std::string(5000, 'z'));
    d["e"]["f"];
    netbuf b;
    tovu_packet<deep>::push(b, d);
    deep back;
    tovu_packet<deep>::pop(b, back);
    EXPECT_TRUE(b.empty());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back["a"]["b"]["c"].to_string(), "one");
    EXPECT_EQ(back["a"]["b"]["d"].to_string(), std::string(5000, 'z'));
    EXPECT_TRUE(back["e"]["f"].empty());
}

TEST(tovu_packet, container_readers) {
    // The destination is emptied first.
    std::vector<int> v{9, 9, 9};
    netbuf b;
    tovu_packet<std::vector<int>>::push(b, {1, 2});
    tovu_packet<std::vector<int>>::pop(b, v);
    EXPECT_EQ(v, (std::vector<int>{1, 2}));

    // A key written twice keeps the value read first (the one written last).
    b = netbuf();
    tovu_packet<std::string>::push(b, std::string("a"));
    tovu_packet<std::string>::push(b, std::string("1"));
    tovu_packet<std::string>::push(b, std::string("a"));
    tovu_packet<std::string>::push(b, std::string("2"));
    tovu_packet<unsigned>::push(b, 2);
    std::map<std::string, std::string> m{{"old", "x"}};
    tovu_packet<std::map<std::string, std::string>>::pop(b, m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "2"}}));

    // Failing part-way keeps what was read.
    b = netbuf();
    tovu_packet<int>::push(b, 3);
    tovu_packet<int>::push(b, 2);
    tovu_packet<unsigned>::push(b, 3);
    EXPECT_EQ(error_of([&] { tovu_packet<std::vector<int>>::pop(b, v); }), kParse);
    EXPECT_EQ(v, (std::vector<int>{2, 3}));

    // A count far beyond the bytes present fails without reserving room.
    for (int as_string = 0; as_string < 2; ++as_string) {
        std::string s = hex("01 01 ff ff ff ff ff ff ff ff 08");
        netbuf nb = netbuf::from_string(s);
        std::vector<std::string> big;
        std::string err = as_string
                              ? error_of([&] { tovu_packet<std::vector<std::string>>::pop(s, big); })
                              : error_of([&] { tovu_packet<std::vector<std::string>>::pop(nb, big); });
        EXPECT_EQ(err, kParse);
    }
}

// Values come off in reverse order of writing, whatever their types.
TEST(tovu_packet, random_messages_pop_in_reverse) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 2000; ++round) {
        netbuf b;
        std::string s;
        std::vector<std::function<void()>> checks;  // run last to first
        // A field of the same type on both sides.
        auto field = [&](auto v) {
            using T = decltype(v);
            tovu_packet<T>::push(b, v);
            tovu_packet<T>::push(s, v);
            checks.push_back([&, v] {
                T x, y;
                tovu_packet<T>::pop(b, x);
                tovu_packet<T>::pop(s, y);
                EXPECT_EQ(x, v);
                EXPECT_EQ(y, v);
            });
        };
        int fields = int(rng() % 20);
        for (int f = 0; f < fields; ++f) {
            switch (rng() % 6) {
            case 0:
                field(int(rng()));
                break;
            case 1: {
                unsigned long long v = rng() >> (rng() % 64);
                tovu_packet<unsigned long long>::push(b, v);
                tovu_packet<unsigned long>::push(s, (unsigned long)v);
                checks.push_back([&, v] {
                    unsigned long long x;
                    unsigned long y;
                    tovu_packet<unsigned long long>::pop(b, x);
                    tovu_packet<unsigned long>::pop(s, y);
                    EXPECT_EQ(x, v);
                    EXPECT_EQ(y, v);
                });
                break;
            }
            case 2:
                field((long long)rng() >> (rng() % 64));
                break;
            case 3:
                field(bool(rng() & 1));
                break;
            case 4: {
                std::string v(rng() % 300, char(rng()));
                tovu_packet<std::string>::push(b, v);
                tovu_packet<std::string>::push(s, v);
                checks.push_back([&, v] {
                    std::string x;
                    netbuf y;
                    tovu_packet<std::string>::pop(b, x);
                    tovu_packet<netbuf>::pop(s, y);
                    EXPECT_EQ(x, v);
                    EXPECT_EQ(y.to_string(), v);
                });
                break;
            }
            case 5: {
                std::map<std::string, std::vector<unsigned short>> v;
                for (int i = int(rng() % 4); i > 0; --i)
                    v[std::to_string(rng() % 100)].push_back((unsigned short)rng());
                field(v);
                break;
            }
            }
        }
        ASSERT_EQ(bytes_of(b), s);
        for (auto it = checks.rbegin(); it != checks.rend(); ++it)
            (*it)();
        ASSERT_TRUE(b.empty());
        ASSERT_TRUE(s.empty());
    }
}

TEST(tovu_packet, vint) {
    struct {
        unsigned long long value;
        const char* golden;
    } cases[] = {
        {0, "00"},
        {127, "7f"},
        {128, "80 01"},
        {300, "ac 02"},
        {16384, "80 80 01"},
        {ULLONG_MAX, "ff ff ff ff ff ff ff ff ff 01"},
    };
    for (const auto& c : cases) {
        netbuf b;
        tovu::vint_push(b, c.value, true);
        EXPECT_EQ(bytes_of(b), hex(c.golden)) << c.value;
        b.append("rest");
        unsigned long long v = 1;
        int len = -1;
        ASSERT_TRUE(tovu::vint_read_front(b, v, len));
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(len, int(hex(c.golden).size()));
        ASSERT_TRUE(tovu::vint_pop_front(b, v));
        EXPECT_EQ(b.to_string(), "rest");
    }

    // In front of existing content, bytes in order.
    netbuf f = netbuf::from_string("a");
    tovu::vint_push(f, 300, false);
    EXPECT_EQ(bytes_of(f), hex("ac 02 61"));

    // Across views.
    netbuf split = netbuf::from_string(hex("ac"));
    split.append(netbuf::from_string(hex("02")));
    unsigned long long v;
    int len;
    ASSERT_TRUE(tovu::vint_read_front(split, v, len));
    EXPECT_EQ(v, 300u);
    EXPECT_EQ(len, 2);

    // Incomplete: false, nothing removed.
    netbuf part = netbuf::from_string(hex("80"));
    EXPECT_FALSE(tovu::vint_read_front(part, v, len));
    EXPECT_FALSE(tovu::vint_pop_front(part, v));
    EXPECT_EQ(part.size(), 1);
    netbuf none;
    EXPECT_FALSE(tovu::vint_pop_front(none, v));

    // The tenth byte may not ask for more.
    for (const char* over : {"ff ff ff ff ff ff ff ff ff ff 00", "ff ff ff ff ff ff ff ff ff ff"}) {
        netbuf b = netbuf::from_string(hex(over));
        EXPECT_EQ(error_of([&] { tovu::vint_read_front(b, v, len); }),
                  ":Error in 'vint_read_front'");
        EXPECT_EQ(error_of([&] { tovu::vint_pop_front(b, v); }), ":Error in 'vint_read_front'");
        EXPECT_EQ(b.size(), int(hex(over).size()));
    }
    // Bits beyond bit 63 of the tenth byte are dropped.
    netbuf high = netbuf::from_string(hex("ff ff ff ff ff ff ff ff ff 7f"));
    ASSERT_TRUE(tovu::vint_read_front(high, v, len));
    EXPECT_EQ(v, ULLONG_MAX);
    EXPECT_EQ(len, 10);
}

TEST(tovu_packet, packetize) {
    struct {
        std::string msg;
        const char* header;
    } cases[] = {{"abc", "00 00 00 03"}, {"", "00 00 00 00"}, {std::string(66051, 'm'), "00 01 02 03"}};
    for (const auto& c : cases) {
        netbuf msg = netbuf::from_string(c.msg);
        netbuf framed = tovu::packetize(msg);
        EXPECT_EQ(bytes_of(framed), hex(c.header) + c.msg);
        EXPECT_EQ(msg.to_string(), c.msg);
        if (!c.msg.empty()) {
            // The message is a view behind the new header.
            ASSERT_EQ(netbuf_imp::view_count(framed.get_ptr()), 2);
            EXPECT_EQ(view_data(framed, 1), view_data(msg, 0));
        }
    }
}

TEST(tovu_packet, depacketize) {
    netbuf msg;
    // Short streams wait and change nothing.
    for (const char* bytes : {"", "00 00 00", "00 00 00 05 61 62 63 64", "ff ff ff ff 61"}) {
        netbuf stream = netbuf::from_string(hex(bytes));
        EXPECT_FALSE(tovu::depacketize(&stream, msg)) << bytes;
        EXPECT_EQ(bytes_of(stream), hex(bytes));
    }
    EXPECT_FALSE(tovu::depacketize(nullptr, msg));

    netbuf stream = netbuf::from_string(hex("00 00 00 05 61 62 63 64 65"));
    const char* body = view_data(stream, 0) + 4;
    ASSERT_TRUE(tovu::depacketize(&stream, msg));
    EXPECT_EQ(msg.to_string(), "abcde");
    EXPECT_TRUE(stream.empty());
    EXPECT_EQ(view_data(msg, 0), body);  // a view, not a copy

    // Several messages: one per call, also across views.
    stream = tovu::packetize(netbuf::from_string("first"));
    stream.append(tovu::packetize(netbuf()));
    stream.append(tovu::packetize(netbuf::from_string("third")));
    stream.append(netbuf::from_string(hex("00 00")));
    std::vector<std::string> got;
    while (tovu::depacketize(&stream, msg))
        got.push_back(msg.to_string());
    EXPECT_EQ(got, (std::vector<std::string>{"first", "", "third"}));
    EXPECT_EQ(bytes_of(stream), hex("00 00"));
}

}  // namespace
