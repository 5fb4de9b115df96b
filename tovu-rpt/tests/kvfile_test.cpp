/*
 * Checks how key=value text is loaded into a map and how the signature over it is verified. In the
 * flat form the bytes after the first NUL are a separate tail; the signature covers the map's
 * other entries in key order plus that tail, so it does not depend on the file's layout. The
 * fixture lets a Python script sign bytes and build packages with test keys, and the tests then
 * load these and verify them with chosen keys. Further tests cover the choice between release and
 * development key, the keys built into the program and the sectioned form, which has no tail.
 */
#include "tovu-rpt/kvfile.h"

#include <gtest/gtest.h>

#include <string>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/tests/package_fixture.h"

namespace {

using package_test::error_of;
using package_test::KeyPairs;
using package_test::quote;

class KvFile : public package_test::TempDirTest {
protected:
    // Signs exactly these bytes with the named test key (python + openssl).
    std::string sign(const std::string& bytes, const std::string& key = "release") {
        // The bytes travel in a file because a command line argument cannot hold the NUL that
        // separates text and tail.
        put("to_sign", bytes);
        run("python3 " + package_test::script() + " sign to_sign --key " + quote(KeyPairs::get().pem(key)) +
            " > sig");
        std::string s = get("sig");
        // The script's output ends in a line break, which must not become part of the signature
        // value put into a map.
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    // A package file built by the script: fields, signature, NUL, tail.
    void package(const std::string& out, const std::string& tail, const std::string& options,
                 const std::string& key = "release") {
        // Each call overwrites the same tail file, so the package has to be made before the next
        // call.
        put("tail", tail);
        make("package " + out + " --key " + quote(KeyPairs::get().pem(key)) + " --tail tail " + options);
    }
};

// The length is given because the literal holds a NUL, where a plain conversion would stop: 5
// bytes for the first line, 9 for the second, then the NUL and two tail bytes make 17.
const std::string text_with_tail = std::string("b=2\r\n a = 1 \r\n\0\x01\x02", 17);

TEST_F(KvFile, FlatTextTailAndSignedBytes) {
    kv_map map;
    std::string tail;
    tovu::kv_load_content(text_with_tail, map, &tail);
    // Blanks around key and value and the carriage return are trimmed. The map sorts its keys, so
    // b before a in the text makes no difference.
    EXPECT_EQ(map, (kv_map{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(tail, std::string("\x01\x02", 2));

    // The signature covers a=1 LF b=2 LF NUL 01 02, whatever the file's layout.
    map["signature"] = sign(std::string("a=1\nb=2\n\0\x01\x02", 11));
    const std::string key = KeyPairs::get().key("release");
    EXPECT_TRUE(tovu::kv_verify(key, map, &tail));
    EXPECT_FALSE(tovu::kv_verify(key, map, nullptr));  // then the text alone is covered

    // Read without a tail, the text alone is signed and the rest is ignored.
    kv_map plain;
    tovu::kv_load_content(text_with_tail, plain, nullptr);
    EXPECT_EQ(plain, (kv_map{{"a", "1"}, {"b", "2"}}));
    plain["signature"] = sign("a=1\nb=2\n");
    EXPECT_TRUE(tovu::kv_verify(key, plain, nullptr));
}

TEST_F(KvFile, LoadingErrorsAndEdges) {
    kv_map map{{"old", "kept"}};
    std::string tail = "unchanged";
    // A tail is asked for but the text has no NUL. That is an error, raised only after both lines
    // are in the map, so a caller that catches it holds a filled map.
    EXPECT_EQ(error_of([&] { tovu::kv_load_content("x=1\ny=2", map, &tail); }), ":Error in 'kv_load_content'");
    EXPECT_EQ(map, (kv_map{{"old", "kept"}, {"x", "1"}, {"y", "2"}}));  // filled, not emptied
    EXPECT_EQ(tail, "unchanged");

    kv_map empty;
    // A NUL at the very start leaves no text, and the remaining three bytes are the tail.
    tovu::kv_load_content(std::string("\0k=v", 4), empty, &tail);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(tail, "k=v");
    // A map without a signature is refused with false, not with an exception.
    EXPECT_FALSE(tovu::kv_verify(KeyPairs::get().key("release"), empty, &tail));

    // No equals sign, an empty key and a line of blanks are each an error; the line read before it
    // stays in the map.
    for (const char* bad : {"k=v\nno equals\n", "k=v\n=v\n", "k=v\n  \n"}) {
        kv_map m;
        EXPECT_EQ(error_of([&] { tovu::kv_load_content(bad, m, nullptr); }), ":Error in 'parse_map_line'") << bad;
        EXPECT_EQ(m.at("k"), "v");
    }
    // No byte order mark is skipped in the flat form.
    kv_map bom;
    tovu::kv_load_content("\xEF\xBB\xBFk=v", bom, nullptr);
    // The three bytes become part of the first key, so a lookup of "k" would miss it.
    EXPECT_EQ(bom.count("\xEF\xBB\xBFk"), 1u);

    put("empty", "");
    kv_map m;
    // An empty file fails with the same error as a missing one.
    EXPECT_EQ(error_of([&] { tovu::kv_load_file(path("empty"), m, nullptr); }), ":Error in '_mmap_open'");
    EXPECT_EQ(error_of([&] { tovu::kv_load_file(path("missing"), m, nullptr); }), ":Error in '_mmap_open'");
    put("file", text_with_tail);
    tovu::kv_load_file(path("file"), m, &tail);
    EXPECT_EQ(m, (kv_map{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(tail, std::string("\x01\x02", 2));
}

TEST_F(KvFile, SignatureSurvivesLayoutButNotContent) {
    // Nine bytes, with a NUL and a non-ASCII byte: the tail is binary, and only the first NUL of a
    // file separates it from the text.
    const std::string tail = std::string("payload\0\xff", 9);
    const std::string key = KeyPairs::get().key("release");
    const std::string fields = "--field name=viewer --field version=15.2 --field signature_key=release";
    package("plain", tail, fields);
    package("crlf_reversed", tail, fields + " --crlf --reverse");
    // The two files differ in line ends and field order, yet both signatures verify, since the
    // check works on the sorted map.
    for (const char* name : {"plain", "crlf_reversed"}) {
        kv_map map;
        std::string t;
        tovu::kv_load_file(path(name), map, &t);
        EXPECT_TRUE(tovu::kv_verify(key, map, &t)) << name;
    }

    kv_map map;
    std::string t;
    tovu::kv_load_file(path("plain"), map, &t);
    // One change per row, each breaking a signature that held before. Dropping the first 4
    // characters of the signature removes one whole base64 group, 3 bytes, so it still decodes and
    // the answer is false instead of a decode error.
    const struct {
        const char* what;
        std::function<void(kv_map&, std::string&)> change;
    } changes[] = {
        {"value", [](kv_map& m, std::string&) { m["version"] = "15.3"; }},
        {"signature_key", [](kv_map& m, std::string&) { m["signature_key"] = "releasE"; }},
        {"added key", [](kv_map& m, std::string&) { m["extra"] = ""; }},
        {"removed key", [](kv_map& m, std::string&) { m.erase("name"); }},
        {"tail byte", [](kv_map&, std::string& s) { s[3] ^= 1; }},
        {"tail length", [](kv_map&, std::string& s) { s.push_back('\0'); }},
        {"signature length", [](kv_map& m, std::string&) { m["signature"] = m["signature"].substr(4); }},
    };
    for (const auto& c : changes) {
        // Fresh copies for each row, so that no change hides behind an earlier one.
        kv_map m = map;
        std::string s = t;
        c.change(m, s);
        EXPECT_FALSE(tovu::kv_verify(key, m, &s)) << c.what;
    }
    EXPECT_FALSE(tovu::kv_verify(KeyPairs::get().key("development"), map, &t));
    // An empty, a one-byte and a shortened key are refused with false and do not throw.
    for (const std::string& broken_key : {std::string(), std::string("\x01", 1), key.substr(0, key.size() - 2)})
        EXPECT_FALSE(tovu::kv_verify(broken_key, map, &t));

    kv_map bad = map;
    bad["signature"] = "not base64!";
    // A signature that is not base64 throws, so callers must expect an exception as well as false.
    EXPECT_EQ(error_of([&] { tovu::kv_verify(key, bad, &t); }), "/xstd/base64/decode:Decode error");
}

TEST_F(KvFile, KeyChoice) {
    // The result is 1 only for exactly "development" after trimming. Another case, a longer word,
    // an empty value or a missing entry gives 0.
    const struct {
        std::string text;
        int key;
    } cases[] = {
        {"signature_key=development", 1},
        {"signature_key =\t development \r\n", 1},
        {"signature_key=Development", 0},
        {"signature_key=development2", 0},
        {"signature_key=", 0},
        {"other=development", 0},
    };
    for (const auto& c : cases) {
        kv_map map;
        tovu::kv_load_content(c.text, map, nullptr);
        EXPECT_EQ(tovu::kv_verify_get_key(map), c.key) << c.text;
    }
}

TEST_F(KvFile, OnlyTrustedKeysVerify) {
    const std::string tail = "data";
    package("dev", tail, "--field name=x --field signature_key=development", "development");
    package("rel", tail, "--field name=x", "release");
    // Asks for the development key but is signed with the release one.
    package("dev_by_rel", tail, "--field name=x --field signature_key=development", "release");
    auto load = [&](const char* name, kv_map& map, std::string& t) { tovu::kv_load_file(path(name), map, &t); };

    tovu::kv_trusted_keys development_build{KeyPairs::get().key("release"), KeyPairs::get().key("development"), true};
    tovu::kv_trusted_keys release_build = development_build;
    // The development key itself stays in place, so the refusals below come from this flag alone.
    release_build.development_allowed = false;
    // The flag is on but both keys are empty, so neither package may pass.
    tovu::kv_trusted_keys no_keys;
    no_keys.development_allowed = true;

    // The package names its key and is checked with that one alone: dev_by_rel asks for the
    // development key and is refused, although the release key that signed it is also held.
    const struct {
        const char* file;
        const tovu::kv_trusted_keys* keys;
        bool accepted;
    } cases[] = {
        {"rel", &development_build, true},  {"dev", &development_build, true},
        {"dev_by_rel", &development_build, false},
        {"rel", &release_build, true},      {"dev", &release_build, false},
        {"dev_by_rel", &release_build, false},
        {"rel", &no_keys, false},           {"dev", &no_keys, false},
    };
    for (const auto& c : cases) {
        kv_map map;
        std::string t;
        load(c.file, map, t);
        EXPECT_EQ(tovu::kv_verify_trusted(*c.keys, map, &t), c.accepted) << c.file;
    }

}

// The keys the build embeds are those of its key folder (made by
// scripts/gen-keys); a release build carries no development key at all.
TEST_F(KvFile, BuildKeys) {
    const tovu::kv_trusted_keys& keys = tovu::kv_build_keys();
    // Reads a key as hex digits without the closing line feeds. An empty result skips the
    // comparison below.
    auto generated = [](const char* name) {
        std::string hex = package_test::read_file(std::string(VELMORA_BINARY_DIR) + "/keys/" + name + ".keyhex");
        while (!hex.empty() && hex.back() == '\n')
            hex.pop_back();
        return hex;
    };
    const std::string release = generated("release");
    if (!release.empty()) {
        EXPECT_EQ(xstd::hexcode(keys.release), release);
    }
#ifdef VELMORA_BUILD_RELEASE
    EXPECT_FALSE(keys.development_allowed);
    EXPECT_TRUE(keys.development.empty());
#else
    EXPECT_TRUE(keys.development_allowed);
    const std::string development = generated("development");
    if (!development.empty()) {
        EXPECT_EQ(xstd::hexcode(keys.development), development);
    }
#endif

    // Packages signed with the build's own key pairs, checked with the keys
    // it compiled in: a release build (scripts/test builds one) refuses the
    // development key, the others take both.
    const std::string keys_dir = std::string(VELMORA_BINARY_DIR) + "/keys/";
    ASSERT_TRUE(velmora_test::exists(keys_dir + "release.pem"));
    const std::string tail = "payload";
    put("tail", tail);
    // These packages are signed with the build's own key files and not with the fixture's test
    // pairs, so they match what kv_build_keys holds.
    make("package rel --key " + quote(keys_dir + "release.pem") + " --tail tail --field name=x");
    make("package dev --key " + quote(keys_dir + "development.pem") +
         " --tail tail --field name=x --field signature_key=development");
#ifdef VELMORA_BUILD_RELEASE
    const bool development_accepted = false;
#else
    const bool development_accepted = true;
#endif
    for (const auto& [file, accepted] : {std::pair<const char*, bool>{"rel", true}, {"dev", development_accepted}}) {
        kv_map map;
        std::string t;
        tovu::kv_load_file(path(file), map, &t);
        EXPECT_EQ(tovu::kv_verify_trusted(keys, map, &t), accepted) << file;
    }
}

TEST_F(KvFile, SectionedFile) {
    // Here the byte order mark is skipped, and a lone carriage return ends a line: y is 2 and
    // [empty] is read as a header.
    put("ini", "\xEF\xBB\xBFx=1\n[main]\r\n; comment line\ny = 2\r[empty]\n");
    kv_sections s{{"keep", {{"k", "v"}}}};
    tovu::kvs_load_file(path("ini"), s);
    // Lines before the first header go to the section with the empty name. A header without
    // entries creates no section, and sections already in the map stay.
    EXPECT_EQ(s, (kv_sections{{"", {{"x", "1"}}}, {"main", {{"y", "2"}}}, {"keep", {{"k", "v"}}}}));

    // A header may have blanks before it and text after it. A line without an equals sign is
    // passed over, an unclosed "[t" opens no section, so d lands in s, and c is split at its first
    // equals sign only.
    put("ini2", "a=1\n[s]\nb=2\nheader [t] is not\n  [s] again\nc = 3 = 4\n[t\nd=5\n");
    kv_sections t;
    tovu::kvs_load_file(path("ini2"), t);
    EXPECT_EQ(t, (kv_sections{{"", {{"a", "1"}}}, {"s", {{"b", "2"}, {"c", "3 = 4"}, {"d", "5"}}}}));

    // An empty key is still an error here, unlike a line with no equals sign.
    put("bad", "[s]\n=v\n");
    kv_sections u;
    EXPECT_EQ(error_of([&] { tovu::kvs_load_file(path("bad"), u); }), ":Error in 'parse_map_line'");
}

}  // namespace
