// Digest, checksum and base64 throughput beside references measured in the
// same run: SHA-512 and MD5 against OpenSSL's libcrypto (loaded at run time,
// so no build dependency on it), CRC-32 against zlib's crc32 and base64
// against a plain encoding loop. Ratios (ours / reference) are printed last.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>

#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/encodings.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/netbuf.h"

namespace {

// Small enough for the int and uInt lengths that the checksum and base64 calls below take.
const size_t k_size = 1 << 20;

// Built on first use from a fixed seed, so every benchmark reads the same bytes in every run. The
// callers fetch it before their timed loop, which keeps the generation out of the figures.
const std::string& data() {
    static const std::string d = [] {
        std::mt19937 g(1);
        std::string s(k_size, '\0');
        for (auto& c : s)
            c = static_cast<char>(g());
        return s;
    }();
    return d;
}

// The few EVP entry points we need, looked up in libcrypto.
struct libcrypto {
    // The signatures are written out with void pointers in place of OpenSSL's own types, as none
    // of its headers is included; they must match the library's calling convention.
    void* (*md_ctx_new)() = nullptr;
    void (*md_ctx_free)(void*) = nullptr;
    int (*digest_init)(void*, const void*, void*) = nullptr;
    int (*digest_update)(void*, const void*, size_t) = nullptr;
    int (*digest_final)(void*, unsigned char*, unsigned int*) = nullptr;
    const void* (*sha512)() = nullptr;
    const void* (*md5)() = nullptr;

    libcrypto() {
        // RTLD_LOCAL keeps the library's symbols from resolving references elsewhere in the
        // process. The handle stays open, because the pointers hold only while the library is
        // loaded.
        void* h = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        // All pointers stay null, which ok() reports; a single symbol that dlsym does not find has
        // the same effect.
        if (!h)
            return;
        md_ctx_new = reinterpret_cast<void* (*)()>(dlsym(h, "EVP_MD_CTX_new"));
        md_ctx_free = reinterpret_cast<void (*)(void*)>(dlsym(h, "EVP_MD_CTX_free"));
        digest_init = reinterpret_cast<int (*)(void*, const void*, void*)>(dlsym(h, "EVP_DigestInit_ex"));
        digest_update = reinterpret_cast<int (*)(void*, const void*, size_t)>(dlsym(h, "EVP_DigestUpdate"));
        digest_final =
            reinterpret_cast<int (*)(void*, unsigned char*, unsigned int*)>(dlsym(h, "EVP_DigestFinal_ex"));
        sha512 = reinterpret_cast<const void* (*)()>(dlsym(h, "EVP_sha512"));
        md5 = reinterpret_cast<const void* (*)()>(dlsym(h, "EVP_md5"));
    }
    bool ok() const {
        return md_ctx_new && md_ctx_free && digest_init && digest_update && digest_final && sha512 && md5;
    }
};

const libcrypto& openssl() {
    static const libcrypto l;
    return l;
}

// Takes the base class, so one loop times both SHA-512 and MD5. The object is reused, and clear
// puts it back to the start before each pass.
void digest_ours(benchmark::State& state, xstd::crypto_hash_common& h) {
    const std::string& d = data();
    for (auto _ : state) {
        h.clear();
        h.update(d.data(), d.size());
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

// md may be null when the library did not load: the callers only read the pointer from openssl(),
// and it is not called until ok() has passed.
void digest_openssl(benchmark::State& state, const void* (*md)()) {
    const libcrypto& l = openssl();
    if (!l.ok()) {
        state.SkipWithError("libcrypto.so.3 not found");
        return;
    }
    const std::string& d = data();
    void* ctx = l.md_ctx_new();
    // Room for the longer of the two digests: SHA-512 gives 64 bytes, MD5 16.
    unsigned char out[64];
    unsigned int n = 0;
    for (auto _ : state) {
        // Starts a new digest in the same context, so creating and freeing the context stay
        // outside the timed loop.
        l.digest_init(ctx, md(), nullptr);
        l.digest_update(ctx, d.data(), d.size());
        l.digest_final(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    l.md_ctx_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_sha512_ours(benchmark::State& state) {
    xstd::sha512 h;
    digest_ours(state, h);
}
void BM_sha512_openssl(benchmark::State& state) { digest_openssl(state, openssl().sha512); }
void BM_md5_ours(benchmark::State& state) {
    xstd::md5 h;
    digest_ours(state, h);
}
void BM_md5_openssl(benchmark::State& state) { digest_openssl(state, openssl().md5); }

void BM_crc32_ours(benchmark::State& state) {
    const std::string& d = data();
    for (auto _ : state) {
        // Each pass starts again from 0, as the zlib call does, rather than carrying on from the
        // previous checksum.
        uint32_t c = 0;
        tovu::update_crc_32(c, d.data(), static_cast<int>(d.size()));
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_crc32_zlib(benchmark::State& state) {
    const std::string& d = data();
    for (auto _ : state) {
        uLong c = crc32(0L, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size()));
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_base64_ours(benchmark::State& state) {
    const std::string& d = data();
    for (auto _ : state) {
        netbuf out = xstd::encode_base64(d.data(), static_cast<int>(d.size()));
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

// The obvious loop: three bytes to four digits, appended to a string.
std::string plain_base64(const std::string& in) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes. Empty input passes both this loop and the tail and gives an empty string.
    for (; i + 2 < in.size(); i += 3) {
        // The casts matter where char is signed: a byte such as 0xFF would otherwise extend its
        // sign over the bits of its neighbours.
        const uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
        // v has 24 bits, so the top digit needs no mask. The bytes 4D 61 6E make 0x4D616E, which
        // splits into 19, 22, 5 and 46, or "TWFu".
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    if (i < in.size()) {
        // One or two bytes are left, and the absent ones count as zero bits. The byte 4D alone
        // gives "TQ==", 4D 61 gives "TWE=". The 1048576 bytes of data() leave one over, so the
        // benchmark takes the first form.
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

void BM_base64_plain(benchmark::State& state) {
    const std::string& d = data();
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_base64(d));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

BENCHMARK(BM_sha512_ours);
BENCHMARK(BM_sha512_openssl);
BENCHMARK(BM_md5_ours);
BENCHMARK(BM_md5_openssl);
BENCHMARK(BM_crc32_ours);
BENCHMARK(BM_crc32_zlib);
BENCHMARK(BM_base64_ours);
BENCHMARK(BM_base64_plain);

}  // namespace

// Each pair is ours first, then its reference, by registered name. Without libcrypto the two
// digest pairs are missing from the table, while the CRC-32 and base64 ones still appear.
int main(int argc, char** argv) {
    return velmora_bench::run_with_rate_ratios(argc, argv,
                                                {{"BM_sha512_ours", "BM_sha512_openssl"},
                                                 {"BM_md5_ours", "BM_md5_openssl"},
                                                 {"BM_crc32_ours", "BM_crc32_zlib"},
                                                 {"BM_base64_ours", "BM_base64_plain"}});
}
