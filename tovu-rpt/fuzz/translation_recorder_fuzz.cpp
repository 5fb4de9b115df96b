// Texts from outside (a clipboard import's lines) recorded as translation
// sources: whatever they hold, the document stays one well-nested
// "translationSources" element.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/translation_recorder.h"
#include "tovu-rpt/xml.h"

namespace {

// Follows the parser's begin and end events to judge the shape of the recorder's output. The entry
// point cuts the input at newlines, records each piece, finishes the document and parses it with
// this handler. The result must have one root of the expected name, every element closed and no
// surplus end.
class nesting : public tovu::xml_sax_events {
public:
    void xml_sax_element_begin(const std::string& name) override {
        // roots++ yields 0 for the first root, so its name is checked; a second root yields 1 and
        // is bad whatever its name.
        if (depth == 0 && (roots++ || name != "translationSources"))
            bad = true;
        ++depth;
    }
    void xml_sax_element_end(const std::string&) override { close(); }
    void xml_sax_element_end_empty() override { close(); }
    void close() {
        if (--depth < 0)
            bad = true;
    }
    int depth = 0;
    int roots = 0;
    bool bad = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (tovu::init_xml_sax(), true);
    (void)started;
    const std::string input(reinterpret_cast<const char*>(data), size);
    tovu::translation_recorder r(true);
    tovu::translation_recorder::imagepos pos{"translation_sources_image.png", 1, 1, 10, 10};
    size_t from = 0;
    // The <= records a last empty piece too: "a\n" gives "a" and "", and empty input gives one
    // empty text.
    for (int i = 0; from <= input.size(); ++i) {
        size_t end = input.find('\n', from);
        if (end == std::string::npos)
            end = input.size();
        r.record(input.substr(from, end - from), i % 2 ? &pos : nullptr, i % 3 ? "" : "ctx", nullptr, "gui", nullptr);
        from = end + 1;
    }
    netbuf doc;
    r.finish(doc, nullptr, nullptr);
    const char* text = nullptr;
    int length = 0;
    doc.whole(text, length);
    nesting n;
    tovu::xml_sax_parser::parse_memory(&n, text, size_t(length));
    if (n.bad || n.depth != 0 || n.roots != 1)
        __builtin_trap();
    return 0;
}
