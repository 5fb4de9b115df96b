// NTLM message building beneath set_ntlm_ff_auth1 / set_ntlm_ff_auth3:
// the type 1 message, the type 2 reader and the type 3 message with the
// NTLMv1 or NTLM2-session response of [MS-NLMP]. Visible for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xnet {

// Flags we negotiate: Unicode, OEM, request target, NTLM, always sign,
// extended session security (NTLM2 session response).
const uint32_t ntlm_ff_flags = 0x88207;

// The 32-byte negotiate message.
std::string ntlm_type1_message();

// What a type 2 message gives us; ok false when it is no acceptable one.
struct ntlm_type2 {
    bool ok = false;
    uint32_t flags = 0;
    std::string challenge;  // 8 bytes
};
ntlm_type2 ntlm_read_type2(const std::string& message);

// MD4 of the password's UTF-16LE form.
std::string ntlm_hash(const std::string& password_utf8);
// The 24-byte DES response of a 16-byte hash over an 8-byte challenge.
std::string ntlm_lm_response(const std::string& hash16, const std::string& challenge8);
// The 8-byte DES key that spreads 7 key bytes over the high bits, odd parity.
std::string ntlm_des_makekey(const std::string& key7);

// The type 3 message for a type 2 message; client_nonce (8 bytes) is used
// only for the NTLM2 session response. Empty when there is none to give.
std::string ntlm_type3_message(const ntlm_type2& challenge, const std::string& domain,
                               const std::string& user, const std::string& password,
                               const std::string& workstation, const std::string& client_nonce);

}  // namespace xnet
