// Unicode conversion and pixel throughput beside references measured in the
// same run: UTF-8 to UTF-16 (mostly ASCII text, and text of every length
// class) against glibc's iconv(3), and the rectangle fill and copy of a
// 1920x1080 frame against memset and memcpy of the same bytes. Ratios
// (ours / reference) are printed last.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/encodings.h"
#include "tovu-rpt/rect.h"

namespace {

// Characters, not bytes: the ASCII text comes to about 1.05 bytes per character and the mixed one
// to about 2.5, and the rates count those input bytes.
const size_t k_chars = 1 << 20;

// ascii: 95% ASCII with some accented letters, the usual case; mixed: every
// UTF-8 length class equally.
const std::string& text(bool ascii) {
    // Each text is built once and kept, so both sides of a pair convert the same string;
    // references into a std::map stay valid when the other text is added.
    static std::map<bool, std::string> cache;
    auto it = cache.find(ascii);
    if (it != cache.end()) return it->second;
    // Fixed seeds give the same text in every run, which keeps figures comparable between runs.
    std::mt19937 g(ascii ? 1 : 2);
    std::wstring w;
    for (size_t i = 0; i < k_chars; ++i) {
        uint32_t c;
        // On average one character in twenty is from 0xC0 to 0xFF, two bytes in UTF-8; the others
        // are printable ASCII, 0x20 to 0x7E.
        if (ascii)
            c = g() % 20 == 0 ? 0xC0 + g() % 0x40 : 0x20 + g() % 0x5F;
        else
            switch (g() % 4) {
                case 0: c = 0x20 + g() % 0x5F; break;
                case 1: c = 0x80 + g() % 0x780; break;
                // Ends at 0x9DFF, below the surrogates at 0xD800, which are not characters and
                // have no valid UTF-8 form.
                case 2: c = 0x4E00 + g() % 0x5000; break;
                default: c = 0x10000 + g() % 0xFFFF; break;
            }
        // The four-byte class goes past 0xFFFF, so this relies on a 32-bit wchar_t, as on Linux.
        w.push_back(wchar_t(c));
    }
    return cache[ascii] = xstd::from_wide(XSTD_CP_UTF8, w);
}

void utf16_ours(benchmark::State& state, bool ascii) {
    const std::string& in = text(ascii);
    for (auto _ : state) {
        std::string out;
        // Two output bytes per input byte is the upper bound, reached by ASCII; a four-byte
        // character becomes only four bytes.
        out.reserve(in.size() * 2);
        xstd::llvm_convert_utf8_to_utf16(in, out, true);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void utf16_iconv(benchmark::State& state, bool ascii) {
    const std::string& in = text(ascii);
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    // The run is marked as failed, and rate_reporter passes over failed runs, so this pair is left
    // out of the ratio table.
    if (cd == iconv_t(-1)) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    std::string out(in.size() * 2 + 16, '\0');
    for (auto _ : state) {
        // iconv advances both pointers and lowers both counts, so they are set anew each pass;
        // otherwise the second pass would have no input left.
        char* src = const_cast<char*>(in.data());
        size_t src_left = in.size();
        char* dst = &out[0];
        size_t dst_left = out.size();
        // A call with no buffers puts the descriptor back in its initial state.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        iconv(cd, &src, &src_left, &dst, &dst_left);
        benchmark::DoNotOptimize(dst);
    }
    iconv_close(cd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_utf16_ascii_ours(benchmark::State& s) { utf16_ours(s, true); }
void BM_utf16_ascii_iconv(benchmark::State& s) { utf16_iconv(s, true); }
void BM_utf16_mixed_ours(benchmark::State& s) { utf16_ours(s, false); }
void BM_utf16_mixed_iconv(benchmark::State& s) { utf16_iconv(s, false); }

// The stride is 7680 bytes with no padding between rows, so the full rectangle is the same 8294400
// contiguous bytes that memset and memcpy handle.
const int k_width = 1920, k_height = 1080, k_stride = k_width * 4;

std::vector<unsigned char>& frame(int which) {
    static std::vector<unsigned char> frames[2] = {
        std::vector<unsigned char>(size_t(k_stride) * k_height, 1),
        std::vector<unsigned char>(size_t(k_stride) * k_height, 2)};
    return frames[which];
}

void frame_bytes(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * k_stride * k_height);
}

void BM_fill_ours(benchmark::State& state) {
    for (auto _ : state) {
        tovu::graph::fill_rect_4(frame(0).data(), k_stride, {0, 0, k_width, k_height}, 0x11223344u);
        benchmark::ClobberMemory();
    }
    frame_bytes(state);
}

void BM_fill_memset(benchmark::State& state) {
    for (auto _ : state) {
        std::memset(frame(0).data(), 0x44, frame(0).size());
        benchmark::ClobberMemory();
    }
    frame_bytes(state);
}

void BM_copy_ours(benchmark::State& state) {
    for (auto _ : state) {
        tovu::graph::copy_rect_4(frame(0).data(), k_stride, frame(1).data(), k_stride,
                                 {0, 0, k_width, k_height}, {0, 0});
        benchmark::ClobberMemory();
    }
    frame_bytes(state);
}

void BM_copy_memcpy(benchmark::State& state) {
    for (auto _ : state) {
        std::memcpy(frame(0).data(), frame(1).data(), frame(0).size());
        benchmark::ClobberMemory();
    }
    frame_bytes(state);
}

BENCHMARK(BM_utf16_ascii_ours);
BENCHMARK(BM_utf16_ascii_iconv);
BENCHMARK(BM_utf16_mixed_ours);
BENCHMARK(BM_utf16_mixed_iconv);
BENCHMARK(BM_fill_ours);
BENCHMARK(BM_fill_memset);
BENCHMARK(BM_copy_ours);
BENCHMARK(BM_copy_memcpy);

}  // namespace

// The names must match the registered functions exactly: a pair with a name that has no rate is
// dropped from the table without a message.
int main(int argc, char** argv) {
    return velmora_bench::run_with_rate_ratios(argc, argv,
                                                {{"BM_utf16_ascii_ours", "BM_utf16_ascii_iconv"},
                                                 {"BM_utf16_mixed_ours", "BM_utf16_mixed_iconv"},
                                                 {"BM_fill_ours", "BM_fill_memset"},
                                                 {"BM_copy_ours", "BM_copy_memcpy"}});
}
