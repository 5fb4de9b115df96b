// Helpers for the JSON and XML tests, on top of the shared test helpers:
// elements from JSON text, and random valid UTF-8 text and element trees.
#pragma once

#include <climits>
#include <cstdint>
#include <random>
#include <string>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/vorqjson.h"

namespace jx {

// An element from JSON text (our own reader).
inline vorqjson::element json(const std::string& text) {
    vorqjson::element e;
    vorqjson::element::parse_json(e, text.data(), int(text.size()));
    return e;
}

// Random valid UTF-8: mostly ASCII (controls, quotes, backslash and markup
// characters included), some BMP text and, when astral, characters beyond it.
inline std::string random_text(std::mt19937& rng, size_t max_len, bool astral) {
    std::uniform_int_distribution<size_t> len(0, max_len);
    std::uniform_int_distribution<int> kind(0, 9);
    std::string s;
    for (size_t i = len(rng); i > 0; --i) {
        int k = kind(rng);
        uint32_t cp;
        if (k < 5) {
            cp = std::uniform_int_distribution<uint32_t>(0x20, 0x7e)(rng);
        } else if (k == 5) {
            cp = std::uniform_int_distribution<uint32_t>(0, 0x1f)(rng);
        } else if (k == 6) {
            static const char special[] = "\"\\/'<>&\x7f";
            cp = uint8_t(special[std::uniform_int_distribution<int>(0, 7)(rng)]);
        } else if (k == 7 || (k == 9 && !astral)) {
            cp = std::uniform_int_distribution<uint32_t>(0x80, 0xd7ff)(rng);
        } else if (k == 8) {
            cp = std::uniform_int_distribution<uint32_t>(0xe000, 0xffff)(rng);
        } else {
            cp = std::uniform_int_distribution<uint32_t>(0x10000, 0x10ffff)(rng);
        }
        xstd::put_utf8(s, cp);
    }
    return s;
}

struct tree_options {
    int max_depth = 4;
    size_t max_width = 5;
    size_t max_text = 12;
    bool astral = true;
    long long number_limit = 0;  // 0: the whole 64-bit range
};

// A random tree of nulls, numbers, strings, arrays and objects.
inline vorqjson::element random_tree(std::mt19937& rng, const tree_options& o, int depth = 0) {
    vorqjson::element e;
    int kind = std::uniform_int_distribution<int>(0, depth >= o.max_depth ? 2 : 4)(rng);
    switch (kind) {
    case 0:
        break;
    case 1: {
        long long v;
        if (o.number_limit)
            v = std::uniform_int_distribution<long long>(-o.number_limit, o.number_limit)(rng);
        else if (rng() % 4 == 0)
            v = std::uniform_int_distribution<long long>(-1000, 1000)(rng);
        else
            v = std::uniform_int_distribution<long long>(LLONG_MIN, LLONG_MAX)(rng);
        *e.make_number() = v;
        break;
    }
    case 2:
        *e.make_string() = random_text(rng, o.max_text, o.astral);
        break;
    case 3: {
        vorqjson::array_type* a = e.make_array();
        for (size_t n = std::uniform_int_distribution<size_t>(0, o.max_width)(rng); n > 0; --n)
            a->push_back(random_tree(rng, o, depth + 1));
        break;
    }
    default: {
        vorqjson::object_type* m = e.make_object();
        for (size_t n = std::uniform_int_distribution<size_t>(0, o.max_width)(rng); n > 0; --n)
            (*m)[random_text(rng, o.max_text, o.astral)] = random_tree(rng, o, depth + 1);
        break;
    }
    }
    return e;
}

}  // namespace jx
