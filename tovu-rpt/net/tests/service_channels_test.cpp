/*
 * Compares the builders and decoders of the service channels with the relay's own Python codec, so
 * that both ends agree on the bytes. A script prints the sample messages as hex once per process,
 * and the tests share the resulting map. Builders are checked byte for byte against it; decoders
 * are fed from it and call into a recorder, which turns each callback into one line of text to
 * compare. Truncated messages must fail before the sink hears of them, and the boot query helper
 * is checked on a plain map.
 */
#include "tovu-rpt/net/service_channels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using namespace tovu;
using velmora_test::error_of;
using velmora_test::hex;

velmora_test::netbuf_start g_netbuf;

// Messages built by the relay's own Python codec, one "name hex" line each.
const char* py_messages = R"(
import sys
sys.path.insert(0, sys.argv[1] + "/relay")
from vrelay.packet import Writer as W
maps = [{"file_name": "a.plugin", "size": "10", "uniq": "u1"}, {"file_name": "b.plugin"}]
out = {
  "start_boot": W().str("srv:443").uint(0).str("").int(5).str_map({"k": "v"}).str("start-boot"),
  "get_translations": W().str("9").str("t1").str("pl").str("prog").str("mod").str("get-translations"),
  "tr_download": W().str("9").str("t1").str("pl").str("prog").str("mod").uint(77).str("download"),
  "pl_list": W().str("DE").str("de").str("").str("4").str("mac").str("mod").str("list"),
  "p2_download": W().uint(0).str("pkg").uint(12).str("download"),
  "list": W().map_list(maps).str("list"),
  "list_empty": W().map_list([]).str("list"),
  "boot_none": W().str("boot-none"),
  "translations": W().blob(b"PACK").str("translations"),
  "start_full": W().uint(3).str("t2").uint(1000).str("text").str("key1").str("start"),
  "start_short": W().uint(1000).str("text").str("key1").str("start"),
  "data": W().blob(b"\x00\x01chunk").str("key1").str("data"),
  "done": W().str("key1").str("done"),
  "error": W().str("bad").str("key1").str("error"),
  "cancelled": W().str("key1").str("cancelled"),
  "tr_start": W().uint(500).uint(77).str("start"),
  "tr_data": W().blob(b"xyz").uint(77).str("data"),
  "tr_done": W().uint(77).str("done"),
  "tr_error": W().str("no such translation").uint(77).str("error"),
  "p2_pkt": W().blob(b"bytes").uint(12).str("pkt"),
  "p2_complete": W().uint(12).str("complete"),
  "p2_error": W().str("no such package").uint(12).str("error"),
  "p2_done": W().uint(12).str("done"),
}
for name, w in out.items():
    print(name, w.bytes().hex())
)";

// Runs the script with the source directory as its argument, from which it finds the codec. Output
// without a single name and hex pair leaves the map empty; the two tests that walk the samples
// assert on that first, so the cause shows before a lookup fails.
std::map<std::string, std::string> python_messages() {
    velmora_test::temp_dir dir;
    velmora_test::write_file(dir / "m.py", py_messages);
    const std::string cmd = "python3 " + (dir / "m.py") + " " VELMORA_SOURCE_DIR;
    std::map<std::string, std::string> messages;
    std::istringstream out(velmora_test::run(cmd));
    for (std::string name, bytes; out >> name >> bytes;) {
        // Two hex digits make one byte: "0a6b" gives 0x0a, then 'k'. An unpaired last digit is
        // dropped by the i + 1 < size condition.
        std::string raw;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            raw.push_back(char(std::stoi(bytes.substr(i, 2), nullptr, 16)));
        messages[name] = raw;
    }
    // An empty hex field reads as the next name; none of the messages is empty.
    return messages;
}

// The function-local static runs Python at the first call only; later calls return the same map.
const std::map<std::string, std::string>& py() {
    static const std::map<std::string, std::string> m = python_messages();
    return m;
}

// Gives a new netbuf per call, since the decoders take theirs by non-const reference. A name the
// script did not print makes at() throw std::out_of_range.
netbuf message(const char* name) {
    return netbuf::from_string(py().at(name));
}

// Every sink operation, recorded as one line.
struct recorder : programsListSink, programsSink, translations, plugins_list, plugins {
    // One object implements five sink interfaces, so comparing this vector shows which callbacks
    // ran, in what order and with what arguments.
    std::vector<std::string> events;
    void add(const std::string& e) { events.push_back(e); }
    // The count leads because the maps are run together without a mark between them: {a=1, b=2}
    // and {a=3} read "2:a=1;b=2;a=3;", and an empty list still shows as "0:".
    static std::string join(const std::vector<string_map>& v) {
        std::string s;
        for (auto& m : v)
            for (auto& kv : m)
                s += kv.first + "=" + kv.second + ";";
        return std::to_string(v.size()) + ":" + s;
    }
    void list(const std::vector<string_map>& v) override { add("list " + join(v)); }
    void boot_none() override { add("boot_none"); }
    void translations(const netbuf& pack) override { add("translations " + pack.to_string()); }
    void error(const std::string& key, const std::string& m) override { add("error " + key + " " + m); }
    void done(const std::string& key) override { add("done " + key); }
    // The brackets keep an empty text2 visible: the short start message, which carries neither
    // text2 nor number2, must arrive as "[] 0".
    void start(const std::string& key, const std::string& text, uint64_t size, const std::string& text2,
               uint64_t number2) override {
        add("start " + key + " " + text + " " + std::to_string(size) + " [" + text2 + "] " + std::to_string(number2));
    }
    // Written as hex because the sample chunk begins with the bytes 0 and 1, which would not show
    // in a failure text.
    void data(const std::string& key, const netbuf& chunk) override { add("data " + key + " " + hex(chunk.to_string())); }
    void cancelled(const std::string& key) override { add("cancelled " + key); }
    // The id-keyed start, data, done and error share their names with string-keyed callbacks, so
    // their lines get a t in front; a call that reached the wrong overload then fails the
    // comparison.
    void start(uint64_t id, uint64_t size) override { add("tstart " + std::to_string(id) + " " + std::to_string(size)); }
    void data(uint64_t id, const netbuf& c) override { add("tdata " + std::to_string(id) + " " + c.to_string()); }
    void done(uint64_t id) override { add("tdone " + std::to_string(id)); }
    void error(uint64_t id, const std::string& m) override { add("terror " + std::to_string(id) + " " + m); }
    void complete(uint64_t id) override { add("complete " + std::to_string(id)); }
    void pkt(uint64_t id, const netbuf& c) override { add("pkt " + std::to_string(id) + " " + c.to_string()); }
};

// The name goes last in a message and the arguments mostly in reverse: plugins::download(12,
// "pkg", 0) becomes 0, "pkg", 12, "download". In start_boot the address stays in front.
TEST(service_channels, writers_match_the_relay_codec) {
    ASSERT_FALSE(py().empty()) << "python3 with the relay codec did not run";
    // The three start_boot rows must give the same bytes: leaving the optional pointers out,
    // pointing them at a default-constructed string and 0, or passing a null string pointer all
    // write an empty string and 0.
    const std::string text, *no_text = nullptr;
    const uint64_t zero = 0;
    struct row {
        const char* name;
        netbuf built;
    } rows[] = {
        {"start_boot", programsList::start_boot("srv:443", {{"k", "v"}}, 5)},
        {"start_boot", programsList::start_boot("srv:443", {{"k", "v"}}, 5, &text, &zero)},
        {"start_boot", programsList::start_boot("srv:443", {{"k", "v"}}, 5, no_text, &zero)},
        {"get_translations", programsList::get_translations("mod", "prog", "pl", "t1", "9")},
        {"tr_download", translations::download(77, "mod", "prog", "pl", "t1", "9")},
        {"pl_list", plugins_list::list("mod", "4", "de", "DE")},
        {"p2_download", plugins::download(12, "pkg", 0)},
    };
    for (auto& r : rows)
        EXPECT_EQ(hex(r.built.to_string()), hex(py().at(r.name))) << r.name;
    EXPECT_STREQ(programsList::proto(), "PROGRAMS_LIST");
    EXPECT_STREQ(programs::proto(), "PROGRAMS");
    EXPECT_STREQ(translations::proto(), "TRANSLATIONS");
    EXPECT_STREQ(plugins_list::proto(), "PLUGINS_LIST");
    EXPECT_STREQ(plugins::proto(), "PLUGINS2");
}

TEST(service_channels, decoders_read_the_relay_codec) {
    ASSERT_FALSE(py().empty()) << "python3 with the relay codec did not run";
    using decode = void (*)(netbuf&, recorder*);
    // Lambdas without captures convert to the plain function pointer, so one table can hold the
    // five decoders although each expects a different sink type.
    const decode list = [](netbuf& m, recorder* r) { programsList::received(m, r); };
    const decode prog = [](netbuf& m, recorder* r) { programs::received(m, r); };
    const decode tr = [](netbuf& m, recorder* r) { translations::received(m, r); };
    const decode pl = [](netbuf& m, recorder* r) { plugins_list::received(m, r); };
    const decode p2 = [](netbuf& m, recorder* r) { plugins::received(m, r); };
    struct row {
        decode f;
        const char* name;
        std::string expect;  // empty: no call
    } rows[] = {
        {list, "list", "list 2:file_name=a.plugin;size=10;uniq=u1;file_name=b.plugin;"},
        {list, "boot_none", "boot_none"},
        {list, "translations", "translations PACK"},
        {pl, "list", "list 2:file_name=a.plugin;size=10;uniq=u1;file_name=b.plugin;"},
        {pl, "list_empty", "list 0:"},
        {prog, "start_full", "start key1 text 1000 [t2] 3"},
        {prog, "start_short", "start key1 text 1000 [] 0"},
        {prog, "data", "data key1 0001" + hex("chunk")},
        {prog, "done", "done key1"},
        {prog, "error", "error key1 bad"},
        {prog, "cancelled", "cancelled key1"},
        {tr, "tr_start", "tstart 77 500"},
        {tr, "tr_data", "tdata 77 xyz"},
        {tr, "tr_done", "tdone 77"},
        {tr, "tr_error", "terror 77 no such translation"},
        {p2, "p2_pkt", "pkt 12 bytes"},
        {p2, "p2_complete", "complete 12"},
        {p2, "p2_error", "terror 12 no such package"},  // one override serves both id-keyed sinks
        {p2, "p2_done", ""},
        {list, "done", ""},
    };
    // Each row gets its own recorder, and the whole vector is compared, so a second callback fails
    // as well as a missing one. The two rows without an expected line show that a name foreign to
    // the channel is passed over without an error or a call.
    for (auto& r : rows) {
        recorder rec;
        netbuf m = message(r.name);
        r.f(m, &rec);
        EXPECT_EQ(rec.events, r.expect.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.expect})
            << r.name;
    }
}

// Fields are read from the end, starting with the name, so cutting bytes off the front removes
// what is read last. In the start_short row the key and text are still whole and only the size
// fails, yet no callback may have run by then.
TEST(service_channels, short_messages_fail_without_calling_the_sink) {
    struct row {
        std::string bytes;
        bool programs;
    } rows[] = {
        {"", false},
        {py().at("p2_pkt").substr(py().at("p2_pkt").size() - 4), false},  // "pkt" without its id
        {py().at("done").substr(py().at("done").size() - 5), true},        // "done" without its key
        {py().at("start_short").substr(2), true},                          // size cut short
    };
    for (auto& r : rows) {
        recorder rec;
        netbuf m = netbuf::from_string(r.bytes);
        const std::string err = error_of([&] {
            if (r.programs)
                programs::received(m, &rec);
            else
                plugins::received(m, &rec);
        });
        EXPECT_EQ(err, packet_parse_e) << hex(r.bytes);
        EXPECT_TRUE(rec.events.empty()) << hex(r.bytes);
    }
}

// An empty language or country adds no key, and entries already in the map stay: one entry becomes
// two with the country, then three with the language.
TEST(service_channels, boot_query_adds_only_what_is_given) {
    string_map q{{"a", "1"}};
    programsList::start_boot_query(q, "", "CH");
    EXPECT_EQ(q, (string_map{{"a", "1"}, {"__Vorq Launchpad__web_country", "CH"}}));
    programsList::start_boot_query(q, "fr", "");
    EXPECT_EQ(q.at("__Vorq Launchpad__web_language"), "fr");
    EXPECT_EQ(q.size(), 3u);
}

}  // namespace
