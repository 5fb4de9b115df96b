// Language packs written by the relay's independent Python writer read back
// into the translation engine, with a later writer's extension data skipped.
#include <gtest/gtest.h>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/translate.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

velmora_test::netbuf_start g_netbuf;

std::string python_pack(const std::string& call) {
    velmora_test::temp_dir dir("pack");
    int status = -1;
    velmora_test::run("cd " + velmora_test::quote(std::string(VELMORA_SOURCE_DIR) + "/relay") +
                          " && python3 -c " +
                          velmora_test::quote("import sys; from vrelay.langpack import write_pack; "
                                              "sys.stdout.buffer.write(" + call + ")") +
                          " > " + velmora_test::quote(dir / "pack"),
                      &status);
    EXPECT_EQ(status, 0);
    return velmora_test::read_file(dir / "pack");
}

TEST(LanguagePack, PythonWrittenPackReadsBack) {
    struct pack_case {
        const char* what;
        const char* call;
        bool languages;
    } cases[] = {
        {"languages and a later writer's extension",
         "write_pack('seq-7', {'html': {'upgrade': {'Finished': {'de': 'Fertig'}}}}, {'a': ('x', 'y', 'z')}, "
         "{'de': {'NAME': 'German', 'NATIVE': 'Deutsch'}}, (b'future', {'k': {'x': {'y': b'z'}}}))",
         true},
        {"languages only",
         "write_pack('seq-7', {'html': {'upgrade': {'Finished': {'de': 'Fertig'}}}}, {'a': ('x', 'y', 'z')}, "
         "{'de': {'NAME': 'German', 'NATIVE': 'Deutsch'}})",
         true},
        {"no extension", "write_pack('seq-7', {'html': {'upgrade': {'Finished': {'de': 'Fertig'}}}}, {'a': ('x', 'y', 'z')})",
         false},
    };
    for (const pack_case& c : cases) {
        tovu::tr_engine engine;
        engine.languages["fr"]["NAME"] = "French";
        netbuf pack = netbuf::from_string(python_pack(c.call));
        ASSERT_NO_THROW(tovu_packet<tovu::tr_engine>::pop(pack, engine)) << c.what;
        EXPECT_EQ(engine.seq, "seq-7") << c.what;
        EXPECT_EQ(engine.translations["html"]["upgrade"]["Finished"]["de"], "Fertig") << c.what;
        EXPECT_EQ(engine.aliases["a"].first, "x");
        EXPECT_EQ(engine.aliases["a"].third, "z");
        if (c.languages) {
            EXPECT_EQ(engine.languages.size(), 1u) << c.what;
            EXPECT_EQ(engine.languages["de"]["NATIVE"], "Deutsch") << c.what;
        } else {
            EXPECT_EQ(engine.languages["fr"]["NAME"], "French") << c.what;
        }
    }
    // A pack cut short throws and leaves the engine as it was.
    std::string whole = python_pack("write_pack('s', {}, {}, {'de': {'NAME': 'German'}})");
    tovu::tr_engine engine;
    engine.seq = "old";
    netbuf cut = netbuf::from_string(whole.substr(3));
    EXPECT_THROW(tovu_packet<tovu::tr_engine>::pop(cut, engine), tovu::exception);
    EXPECT_EQ(engine.seq, "old");
}

}  // namespace
