// Web API answers as the server sends them: a stream of frames, each the
// result element followed by the call id. Every frame is read as the client
// reads it, and the token rules run over what it holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tovu_packet.h"
#include "services/webapi2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    netbuf stream;
    stream.append(data, int(size));
    netbuf frame;
    while (tovu::depacketize(&stream, frame)) {
        netbuf answer(frame);
        frame = netbuf();
        uint64_t id = 0;
        vorqjson::element result;
        try {
            if (!tovu::webapi2::read_answer(answer, id, result))
                continue;
        } catch (const tovu::exception&) {
            continue;
        }
        for (const char* method : {"utils/login/1", "utils/logout/1", "utils/echo/1"}) {
            bool changed = false;
            const std::string* token = nullptr;
            tovu::webapi2::process_return_data(result, method, changed, token);
            tovu::webapi2::string_map params{{"hs", "t"}};
            if (changed)
                tovu::webapi2::process_return_data_hs(params, token);
            if (token && token->empty())
                __builtin_trap();
        }
        result.to_javascript();
    }
    return 0;
}
