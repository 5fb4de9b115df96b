// What the web service tests share: JSON from text, and the result of one
// of the relay's admin answers.
#pragma once

#include <string>

#include "vorqjson.h"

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

}  // namespace web_test
