// The talk settings over the host's state tree and settings store: device
// lists in id order with sticky defaults, the preferred devices, the codec
// table, and the user's choices winning over the defaults.
#include <gtest/gtest.h>

#include "common/plugin_host.h"
#include "common/session.h"
#include "common/tests/common_fixture.h"
#include "tovu-rpt/init.h"
#include "plugins/talk/plugin/talk_plugin.h"
#include "plugins/talk/plugin/talk_settings.h"

namespace {

struct fake_device : tessik::i_audio_device_info {
    fake_device(uint32_t d, const std::string& i, const std::string& n) : dir(d), ident(i), label(n) {}
    uint32_t direction() override { return dir; }
    uint32_t default_flags() override { return 0; }
    std::string id() override { return ident; }
    std::string alias() override { return ident; }
    std::string name() override { return label; }
    int32_t set_volume(int32_t) override { return 0; }
    int32_t volume() override { return 0; }
    void set_flag(uint8_t) override {}
    uint8_t flag() override { return 0; }
    uint32_t level() override { return 0; }
    void set_level(uint32_t) override {}
    bool available() override { return true; }
    uint32_t dir;
    std::string ident, label;
};

struct fake_camera : talk::camera {
    explicit fake_camera(const std::string& i) : ident(i) {}
    std::string id() override { return ident; }
    std::string name() override { return "cam " + ident; }
    std::string ident;
};

tovu::init* g_framework = nullptr;

class TalkSettings : public velmora_test::session_fixture {
protected:
    static void SetUpTestSuite() {
        g_framework = new tovu::init(nullptr);
        tovu::init_object();
        velmora::session::startup(nullptr);
        velmora::plugin_host_startup(g_framework->api(), false);
        plugin_abi::g_init_ifc = velmora::plugin_host();
        // The schema of the "talk" keys, as the bundle's registration gives it.
        velmora::plugin_host()->register_plugin("talk", talk::talk_factory, talk::info_packet);
    }
    void SetUp() override {
        session_fixture::SetUp();
        root = plugin::state(plugin_abi::g_init_ifc->root_state());
        root.state_settings_init();
    }
    std::string get(const std::string& path) {
        std::string v;
        root.state_get(path, v);
        return v;
    }
    std::string ids(const std::string& path) {
        std::vector<std::map<std::string, std::string>> rows;
        root.state_get(path, rows);
        std::string out;
        for (auto& r : rows)
            out += r["id"] + ",";
        return out;
    }
    plugin::state root;
    talk::settings::program_ref none;
};

typedef tovu::refc_obj<tessik::i_audio_device_info> dev;

TEST_F(TalkSettings, AudioDevicesListInIdOrderAndKeepTheFirstDefault) {
    tovu::refc_obj<talk::settings> s(new talk::settings);
    vorqjson::element zero;
    *zero.make_string() = "0";
    root.state_settings_set("talk.audio_captures", zero, plugin_abi::Binary);
    s.get()->manage_audio_devices(dev(new fake_device(0, "B", "mic B")), true);
    s.get()->manage_audio_devices(dev(new fake_device(0, "A", "mic A")), true);
    EXPECT_EQ(ids("settings.schema.talk.audio_captures.values"), "A,B,");
    EXPECT_EQ(get("settings.schema.talk.audio_captures.default"), "B");
    EXPECT_EQ(get("settings.defaults.talk.audio_captures"), "B");
    long long n = 0;
    root.state_get("talk.settings.devices.audio.capture", n);
    EXPECT_EQ(n, 2);
    // A value "0" reads as unset.
    EXPECT_EQ(root.state_settings_get_str("talk.audio_captures"), "B");
    tovu::refc_obj<tessik::i_audio_device_info> mic = s.get()->get_preferred_audio_capture_device(none);
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic.get()->id(), "B");

    // A stored playback id that is not attached: the first one, the setting kept.
    vorqjson::element x;
    *x.make_string() = "x";
    root.state_settings_set("talk.audio_playbacks", x, talk::settings::user_origin);
    EXPECT_FALSE(s.get()->get_preferred_audio_playback_device(none));
    EXPECT_TRUE(log->wait_for("there are no audio playback devices present"));
    s.get()->manage_audio_devices(dev(new fake_device(1, "n", "speaker n")), true);
    s.get()->manage_audio_devices(dev(new fake_device(1, "m", "speaker m")), true);
    dev out = s.get()->get_preferred_audio_playback_device(none);
    ASSERT_TRUE(out);
    EXPECT_EQ(out.get()->id(), "m");
    EXPECT_TRUE(log->wait_for("failed to retrieve audio playback device stored in settings"));
    EXPECT_TRUE(log->wait_for("returning first audio playback device from device list - speaker m"));
    EXPECT_EQ(root.state_settings_get_str("talk.audio_playbacks"), "x");
    s.get()->manage_audio_devices(dev(), true);
    EXPECT_TRUE(log->wait_for("audio device is not valid"));
}

// The user's camera and codec are the effective values, above the first
// device and row the lists set as defaults.
TEST_F(TalkSettings, TheUsersCameraAndCodecWin) {
    tovu::refc_obj<talk::settings> s(new talk::settings);
    s.get()->set_preferred_video_codec("hd", none);
    EXPECT_TRUE(log->wait_for("codecs struct is empty"));
    EXPECT_EQ(root.state_settings_get_str("talk.video_codecs"), "");

    s.get()->set_video_stream_formats({{{"id", "sd"}, {"Description", "Fast"}}, {{"id", "hd"}, {"Description", "Best"}}});
    EXPECT_EQ(ids("settings.schema.talk.video_codecs.values"), "sd,hd,");
    EXPECT_EQ(root.state_settings_get_str("talk.video_codecs"), "sd");
    s.get()->set_preferred_video_codec("hd", none);
    EXPECT_EQ(root.state_settings_get_str("talk.video_codecs"), "hd");
    EXPECT_EQ(s.get()->get_preferred_video_codec(none), "hd");

    s.get()->manage_video_devices(tovu::refc_obj<talk::camera>(new fake_camera("c1")), true);
    s.get()->manage_video_devices(tovu::refc_obj<talk::camera>(new fake_camera("c2")), true);
    EXPECT_EQ(s.get()->get_preferred_video_capture_device(none).get()->id(), "c1");
    s.get()->set_preferred_video_capture_device("c9", none);
    EXPECT_TRUE(log->wait_for("there is on device attached with id c9"));
    s.get()->set_preferred_video_capture_device("c2", none);
    EXPECT_EQ(root.state_settings_get_str("talk.video_captures"), "c2");
    EXPECT_EQ(s.get()->get_preferred_video_capture_device(none).get()->id(), "c2");

    // An empty table: the defaults follow it, the user's value stays.
    s.get()->set_video_stream_formats({});
    EXPECT_TRUE(log->wait_for("no video capture formats available"));
    EXPECT_EQ(get("settings.schema.talk.video_codecs.default"), "");
    EXPECT_EQ(root.state_settings_get_str("talk.video_codecs"), "hd");
    EXPECT_THROW(s.get()->set_video_stream_formats({{{"id", "x"}}}), std::out_of_range);
}

// The store gives booleans of the schema as "true" or "false".
TEST_F(TalkSettings, BooleansFollowTheStore) {
    tovu::refc_obj<talk::settings> s(new talk::settings);
    for (const char* v : {"false", "true"}) {
        vorqjson::element e;
        *e.make_string() = v;
        root.state_settings_set("talk.auto_gain", e, talk::settings::user_origin);
        EXPECT_EQ(s.get()->get_auto_gain(none), std::string(v) == "true") << v;
    }
}

}  // namespace
