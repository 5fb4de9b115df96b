#include "tovu-rpt/encodings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/tests/test_support.h"

using velmora_test::error_of;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(char(c));
    return s;
}

std::wstring points(std::initializer_list<uint32_t> p) {
    std::wstring w;
    for (uint32_t c : p) w.push_back(wchar_t(c));
    return w;
}

std::string hex_of(const std::string& s) { return xstd::hexcode(s); }

std::string hex_of(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s%X", out.empty() ? "" : " ", uint32_t(c));
        out += buf;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Lenient Unicode conversions

struct utf8_case {
    std::string input;
    std::wstring expected;
    const char* why;
};

TEST(Utf8ToWide, LenientRulesDropMalformedBytesOneAtATime) {
    const std::vector<utf8_case> cases = {
        {bytes({0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}),
         points({0x61, 0xE9, 0x20AC, 0x1F600}), "one to four bytes"},
        {bytes({0x61, 0x80, 0x62, 0xC0, 0xAF, 0x63, 0xED, 0xA0, 0x80, 0x64}),
         points({0x61, 0x62, 0x63, 0x64}), "stray continuation, overlong, surrogate"},
        {bytes({0x61, 0xE2, 0x28}), points({0x61}), "cut-off sequence takes what follows"},
        {bytes({0x61, 0xE2, 0x28, 0x61}), points({0x61, 0x28, 0x61}), "ill-formed: lead only"},
        {bytes({0xF4, 0x90, 0x80, 0x80, 0x41}), points({0x41}), "above U+10FFFF"},
        {bytes({0xE0, 0x80, 0x80, 0x41}), points({0x41}), "overlong three bytes"},
        {bytes({0xF0, 0x8F, 0xBF, 0xBF, 0x41}), points({0x41}), "overlong four bytes"},
        {bytes({0xF5, 0x80, 0x80, 0x80, 0x41}), points({0x41}), "lead above F4"},
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80, 0x41}), points({0x41}), "five-byte form"},
        {bytes({0x41, 0xFC, 0x41}), points({0x41}), "six-byte lead near the end"},
        {bytes({0x41, 0xF0, 0x9F, 0x98}), points({0x41}), "four-byte form cut at the end"},
        {bytes({0x41, 0xC2}), points({0x41}), "lone lead at the end"},
        {bytes({0x61, 0x00, 0x62}), points({0x61, 0x00, 0x62}), "NUL is a character"},
        {bytes({0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80}), points({0xD7FF, 0xE000}),
         "around the surrogates"},
        {bytes({0xEF, 0xBF, 0xBF, 0xF4, 0x8F, 0xBF, 0xBF}), points({0xFFFF, 0x10FFFF}),
         "largest values"},
        {"", L"", "empty"},
    };
    for (const auto& c : cases) {
        std::wstring out = L"<";
        xstd::llvm_convert_utf8_to_w(c.input, out);  // appends
        EXPECT_EQ(hex_of(out), hex_of(L"<" + c.expected)) << c.why;
        EXPECT_EQ(hex_of(xstd::to_wide(XSTD_CP_UTF8, c.input)), hex_of(c.expected)) << c.why;
    }
}

TEST(Utf8ToUtf16, SupplementaryCharactersBecomePairsAndMalformedBytesAreDropped) {
    EXPECT_EQ(hex_of(xstd::to_utf16le(
                  bytes({0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}))),
              "6100e900ac203dd800de");
    std::string be;
    xstd::llvm_convert_utf8_to_utf16(bytes({0xF0, 0x9F, 0x98, 0x80, 0x80, 0x41}), be, false);
    EXPECT_EQ(hex_of(be), "d83dde000041");
}

// Long malformed runs and sequences that straddle the converter's buffer.
TEST(Utf8ToUtf16, ConversionGoesOnAcrossBufferBoundaries) {
    std::string bad;
    for (int i = 0; i < 3000; ++i) bad += bytes({0x61, 0x80});
    EXPECT_EQ(xstd::to_wide(XSTD_CP_UTF8, bad), std::wstring(3000, L'a'));

    const std::string emoji = bytes({0xF0, 0x9F, 0x98, 0x80});
    for (size_t prefix = 1020; prefix <= 1030; ++prefix) {
        std::string in = std::string(prefix, 'x') + emoji + "y";
        std::string expected;
        for (size_t i = 0; i < prefix; ++i) expected += bytes({'x', 0});
        expected += bytes({0x3D, 0xD8, 0x00, 0xDE, 'y', 0});
        EXPECT_EQ(xstd::to_utf16le(in), expected) << prefix;
    }
}

struct wide_case {
    std::wstring input;
    std::string utf8;
    std::string utf16le;
    const char* why;
};

TEST(WideToBytes, OutOfRangeAndSurrogateValuesFollowEachTarget) {
    const std::vector<wide_case> cases = {
        {points({0x110000}), bytes({0xEF, 0xBF, 0xBD}), bytes({0xFD, 0xFF}), "above U+10FFFF"},
        {points({0xD800}), bytes({0xED, 0xA0, 0x80}), bytes({0xFD, 0xFF}), "lone surrogate"},
        {points({0x41, 0x110000, 0x42}), bytes({0x41, 0xEF, 0xBF, 0xBD, 0x42}),
         bytes({0x41, 0, 0xFD, 0xFF, 0x42, 0}), "nothing after a replacement is lost"},
        {points({0xFFFFFFFF, 0x43}), bytes({0xEF, 0xBF, 0xBD, 0x43}), bytes({0xFD, 0xFF, 0x43, 0}),
         "top bit set"},
        {points({0x1F600, 0x10FFFF}), bytes({0xF0, 0x9F, 0x98, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}),
         bytes({0x3D, 0xD8, 0x00, 0xDE, 0xFF, 0xDB, 0xFF, 0xDF}), "supplementary"},
        {points({0x7F, 0x80, 0x7FF, 0x800}), bytes({0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80}),
         bytes({0x7F, 0, 0x80, 0, 0xFF, 0x07, 0x00, 0x08}), "length boundaries"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_of(xstd::from_wide(XSTD_CP_UTF8, c.input)), hex_of(c.utf8)) << c.why;
        EXPECT_EQ(hex_of(xstd::from_wide(XSTD_CP_UTF16LE, c.input)), hex_of(c.utf16le)) << c.why;
    }
    // A replacement early in a text longer than the converter's buffer: the
    // full buffer must not be taken for an illegal unit to skip.
    const std::wstring long_text = points({0x110000}) + std::wstring(3000, L'a');
    EXPECT_EQ(xstd::from_wide(XSTD_CP_UTF8, long_text), "\xEF\xBF\xBD" + std::string(3000, 'a'));
    std::string utf16;
    for (int i = 0; i < 3000; ++i) utf16 += "a" + std::string(1, '\0');
    EXPECT_EQ(xstd::from_wide(XSTD_CP_UTF16LE, long_text), "\xFD\xFF" + utf16);
}

struct utf16_case {
    std::string input;
    bool little_endian;
    std::wstring expected;
    const char* why;
};

TEST(Utf16ToWide, UnpairedSurrogatesPassAndATrailingHighOneIsDropped) {
    const std::vector<utf16_case> cases = {
        {bytes({0x3D, 0xD8, 0x41, 0x00}), true, points({0xD83D, 0x41}), "high, then no low"},
        {bytes({0x41, 0x00, 0x3D, 0xD8}), true, points({0x41}), "high as the last unit"},
        {bytes({0x41, 0x00, 0x42}), true, points({0x41}), "odd trailing byte"},
        {bytes({0x3D, 0xD8, 0x00, 0xDE}), true, points({0x1F600}), "pair"},
        {bytes({0x00, 0xDE, 0x41, 0x00}), true, points({0xDE00, 0x41}), "lone low"},
        {bytes({0xD8, 0x3D, 0xDE, 0x00, 0x00}), false, points({0x1F600}), "big-endian pair"},
        {bytes({0x00, 0x41, 0xD8, 0x3D}), false, points({0x41}), "big-endian trailing high"},
    };
    for (const auto& c : cases) {
        std::wstring out;
        xstd::llvm_convert_utf16_to_w(c.input, c.little_endian, out);
        EXPECT_EQ(hex_of(out), hex_of(c.expected)) << c.why;
    }
}

TEST(CodePages, EachSelectorMapsToItsEncodingAndBack) {
    const std::wstring text = points({0x41, 0xE9, 0x1F600});
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "41c3a9f09f9880"},
        {1, "4100e9003dd800de"},
        {2, "004100e9d83dde00"},
        {3, "4100e9003dd800de"},
        {4, "41000000e900000000f60100"},
        {5, "00000041000000e90001f600"},
        {6, "41000000e900000000f60100"},
    };
    for (const auto& c : cases) {
        std::string encoded = xstd::from_wide(c.first, text);
        EXPECT_EQ(hex_of(encoded), c.second) << "code page " << c.first;
        EXPECT_EQ(hex_of(xstd::to_wide(c.first, encoded)), hex_of(text)) << "code page " << c.first;
    }
    for (int cp : {7, -1, 100}) {
        EXPECT_EQ(error_of([&] { xstd::from_wide(cp, text); }), ":Error in 'from_wide'");
        EXPECT_TRUE(xstd::to_wide(cp, "abc").empty());
    }
}

TEST(Utf32, CopiedUncheckedAndATrailingPartialUnitIsIgnored) {
    std::wstring le = xstd::to_wide(XSTD_CP_UTF32LE, bytes({0x00, 0x00, 0x11, 0x00, 0xFF, 0xFF,
                                                            0xFF, 0xFF, 0x00, 0xD8, 0x00, 0x00,
                                                            0x41, 0x00, 0x00}));
    EXPECT_EQ(hex_of(le), hex_of(points({0x110000, 0xFFFFFFFF, 0xD800})));
    std::wstring be = xstd::to_wide(XSTD_CP_UTF32BE, bytes({0x00, 0x11, 0x00, 0x00, 0x00}));
    EXPECT_EQ(hex_of(be), hex_of(points({0x110000})));
    EXPECT_EQ(hex_of(xstd::from_wide(XSTD_CP_UTF32BE, points({0x110000, 0xD800}))),
              "001100000000d800");
}

TEST(LowLevelConverters, StopWithoutPassingAnUnfinishedSequence) {
    const std::string emoji = bytes({0xF0, 0x9F, 0x98, 0x80});
    {
        // A full target leaves both positions before the character.
        const UTF8* s = reinterpret_cast<const UTF8*>(emoji.data());
        UTF16 target[1];
        UTF16* t = target;
        EXPECT_EQ(ConvertUTF8toUTF16(&s, s + emoji.size(), &t, target + 1, utf_lenient_conversion),
                  utf_target_exhausted);
        EXPECT_EQ(s, reinterpret_cast<const UTF8*>(emoji.data()));
        EXPECT_EQ(t, target);
    }
    {
        const std::string in = bytes({0x61, 0xE2, 0x82});
        const UTF8* s = reinterpret_cast<const UTF8*>(in.data());
        UTF32 target[4];
        UTF32* t = target;
        EXPECT_EQ(ConvertUTF8toUTF32(&s, s + in.size(), &t, target + 4, utf_lenient_conversion),
                  utf_source_exhausted);
        EXPECT_EQ(s - reinterpret_cast<const UTF8*>(in.data()), 1);
        EXPECT_EQ(t - target, 1);
    }
    {
        const std::string in = bytes({0x61, 0x80, 0x62});
        const UTF8* s = reinterpret_cast<const UTF8*>(in.data());
        UTF32 target[4];
        UTF32* t = target;
        EXPECT_EQ(ConvertUTF8toUTF32(&s, s + in.size(), &t, target + 4, utf_lenient_conversion),
                  utf_source_illegal);
        EXPECT_EQ(s - reinterpret_cast<const UTF8*>(in.data()), 1);
    }
    {
        const UTF16 in[] = {0x41, 0xDC00};
        const UTF16* s = in;
        UTF32 target[4];
        UTF32* t = target;
        EXPECT_EQ(ConvertUTF16toUTF32(&s, in + 2, &t, target + 4, utf_strict_conversion),
                  utf_source_illegal);
        EXPECT_EQ(s, in + 1);
        s = in;
        t = target;
        EXPECT_EQ(ConvertUTF16toUTF32(&s, in + 2, &t, target + 4, utf_lenient_conversion),
                  utf_conversion_ok);
        EXPECT_EQ(target[1], 0xDC00u);
    }
    {
        // Lenient code points to UTF-16: the value above U+10FFFF is
        // replaced, reported, and everything is consumed.
        const UTF32 in[] = {0x41, 0x110000, 0x42};
        const UTF32* s = in;
        UTF16 target[4];
        UTF16* t = target;
        EXPECT_EQ(ConvertUTF32toUTF16(&s, in + 3, &t, target + 4, utf_lenient_conversion),
                  utf_source_illegal);
        EXPECT_EQ(s, in + 3);
        EXPECT_EQ(t - target, 3);
        EXPECT_EQ(target[1], 0xFFFD);
    }
}

void collect_units(void* context, const UTF32* units, size_t count) {
    auto* runs = static_cast<std::vector<std::wstring>*>(context);
    runs->emplace_back(units, units + count);
}

void collect_bytes(void* context, const char* data, size_t count) {
    auto* runs = static_cast<std::vector<std::string>*>(context);
    runs->emplace_back(data, count);
}

TEST(CallbackConversions, HandOverTheSameTextInRuns) {
    std::string utf8;
    for (int i = 0; i < 3000; ++i) utf8 += bytes({0x61, 0xC3, 0xA9, 0x80});  // 0x80 is dropped
    std::vector<std::wstring> unit_runs;
    xstd::llvm_convert_utf8_to_native_utf32(utf8.data(), utf8.size(), collect_units, &unit_runs);
    EXPECT_GT(unit_runs.size(), 1u);
    std::wstring joined;
    for (auto& r : unit_runs) {
        EXPECT_FALSE(r.empty());
        joined += r;
    }
    EXPECT_EQ(joined, xstd::to_wide(XSTD_CP_UTF8, utf8));

    std::vector<std::string> byte_runs;
    std::vector<UTF32> units(joined.begin(), joined.end());
    xstd::llvm_convert_native_utf32_to_utf8(units.data(), units.size(), collect_bytes, &byte_runs);
    std::string back;
    for (auto& r : byte_runs) back += r;
    EXPECT_EQ(back, xstd::from_wide(XSTD_CP_UTF8, joined));
}

// ---------------------------------------------------------------------------
// Agreement with the system's tools on valid input

class with_tools : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_dir = std::make_unique<velmora_test::temp_dir>("encodings_test"); }
    static void TearDownTestSuite() { s_dir.reset(); }

    // Runs a shell command on input and returns its standard output.
    static std::string run(const std::string& command, const std::string& input) {
        const std::string in_path = *s_dir / "in.bin";
        velmora_test::write_file(in_path, input);
        int status = -1;
        const std::string out = velmora_test::run(command + " < " + velmora_test::quote(in_path), &status);
        EXPECT_EQ(status, 0) << command;
        return out;
    }

    static std::unique_ptr<velmora_test::temp_dir> s_dir;
};
std::unique_ptr<velmora_test::temp_dir> with_tools::s_dir;

// Valid UTF-8 of n characters from every length class.
std::string random_utf8(std::mt19937& rng, size_t n) {
    std::wstring w;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c;
        switch (rng() % 4) {
            case 0:
                c = rng() % 0x80;
                break;
            case 1:
                c = 0x80 + rng() % (0x800 - 0x80);
                break;
            case 2:
                do c = 0x800 + rng() % (0x10000 - 0x800);
                while (c >= 0xD800 && c <= 0xDFFF);
                break;
            default:
                c = 0x10000 + rng() % (0x110000 - 0x10000);
                break;
        }
        w.push_back(wchar_t(c));
    }
    return xstd::from_wide(XSTD_CP_UTF8, w);
}

TEST_F(with_tools, UnicodeConversionsAgreeWithIconv) {
    std::mt19937 rng(2104);
    for (size_t n : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(257), size_t(1023),
                     size_t(1024), size_t(1025), size_t(5000), size_t(120000)}) {
        const std::string utf8 = random_utf8(rng, n);
        const std::wstring wide = xstd::to_wide(XSTD_CP_UTF8, utf8);
        ASSERT_EQ(wide.size(), n);
        EXPECT_EQ(xstd::from_wide(XSTD_CP_UTF8, wide), utf8);
        const std::vector<std::pair<int, const char*>> pages = {
            {XSTD_CP_UTF16LE, "UTF-16LE"},
            {XSTD_CP_UTF16BE, "UTF-16BE"},
            {XSTD_CP_UTF32LE, "UTF-32LE"},
            {XSTD_CP_UTF32BE, "UTF-32BE"},
        };
        for (const auto& page : pages) {
            const std::string peer = run(std::string("iconv -f UTF-8 -t ") + page.second, utf8);
            EXPECT_EQ(xstd::from_wide(page.first, wide), peer) << page.second << " n=" << n;
            EXPECT_EQ(xstd::to_wide(page.first, peer), wide) << page.second << " n=" << n;
        }
        EXPECT_EQ(xstd::to_utf16le(utf8), run("iconv -f UTF-8 -t UTF-16LE", utf8)) << n;
    }
}

std::string random_bytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

TEST_F(with_tools, Base64AndHexAgreeWithCoreutilsAndXxd) {
    std::mt19937 rng(64);
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(57),
                     size_t(58), size_t(59), size_t(1000), size_t(65537), size_t(300001)}) {
        const std::string data = random_bytes(rng, n);
        const std::string peer = run("base64 -w0", data);
        netbuf encoded = xstd::encode_base64(data.data(), int(data.size()));
        EXPECT_EQ(encoded.to_string(), peer) << n;

        std::string decoded = peer;
        xstd::decode_base64(decoded);
        EXPECT_EQ(decoded, data) << n;

        std::string xxd = run("xxd -p", data);
        xxd.erase(std::remove(xxd.begin(), xxd.end(), '\n'), xxd.end());
        EXPECT_EQ(xstd::hexcode(data), xxd) << n;
        std::string back = xxd;
        xstd::dehexcode(back);
        EXPECT_EQ(back, data) << n;
    }
}

// ---------------------------------------------------------------------------
// Base64

TEST(Base64, EncodesPaddedGroupsWithoutLineBreaks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {bytes({0xFB, 0xFF}), "+/8="},
    };
    for (const auto& c : cases) {
        netbuf out = xstd::encode_base64(c.first.data(), int(c.first.size()),
                                         xstd::base64_encoding);
        EXPECT_EQ(out.to_string(), c.second) << c.first;
        EXPECT_EQ(out.size(), int(4 * ((c.first.size() + 2) / 3)));
    }
    EXPECT_EQ(xstd::encode_base64("abc", -1).size(), 0);
}

TEST(Base64, BufferOfManyViewsEncodesLikeItsContiguousBytes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        netbuf buffer;
        std::string flat;
        int views = 0;
        while (views < 1 + round % 20) {
            std::string piece = random_bytes(rng, 1 + rng() % 7);
            // Appending a separate buffer shares its chunk as a new view.
            buffer.append(netbuf::from_string(piece));
            flat += piece;
            ++views;
        }
        int counted = 0;
        for (netbuf::iterator it(buffer); it.valid(); it.next()) ++counted;
        EXPECT_EQ(counted, views);
        EXPECT_EQ(xstd::encode_base64(buffer).to_string(),
                  xstd::encode_base64(flat.data(), int(flat.size())).to_string());
        EXPECT_EQ(buffer.to_string(), flat);  // the input is left as it was
    }
    EXPECT_EQ(xstd::encode_base64(netbuf()).size(), 0);
}

struct decode_case {
    std::string input;
    bool fails;
    std::string result;  // the decoded bytes, or the text left after a failure
};

TEST(Base64, DecodeIsStrictAboutDigitsAndPaddingButIgnoresAShortTail) {
    const std::vector<decode_case> cases = {
        {"Zm9vYmFy", false, "foobar"},
        {"Zm9vYg==", false, "foob"},
        {"Zm9vYmE=", false, "fooba"},
        {"Zm9vYg", false, "foo"},
        {"Zm=", false, ""},
        {"", false, ""},
        {"Zm9vYmFy\n", false, "foobar"},  // a short tail, even white space, is ignored
        {"Zm9v YmFy", true, "foo YmFy"},
        {"Zm9v\nYmFy", true, "foo\nYmFy"},
        {"Zm9vYg==Zm9v", true, "fooYg==Zm9v"},
        {"Zm=v", true, "Zm=v"},
        {"Zg=A", true, "Zg=A"},
        {"=m9v", true, "=m9v"},
        {"Z===", true, "Z==="},
        {"Zm9vYm!y", true, "fooYm!y"},
    };
    for (const auto& c : cases) {
        std::string text = c.input;
        std::string error = error_of([&] { xstd::decode_base64(text, xstd::base64_encoding); });
        if (c.fails)
            EXPECT_EQ(error, "/xstd/base64/decode:Decode error") << c.input;
        else
            EXPECT_EQ(error, velmora_test::no_error) << c.input;
        EXPECT_EQ(text, c.result) << c.input;
    }
}

// ---------------------------------------------------------------------------
// Hexadecimal

TEST(Hex, LowerCaseDigitsAndLenientDecoding) {
    EXPECT_EQ(xstd::hexcode(bytes({0x00, 0xAB, 0xFF})), "00abff");
    std::string s;
    xstd::push_hexchar(s, 0x9C);
    EXPECT_EQ(s, "9c");
    EXPECT_EQ(std::string(tovu_hex_), "0123456789abcdef");
    EXPECT_EQ(xstd::pod_hexcode(uint32_t(0x12345678)), "78563412");
    EXPECT_EQ(xstd::pod_hexcode(reinterpret_cast<void*>(uintptr_t(0x0123456789abcdefULL))),
              "efcdab8967452301");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"00ABff", bytes({0x00, 0xAB, 0xFF})},
        {"zz", bytes({0x00})},
        {"g1", bytes({0x01})},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.first;
        xstd::dehexcode(text);
        EXPECT_EQ(hex_of(text), hex_of(c.second)) << c.first;
    }
    std::string odd = "abc";
    EXPECT_EQ(error_of([&] { xstd::dehexcode(odd); }), ":Error in 'dehexcode'");
    EXPECT_EQ(odd, "abc");

    EXPECT_EQ(xstd::dehex('7'), 7);
    EXPECT_EQ(xstd::dehex('F'), 15);
    EXPECT_EQ(xstd::dehex('x'), 0);
    EXPECT_EQ(xstd::pop_hexchar('a', 'Q'), 0xA0);
}

}  // namespace
