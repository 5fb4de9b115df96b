// The talk manager's pairing of handler paths with module sockets: early
// announcements, repeats, withdrawals by others, and a session's stop.
#include <gtest/gtest.h>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/init.h"
#include "plugins/talk/plugin/talk_plugin.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

struct fake_sink : plugin_abi::counted<talk::sink> {
    int32_t version() override { return 1; }
    void closed() override {}
    void opened() override {}
    void reserved_5() override {}
    int32_t received(xapi_in<netbuf>) override { return 0; }
    int32_t forwarded(xapi_in<netbuf>) override { return 0; }
    vorqjson::element call_handler(xapi_in<std::string>, xapi_in<vorqjson::element>) override {
        return vorqjson::element();
    }
};

void framework() { static tovu::init f(nullptr); }

std::string outcome(const tovu::fut<bool>& f) {
    if (tovu::exception* e = f.try_exception())
        return e->description();
    try {
        return f.get() ? "true" : "false";
    } catch (const tovu::exception&) {
        return "pending";
    }
}

TEST(TalkManager, PairsPathsWithSockets) {
    framework();
    velmora_test::log_capture log;
    tovu::refc_obj<talk::talk_manager> m(new talk::talk_manager);
    talk::talk_manager& mgr = *m.get();
    tovu_abi::refc_obj<talk::sink> s1(new fake_sink), s2(new fake_sink);

    // Announced before any call: the entry is ready at once.
    mgr.manage_socket("a.talk.audio_handler", s1, true);
    bool created = true;
    tovu::refc_obj<talk::talk_manager::data> d = mgr.find_or_create("a.talk.audio_handler", created);
    EXPECT_FALSE(created);
    EXPECT_EQ(outcome(d.get()->ready), "true");

    // A second announcement is kept and logged; a stranger cannot withdraw it.
    mgr.manage_socket("a.talk.audio_handler", s2, true);
    EXPECT_TRUE(log.wait_for("socket already set: a.talk.audio_handler"));
    EXPECT_EQ(d.get()->socket.get(), s2.get());
    mgr.manage_socket("a.talk.audio_handler", s1, false);
    EXPECT_TRUE(log.wait_for("invalid socket: a.talk.audio_handler"));
    EXPECT_EQ(mgr.size(), 1u);
    // A path never announced: nothing.
    mgr.manage_socket("z.talk.audio_handler", s1, false);
    EXPECT_EQ(mgr.size(), 1u);

    // A waiting call whose time ran out, then withdrawn: false stays.
    tovu::refc_obj<talk::talk_manager::data> w = mgr.find_or_create("a.talk.video_handler", created);
    EXPECT_TRUE(created);
    EXPECT_EQ(outcome(w.get()->ready), "pending");
    w.get()->expire(0);
    w.get()->expire(0);
    EXPECT_EQ(outcome(w.get()->ready), "false");

    // The stop of session "a" removes its two entries, not "a.talk" nor "b.a".
    mgr.find_or_create("a.talk", created);
    tovu::refc_obj<talk::talk_manager::data> other = mgr.find_or_create("b.a.talk.audio_handler", created);
    mgr.release_sockets("a.talk.");
    EXPECT_EQ(mgr.size(), 2u);
    mgr.find_or_create("a.talk", created);
    EXPECT_FALSE(created);
    EXPECT_EQ(outcome(other.get()->ready), "pending");
    tovu::refc_obj<talk::talk_manager::data> again = mgr.find_or_create("a.talk.audio_handler", created);
    EXPECT_TRUE(created);
    EXPECT_EQ(outcome(d.get()->ready), "true");
}

TEST(TalkManager, PendingEntriesFailWithEraseWhenTheSessionStops) {
    framework();
    tovu::refc_obj<talk::talk_manager> m(new talk::talk_manager);
    bool created = false;
    tovu::refc_obj<talk::talk_manager::data> d = m.get()->find_or_create("s.talk.audio_handler", created);
    m.get()->release_sockets("s.talk.");
    EXPECT_EQ(outcome(d.get()->ready), "erase");
    EXPECT_EQ(m.get()->size(), 0u);
}

}  // namespace
