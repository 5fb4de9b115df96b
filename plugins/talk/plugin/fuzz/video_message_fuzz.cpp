// The video socket's reader of peer messages and what each goes on to in
// the handler: codec lists checked and marked, an "encoder_start" row
// checked and read, codec names popped, and a "video" frame decoded by
// either codec and drawn into a 320 x 240 player that copies every row it
// is given. Any bytes give a refusal or bounded work, never a crash or a
// read past the decoded picture.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tovu-rpt/exception.h"
#include "plugins/talk/plugin/tests/test_player.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/talk/plugin/video.h"

namespace {

struct player final : talk_test::test_player {
    int32_t add_ref() override { return 1; }
    int32_t release() override { return 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const XVideo::VideoFormat out(320, 240, XVideo::fourcc("BGR4"));
    static XVideo::VideoDecoderPtr vp8 = XVideo::createVideoDecoder("vp8-libvpx", out, out, false);
    static XVideo::VideoDecoderPtr jpeg = XVideo::createVideoDecoder("libjpeg-normal", out, out, false);
    static player frame;
    netbuf nb;
    nb.append(reinterpret_cast<const char*>(data), int(size));
    try {
        talk::video_message m;
        talk::read_video_message(nb, m);
        if (m.command == "my_formats" || m.command == "your_formats") {
            talk::format_list rows;
            talk::pop_formats(m.rest, rows);
            talk::annotate_formats(rows);
        } else if (m.command == "encoder_start") {
            talk::row_t row = tovu::packet_pop<talk::row_t>(m.rest);
            int w, h, rate, interval;
            if (talk::row_fault(row).empty())
                talk::parse_codec_format(row.at("CodecFormat"), w, h, rate, interval);
        } else if (m.command == "set_playback_codec" || m.command == "set_recording_codec") {
            tovu::packet_pop<std::string>(m.rest);
            tovu::packet_pop<std::string>(m.rest);
        } else if (m.command == "video") {
            for (const XVideo::VideoDecoderPtr& d : {vp8, jpeg}) {
                XVideo::VideoFramePtr decoded = XVideo::makeFrame(XVideo::VideoFormat());
                try {
                    d->decode(XVideo::makeFrame(XVideo::VideoFormat(), m.frame), decoded);
                } catch (const tovu::exception&) {
                    continue;
                }
                talk::draw_picture(&frame, decoded, 320, 240);
            }
        }
    } catch (const tovu::exception&) {
    }
    return 0;
}
