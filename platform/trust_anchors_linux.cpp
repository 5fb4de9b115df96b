#include "platform/trust_anchors.h"

#include <mbedtls/base64.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/sysroot.h"

namespace platform {

namespace {
const int32_t no_such_store = -25300;  // the status of a store that is missing
}

int32_t copy_anchor_certificates(std::vector<std::string>& der) {
    const char* override_path = std::getenv("VELMORA_TRUST_ANCHORS");
    const std::string path = override_path && *override_path
                                 ? std::string(override_path)
                                 : system_path("/etc/ssl/certs/ca-certificates.crt");
    std::ifstream in(path, std::ios::binary);
    if (!in) return no_such_store;
    std::stringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
        const size_t body = at + begin.size();
        const size_t stop = pem.find(end, body);
        if (stop == std::string::npos) break;
        std::string b64;
        for (size_t i = body; i < stop; ++i)
            if (!std::isspace(static_cast<unsigned char>(pem[i]))) b64 += pem[i];
        std::string out(b64.size(), '\0');
        size_t n = 0;
        // A block that is not Base64 is handed on as it is, so the caller's
        // parser reports it like any other bad certificate.
        if (mbedtls_base64_decode(reinterpret_cast<unsigned char*>(&out[0]), out.size(), &n,
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  b64.size()) != 0)
            der.push_back(b64);
        else
            der.push_back(out.substr(0, n));
        at = stop + end.size();
    }
    return 0;
}

}  // namespace platform
