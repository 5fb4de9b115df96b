// The modules on a real program interface over a session whose channel is
// a recorder: the chat's line rules, and the recording module's answer to
// a peer's permission request.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "modules/chat.h"
#include "common/configuration.h"
#include "common/plugin_host.h"
#include "common/plugin_session.h"
#include "common/tests/common_fixture.h"
#include "common/tests/quiet_session.h"
#include "common/tests/recording_link.h"
#include "tovu-rpt/init.h"
#include "modules/modules.h"
#include "modules/recorder.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using velmora_test::event_recorder;

TEST(ChatLines, ReceivedAndSentTextsTable) {
    struct row {
        const char* text;
        const char* role;
        const char* stored;
        const char* origin;
        const char* header;
    } rows[] = {
        {"Client word", "client", "word", "client", "false"},
        {"\xEF\xBB\xBFone\r\ntwo", "desk", "one<br/>two", "", ""},
        {"a\nb<br>c", "desk", "a<br/>b<br/>c", "", ""},
        {"<B><FONT COLOR=007CC3>Desk<font color=000000> : </b>hi", "client", "hi", "desk", ""},
        {"", "desk", "", "", ""},
    };
    for (const row& r : rows) {
        chat::line_map line = chat::make_line(r.text, r.role);
        EXPECT_EQ(line["text"], r.stored) << r.text;
        EXPECT_EQ(line["origin"], r.origin) << r.text;
        EXPECT_EQ(line["header"], r.header) << r.text;
    }
    EXPECT_EQ(chat::header_prefix("client", "simple"), "Client ");
    EXPECT_EQ(chat::header_prefix("other", "x"), chat::k_desk_prefix);
    EXPECT_EQ(std::string(chat::k_client_prefix).size(), 54u);
    EXPECT_EQ(std::string(chat::k_desk_prefix).size(), 52u);
    EXPECT_EQ(chat::transcript(vorqjson::element()), "");
}

// Text kept as valid UTF-8 without control characters: each ill-formed
// part becomes one U+FFFD, controls but tab, line feed and carriage return
// go, well-formed characters of every length stay.
TEST(ChatLines, TextIsCleanedToValidUtf8) {
    const std::string r = "\xEF\xBF\xBD";
    struct row {
        std::string in, out;
    } rows[] = {
        {"plain text\tand\r\nlines", "plain text\tand\r\nlines"},
        {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBB\xBF", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBB\xBF"},
        {std::string("a\x01\x00\x1B\x7F" "b", 6), "ab"},
        {"a\xC2\x85\xC2\x9F" "b\xC2\xA0", "ab\xC2\xA0"},
        {"a\xED\xA0\x80" "b", "a" + r + r + r + "b"},          // an encoded lone surrogate
        {"a\xC0\xAF" "b", "a" + r + r + "b"},                   // overlong
        {"a\xF4\x90\x80\x80" "b", "a" + r + r + r + r + "b"},   // past U+10FFFF
        {"a\xE2\x82", "a" + r},                                // cut off at the end
        {"a\xE2\x82" "b", "a" + r + "b"},
        {"\x80\xFF\xF5", r + r + r},
    };
    for (const row& c : rows)
        EXPECT_EQ(chat::clean_text(c.in), c.out) << c.in;
}

class trans_recorder : public plugin_abi::counted<plugin_abi::socket_trans> {
public:
    explicit trans_recorder(event_recorder& events) : m_events(events) {}
    int32_t version() override { return 1; }
    int32_t send(xapi_in<netbuf> data) override {
        netbuf b;
        data.copy_to(b);
        std::string command, what;
        bool value = false;
        tovu_packet<std::string>::pop(b, command);
        tovu_packet<std::string>::pop(b, what);
        tovu_packet<bool>::pop(b, value);
        m_events.add(command + " " + what, value ? "true" : "false");
        return 0;
    }

private:
    event_recorder& m_events;
};

class answer_handler : public plugin::state_callback_proxy {
public:
    explicit answer_handler(const char* answer) : m_answer(answer) {}
    vorqjson::element handle_callback_(const std::string&, const vorqjson::element&) override {
        ++m_calls;
        vorqjson::element e;
        *e.make_string() = m_answer;
        return e;
    }
    int calls() const { return m_calls.load(); }
    std::string m_answer;
    std::atomic<int> m_calls{0};
};

class Modules : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        velmora_test::start_plugin_host([](velmora::plugin_init_impl*) {
            register_chat_plugin();
            register_recording_plugin();
        });
    }
    void TearDown() override {
        if (m_program)
            m_program.get()->clear_program_interface();
        session_fixture::TearDown();
    }

    plugin_abi::plugin_factory factory(const std::string& name) {
        for (const auto& r : velmora::plugin_host()->registry())
            if (r.name == name)
                return r.factory;
        return nullptr;
    }

    velmora::program_ptr make(const std::string& node) {
        m_program = velmora_test::recorded_program(node, true, m_session, m_link);
        return m_program;
    }

    tovu::object<velmora_test::quiet_session> m_session;
    tovu::object<velmora_test::recording_link> m_link;
    velmora::program_ptr m_program;
};

// Recording here acts on this machine: without a local yes (no handler, or
// another answer) the peer hears no; the user's yes grants it. The setting
// "recording.permission" says "allow" or "deny" without asking; "ask" asks.
TEST_F(Modules, APeersPermissionRequestNeedsTheLocalYes) {
    struct row {
        const char* answer;   // null: no handler
        const char* setting;  // null: unset
        const char* granted;
    } rows[] = {{nullptr, nullptr, "false"}, {"no", nullptr, "false"}, {"true", nullptr, "true"},
                {nullptr, "allow", "true"},  {"true", "deny", "false"}, {"true", "ask", "true"},
                {nullptr, "ask", "false"}};
    int n = 0;
    for (const row& r : rows) {
        const std::string node = "ss.mod" + std::to_string(++n) + "_d";
        velmora::program_ptr p = make(node);
        // As a session's node: its settings are the process's levels.
        velmora::configuration_simple(node)->set_vector(
            "settings.paths", velmora::configuration_simple("")->get_vector("config.settings.paths"));
        plugin::state settings(p.get()->get_state(xapi_in<std::string>(std::string())));
        settings.state_settings_init();
        if (r.setting) {
            vorqjson::element choice;
            *choice.make_string() = r.setting;
            ASSERT_TRUE(settings.state_settings_set("recording.permission", choice, plugin_abi::ConfigurationIni));
        }
        ASSERT_EQ(settings.state_settings_get_str("recording.permission"), r.setting ? r.setting : "ask");
        tovu_abi::refc_obj<answer_handler> handler;
        if (r.answer) {
            handler = new answer_handler(r.answer);
            handler.get()->state_init(p.get()->get_state(xapi_in<std::string>(std::string())));
            handler.get()->state_callback_add("recording.permission_request");
        }
        tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> sip(factory("recording")(p.get()));
        event_recorder events;
        tovu_abi::refc_obj<plugin_abi::socket_trans> trans(new trans_recorder(events));
        tovu_abi::refc_obj<plugin_abi::socket_sink> sink(sip.get()->create_sink(trans.get()));
        netbuf garbage;
        garbage.append("\x05");
        sink.get()->received(xapi_in<netbuf>(garbage));
        netbuf request;
        tovu_packet<std::string>::push(request, "permission");
        tovu_packet<std::string>::push(request, "request");
        sink.get()->received(xapi_in<netbuf>(request));
        EXPECT_TRUE(events.wait("notify permission", r.granted))
            << (r.answer ? r.answer : "none") << " " << (r.setting ? r.setting : "unset");
        EXPECT_EQ(events.size(), 1u);
        if (handler)
            EXPECT_EQ(handler.get()->calls(), r.setting && std::string(r.setting) != "ask" ? 0 : 1);
        sink.get()->closed();
        sip.get()->stop();
        if (handler)
            handler.get()->state_callback_clear();
        settings.state_settings_erase("recording.permission", plugin_abi::ConfigurationIni);
        m_program.get()->clear_program_interface();
        m_program = velmora::program_ptr();
    }
}

// Lines through "chat.append": translated with their own keys, attach
// lines stored as remote without the prefix, a packet that does not parse
// adds nothing.
TEST_F(Modules, AppendedLinesAreStoredAsThePartSays) {
    velmora::program_ptr p = make("ss.chat1_d");
    tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> sip(factory("chat")(p.get()));
    auto append = [&](const std::map<std::string, std::string>& m) {
        p.get()->chat_append(xapi_in<std::map<std::string, std::string>>(m));
    };
    append({{"text", "got %1"}, {"%1", "x.txt"}, {"translate", "true"}, {"header", "simple"}});
    append({{"text", "Client attached"}, {"chat_attach", "1"}});
    netbuf junk;
    junk.append("\x01\x02");
    p.get()->callback_invoke(xapi_in<std::string>(std::string("chat.append")), xapi_in<netbuf>(junk));
    plugin::state chat(p.get()->get_state(xapi_in<std::string>(std::string("chat"))));
    vorqjson::element lines = chat.state_get_raw("lines");
    ASSERT_TRUE(lines.c_array());
    ASSERT_EQ(lines.c_array()->size(), 2u);
    const vorqjson::element& first = (*lines.c_array())[0];
    EXPECT_EQ(first.c_get_value_auto("text", nullptr, ""), "got x.txt");
    EXPECT_EQ(first.c_get_value_auto("text_all", nullptr, ""), "Desk got x.txt");
    EXPECT_EQ(first.c_get("translate"), nullptr);
    const vorqjson::element& second = (*lines.c_array())[1];
    EXPECT_EQ(second.c_get_value_auto("text", nullptr, ""), "attached");
    EXPECT_EQ(second.c_get_value_auto("remote", nullptr, ""), "true");
    EXPECT_EQ(second.c_get_value_auto("origin", nullptr, ""), "client");
    sip.get()->stop();
}

// What crosses the chat socket: the byte-order mark and the line's
// "text_all", nothing else; a received message is one line.
TEST_F(Modules, ChatSocketBytes) {
    velmora::program_ptr p = make("ss.chatsock_d");
    tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> sip(factory("chat")(p.get()));
    tovu_abi::refc_obj<velmora_test::recording_trans> trans(new velmora_test::recording_trans);
    tovu_abi::refc_obj<plugin_abi::socket_sink> sink(sip.get()->create_sink(trans.get()));
    plugin::state node(p.get()->get_state(xapi_in<std::string>(std::string())));
    vorqjson::element text;
    *text.make_string() = "hi";
    node.state_callback_invoke("chat.send", text, false).sync(-1, false);
    *text.make_string() = "";
    node.state_callback_invoke("chat.send", text, false).sync(-1, false);
    netbuf in;
    in.append(std::string(chat::k_bom) + "Client one\r\ntwo");
    sink.get()->received(xapi_in<netbuf>(in));
    const std::vector<std::string> sent = trans.get()->all();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::string(chat::k_bom) + chat::k_desk_prefix + "hi");
    EXPECT_EQ(sent[1], std::string(chat::k_bom) + chat::k_desk_prefix);
    vorqjson::element lines = plugin::state(p.get()->get_state(xapi_in<std::string>(std::string("chat"))))
                                  .state_get_raw("lines");
    ASSERT_EQ(lines.c_array()->size(), 3u);
    const vorqjson::element& got = (*lines.c_array())[2];
    EXPECT_EQ(got.c_get_value_auto("text", nullptr, ""), "one<br/>two");
    EXPECT_EQ(got.c_get_value_auto("remote", nullptr, ""), "true");
    EXPECT_EQ(got.c_get_value_auto("header", nullptr, ""), "false");
    EXPECT_EQ(got.c_get_value_auto("text_all", nullptr, ""), std::string(chat::k_client_prefix) + "one<br/>two");
    sink.get()->closed();
    sip.get()->stop();
}

// What a peer sends on the chat socket is a line a person could type: a
// message past the longest line is dropped with a log line, a line's text is
// cleaned; the whole chat is bounded too, for local lines as well, which
// are refused with an error.
TEST_F(Modules, ChatLinesAreBoundedAndCleaned) {
    velmora::program_ptr p = make("ss.chatbound_d");
    tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> sip(factory("chat")(p.get()));
    tovu_abi::refc_obj<velmora_test::recording_trans> trans(new velmora_test::recording_trans);
    tovu_abi::refc_obj<plugin_abi::socket_sink> sink(sip.get()->create_sink(trans.get()));
    plugin::state chat(p.get()->get_state(xapi_in<std::string>(std::string("chat"))));
    auto count = [&] {
        vorqjson::element lines = chat.state_get_raw("lines");
        return lines.c_array() ? lines.c_array()->size() : size_t(0);
    };
    for (size_t size : {size_t(16) << 20, size_t(4) << 20, chat::k_max_text_bytes + 1}) {
        netbuf in;
        in.append(std::string(chat::k_bom) + chat::k_client_prefix + std::string(size, 'x'));
        sink.get()->received(xapi_in<netbuf>(in));
    }
    EXPECT_EQ(count(), 0u);
    EXPECT_TRUE(logged("refused"));
    netbuf dirty;
    dirty.append(std::string("a\x01" "b\xED\xA0\x80" "c\x1B[2Jd", 12));
    sink.get()->received(xapi_in<netbuf>(dirty));
    ASSERT_EQ(count(), 1u);
    const vorqjson::element first = (*chat.state_get_raw("lines").c_array())[0];
    EXPECT_EQ(first.c_get_value_auto("text", nullptr, ""), "ab\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "c[2Jd");

    // Local lines of the longest length fill the chat up to the bound of
    // its transcript; then nothing more is taken, and a "send" fails with
    // the reason.
    const std::string longest(chat::k_max_text_bytes, 'y');
    const std::map<std::string, std::string> line{{"text", longest}, {"header", "simple"}};
    size_t stored = count();
    for (int i = 0; i < 100; ++i)
        p.get()->chat_append(xapi_in<std::map<std::string, std::string>>(line));
    ASSERT_GT(count(), stored);
    ASSERT_LT(count(), stored + 100);
    stored = count();
    const std::string all = chat::transcript(chat.state_get_raw("lines"));
    EXPECT_LE(all.size(), chat::k_max_chat_bytes);
    EXPECT_GT(all.size() + chat::transcript_bytes(5 + longest.size()), chat::k_max_chat_bytes);
    EXPECT_EQ(all.size(), [&] {
        size_t sum = 0;
        const vorqjson::element lines = chat.state_get_raw("lines");
        for (const vorqjson::element& e : *lines.c_array())
            sum += chat::transcript_bytes(e.c_get_value_auto("text_all", nullptr, "").size());
        return sum;
    }());
    EXPECT_TRUE(logged("chat full"));
    // What is left takes short lines until it too is full.
    const std::map<std::string, std::string> short_line{{"text", "hi"}, {"header", "simple"}};
    for (int i = 0; i < 1000; ++i)
        p.get()->chat_append(xapi_in<std::map<std::string, std::string>>(short_line));
    ASSERT_GT(count(), stored);
    ASSERT_LT(count(), stored + 1000);
    stored = count();
    EXPECT_LE(chat::transcript(chat.state_get_raw("lines")).size(), chat::k_max_chat_bytes);
    plugin::state node(p.get()->get_state(xapi_in<std::string>(std::string())));
    vorqjson::element text;
    *text.make_string() = "hi";
    tovu::fut<vorqjson::element> refused = node.state_callback_invoke("chat.send", text, false);
    EXPECT_THROW(refused.sync(-1, true), tovu::exception);
    EXPECT_EQ(count(), stored);
    sink.get()->closed();
    sip.get()->stop();
    // The module made again for the same session (a new negotiation)
    // counts the lines kept.
    sip = factory("chat")(p.get());
    p.get()->chat_append(xapi_in<std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"text", "hi"}}));
    EXPECT_EQ(count(), stored);
    sip.get()->stop();
}

// Two sessions choose the same folder at the same moment and record chat
// lines from several threads: two complete files, never one name twice.
TEST_F(Modules, TwoSessionsRecordAtOnce) {
    velmora_test::temp_dir folder;
    struct one {
        velmora::program_ptr program;
        tovu::object<velmora_test::quiet_session> session;
        tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> chat, recording;
    } sessions[2];
    for (int i = 0; i < 2; ++i) {
        sessions[i].program = make("ss.two" + std::to_string(i) + "_d");
        sessions[i].session = m_session;
        sessions[i].chat = factory("chat")(sessions[i].program.get());
        sessions[i].recording = factory("recording")(sessions[i].program.get());
    }
    m_program = velmora::program_ptr();
    vorqjson::element where;
    *where.make_string() = folder.path();
    std::vector<tovu::fut<vorqjson::element>> chosen;
    for (auto& s : sessions)
        chosen.push_back(plugin::state(s.program.get()->get_state(xapi_in<std::string>(std::string())))
                             .state_callback_invoke("recording.destination.select", where, false));
    for (auto& f : chosen)
        f.sync(-1, false);
    std::vector<std::thread> writers;
    for (auto& s : sessions)
        for (int t = 0; t < 2; ++t)
            writers.emplace_back([&s, t] {
                for (int n = 0; n < 50; ++n) {
                    const std::map<std::string, std::string> line{
                        {"text", "line " + std::to_string(t) + "." + std::to_string(n)}, {"send", "false"}};
                    s.program.get()->chat_append(xapi_in<std::map<std::string, std::string>>(line));
                }
            });
    for (auto& w : writers)
        w.join();
    for (auto& s : sessions) {
        s.chat.get()->stop();
        s.recording.get()->stop();
    }
    std::vector<std::string> files;
    for (const std::string& f : velmora_test::folder_entries(folder.path()))
        files.push_back(folder.path() + "/" + f);
    ASSERT_EQ(files.size(), 2u);
    for (auto& s : sessions) {
        s.recording = tovu_abi::refc_obj<plugin_abi::session_plugin_ifc>();
        s.program.get()->clear_program_interface();
    }
    // A recorder closes its file on its own thread, at the latest when it
    // goes; the reader checks each file after that.
    ASSERT_TRUE(velmora_test::eventually(
        [] { return tovu::counter_value(&vorq_recording::g_recorder_count) == 0; }));
    for (const std::string& f : files) {
        EXPECT_NE(velmora_test::read_file(f).find("line 1.49"), std::string::npos);
        int status = 0;
        const std::string out = velmora_test::run(
            "python3 " + velmora_test::test_file("rec_reader.py") + " " + velmora_test::quote(f) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
    }
}

}  // namespace
