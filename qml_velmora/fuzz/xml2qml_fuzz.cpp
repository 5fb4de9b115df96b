// Dialog descriptions (from the dialog files or the server) turned into QML
// pages: whatever the description, the conversion ends in a page or a
// refusal, and a page closes its dialog block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "tovu-rpt/exception.h"
#include "qml_velmora/xml2qml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> values{{"@CHAT_TRANSCRIPT@", "a 'quoted' <b>chat</b>"}};
    try {
        const std::string qml = velmora::xml_dialog_2_qml(text, values);
        if (qml.empty() || qml.back() != '}') std::abort();
    } catch (const tovu::exception&) {
    }
    return 0;
}
