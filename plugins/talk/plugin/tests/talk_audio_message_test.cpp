// The audio socket's peer messages: what the reader takes from well-formed
// ones, and the bad lengths and counts it refuses.
#include <gtest/gtest.h>

#include <string>

#include "plugins/talk/plugin/talk_plugin.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

netbuf bytes(const std::string& s) {
    netbuf nb;
    nb.append(s.data(), static_cast<int>(s.size()));
    return nb;
}

TEST(TalkAudioMessage, ReadsCommandsAndRefusesBadLengths) {
    netbuf init;
    tovu_packet<unsigned int>::push(init, 3u);
    tovu_packet<std::string>::push(init, std::string("init"));
    talk::audio_message m;
    ASSERT_TRUE(talk::read_audio_message(init, m));
    EXPECT_EQ(m.command, "init");
    EXPECT_EQ(m.playback_devices, 3);

    // "audio" keeps the encoded buffer and its length for the engine.
    netbuf audio;
    tovu_packet<netbuf>::push(audio, bytes("speex"));
    tovu_packet<std::string>::push(audio, std::string("audio"));
    ASSERT_TRUE(talk::read_audio_message(audio, m));
    EXPECT_EQ(m.command, "audio");
    netbuf rest = m.rest, payload;
    tovu_packet<netbuf>::pop(rest, payload);
    EXPECT_EQ(payload.to_string(), "speex");

    netbuf no_count;
    tovu_packet<std::string>::push(no_count, std::string("init"));
    const std::string long_name = init.to_string().substr(0, init.size() - 1) + "\x7f";
    for (const netbuf& bad : {bytes(""), bytes("ab"), no_count, bytes(long_name), bytes(std::string("\xff\xff\xff", 3))})
        EXPECT_FALSE(talk::read_audio_message(bad, m)) << velmora_test::hex(bad.to_string());

    // The corpus seeds are messages of the protocol.
    const std::string corpus = std::string(VELMORA_TEST_DIR) + "/../fuzz/corpus/talk_audio_message_fuzz/";
    for (const char* seed : {"init", "audio", "player_start"}) {
        ASSERT_TRUE(talk::read_audio_message(bytes(velmora_test::read_file(corpus + seed)), m)) << seed;
        EXPECT_EQ(m.command, seed);
    }
}

}  // namespace
