// The NTLM type 2 reader, raw and behind its Base64 field, and the type 3
// message built from whatever it accepted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/net/xnet-http-auth.h"
#include "tovu-rpt/net/xnet-http-ntlm-ff-21-0.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    xnet::ntlm_type2 t = xnet::ntlm_read_type2(bytes);
    if (t.ok)
        (void)xnet::ntlm_type3_message(t, "d", "u", "p", "host", "12345678");
    xstd::http response;
    response.is_request = false;
    response.set_field("Proxy-Authenticate",
                       "NTLM " + xstd::encode_base64(bytes.data(), int(bytes.size())).to_string());
    xstd::http request;
    try {
        xnet::set_ntlm_ff_auth3(request, true, response, "d", "u", "p");
    } catch (const tovu::exception&) {
    }
    return 0;
}
