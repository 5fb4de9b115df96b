// OpenSSL-style cipher strings ("HIGH:MEDIUM:!aNULL:@STRENGTH") as lists of
// TLS ciphersuite numbers, from a fixed table of 65 suites. What the TLS
// library has compiled in is not consulted here.
#pragma once

#include <string>
#include <vector>

// Writes the chosen numbers and a terminating 0 into out (room for 66).
// Never fails: words that select nothing change nothing.
extern "C" __attribute__((visibility("default"))) void mbedtls_openssl_ciphers(int* out,
                                                                              const char* text);

namespace tovu {

// The same list without its terminator.
std::vector<int> cipher_list(const char* text);
// The table's name of a suite number, or "".
std::string cipher_name(int number);

}  // namespace tovu
