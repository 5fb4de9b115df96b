// Cipher strings come from settings; the list must stay within its room.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/net/tls_ciphers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int out[66];
    mbedtls_openssl_ciphers(out, text.c_str());
    int n = 0;
    while (out[n]) ++n;
    if (n > 65) __builtin_trap();
    return 0;
}
