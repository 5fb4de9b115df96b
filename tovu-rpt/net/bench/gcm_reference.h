// mbed TLS's AES-GCM alone, the limit of a TLS channel's throughput in one
// process: seal and open of 16 KiB records, as the channel's two ends do for
// each record, with the key size the channel negotiated. The two-thread form
// seals on one thread and opens on another, as a channel's sending and
// receiving ends do.
#pragma once

#include <benchmark/benchmark.h>
#include <mbedtls/gcm.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora_bench {

inline unsigned gcm_key_bits(const std::string& suite) {
    return suite.find("AES128") != std::string::npos ? 128 : 256;
}

inline void gcm_seal_open(benchmark::State& state, unsigned key_bits) {
    mbedtls_gcm_context enc, dec;
    mbedtls_gcm_init(&enc);
    mbedtls_gcm_init(&dec);
    unsigned char key[32] = {1};
    mbedtls_gcm_setkey(&enc, MBEDTLS_CIPHER_ID_AES, key, key_bits);
    mbedtls_gcm_setkey(&dec, MBEDTLS_CIPHER_ID_AES, key, key_bits);
    std::vector<unsigned char> in(16384, 'd'), sealed(16384), opened(16384);
    unsigned char iv[12] = {0}, tag[16];
    int64_t bytes = 0;
    for (auto _ : state) {
        for (int r = 0; r < 64; ++r) {  // 1 MiB
            ++iv[0];
            mbedtls_gcm_crypt_and_tag(&enc, MBEDTLS_GCM_ENCRYPT, in.size(), iv, sizeof iv, nullptr, 0, in.data(),
                                      sealed.data(), sizeof tag, tag);
            if (mbedtls_gcm_auth_decrypt(&dec, sealed.size(), iv, sizeof iv, nullptr, 0, tag, sizeof tag,
                                         sealed.data(), opened.data()) != 0)
                state.SkipWithError("gcm");
            bytes += static_cast<int64_t>(in.size());
        }
    }
    state.SetBytesProcessed(bytes);
    mbedtls_gcm_free(&enc);
    mbedtls_gcm_free(&dec);
}

// Seals 16 KiB records on a thread of its own into a ring of eight, which
// the benchmark's thread opens as they come; time it as real time.
inline void gcm_seal_open_two_threads(benchmark::State& state, unsigned key_bits) {
    constexpr int kSlots = 8, kTag = 16, kRecord = 16384;
    struct record {
        std::vector<unsigned char> bytes = std::vector<unsigned char>(kRecord);
        unsigned char iv[12] = {0}, tag[kTag] = {0};
    };
    std::vector<record> ring(kSlots);
    std::mutex m;
    std::condition_variable changed;
    int64_t sealed = 0, opened = 0, wanted = 0;
    bool done = false;
    unsigned char key[32] = {1};
    std::thread sealer([&] {
        mbedtls_gcm_context enc;
        mbedtls_gcm_init(&enc);
        mbedtls_gcm_setkey(&enc, MBEDTLS_CIPHER_ID_AES, key, key_bits);
        const std::vector<unsigned char> in(kRecord, 'd');
        for (int64_t n = 0;; ++n) {
            {
                std::unique_lock<std::mutex> l(m);
                changed.wait(l, [&] { return done || (n < wanted && n - opened < kSlots); });
                if (done)
                    break;
            }
            record& r = ring[size_t(n % kSlots)];
            std::memcpy(r.iv, &n, sizeof n);
            mbedtls_gcm_crypt_and_tag(&enc, MBEDTLS_GCM_ENCRYPT, in.size(), r.iv, sizeof r.iv, nullptr, 0, in.data(),
                                      r.bytes.data(), kTag, r.tag);
            {
                std::lock_guard<std::mutex> l(m);
                sealed = n + 1;
            }
            changed.notify_all();
        }
        mbedtls_gcm_free(&enc);
    });
    mbedtls_gcm_context dec;
    mbedtls_gcm_init(&dec);
    mbedtls_gcm_setkey(&dec, MBEDTLS_CIPHER_ID_AES, key, key_bits);
    std::vector<unsigned char> out(kRecord);
    int64_t bytes = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> l(m);
            wanted += 64;  // 1 MiB
        }
        changed.notify_all();
        for (int i = 0; i < 64; ++i) {
            int64_t n;
            {
                std::unique_lock<std::mutex> l(m);
                changed.wait(l, [&] { return sealed > opened; });
                n = opened;
            }
            record& r = ring[size_t(n % kSlots)];
            if (mbedtls_gcm_auth_decrypt(&dec, r.bytes.size(), r.iv, sizeof r.iv, nullptr, 0, r.tag, kTag,
                                         r.bytes.data(), out.data()) != 0)
                state.SkipWithError("gcm");
            {
                std::lock_guard<std::mutex> l(m);
                opened = n + 1;
            }
            changed.notify_all();
            bytes += kRecord;
        }
    }
    {
        std::lock_guard<std::mutex> l(m);
        done = true;
    }
    changed.notify_all();
    sealer.join();
    mbedtls_gcm_free(&dec);
    state.SetBytesProcessed(bytes);
}

}  // namespace velmora_bench
