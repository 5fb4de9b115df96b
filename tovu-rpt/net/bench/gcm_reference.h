// mbed TLS's AES-GCM alone, the limit of a TLS channel's throughput in one
// process: seal and open of 16 KiB records, as the channel's two ends do for
// each record, with the key size the channel negotiated.
#pragma once

#include <benchmark/benchmark.h>
#include <mbedtls/gcm.h>

#include <cstdint>
#include <string>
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

}  // namespace velmora_bench
