// What the web service tests share: JSON from text, and the result of one
// of the relay's admin answers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/vorqjson.h"

namespace web_test {

inline vorqjson::element json(const std::string& text) {
    vorqjson::element e;
    vorqjson::element::parse_json(e, text.data(), int(text.size()));
    return e;
}

// The "result" of an admin answer (the reader has no booleans for its "ok").
inline vorqjson::element admin_result(const std::string& answer) {
    const size_t at = answer.find("\"result\": ");
    const size_t end = answer.rfind('}');
    if (at == std::string::npos || end == std::string::npos || end < at)
        return vorqjson::element();
    return json(answer.substr(at + 10, end - at - 10));
}

// A shell command that must succeed; its output.
inline std::string must_run(const std::string& command) {
    int status = -1;
    const std::string out = velmora_test::run(command, &status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// The signer record of file for the build's development key, at out.
inline void sign_build(const std::string& file, const std::string& out) {
    must_run(velmora_test::quote(std::string(VELMORA_SOURCE_DIR) + "/services/tests/sign_build.sh") + " " +
             velmora_test::quote(file) + " " +
             velmora_test::quote(std::string(VELMORA_BINARY_DIR) + "/keys/development.pem") + " " +
             velmora_test::quote(out));
}

// Reads a crash archive (a compact file without its "ZIP" head, unzipped) on
// standard input and prints "name size sha256" per file, sorted.
const char* const k_parse_crash_archive =
    "import sys, struct, hashlib, os\n"
    "d = sys.stdin.buffer.read(); i = 0; out = []\n"
    "while i < len(d):\n"
    "    n = struct.unpack('<I', d[i:i+4])[0]; p = d[i+4:i+4+n]; i += 4 + n\n"
    "    m = struct.unpack('<I', d[i:i+4])[0]; c = d[i+4:i+4+m]; i += 4 + m\n"
    "    out.append('%s %d %s' % (os.path.basename(p.decode()), m, hashlib.sha256(c).hexdigest()))\n"
    "print('\\n'.join(sorted(out)))\n";

}  // namespace web_test
