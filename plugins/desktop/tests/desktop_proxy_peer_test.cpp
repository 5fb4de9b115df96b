// The encoder proxy against a stand-in streamer in python (proxy_peer.py,
// installed as vexa_stream beside this test): every tag both ways, byte for
// byte, and the queue of calls made before the streamer's first heartbeat.
#include <gtest/gtest.h>

#include "plugins/desktop/vexa/encoder_settings.h"
#include "plugins/desktop/tests/proxy_support.h"

namespace {

using desktop_test::log_lines;
using desktop_test::recording_sink;
using tovu::refc_obj;

// Built before gtest runs a test, as the tests put settings and messages into netbufs.
const velmora_test::netbuf_start g_start;

// The environment has to be complete before the streamer is launched, since a process receives its
// copy at the start. The log is captured from here on too, so lines written during the launch are
// counted.
struct peer_run {
    explicit peer_run(const char* mode) : peer_mode("PEER_MODE", mode) {}
    velmora_test::temp_dir dir;
    velmora_test::scoped_env xdg{"XDG_RUNTIME_DIR", dir.path().c_str()};
    velmora_test::scoped_env peer_mode;
    velmora_test::scoped_env settings_hex{"PEER_SETTINGS_HEX"};
    log_lines log;
    refc_obj<recording_sink> sink{new recording_sink};
};

TEST(proxy_peer, every_tag_both_ways) {
    peer_run run("tags");
    vexa::encoder_settings s;
    s.control_mouse = true;
    s.select_monitor = 2;
    netbuf body;
    vexa::write_encoder_settings(body, s);
    // Hands the peer the exact bytes expected for these settings, to hold against what the proxy
    // sends.
    run.settings_hex.set(velmora_test::hex(body.to_string()).c_str());

    auto enc = desktop::start_proxy_streamer(refc_obj<vexa::encoder_ifc::transport>(run.sink.get()));
    // Called straight after the launch, without waiting for the peer. Both calls must survive
    // until it can take them; the "settings" and "start" checks below show that they did, once
    // each.
    enc->set_settings(s);
    enc->start();
    ASSERT_TRUE(run.log.wait_for("+sent every tag"));
    ASSERT_TRUE(run.sink->wait_until([&] { return run.sink->calls.size() == 5; }));
    // Stream data is recorded apart from the calls, so it does not count among the five.
    EXPECT_EQ("RFB 003.009\n", run.sink->bytes);
    // The -5 shows that a negative number keeps its sign across the link.
    EXPECT_EQ((std::vector<std::string>{"user_active 1", "unnamed", "black_screen_end -5", "driver_up 3",
                                        "message peer message"}),
              run.sink->calls);
    EXPECT_EQ(1, run.log.count("encoder_proxy_client: user_active 1"));

    // The plug-in's own heartbeat, a second later.
    ASSERT_TRUE(run.log.wait_for("+check ok heartbeat"));
    enc->local_whiteboard(1);
    enc->local_whiteboard(0);
    enc->freeze();
    enc->received(netbuf::from_string("hello"));
    enc->stop();
    // The counts below are exact, so they are taken only once the client has finished.
    ASSERT_TRUE(run.log.wait_for("encoder_proxy_client: done"));
    EXPECT_EQ(1, run.log.count("encoder_proxy_client: disconnecting"));
    EXPECT_EQ(1, run.sink->closes);
    for (const char* check : {"heartbeat", "settings", "start", "whiteboard 1", "whiteboard 0", "buf", "stop"})
        EXPECT_EQ(1, run.log.count(std::string("+check ok ") + check)) << check;
    EXPECT_EQ(0, run.log.count("check FAIL"));
}

// The link ends here without a call to stop: the unknown tag alone makes the client log it, finish
// and close the sink, once.
TEST(proxy_peer, an_unknown_tag_ends_the_link) {
    peer_run run("unknown");
    auto enc = desktop::start_proxy_streamer(refc_obj<vexa::encoder_ifc::transport>(run.sink.get()));
    ASSERT_TRUE(run.log.wait_for("encoder_proxy_client: done"));
    EXPECT_EQ(1, run.log.count("encoder_proxy_client: unknown tag 99"));
    EXPECT_EQ(1, run.sink->closes);
}

}  // namespace
