// The system's TLS trust anchors, as DER certificates: the Linux stand-in
// reads the PEM bundle of ca-certificates under the system root, or the
// bundle named by VELMORA_TRUST_ANCHORS (tests point it at their own CA).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// 0 with every certificate of the bundle appended to der; a bundle that
// cannot be read gives a non-zero status and nothing.
int32_t copy_anchor_certificates(std::vector<std::string>& der);

}  // namespace platform
