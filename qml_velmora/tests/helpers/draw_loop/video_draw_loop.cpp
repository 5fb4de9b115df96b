// Draws into remote-screen frames N times over (fills, images, scrolls and
// copies across columns, each followed by a present), for an allocation
// tracer to count: what it counts must not grow with N.
//
//   video_draw_loop N
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qml_velmora/tests/qml_state_support.h"
#include "qml_velmora/video_frames.h"

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 0;
    if (n <= 0) {
        std::fprintf(stderr, "usage: video_draw_loop N\n");
        return 2;
    }
    velmora_test::qml_state_start_framework();
    // Two columns at this limit: the drawing splits at 4096.
    image_ref::g_max_texture = 4096;
    tovu_abi::Size wide{5000, 1000}, one{1920, 1080};
    tovu_abi::image_frame_ifc* frame = program_frame_alloc(xapi_in<std::string>(std::string("d.wide")), wide, nullptr);
    tovu_abi::image_frame_ifc* other = program_frame_alloc(xapi_in<std::string>(std::string("d.one")), one, nullptr);
    tovu_abi::image_frame_ifc* twin = program_frame_alloc(xapi_in<std::string>(std::string("d.twin")), wide, nullptr);
    if (!frame || !other || !twin)
        return 1;
    std::vector<uint32_t> picture(size_t(256) * 256, 0x00336699);
    std::vector<uint32_t> back(size_t(64) * 64);
    for (long i = 0; i < n; ++i) {
        const int32_t x = int32_t(i % 4700);
        frame->fill_rect(tovu_abi::Rect{x, 10, 300, 200}, uint32_t(i));
        frame->image_rect(tovu_abi::Rect{3900, 100, 256, 256}, picture.data(), 256 * 4);
        frame->copy_rect(tovu_abi::Rect{0, 0, 5000, 999}, tovu_abi::Point{0, 1});
        frame->copy_rect(tovu_abi::Rect{10, 500, 4900, 100}, tovu_abi::Point{0, 500});
        twin->copy_from(tovu_abi::Rect{4000, 0, 200, 200}, frame);
        frame->read_rect(tovu_abi::Rect{4060, 100, 64, 64}, back.data(), 64 * 4);
        frame->present(nullptr);
        twin->present_plain();
        other->fill_rect(tovu_abi::Rect{0, 0, 1920, 1080}, uint32_t(i));
        other->copy_rect(tovu_abi::Rect{0, 0, 1920, 1079}, tovu_abi::Point{0, 1});
        other->present(nullptr);
    }
    std::printf("drew %ld times\n", n);
    for (tovu_abi::image_frame_ifc* f : {frame, other, twin}) {
        f->close();
        f->release();
    }
    return 0;
}
