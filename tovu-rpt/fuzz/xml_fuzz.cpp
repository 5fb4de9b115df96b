// The XML push parser over outside bytes: whole and in pieces (the parser
// must give the same document either way), then normalisation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/xml.h"

namespace {

// The events as markup, so that text cut into different pieces compares
// equal.
bool parse_in_pieces(const std::string& doc, size_t piece, std::string& out) {
    tovu::xml_write_string writer(&out);
    tovu::xml_sax_parser parser;
    for (size_t at = 0; at < doc.size(); at += piece)
        if (!parser.push(&writer, doc.data() + at, std::min(piece, doc.size() - at)))
            return false;
    return parser.finish(&writer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] % 17;
    const std::string doc(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string whole, pieces;
    const bool whole_ok = parse_in_pieces(doc, doc.size() + 1, whole);
    const bool pieces_ok = parse_in_pieces(doc, piece, pieces);
    if (whole_ok != pieces_ok || (whole_ok && whole != pieces))
        __builtin_trap();

    std::string normal = doc;
    if (tovu::xml_normalize(normal)) {
        std::string again = normal;
        tovu::xml_normalize(again);
    }
    return 0;
}
