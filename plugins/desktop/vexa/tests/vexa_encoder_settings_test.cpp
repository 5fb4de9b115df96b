#include "plugins/desktop/vexa/encoder_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"

using namespace vexa;

namespace {
const velmora_test::netbuf_start g_start;
}

TEST(EncoderSettings, DefaultBodyGoldenBytes) {
    netbuf p;
    write_encoder_settings(p, encoder_settings());
    const std::string flags =
        "0046" "010146" "020146" "030146" "050146" "060146" "0a0154" "0b0154" "0c0154"
        "140146" "150146" "160146" "1e0146" "1f0154" "280146" "0f01";
    EXPECT_EQ(velmora_test::hex(p.to_string()), "00" "0a01" "0201" "00" "00" "0181" + flags);
    encoder_settings back;
    back.connection_up = false;
    back.select_monitor = 5;
    read_encoder_settings(p, back);
    EXPECT_TRUE(back.same_as(encoder_settings()));
    EXPECT_TRUE(p.empty());
}

TEST(EncoderSettings, RoundTripMissingFlagsAndShortBodies) {
    encoder_settings s;
    s.control_mouse = true;
    s.disable_hwacc = true;
    s.swap_mouse23_buttons = true;
    s.select_monitor = 3;
    s.whiteboard_timeout = 25;
    s.whiteboard_file = "/tmp/pointer.png";
    s.black_screen = "Please wait";
    s.desktop_driver = 6;
    s.reserved_value = 99;
    netbuf p;
    write_encoder_settings(p, s);
    const std::string body = p.to_string();
    encoder_settings r;
    read_encoder_settings(p, r);
    EXPECT_TRUE(r.same_as(s));
    EXPECT_EQ(r.reserved_value, 0);  // not serialised

    // A map without key 31 reads connection_up as 0, not its default.
    netbuf q;
    ::tovu_packet<long long>::push(q, 0);
    ::tovu_packet<int>::push(q, 10);
    ::tovu_packet<int>::push(q, 2);
    ::tovu_packet<std::string>::push(q, std::string());
    ::tovu_packet<std::string>::push(q, std::string());
    ::tovu_packet<int>::push(q, -1);
    std::map<long long, bool> flags{{0, true}, {99, true}};
    ::tovu_packet<std::map<long long, bool>>::push(q, flags);
    encoder_settings m;
    read_encoder_settings(q, m);
    EXPECT_TRUE(m.control_keyboard);
    EXPECT_FALSE(m.connection_up);
    EXPECT_FALSE(m.disable_background);

    for (size_t cut : {size_t(1), size_t(5), body.size() - 1}) {
        netbuf t = netbuf::from_string(body.substr(cut));
        encoder_settings x;
        EXPECT_EQ(velmora_test::error_of([&] { read_encoder_settings(t, x); }), "error parsing packet") << cut;
    }
}

TEST(EncoderSettings, MakeObsoleteChangesEveryField) {
    encoder_settings s;
    make_obsolete(s);
    EXPECT_TRUE(s.control_keyboard && s.control_mouse && s.control_clipboard && s.accept_whiteboard);
    EXPECT_FALSE(s.disable_background);
    EXPECT_FALSE(s.connection_up);
    EXPECT_EQ(s.select_monitor, -2);
    EXPECT_EQ(s.driver_option, 1);
    EXPECT_EQ(s.whiteboard_timeout, 9);
    EXPECT_EQ(s.whiteboard_file, ".obsolete");
    EXPECT_FALSE(s.same_as(encoder_settings()));
}
