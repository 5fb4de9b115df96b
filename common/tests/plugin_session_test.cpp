// The negotiation as a peer drives it, on a program interface over a session
// whose session channel is a recorder, with an in-process plug-in type.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/plugin_def.h"
#include "common/plugin_host.h"
#include "common/plugin_session.h"
#include "common/session.h"
#include "common/tests/common_fixture.h"
#include "common/tests/quiet_session.h"
#include "tovu-rpt/clocks.h"
#include "common/tests/recording_link.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

using velmora::program_ptr;
using velmora_test::recording_link;

std::mutex g_events_mutex;
std::vector<std::string> g_events;
void note(const std::string& e) {
    std::lock_guard<std::mutex> l(g_events_mutex);
    g_events.push_back(e);
}
std::vector<std::string> take_events() {
    std::lock_guard<std::mutex> l(g_events_mutex);
    std::vector<std::string> out;
    out.swap(g_events);
    return out;
}

class recording_sink : public plugin_abi::counted<plugin_abi::socket_sink> {
public:
    int32_t version() override { return 1; }
    void closed() override { note("closed"); }
    void opened() override { note("opened"); }
    void reserved_5() override {}
    int32_t received(xapi_in<netbuf> data) override {
        netbuf b;
        data.copy_to(b);
        note("received " + b.to_string());
        return 0;
    }
    int32_t forwarded(xapi_in<netbuf> data) override {
        netbuf b;
        data.copy_to(b);
        note("forwarded " + b.to_string());
        return 0;
    }
};

class socket_plugin : public plugin_abi::counted<plugin_abi::session_plugin_ifc> {
public:
    int32_t version() override { return 2; }
    void stop() override { note("stop"); }
    uint32_t init() override { return 3; }
    bool accept(uint32_t peer) override { return peer >= 2; }
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans*) override {
        return new recording_sink();
    }
    void start() override {}
};

plugin_abi::session_plugin_ifc* factory(plugin_abi::session_program_ifc*) { return new socket_plugin(); }

using velmora_test::quiet_session;

std::string with_map(const std::string& command, const std::map<std::string, int32_t>& m) {
    netbuf b;
    tovu_packet<std::map<std::string, int32_t>>::push(b, m);
    return command + " " + b.to_string();
}

class PluginSession : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        velmora_test::start_plugin_host(
            [](velmora::plugin_init_impl* host) { host->register_plugin("tsock", factory, nullptr); });
        take_events();
    }

    // A desk or client session on a recording channel, its program
    // interface ready with the listed plug-ins, the plug-in objects made
    // unless asked otherwise.
    program_ptr make(bool desk, const std::vector<std::map<std::string, std::string>>& listed = {},
                     bool objects = true) {
        const std::string node = "ss.pst" + std::to_string(++m_count) + (desk ? "_d" : "_c");
        program_ptr p = velmora_test::recorded_program(node, desk, m_session, m_link);
        // This program interface stands in for the session's own.
        m_session->clear_plugins();
        p.get()->install_handler_proxy(true);
        p.get()->build_plugin_list(listed);
        if (objects)
            p.get()->plugin_init();
        return p;
    }

    void TearDown() override {
        if (m_program)
            m_program.get()->clear_program_interface();
        session_fixture::TearDown();
    }

    int m_count = 0;
    tovu::object<quiet_session> m_session;
    tovu::object<recording_link> m_link;
    program_ptr m_program;
};

// Data and forwarded texts that come before the socket's receiver are handed
// over when it links, data first, then the receiver is opened; "channels" is
// echoed as "init_ok" byte for byte.
TEST_F(PluginSession, HeldDataReachesTheReceiverWhenItLinksBeforeOpened) {
    m_program = make(false);
    velmora::session_program_ifc_imp& p = *m_program.get();
    netbuf early;
    early.append("early");
    p.received_channel(53, early);
    netbuf text;
    text.append("hello");
    p.forward_to_socket("tsock", text);
    const std::string channels = with_map("channels", {{"tsock", 53}, {"nothing", -1}});
    p.process_plugin_messages(channels);
    EXPECT_EQ(take_events(), (std::vector<std::string>{"received early", "forwarded hello", "opened"}));
    netbuf later;
    later.append("later");
    p.received_channel(53, later);
    EXPECT_EQ(take_events(), (std::vector<std::string>{"received later"}));
    const auto sent = m_link->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, -1);
    EXPECT_EQ(sent[0].second, "module_plugin_init_ok " + channels.substr(9));
    std::string status;
    EXPECT_TRUE(p.state().state_get("plugins.tsock.status", status));
    EXPECT_EQ(status, "connected");
    EXPECT_TRUE(logged("unknown cmd: nothing") || logged(" no plugin"));
}

// An older peer's platform line opens the legacy system socket, which no
// negotiation links: what that peer's socket sent after the line, and came
// before the socket was open, follows the line in order, and later texts
// come behind it.
TEST_F(PluginSession, TheLegacySystemSocketGetsWhatCameBeforeItOpened) {
    velmora::plugin_host()->register_plugin("sysinfo", factory, nullptr);
    m_program = make(false);
    velmora::session_program_ifc_imp& p = *m_program.get();
    take_events();
    for (const char* text : {"get", "log_get"}) {
        netbuf b;
        b.append(text);
        p.forward_to_socket("sysinfo", b);
    }
    EXPECT_EQ(take_events(), std::vector<std::string>{});
    p.connect_sysinfo("remote_info : platform=mac");
    netbuf init;
    init.append("remote_info : platform=mac");
    tovu_packet<std::string>::push(init, std::string("init"));
    netbuf later;
    later.append("later");
    p.forward_to_socket("sysinfo", later);
    EXPECT_EQ(take_events(), (std::vector<std::string>{"opened", "forwarded " + init.to_string(), "forwarded get",
                                                       "forwarded log_get", "forwarded later"}));
    // The line again (its plug-in object announces twice) reaches the open
    // socket as it is.
    p.connect_sysinfo("remote_info : platform=mac");
    EXPECT_EQ(take_events(), (std::vector<std::string>{"forwarded " + init.to_string()}));
}

// A peer names the socket its texts go to: what waits for a socket that is
// not open is bounded in bytes, given back once the texts are delivered.
TEST_F(PluginSession, TextsHeldForASocketNotYetOpenAreBoundedInBytes) {
    velmora::plugin_host()->register_plugin("sysinfo", factory, nullptr);
    m_program = make(false);
    velmora::session_program_ifc_imp& p = *m_program.get();
    take_events();
    const std::string mib(1u << 20, 'x');
    for (int i = 0; i < 65; ++i) {
        netbuf b;
        b.append(mib);
        p.forward_to_socket("sysinfo", b);
    }
    p.connect_sysinfo("remote_info : platform=mac");
    netbuf small;
    small.append("later");
    p.forward_to_socket("sysinfo", small);
    const std::vector<std::string> events = take_events();
    ASSERT_EQ(events.size(), 67u);  // opened, the line, 64 MiB of texts, "later"
    EXPECT_EQ(events[0], "opened");
    for (size_t i = 2; i < 66; ++i)
        EXPECT_EQ(events[i].size(), mib.size() + 10) << i;
    EXPECT_EQ(events.back(), "forwarded later");
}

// With 64 names waiting a text for one more is not kept.
TEST_F(PluginSession, TextsHeldForSocketsNotYetOpenAreBoundedInNames) {
    velmora::plugin_host()->register_plugin("sysinfo", factory, nullptr);
    m_program = make(false);
    velmora::session_program_ifc_imp& q = *m_program.get();
    take_events();
    for (int i = 0; i < 64; ++i) {
        netbuf b;
        b.append("x");
        q.forward_to_socket("never_" + std::to_string(i), b);
    }
    netbuf get;
    get.append("get");
    q.forward_to_socket("sysinfo", get);
    q.connect_sysinfo("remote_info : platform=mac");
    EXPECT_EQ(take_events().size(), 2u);  // opened and the line only
}

// A desk assigns even channels from 52 up, a client odd ones: one counter
// for the process, advanced by 2 per socket.
TEST_F(PluginSession, TheAcceptingSideAssignsChannelsFromTheProcessCounter) {
    const int32_t first_desk = velmora::next_socket_channel(true);
    EXPECT_EQ(first_desk % 2, 0);
    EXPECT_GE(first_desk, 52);
    EXPECT_EQ(velmora::next_socket_channel(false), first_desk + 3);
    m_program = make(true);
    std::set<velmora::plugin_accept_struct> accepts{{"tsock", 3, true}};
    netbuf b;
    velmora::push_accept_set(b, accepts);
    m_program.get()->process_plugin_messages("accept " + b.to_string());
    const auto sent = m_link->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second,
              "module_plugin_" + with_map("channels", {{"tsock", first_desk + 4}}));
}

// Bytes from the relay's own encoder (Python): a "req" set of two records
// and an "accept" set of one.
TEST_F(PluginSession, RecordSetsReadTheIndependentEncodersBytes) {
    // Writer().str("b").int(2).str("a").int(1).uint(2)
    const std::string bytes("\x62\x01\x01\x02\x01\x61\x01\x01\x01\x01\x02\x01", 12);
    netbuf nb;
    nb.append(bytes);
    std::set<velmora::plugin_req_struct> got;
    velmora::pop_req_set(nb, got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.begin()->name, "a");
    EXPECT_EQ(got.begin()->version, 1);
    EXPECT_EQ(got.rbegin()->version, 2);
    netbuf back;
    velmora::push_req_set(back, got);
    EXPECT_EQ(back.to_string(), bytes);
}

// A peer's malformed message ends there with a logged error; the session
// and the messages after it go on.
TEST_F(PluginSession, MalformedMessagesEndAloneAndLaterOnesAreHandled) {
    m_program = make(false);
    velmora::session_program_ifc_imp& p = *m_program.get();
    netbuf huge;
    tovu_packet<std::string>::push(huge, std::string("tsock"));
    tovu_packet<int>::push(huge, 1);
    tovu_packet<unsigned long long>::push(huge, 1ull << 40);
    const std::string channels = with_map("channels", {{"tsock", 55}});
    for (const std::string& bad : {"req " + huge.to_string(), std::string("accept \x07\x01", 9),
                                   channels.substr(0, channels.size() - 3), std::string("down")}) {
        p.process_plugin_messages(bad);
    }
    EXPECT_TRUE(logged("req message ended"));
    EXPECT_TRUE(logged("accept message ended"));
    EXPECT_TRUE(logged("channels message ended"));
    // A number a peer may not pick: the command channel's and below.
    p.process_plugin_messages(with_map("channels", {{"tsock", 0}}));
    EXPECT_TRUE(logged("channel 0 refused for tsock"));
    take_events();
    p.process_plugin_messages(channels);
    EXPECT_EQ(take_events(), (std::vector<std::string>{"opened"}));
}

// Negotiation messages a peer sends before the plug-in list is built wait
// for it, up to a bound in number and in bytes: one past it ends the session
// with the reason, and nothing queued is handled afterwards.
TEST_F(PluginSession, MessagesWaitingForThePluginListAreBounded) {
    struct row {
        size_t count;
        size_t size;
    } rows[] = {{1024, 10}, {4, 1u << 20}};
    for (const row& r : rows) {
        const std::string node = "ss.pstq" + std::to_string(++m_count) + "_c";
        m_program = velmora_test::recorded_program(node, false, m_session, m_link);
        m_session->clear_plugins();
        velmora::session_program_ifc_imp& p = *m_program.get();
        const std::string message = with_map("channels", {{"tsock", 53}}) + std::string(r.size, 'x');
        for (size_t i = 0; i < r.count; ++i)
            p.process_plugin_messages(message.substr(0, r.size));
        EXPECT_EQ(m_session->end_reason(), "") << r.count;
        p.process_plugin_messages(message.substr(0, r.size));
        EXPECT_NE(m_session->end_reason().find("negotiation messages"), std::string::npos) << r.count;
        // The list comes: what waited is gone.
        take_events();
        p.install_handler_proxy(true);
        p.build_plugin_list({});
        p.plugin_init();
        p.process_plugin_messages(with_map("channels", {{"tsock", 53}}));
        EXPECT_EQ(take_events(), std::vector<std::string>{}) << r.count;
        m_program.get()->clear_program_interface();
        m_program = program_ptr();
    }
}

// A library is opened and its entry run once per process: a second session
// that lists the plug-in finds it loaded.
TEST_F(PluginSession, ASecondSessionDoesNotOpenTheLibraryAgain) {
    std::filesystem::create_directories(dir / "res/echo_1_0");
    std::filesystem::copy_file(ECHO_PLUGIN_LIBRARY, dir / "res/echo_1_0/libecho.so");
    velmora::set_loc_folders({dir / "inst", dir / "plugins", dir / "res"});
    const std::map<std::string, std::string> listed{
        {"name", "echo"}, {"version", "1.0"}, {"platform", "mac"}, {"lib", ".so"}, {"channels", "echo"}};
    program_ptr first = make(true);
    first.get()->build_plugin_list({listed});
    std::string status;
    EXPECT_TRUE(first.get()->state().state_get("plugins.echo.status", status));
    EXPECT_EQ(status, "loaded");
    m_program = make(false);
    m_program.get()->build_plugin_list({listed});
    EXPECT_TRUE(m_program.get()->state().state_get("plugins.echo.status", status));
    EXPECT_EQ(status, "loaded");
    int opened = 0;
    for (const std::string& line : take_log_keep())
        opened += line.find("plugin_lib: loading") != std::string::npos;
    EXPECT_EQ(opened, 1);
    first.get()->clear_program_interface();
}

// Plug-ins whose handlers wait for them: "lazy" (registered by a test) and
// "later" (never registered) are listed, "ghost" is not.
const char* const g_on_demand[] = {"lazy", "later", "ghost", nullptr};
const std::map<std::string, std::string> g_lazy_listed{{"name", "lazy"}, {"channels", "lazy"}};
const std::map<std::string, std::string> g_later_listed{{"name", "later"}, {"channels", "later"}};

class lazy_plugin : public plugin_abi::counted<plugin_abi::session_plugin_ifc> {
public:
    int32_t version() override { return 1; }
    void stop() override {}
    uint32_t init() override { return 0; }
    bool accept(uint32_t) override { return false; }
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans*) override { return nullptr; }
    void start() override {}
};
plugin_abi::session_plugin_ifc* lazy_factory(plugin_abi::session_program_ifc*) { return new lazy_plugin(); }

// Stands for the handler the plug-in registers once it is loaded.
class pong_handler : public plugin::state_callback_proxy {
public:
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element& args) override {
        vorqjson::element answer;
        answer["name"].make_string()->assign(name);
        answer["args"] = args;
        return answer;
    }
};

// A call for a plug-in still to be loaded enables it and waits; once the
// plug-in object exists the call reaches the plug-in's own handler, and the
// proxy steps aside, so a name the plug-in does not serve fails at once.
TEST_F(PluginSession, AHandlerCallWaitsForItsPluginAndThenReachesIt) {
    plugin_abi::g_not_running_handlers = g_on_demand;
    velmora::plugin_host()->register_plugin("lazy", lazy_factory, nullptr);
    m_program = make(true, {g_lazy_listed}, false);
    velmora::session_program_ifc_imp& p = *m_program.get();
    vorqjson::element args;
    args["x"].make_string()->assign("1");
    tovu::fut<vorqjson::element> waiting = p.state().state_callback_invoke("lazy.ping", args, false);
    // Still pending: neither failed nor resolved.
    EXPECT_EQ(waiting.try_exception(), nullptr);
    EXPECT_NE(velmora_test::failure_text(waiting), velmora_test::no_error);
    EXPECT_TRUE(logged("delaying: lazy.ping"));
    tovu::refc_obj<pong_handler> handler(new pong_handler());
    handler.get()->state_init(p.get_state(xapi_in<std::string>(std::string())));
    ASSERT_TRUE(handler.get()->state_callback_add("lazy.ping"));
    p.plugin_init();
    EXPECT_EQ(waiting.sync(60000, false).to_javascript(), "{\"args\":{\"x\":\"1\"},\"name\":\"lazy.ping\"}");
    EXPECT_EQ(velmora_test::failure_text(p.state().state_callback_invoke("lazy.other", args, false)),
              "no handler");
    handler.get()->state_callback_clear();
}

// Calls that cannot wait, or whose wait ends without the plug-in, answer
// with the reason: a plug-in the session does not list is not allowed, one
// that never gets ready times out 60 s after the first call (later calls
// fail at once), and clearing the session fails what still waits.
TEST_F(PluginSession, HandlerCallsThatCannotBeServedFailWithTheReason) {
    plugin_abi::g_not_running_handlers = g_on_demand;
    velmora::plugin_def::g_use_installed_plugins_only = true;
    velmora_test::scoped_time_scale fast(2000);
    m_program = make(true, {g_later_listed});
    velmora::session_program_ifc_imp& p = *m_program.get();
    const vorqjson::element none;
    EXPECT_EQ(velmora_test::failure_text(p.state().state_callback_invoke("ghost.x", none, false)),
              "no handler");
    const int64_t first = tovu::relative_time();
    tovu::fut<vorqjson::element> a = p.state().state_callback_invoke("later.a", none, false);
    tovu::fut<vorqjson::element> b = p.state().state_callback_invoke("later.b", none, false);
    for (const auto& f : {a, b})
        EXPECT_EQ(velmora_test::error_of([&] { f.sync(6000000, false); }), "timeout in loading");
    EXPECT_GE(tovu::relative_time() - first, 60000);
    const int64_t later = tovu::relative_time();
    tovu::fut<vorqjson::element> c = p.state().state_callback_invoke("later.c", none, false);
    EXPECT_EQ(velmora_test::error_of([&] { c.sync(6000000, false); }), "timeout in loading");
    EXPECT_LT(tovu::relative_time() - later, 60000);

    fast.set(1);
    m_program.get()->clear_program_interface();
    m_program = make(true, {g_later_listed});
    tovu::fut<vorqjson::element> pending =
        m_program.get()->state().state_callback_invoke("later.a", none, false);
    m_program.get()->clear_program_interface();
    EXPECT_EQ(velmora_test::error_of([&] { pending.sync(60000, false); }), "closing");
}

}  // namespace
