// Peer and module bytes the built-in modules read: a "rec.data" hand-off
// packet through the recorder into a file, and a chat socket message
// through the line rules. Neither may crash, and the file must stay
// readable whatever arrives.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "modules/chat.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/netbuf.h"
#include "modules/recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tovu::init framework(nullptr);
    static const std::string path = [] {
        char templ[] = "/tmp/module-input-fuzz-XXXXXX";
        int fd = mkstemp(templ);
        if (fd >= 0)
            close(fd);
        return std::string(templ);
    }();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    chat::line_map line = chat::make_line(bytes, size % 2 ? "desk" : "client");
    chat::header_prefix(line["origin"], line["header"]);

    auto r = vorq_recording::get_recorder();
    std::unique_ptr<tovu::xfile> f(new tovu::xfile(path, tovu::xfile::mode::write));
    r.get()->start(std::move(f), {{"CODE", bytes.substr(0, 16)}});
    netbuf b;
    b.append(bytes);
    r.get()->write(b);
    r.get()->close();
    r.get()->begin_time();
    return 0;
}
