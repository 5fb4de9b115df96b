// Key=value files as they arrive: the signed form with its tail, the
// signature check under the build's keys, and sectioned files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/kvfile.h"
#include "tovu-rpt/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    try {
        kv_map map;
        std::string tail;
        tovu::kv_load_content(content, map, &tail);
        tovu::kv_verify_trusted(tovu::kv_build_keys(), map, &tail);
    } catch (const tovu::exception&) {
        // A bad line, no tail, a signature that is not base64.
    }
    try {
        kv_map map;
        tovu::kv_load_content(content, map, nullptr);
        tovu::kv_verify_trusted(tovu::kv_build_keys(), map, nullptr);
    } catch (const tovu::exception&) {
    }
    try {
        std::vector<std::string> lines;
        get_lines(content, lines);
        kv_sections sections;
        parse_map_2(sections, lines);
    } catch (const tovu::exception&) {
    }
    return 0;
}
