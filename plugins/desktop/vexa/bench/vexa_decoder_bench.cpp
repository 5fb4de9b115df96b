// The decoder on recorded 1920x1080 updates into an in-memory frame: Raw
// beside memcpy of its bytes, ZRLE beside inflating its data alone, JPG
// beside libjpeg-turbo's own decode; and a 4 MiB rectangle arriving in
// 1 KiB pieces beside the same arriving whole.
#include <turbojpeg.h>
#include <zlib.h>

#include <cstring>

#include "plugins/desktop/vexa/tests/decoder_support.h"
#include "plugins/desktop/vexa/tests/jpeg_support.h"
#include "plugins/desktop/vexa/encoding_ids.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/bench/bench_support.h"

namespace {

// Measures how fast the decoder handles Raw, ZRLE and JPG updates of a full screen, each beside a
// baseline that does only the core byte work, and one Raw update fed in pieces and whole. The
// decoder benchmarks build their wire bytes before the timed loop, open a session that has its
// handshake behind it, and then feed the same buffers in each iteration. The full-screen pairs
// count decoded pixel bytes, not wire bytes, which keeps the rates of a pair comparable. main
// names the pairs whose rates are set against each other.
const velmora_test::netbuf_start g_start;
constexpr int W = 1920, H = 1080;
using R = tovu_abi::Rect;

struct session {
    session() : t(new vexa_test::test_transport), d(new vexa::decoder(t.get(), tovu::executor::immediate)) {
        d->set_quality("ZRLE_24");
        vexa_test::server_stream s;
        s.handshake(8, W, H, vexa::PixelFormat(), "bench");
        // Feeding the handshake here keeps it out of the timed loops, which see only updates.
        d->received(netbuf::from_string(s.bytes()));
    }
    ~session() { d->stop(); }
    // Must stay declared before d: members are built in declaration order, and d's initialiser
    // uses t.get().
    tovu::refc_obj<vexa_test::test_transport> t;
    tovu::refc_obj<vexa::decoder> d;
};

// Built on first use and then shared; rows are W * 4 = 7680 bytes apart.
const std::vector<uint8_t>& photo() {
    static const std::vector<uint8_t> p = vexa_test::photo(W, H, 5);
    return p;
}

// w must be at most W, or the photo's last row would be read past its end. Heights above H start
// again at the photo's top row.
std::string raw_update(int w, int h) {
    vexa_test::server_stream s;
    s.update(1, false);
    s.out.write_rect_header(R{0, 0, w, h}, vexa::enc_raw);
    for (int y = 0; y < h; ++y)
        s.out.write_bytes(&photo()[size_t(y % H) * W * 4], size_t(w) * 4);
    return s.bytes();
}

// ZRLE tiles of a desktop-like picture: the photo in the top half as raw
// tiles, flat areas below as solid tiles.
std::string zrle_tiles() {
    std::string t;
    for (int ty = 0; ty < H; ty += 64)
        for (int tx = 0; tx < W; tx += 64) {
            // The width divides evenly into 30 tiles, but 1080 = 16 * 64 + 56, so the last row of
            // tiles is 56 high.
            int tw = std::min(64, W - tx), th = std::min(64, H - ty);
            // A tile's top edge decides: the row at 512 is still below 540, so raw tiles reach
            // down to 576. That makes 270 raw tiles of 1 + 64 * 64 * 3 = 12289 bytes and 240 solid
            // ones of 4 bytes, 3318990 bytes in all.
            if (ty < H / 2) {
                t += char(0);
                for (int y = 0; y < th; ++y)
                    for (int x = 0; x < tw; ++x) {
                        const uint8_t* p = &photo()[(size_t(ty + y) * W + tx + x) * 4];
                        // ZRLE leaves out the unused fourth byte of such a pixel, so only three of
                        // the photo's four are sent.
                        t.append(reinterpret_cast<const char*>(p), 3);
                    }
            } else {
                t += char(1);
                // The casts keep the low 8 bits, so tx = 320 gives 0x40; tiles next to each other
                // still differ in colour.
                t += std::string{char(tx), char(ty), char(0x40)};
            }
        }
    return t;
}

// first opens a zlib stream and again continues one, so again can be inflated only after first.
struct zrle_data {
    std::string tiles, first, again;
};
const zrle_data& zrle() {
    static zrle_data d = [] {
        zrle_data z;
        z.tiles = zrle_tiles();
        z_stream s{};
        deflateInit(&s, 6);
        auto block = [&]() {
            // The spare 64 KiB covers data that deflate can't shrink: a flush is complete after
            // one call only if output space is left over.
            std::string out(z.tiles.size() + 65536, '\0');
            s.next_in = reinterpret_cast<Bytef*>(&z.tiles[0]);
            s.avail_in = uInt(z.tiles.size());
            s.next_out = reinterpret_cast<Bytef*>(&out[0]);
            s.avail_out = uInt(out.size());
            deflate(&s, Z_FULL_FLUSH);
            out.resize(out.size() - s.avail_out);
            return out;
        };
        z.first = block();
        z.again = block();  // after a full flush: the same bytes every time
        deflateEnd(&s);
        return z;
    }();
    return d;
}

std::string zrle_update(const std::string& block) {
    vexa_test::server_stream s;
    s.update(1, false);
    s.out.write_rect_header(R{0, 0, W, H}, vexa::enc_zrle);
    // The rectangle's body is a 4-byte length and then that many bytes of the session's single
    // zlib stream, so blocks must arrive in stream order.
    s.out.write_u32(uint32_t(block.size()));
    s.out.write_bytes(block.data(), block.size());
    return s.bytes();
}

void BM_raw_decode(benchmark::State& state) {
    session s;
    const netbuf u = netbuf::from_string(raw_update(W, H));
    for (auto _ : state)
        s.d->received(u);
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

void BM_raw_memcpy(benchmark::State& state) {
    std::vector<uint8_t> dst(size_t(W) * H * 4);
    for (auto _ : state) {
        memcpy(dst.data(), photo().data(), dst.size());
        // Keeps the compiler from dropping a copy whose result nobody reads.
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

void BM_zrle_decode(benchmark::State& state) {
    session s;
    // Sent once, untimed, to open the session's zlib stream. Repeating first in the loop would put
    // a second zlib header in the middle of the stream, while again refers to no earlier data and
    // can follow itself any number of times.
    s.d->received(netbuf::from_string(zrle_update(zrle().first)));
    const netbuf u = netbuf::from_string(zrle_update(zrle().again));
    for (auto _ : state)
        s.d->received(u);
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

void BM_zrle_inflate_only(benchmark::State& state) {
    std::string out(zrle().tiles.size() + 1024, '\0');
    for (auto _ : state) {
        // Each iteration opens a new stream, which is why it inflates first and not again; the
        // setup and teardown are part of the measured time.
        z_stream s{};
        inflateInit(&s);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zrle().first.data()));
        s.avail_in = uInt(zrle().first.size());
        s.next_out = reinterpret_cast<Bytef*>(&out[0]);
        s.avail_out = uInt(out.size());
        inflate(&s, Z_SYNC_FLUSH);
        inflateEnd(&s);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

// The bare JPEG from the latest jpg_update, without the update's framing, for the libjpeg-turbo
// baseline.
std::string jpeg_file;
std::string jpg_update() {
    vexa::jpeg_compressor c;
    encode_jpeg(c, photo().data(), W * 4, R{0, 0, W, H}, 60, 2, 2, false, vexa::PixelFormat());
    jpeg_file = c.data().to_string();
    vexa_test::server_stream s;
    s.update(1, false);
    s.out.write_rect_header(R{0, 0, W, H}, vexa::enc_jpg);
    // Takes the same 60, 2, 2, false as encode_jpeg above; change both together.
    c.write_payload(s.out, 60, 2, 2, false);
    return s.bytes();
}

void BM_jpg_decode(benchmark::State& state) {
    session s;
    const netbuf u = netbuf::from_string(jpg_update());
    for (auto _ : state)
        s.d->received(u);
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

void BM_jpg_tj_decode(benchmark::State& state) {
    // Called only to fill jpeg_file, so this benchmark also works when it is run alone.
    jpg_update();
    tjhandle tj = tjInitDecompress();
    std::vector<uint8_t> px(size_t(W) * H * 4);
    for (auto _ : state)
        tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg_file.data()), jpeg_file.size(), px.data(), W,
                      W * 4, H, TJPF_BGRX, 0);
    tjDestroy(tj);
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}

// 1024 x 1024 Raw: 4 MiB.
const std::string& big_raw() {
    // Cached, so the pieces and the whole are cut from identical bytes.
    static const std::string u = raw_update(1024, 1024);
    return u;
}

void BM_raw4m_pieces(benchmark::State& state) {
    session s;
    const std::string& u = big_raw();
    std::vector<netbuf> pieces;
    // Cut before the timing starts. A row of pixels is 4096 bytes, so each one is spread over at
    // least four pieces; the last piece holds whatever remains.
    for (size_t i = 0; i < u.size(); i += 1024)
        pieces.push_back(netbuf::from_string(u.substr(i, 1024)));
    for (auto _ : state)
        for (const netbuf& p : pieces)
            s.d->received(p);
    // Counts wire bytes, headers included, as does the whole-buffer benchmark below.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(u.size()));
}

void BM_raw4m_whole(benchmark::State& state) {
    session s;
    const netbuf u = netbuf::from_string(big_raw());
    for (auto _ : state)
        s.d->received(u);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big_raw().size()));
}

}  // namespace

BENCHMARK(BM_raw_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zrle_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zrle_inflate_only)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpg_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpg_tj_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw4m_pieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw4m_whole)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    tovu::errlog::enable_errlog_stderr(false);
    // In each pair the decoder's case comes first and what it is held against second. The strings
    // must match the registered function names, so a renamed benchmark has to be renamed here too.
    return velmora_bench::run_with_rate_ratios(argc, argv,
                                                {{"BM_raw_decode", "BM_raw_memcpy"},
                                                 {"BM_zrle_decode", "BM_zrle_inflate_only"},
                                                 {"BM_jpg_decode", "BM_jpg_tj_decode"},
                                                 {"BM_raw4m_pieces", "BM_raw4m_whole"}});
}
