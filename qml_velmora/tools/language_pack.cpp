// Builds the bundle's language pack from tab-separated text files, one per
// language: "LANGUAGE<TAB>CODE<TAB>ENGLISH NAME<TAB>NATIVE NAME" once, then
// "CONTEXT<TAB>SOURCE<TAB>TRANSLATION" per text; "#" starts a comment line.
// Each source is keyed exactly as the engine keys a page's request for it,
// so a page's qsTr(SOURCE) in a file named CONTEXT.qml finds it.
//
//   language_pack OUTPUT FILE...
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "tovu-rpt/files.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/translate.h"

namespace {

bool split3(const std::string& line, std::string& a, std::string& b, std::string& c) {
    const size_t t1 = line.find('\t');
    const size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) return false;
    a = line.substr(0, t1);
    b = line.substr(t1 + 1, t2 - t1 - 1);
    c = line.substr(t2 + 1);
    return !a.empty() && !b.empty() && !c.empty();
}

bool read_language(const std::string& file, tovu::tr_engine& engine) {
    std::ifstream in(file);
    if (!in) {
        std::cerr << file << ": cannot read\n";
        return false;
    }
    std::string line, code;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::string context, source, translation;
        if (!split3(line, context, source, translation)) {
            std::cerr << file << ":" << number << ": not CONTEXT<TAB>SOURCE<TAB>TRANSLATION\n";
            return false;
        }
        if (context == "LANGUAGE") {
            code = source;
            const size_t tab = translation.find('\t');
            tovu::tr_engine::properties& p = engine.languages[code];
            p["NAME"] = translation.substr(0, tab);
            p["NATIVE"] = tab == std::string::npos ? p["NAME"] : translation.substr(tab + 1);
            p["PRIORITY"] = "100";
            p["MATCH_MAC"] = code;
            continue;
        }
        if (code.empty()) {
            std::cerr << file << ":" << number << ": a LANGUAGE line comes first\n";
            return false;
        }
        // The pages' requests are looked up for output "gui", the
        // translator's default.
        tovu::tr_cstring key;
        std::map<std::string, std::string> fields;
        tovu::extract_cstring_from_raw(source, key, fields, context.c_str(), nullptr,
                                       "gui");
        std::string& slot = engine.translations[tovu::cstring_output(fields)][tovu::cstring_context(fields)][key.text]
                                               [code];
        if (!slot.empty()) {
            std::cerr << file << ":" << number << ": " << context << " \"" << source << "\" given twice\n";
            return false;
        }
        slot = translation;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: language_pack OUTPUT FILE...\n";
        return 2;
    }
    tovu::tr_engine engine;
    engine.seq = "1";
    for (int i = 2; i < argc; ++i)
        if (!read_language(argv[i], engine)) return 1;
    std::string bytes;
    tovu_packet<tovu::tr_engine>::push(bytes, engine);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::cerr << argv[1] << ": cannot write\n";
        return 1;
    }
    // Read back as the program reads it.
    netbuf pack;
    tovu::get_file(pack, argv[1]);
    tovu::tr_engine read;
    tovu_packet<tovu::tr_engine>::pop(pack, read);
    if (read.translations != engine.translations || read.languages != engine.languages) {
        std::cerr << argv[1] << ": the pack does not read back\n";
        return 1;
    }
    return 0;
}
