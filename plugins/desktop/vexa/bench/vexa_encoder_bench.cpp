// The sharing side's rectangle encoders on 1920x1080 frames: ZRLE of a
// desktop, a photo and noise, whole frames and a typical incremental update,
// beside zlib's own deflate of the same 24-bit pixels; the JPG writer (with
// its ZRLE trial) beside libjpeg-turbo's tjCompress2 at the same settings.
// Counters: bytes out per frame, and the reference's.
#include <turbojpeg.h>
#include <zlib.h>

#include <cstring>

#include "plugins/desktop/vexa/rect_encoders.h"
#include "plugins/desktop/vexa/streams.h"
#include "plugins/desktop/vexa/synthetic_driver.h"
#include "tovu-rpt/bench/bench_support.h"

namespace {

const velmora_test::netbuf_start g_start;
constexpr int W = 1920, H = 1080;

// Draws each picture with a driver of its own and keeps the pixels here, since the drivers are
// gone once the constructor returns.
struct frame_set {
    std::vector<uint32_t> desktop, photo, noise;
    frame_set() {
        vexa::synthetic_driver d(W, H, 21);
        for (int i = 0; i < 1500; ++i)
            d.type_glyph();
        for (int i = 0; i < 20; ++i)
            d.drag_window(7, 3);
        desktop = d.screen();
        vexa::synthetic_driver p(W, H, 22);
        p.paint_photo(tovu_abi::Rect{0, 0, W, H});
        photo = p.screen();
        vexa::synthetic_driver n(W, H, 23);
        n.paint_noise(tovu_abi::Rect{0, 0, W, H});
        noise = n.screen();
    }
};
// Built on the first call and then shared. The encoder benchmarks fetch their picture before the
// timed loop, so the drawing is not measured.
const frame_set& frames() {
    static const frame_set f;
    return f;
}
// The benchmark argument selects the picture: 0 desktop, 1 photo, anything else noise. name_of has
// to keep the same order, or the labels would name the wrong picture.
const std::vector<uint32_t>& pick(int64_t k) {
    return k == 0 ? frames().desktop : k == 1 ? frames().photo : frames().noise;
}
const char* name_of(int64_t k) { return k == 0 ? "desktop" : k == 1 ? "photo" : "noise"; }

// Holds pointers and no pixels: c.translator points at this object's own t, and c.pixels into the
// caller's vector. A copied context would still refer to the translator of the first one, and the
// vector must outlive both.
struct context {
    explicit context(const std::vector<uint32_t>& px) {
        t.init(vexa::PixelFormat(), nullptr, vexa::PixelFormat(), nullptr);
        c.translator = &t;
        c.pixels = reinterpret_cast<const uint8_t*>(px.data());
        // The stride is in bytes: 1920 * 4 = 7680.
        c.stride = W * 4;
    }
    vexa::PixelTranslator t;
    vexa::update_context c;
};

// A whole frame, in as many ZRLE rectangles as the 4 MiB limit needs.
uint64_t zrle_frame(vexa::rect_encoders& enc, context& x) {
    uint64_t bytes = 0;
    // Each turn offers all the rows that are left, and the encoder lowers r.height to what it
    // took. If it took 500 rows, the next turn starts at y 500 and offers 580. The loop ends only
    // because each call takes at least one row.
    for (int32_t y = 0; y < H;) {
        tovu_abi::Rect r{0, y, W, H - y};
        bytes += enc.encode_zrle_data(r, x.c, 0).size();
        y += r.height;
    }
    return bytes;
}

void BM_zrle_full_frame(benchmark::State& state) {
    context x(pick(state.range(0)));
    vexa::rect_encoders enc;
    // Overwritten on each iteration, so the counter shows the size of the last frame and not a
    // sum.
    uint64_t bytes = 0;
    for (auto _ : state)
        bytes = zrle_frame(enc, x);
    state.SetLabel(name_of(state.range(0)));
    state.counters["bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

std::vector<uint8_t> rgb24(const std::vector<uint32_t>& px) {
    std::vector<uint8_t> out(px.size() * 3);
    // Keeps the first three bytes in memory of each pixel. On a little-endian machine 0x11223344
    // becomes 44 33 22, and the top byte is dropped.
    for (size_t i = 0; i < px.size(); ++i)
        memcpy(&out[i * 3], &px[i], 3);
    return out;
}

// zlib's deflate of the same pixels, 3 bytes each, at the level ZRLE uses.
void BM_zlib_full_frame(benchmark::State& state) {
    const std::vector<uint8_t> in = rgb24(pick(state.range(0)));
    // compressBound gives the worst case, so that noise fits as well.
    std::vector<uint8_t> out(compressBound(uLong(in.size())));
    uLongf n = 0;
    for (auto _ : state) {
        // compress2 reads n as the room in the buffer and overwrites it with the compressed
        // length, so it must be set again before each call.
        n = uLongf(out.size());
        compress2(out.data(), &n, in.data(), uLong(in.size()), Z_DEFAULT_COMPRESSION);
    }
    state.SetLabel(name_of(state.range(0)));
    state.counters["bytes"] = double(n);
    // Counts four bytes a pixel although deflate is fed three, so that the rate is on the same
    // scale as BM_zrle_full_frame.
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

// A typical update: a few typed glyphs, a line of text and a block, on one
// stream; each round at another place, so that deflate's window does not
// just repeat the last round.
tovu_abi::Rect moved(tovu_abi::Rect r, int64_t round) {
    // Steps 97 pixels right and 61 down each round, wrapping at 800 and 400: round 9 shifts by 73
    // and 149. The block at 1000,500 reaches 1863,963 at most, so the rectangles stay inside the
    // frame.
    r.x += int32_t(round * 97 % 800);
    r.y += int32_t(round * 61 % 400);
    return r;
}
// Together 140 + 4800 + 4096 = 9036 pixels a round.
const std::vector<tovu_abi::Rect>& small_update() {
    static const std::vector<tovu_abi::Rect> r = {{130, 140, 5, 7},  {136, 140, 5, 7}, {142, 140, 5, 7},
                                                  {148, 140, 5, 7},  {120, 300, 400, 12}, {1000, 500, 64, 64}};
    return r;
}

void BM_zrle_incremental(benchmark::State& state) {
    context x(pick(state.range(0)));
    // One encoder serves all the rounds, as one deflate stream does in BM_zlib_incremental.
    vexa::rect_encoders enc;
    uint64_t bytes = 0;
    int64_t round = 0;
    for (auto _ : state) {
        bytes = 0;
        ++round;
        for (const tovu_abi::Rect& u : small_update()) {
            // A local copy that the encoder may alter. There is no loop for leftover rows as in
            // zrle_frame, because the largest rectangle is only 400 * 12 * 4 = 19,200 bytes.
            tovu_abi::Rect r = moved(u, round);
            bytes += enc.encode_zrle_data(r, x.c, 0).size();
        }
    }
    state.SetLabel(name_of(state.range(0)));
    state.counters["bytes"] = double(bytes);
}

void BM_zlib_incremental(benchmark::State& state) {
    const std::vector<uint32_t>& px = pick(state.range(0));
    // Stays open over all rounds, so later rectangles can refer back to earlier ones through
    // deflate's window, unlike compress2, which starts afresh on each call.
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    // The largest rectangle is 14,400 bytes of input, so 1 MiB of output room lets a single
    // deflate call finish it.
    std::vector<uint8_t> in, out(1 << 20);
    uint64_t bytes = 0;
    int64_t round = 0;
    for (auto _ : state) {
        bytes = 0;
        ++round;
        for (const tovu_abi::Rect& u : small_update()) {
            const tovu_abi::Rect r = moved(u, round);
            in.clear();
            // Packs the rows without gaps, three bytes a pixel, in the byte order that rgb24
            // produces.
            for (int y = r.y; y < r.y + r.height; ++y)
                for (int x = r.x; x < r.x + r.width; ++x)
                    in.insert(in.end(), reinterpret_cast<const uint8_t*>(&px[size_t(y) * W + x]),
                              reinterpret_cast<const uint8_t*>(&px[size_t(y) * W + x]) + 3);
            z.next_in = in.data();
            z.avail_in = uInt(in.size());
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            // The sync flush pushes out everything pending for this rectangle but keeps the
            // window. Without it, deflate could hold bytes back and they would be counted under a
            // later rectangle or not at all.
            deflate(&z, Z_SYNC_FLUSH);
            bytes += out.size() - z.avail_out;
        }
    }
    deflateEnd(&z);
    state.SetLabel(name_of(state.range(0)));
    state.counters["bytes"] = double(bytes);
}

// The JPG writer on the photo in 64-row bands (level 1: quality 60, 2x2),
// including the ZRLE trial that decides each band.
void BM_jpg_writer_photo(benchmark::State& state) {
    context x(frames().photo);
    x.c.quality_level = 1;
    vexa::rect_encoders enc;
    uint64_t bytes = 0;
    for (auto _ : state) {
        vexa::stream_out_nb out;
        out.compact = 1;
        // 1080 rows make 16 bands of 64 and a last one of 56.
        for (int32_t y = 0; y < H; y += 64)
            enc.write_jpg(out, tovu_abi::Rect{0, y, W, std::min(64, H - y)}, x.c);
        out.finish();
        bytes = out.buffer().size();
    }
    state.counters["bytes"] = double(bytes);
    // Share of the bands that stayed JPG after the trial: 15 JPG bands against 2 won by ZRLE would
    // give 0.88.
    state.counters["jpg_share"] = double(enc.jpg_rects) / double(enc.jpg_rects + enc.zrle_trials_won);
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

void BM_jpg_tj_photo(benchmark::State& state) {
    const std::vector<uint32_t>& px = frames().photo;
    tjhandle tj = tjInitCompress();
    // Room for the worst case of one full band. With TJFLAG_NOREALLOC the library writes into this
    // buffer and never replaces it, so one allocation serves all bands.
    unsigned char* buf = tjAlloc(int(tjBufSize(W, 64, TJSAMP_420)));
    uint64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (int32_t y = 0; y < H; y += 64) {
            unsigned long size = tjBufSize(W, 64, TJSAMP_420);
            tjCompress2(tj, reinterpret_cast<const unsigned char*>(&px[size_t(y) * W]), W, W * 4,
                        std::min(64, H - y), TJPF_BGRX, &buf, &size, TJSAMP_420, 60,
                        TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
            // tjCompress2 has set size to the real length of this band. Each band is a complete
            // JPEG, so its headers and tables count too.
            bytes += size;
        }
    }
    tjFree(buf);
    tjDestroy(tj);
    state.counters["bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

}  // namespace

// The range 0 to 2 runs the desktop, the photo and the noise in turn.
BENCHMARK(BM_zrle_full_frame)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_full_frame)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zrle_incremental)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_zlib_incremental)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_jpg_writer_photo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpg_tj_photo)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
