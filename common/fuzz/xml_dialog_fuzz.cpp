// Dialog descriptions as the server or a dialog file may hold them, read
// and, when they read, carried into QML literals as a page would use them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/dialogs.h"
#include "tovu-rpt/exception.h"

namespace {

void walk(const vorqjson::element& e) {
    if (const vorqjson::object_type* attributes = e.c_get("attributes") ? e.c_get("attributes")->c_object() : nullptr)
        for (const auto& a : *attributes)
            if (const std::string* v = a.second.c_string()) (void)velmora::dialog_qml_literal(*v);
    if (const vorqjson::element* children = e.c_get("children"))
        if (const vorqjson::array_type* list = children->c_array())
            for (const vorqjson::element& child : *list) walk(child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        walk(velmora::xml_dialog_read(std::string(reinterpret_cast<const char*>(data), size)));
    } catch (const tovu::exception&) {
    }
    return 0;
}
