// The system-information socket against a recorded peer: both dialects,
// the level pulls, pushed samples, reports and logs, consent, and bad input.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tovu-rpt/files.h"
#include "modules/sysinfo/tests/sysinfo_peer.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/zstream.h"

namespace {

using sysinfo_test::peer;
using velmora_test::event_recorder;

// A message whose fields pop in the order given: the first one is the
// command. Numbers are 64-bit unsigned; netbufs are buffers.
struct field {
    enum kind { word, id, number32, buffer, element } k;
    std::string s;
    uint64_t n = 0;
    netbuf b;
    vorqjson::element e;
    field(const char* v) : k(word), s(v) {}
    field(const std::string& v) : k(word), s(v) {}
    static field u64(uint64_t v) { field f(""); f.k = id; f.n = v; return f; }
    static field i32(int32_t v) { field f(""); f.k = number32; f.n = uint64_t(v); return f; }
    static field buf(const netbuf& v) { field f(""); f.k = buffer; f.b = v; return f; }
    static field json(const std::string& text) {
        field f("");
        f.k = element;
        vorqjson::element::parse_json(f.e, text.data(), int(text.size()));
        return f;
    }
};

netbuf message(const std::vector<field>& fields) {
    netbuf m;
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
        switch (it->k) {
        case field::word: tovu_packet<std::string>::push(m, it->s); break;
        case field::id: tovu_packet<uint64_t>::push(m, it->n); break;
        case field::number32: tovu_packet<int32_t>::push(m, int32_t(it->n)); break;
        case field::buffer: tovu_packet<netbuf>::push(m, it->b); break;
        case field::element: it->e.push(m); break;
        }
    }
    return m;
}

netbuf gzip(const std::string& text) {
    netbuf out;
    tovu::zlib_compress z(true);
    z.push(out, text.data(), text.size());
    z.finish(out);
    return out;
}

netbuf bytes_of(const std::string& s) {
    netbuf b;
    b.append(s);
    return b;
}

std::string pop_string(netbuf& b) {
    std::string s;
    tovu_packet<std::string>::pop(b, s);
    return s;
}

// The words a recorded message starts with, popped as strings while they are.
std::string head(const std::string& bytes, int words) {
    netbuf b = bytes_of(bytes);
    std::string out;
    for (int i = 0; i < words; ++i) {
        try {
            out += (i ? " " : "") + pop_string(b);
        } catch (...) {
            break;
        }
    }
    return out;
}

// Waits until a message on what ("socket" or "session") starts with the
// words; its index in the record.
size_t wait_sent(event_recorder& r, const std::string& what, const std::string& words, size_t from = 0) {
    const int n = int(std::count(words.begin(), words.end(), ' ')) + 1;
    size_t found = size_t(-1);
    r.wait_for([&](const std::vector<event_recorder::entry>& all) {
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].what == what && head(all[i].value, n) == words) {
                found = i;
                return true;
            }
        return false;
    });
    return found;
}

std::string folder(const std::string& name) {
    const std::string f = tovu::get_current_dir() + "/" + name;
    tovu::create_directory_tree(f);
    return f;
}

// The test's own programs first on the search path: an xdg-open that
// records what it opens, and the system_profiler stand-in (or none).
class search_path {
public:
    explicit search_path(bool profiler) : m_old(getenv("PATH") ? getenv("PATH") : "") {
        const std::string bin = folder("bin");
        opened = bin + "/opened.txt";
        tovu::put_file(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
        chmod((bin + "/xdg-open").c_str(), 0755);
        std::string path = bin + ":";
        if (profiler)
            path += std::string(VELMORA_SOURCE_DIR) + "/platform/system_profiler:";
        else
            path = bin + ":/usr/bin:/bin";
        setenv("PATH", (profiler ? path + m_old : path).c_str(), 1);
    }
    ~search_path() { setenv("PATH", m_old.c_str(), 1); }
    std::string opened;

private:
    std::string m_old;
};

vorqjson::element yes() {
    vorqjson::element e;
    *e.make_number() = 1;
    return e;
}

TEST(sysinfo_socket, opening_sends_the_inventory_and_the_platform_line) {
    peer p(11, folder("instance"), nullptr);
    const size_t simple = wait_sent(p.sent, "socket", "report simple");
    netbuf b = bytes_of(p.sent.get()[simple].value);
    pop_string(b);
    pop_string(b);
    vorqjson::element inventory;
    inventory.pop(b, false);
    EXPECT_TRUE(inventory.c_get("cpu_count"));
    EXPECT_TRUE(p.sent.wait_for([](const std::vector<event_recorder::entry>& all) {
        for (const auto& e : all)
            if (e.what == "session" && e.value.compare(0, 14, "remote_info : ") == 0)
                return true;
        return false;
    }));
}

TEST(sysinfo_socket, detailed_report_counts_and_a_report_without_id_lands_under_the_counter) {
    search_path path(true);
    const std::string instance = folder("instance_report");
    peer p(11, instance, nullptr);
    EXPECT_EQ(1, *p.invoke("detailed_report", vorqjson::element()).c_number());
    EXPECT_EQ(2, *p.invoke("detailed_report", vorqjson::element()).c_number());
    const size_t second = wait_sent(p.sent, "socket", "request report mac");
    wait_sent(p.sent, "socket", "request report mac", second + 1);

    // "cancel" with text sends nothing; with a number it stops that report.
    vorqjson::element text;
    *text.make_string() = "2";
    EXPECT_TRUE(p.invoke("cancel", text).is_null());
    vorqjson::element two;
    *two.make_number() = 2;
    p.invoke("cancel", two);
    const size_t stop = wait_sent(p.sent, "socket", "report stop");
    netbuf b = bytes_of(p.sent.get()[stop].value);
    pop_string(b);
    pop_string(b);
    uint64_t id = 0;
    tovu_packet<uint64_t>::pop(b, id);
    EXPECT_EQ(2u, id);
    for (size_t i = 0; i < stop; ++i)
        EXPECT_NE("report stop", head(p.sent.get()[i].value, 2));

    velmora_test::log_capture log;
    p.receive(message({"report", "status", field::u64(2), "short", field::i32(40), "half\nway"}));
    p.receive(message({"report", "detail", "mac", field::buf(gzip("<plist/>\n"))}));
    p.receive(message({"report", "detail", "mac", field::buf(gzip("never asked")), field::u64(9)}));
    ASSERT_TRUE(log.wait_for("a report never asked for"));
    plugin::state s = p.state();
    std::string status, type, shorttext;
    EXPECT_TRUE(s.state_get("remote.2.status", status));
    EXPECT_EQ("received", status);
    EXPECT_TRUE(s.state_get("remote.2.type", type));
    EXPECT_EQ("mac", type);
    EXPECT_FALSE(s.state_get("remote.9.status", status));
    EXPECT_TRUE(s.state_get("remote.2.short", shorttext));
    EXPECT_EQ("half<br/>way", shorttext);
    std::string stored;
    tovu::get_file(stored, instance + "/remote_info.spx");
    EXPECT_EQ("<plist/>\n", stored);
    ASSERT_TRUE(log.wait_for("got report: 2"));
}

TEST(sysinfo_socket, a_version_11_peer_is_pulled_by_level_each_after_its_answer_and_period) {
    peer p(11, folder("instance_pull"), nullptr);
    vorqjson::element enable, disable;
    *enable.make_string() = "enable";
    *disable.make_string() = "disable";
    const size_t start = p.sent.size();
    p.invoke("tracking", enable);
    const size_t low = wait_sent(p.sent, "socket", "request info low", start);
    const size_t medium = wait_sent(p.sent, "socket", "request info medium", start);
    const size_t high = wait_sent(p.sent, "socket", "request info high", start);
    EXPECT_LT(low, medium);
    EXPECT_LT(medium, high);
    const int64_t first = p.sent.get()[high].at;
    // The answer comes late: the next request waits for it.
    const size_t later = p.sent.size();
    velmora_test::log_capture log;
    EXPECT_FALSE(p.sent.wait_for([&](const std::vector<event_recorder::entry>& all) {
        for (size_t i = later; i < all.size(); ++i)
            if (head(all[i].value, 3) == "request info high")
                return true;
        return false;
    }, 2600));
    const int64_t answered = tovu::relative_time();
    p.receive(message({"info", "high", field::json("{\"cpu_usage\":5,\"memory\":40}")}));
    const size_t again = wait_sent(p.sent, "socket", "request info high", later);
    EXPECT_GE(p.sent.get()[again].at, answered);
    EXPECT_GE(p.sent.get()[again].at - first, 2000);
    std::string status;
    vorqjson::element figures;
    ASSERT_TRUE(p.state().state_get("tracking_data.high", figures));
    EXPECT_EQ(5, *figures.c_get("cpu_usage")->c_number());

    // Disabled, an answer starts nothing; the next enable asks again.
    p.invoke("tracking", disable);
    EXPECT_TRUE(p.state().state_get("tracking.status", status));
    EXPECT_EQ("false", status);
    const size_t off = p.sent.size();
    p.receive(message({"info", "medium", field::json("{}")}));
    p.invoke("tracking", enable);
    const size_t back = wait_sent(p.sent, "socket", "request info low", off);
    for (size_t i = off; i < back; ++i)
        EXPECT_NE("request info", head(p.sent.get()[i].value, 2)) << i;
    p.invoke("tracking", disable);
}

TEST(sysinfo_socket, a_version_10_peer_is_asked_to_push_and_its_samples_land_by_group) {
    peer p(10, folder("instance_push"), nullptr);
    vorqjson::element enable;
    *enable.make_string() = "enable";
    p.invoke("tracking", enable);
    wait_sent(p.sent, "socket", "tracking request");
    velmora_test::log_capture log;
    p.receive(message({"tracking", "data", field::json("{\"cpu_usage\":7}"), field::i32(0)}));
    p.receive(message({"tracking", "data", field::json("{\"AC\":[]}"), field::i32(1)}));
    p.receive(message({"tracking", "data", field::json("{\"uptime\":\"9\"}"), field::i32(2)}));
    p.receive(message({"tracking", "data", field::json("{\"x\":1}"), field::i32(3)}));
    ASSERT_TRUE(log.wait_for("bad tracking sample"));
    vorqjson::element e;
    ASSERT_TRUE(p.state().state_get("tracking_data.high", e));
    EXPECT_EQ(7, *e.c_get("cpu_usage")->c_number());
    ASSERT_TRUE(p.state().state_get("tracking_data.medium", e));
    ASSERT_TRUE(p.state().state_get("tracking_data.low", e));
    EXPECT_EQ("9", *e.c_get("uptime")->c_string());
}

// The setting "sysinfo.share" decides without asking when it says "allow" or
// "deny"; "ask" (or nothing) leaves it to the user's answer.
TEST(sysinfo_socket, the_log_and_figures_go_only_after_the_local_user_said_yes) {
    struct row {
        const char* name;
        const vorqjson::element* answer;  // null: no prompt handler at all
        const char* share;                // the setting, null: unset
        bool sent;
    };
    const vorqjson::element y = yes(), no = [] {
        vorqjson::element e;
        *e.make_number() = 0;
        return e;
    }(), empty = [] {
        vorqjson::element e;
        *e.make_string() = "";
        return e;
    }(), never;
    const row rows[] = {{"no handler", nullptr, nullptr, false}, {"yes", &y, nullptr, true},
                        {"no", &no, nullptr, false},          {"empty", &empty, nullptr, false},
                        {"no answer", &never, nullptr, false}, {"allowed without asking", nullptr, "allow", true},
                        {"denied despite a yes", &y, "deny", false}, {"ask", &y, "ask", true},
                        {"ask without a handler", nullptr, "ask", false}};
    // The module's settings schema, as its registration gives it.
    sysinfo_test::root_state();
    static const bool registered = (register_sysinfo_plugin(), true);
    (void)registered;
    for (const row& r : rows) {
        velmora_test::scoped_time_scale fast(r.answer == &never ? 200 : 1);
        velmora_test::log_capture log;
        peer p(11, folder(std::string("instance_consent_") + std::to_string(&r - rows)), r.answer);
        plugin::state settings = p.state();
        settings.state_settings_init();
        if (r.share) {
            vorqjson::element share;
            *share.make_string() = r.share;
            ASSERT_TRUE(settings.state_settings_set("sysinfo.share", share, plugin_abi::ConfigurationIni));
        } else {
            settings.state_settings_erase("sysinfo.share", plugin_abi::ConfigurationIni);
        }
        ASSERT_EQ(settings.state_settings_get_str("sysinfo.share"), r.share ? r.share : "ask") << r.name;
        p.receive(message({"request", "log"}));
        p.receive(message({"request", "info", "high", field::buf(netbuf())}));
        p.receive(message({"request", "log"}));
        const size_t asked = r.answer && (!r.share || std::string(r.share) == "ask") ? 1u : 0u;
        if (r.sent) {
            const size_t first = wait_sent(p.sent, "socket", "log_file");
            wait_sent(p.sent, "socket", "log_file", first + 1);
            EXPECT_EQ(asked, p.sent.times("asked", "log").size()) << r.name;
            netbuf b = bytes_of(p.sent.get()[first].value);
            pop_string(b);
            netbuf data;
            tovu_packet<netbuf>::pop(b, data);
            const std::string file = tovu::get_current_dir() + "/log.gz";
            tovu::put_file(file, data);
            int status = -1;
            velmora_test::run("gunzip -t " + file, &status);
            EXPECT_EQ(0, status) << r.name;
        } else {
            ASSERT_TRUE(log.wait_for("did not allow the peer's log request")) << r.name;
            for (const auto& e : p.sent.get())
                EXPECT_NE("log_file", head(e.value, 1)) << r.name;
            // Asked (perhaps after the time limit said no), or never.
            if (asked)
                EXPECT_TRUE(p.sent.wait("asked", "log")) << r.name;
            else
                EXPECT_EQ(0u, p.sent.times("asked", "log").size()) << r.name;
        }
    }
    peer(11, folder("instance_consent_end"), nullptr).state().state_settings_erase("sysinfo.share",
                                                                                     plugin_abi::ConfigurationIni);
}

TEST(sysinfo_socket, a_report_for_the_peer_is_the_tools_output_and_a_failing_one_says_faled) {
    vorqjson::element y = yes();
    {
        search_path path(true);
        peer p(11, folder("instance_make"), &y);
        p.receive(message({"request", "report", "mac", field::u64(7)}));
        const size_t detail = wait_sent(p.sent, "socket", "report detail");
        wait_sent(p.sent, "socket", "report status", detail);
        netbuf b = bytes_of(p.sent.get()[detail].value);
        pop_string(b);
        pop_string(b);
        EXPECT_EQ("mac", pop_string(b));
        netbuf data;
        tovu_packet<netbuf>::pop(b, data);
        netbuf xml;
        tovu::zlib_decompress z(true);
        z.push(xml, data);
        EXPECT_NE(std::string::npos, xml.to_string().find("<plist version=\"1.0\">"));
        std::string status;
        p.sent.wait_for([&](const std::vector<event_recorder::entry>&) {
            return p.state().state_get("local.7.status", status) && status == "delete";
        }, 100);
    }
    search_path path(false);
    peer p(11, folder("instance_fail"), &y);
    p.receive(message({"request", "report", "mac", field::u64(8)}));
    std::vector<std::string> statuses;
    p.sent.wait_for([&](const std::vector<event_recorder::entry>& all) {
        statuses.clear();
        for (const auto& e : all)
            if (head(e.value, 2) == "report status") {
                netbuf b = bytes_of(e.value);
                pop_string(b);
                pop_string(b);
                uint64_t id = 0;
                tovu_packet<uint64_t>::pop(b, id);
                statuses.push_back(pop_string(b));
            }
        return statuses.size() == 3;
    });
    EXPECT_EQ((std::vector<std::string>{"start", "faled", "delete"}), statuses);
}

TEST(sysinfo_socket, a_legacy_peer_speaks_remote_info_commands_without_tracking) {
    search_path path(true);
    vorqjson::element y = yes();
    const std::string instance = folder("instance_legacy");
    peer p(9, instance, &y);
    vorqjson::element enable;
    *enable.make_string() = "enable";
    EXPECT_THROW(p.invoke("tracking", enable), tovu::exception);
    bool mode = false;
    EXPECT_TRUE(p.state().state_get("compatibility_mode", mode));
    EXPECT_TRUE(mode);

    EXPECT_EQ(1, *p.invoke("detailed_report", vorqjson::element()).c_number());
    const size_t get = wait_sent(p.sent, "session", "remote_info get");
    (void)get;
    velmora_test::log_capture log;
    netbuf init = bytes_of("remote_info : platform=mac&product=Velmora&version=4%2E3");
    tovu_packet<std::string>::push(init, std::string("init"));
    p.receive_legacy(init);
    p.receive_legacy(message({"msinfo32", field::u64(1), field::buf(gzip("Hardware:\r\n")), field::u64(1)}));
    p.receive_legacy(message({"get", field::u64(4)}));
    p.receive_legacy(message({"what"}));
    ASSERT_TRUE(log.wait_for("unknown legacy cmd"));
    const size_t report = wait_sent(p.sent, "session", "remote_info msinfo32");
    netbuf b = bytes_of(p.sent.get()[report].value);
    pop_string(b);
    pop_string(b);
    uint64_t id = 0;
    tovu_packet<uint64_t>::pop(b, id);
    EXPECT_EQ(4u, id);
    netbuf data;
    tovu_packet<netbuf>::pop(b, data);
    netbuf text;
    tovu::zlib_decompress z(true);
    z.push(text, data);
    EXPECT_NE(std::string::npos, text.to_string().find("Hardware:\r\n"));
    vorqjson::element simple;
    ASSERT_TRUE(p.state().state_get("compatibility.simple", simple));
    EXPECT_EQ("4.3", *simple.c_get("version")->c_string());
    std::string stored;
    tovu::get_file(stored, instance + "/remote_info.txt");
    EXPECT_EQ("Hardware:\r\n", stored);
}

TEST(sysinfo_socket, bad_messages_in_both_dialects_are_dropped) {
    netbuf huge_id;
    huge_id.append(std::string(9, '\xff'));
    huge_id.append("\x09", 1);
    tovu_packet<std::string>::push(huge_id, std::string("mac"));
    tovu_packet<std::string>::push(huge_id, std::string("report"));
    tovu_packet<std::string>::push(huge_id, std::string("request"));
    netbuf huge_count;
    huge_count.append("\xff\xff\xff\x7f\x04", 5);
    tovu_packet<std::string>::push(huge_count, std::string("high"));
    tovu_packet<std::string>::push(huge_count, std::string("info"));
    tovu_packet<std::string>::push(huge_count, std::string("request"));
    const std::vector<netbuf> current{
        bytes_of(""), bytes_of("\x05"), huge_id, huge_count,
        message({"info", "high", field::json("[1,2]")}),
        message({"report", "status", field::u64(99), "done"}),
        message({"report", "simple", field::json("\"text\"")}),
        message({"request", "info", std::string(100, 'x'), field::buf(netbuf())}),
        message({"log_file", field::buf(gzip("nobody asked"))}),
        message({"tracking", "data", field::json("{}")}),
    };
    vorqjson::element y = yes();
    velmora_test::log_capture log;
    peer p(11, folder("instance_bad"), &y);
    for (const netbuf& m : current)
        p.receive(m);
    peer legacy(9, folder("instance_bad_legacy"), &y);
    const std::vector<netbuf> old{bytes_of("\x03"), message({"msinfo32", field::u64(5), field::buf(gzip("x"))}),
                                  message({"status", field::u64(1)}), message({"get"}),
                                  message({"log_file", field::buf(bytes_of("not gzip"))})};
    for (const netbuf& m : old)
        legacy.receive_legacy(m);
    // Each dialect's messages run in order: the last one's line comes last.
    ASSERT_TRUE(log.wait_for("message tracking dropped")) << log.text();
    ASSERT_TRUE(log.wait_for("legacy command log_file dropped")) << log.text();
    EXPECT_EQ(current.size() + old.size(), log.count(" dropped")) << log.text();
    vorqjson::element e;
    EXPECT_FALSE(p.state().state_get("tracking_data.high", e));
    EXPECT_FALSE(p.state().state_get("simple", e));
    EXPECT_FALSE(p.state().state_get("remote", e));
    EXPECT_FALSE(tovu::file_exists(tovu::get_current_dir() + "/instance_bad/remote_log.txt"));
}

}  // namespace

namespace {

TEST(sysinfo_socket, offers_11_and_refuses_peers_before_10) {
    event_recorder sent;
    tovu_abi::refc_obj<sysinfo_test::fake_program> program(new sysinfo_test::fake_program(sent, folder("instance_v")));
    tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> s(plugin_sysinfo::create_session(program.get()));
    EXPECT_EQ(11u, s.get()->init());
    struct row {
        uint32_t peer;
        bool accepted;
    };
    for (const row& r : {row{9, false}, row{0, false}, row{10, true}, row{11, true}, row{12, true}}) {
        EXPECT_EQ(r.accepted, s.get()->accept(r.peer)) << r.peer;
        long long version = -1;
        plugin::state(program.get()->get_state(xapi_in<std::string>(std::string("sysinfo")))).state_get("remote_version", version);
        EXPECT_EQ((long long)r.peer, version);
    }
    s.get()->stop();
}

}  // namespace

