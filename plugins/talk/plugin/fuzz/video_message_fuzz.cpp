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

#include "exception.h"
#include "tovu_packet.h"
#include "video.h"

namespace {

struct player final : tovu_abi::image_frame_ifc {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(320 * 240 * 4);
    int32_t add_ref() override { return 1; }
    int32_t release() override { return 1; }
    int32_t version() override { return 4; }
    void close() override {}
    void fill_rect(const tovu_abi::Rect&, uint32_t) override {}
    void image_rect(const tovu_abi::Rect& r, const void* px, int32_t stride) override {
        if (r.x != 0 || r.y != 0 || r.width > 320 || r.height > 240)
            __builtin_trap();
        for (int y = 0; y < r.height; ++y)
            std::memcpy(&pixels[size_t(y) * 320 * 4], static_cast<const uint8_t*>(px) + size_t(y) * stride,
                        size_t(r.width) * 4);
    }
    void copy_rect(const tovu_abi::Rect&, const tovu_abi::Point&) override {}
    void copy_from(const tovu_abi::Rect&, tovu_abi::image_frame_ifc*) override {}
    void present_plain() override {}
    tovu_abi::Size size() override { return tovu_abi::Size{320, 240}; }
    void read_rect(const tovu_abi::Rect&, void*, int32_t) override {}
    void set_local_pointer(bool) override {}
    void set_cursor(const tovu_abi::Size&, const tovu_abi::Point&, const void*) override {}
    void present(tovu_abi::image_frame_presented*) override {}
    void destroy() override {}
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
