// Preferred languages from the environment: see languages.h.
#include "platform/languages.h"

#include <algorithm>
#include <cstdlib>

namespace platform {

namespace {

const size_t max_identifier = 8192;

bool ascii_alpha(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}
bool ascii_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool ascii_alnum(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

std::string canonical_language(const std::string& locale) {
    std::string base = locale.substr(0, max_identifier);
    std::string modifier;
    const size_t at = base.find('@');
    if (at != std::string::npos) {
        modifier = lower(base.substr(at + 1));
        base.erase(at);
    }
    const size_t dot = base.find('.');
    if (dot != std::string::npos)
        base.erase(dot);
    if (base == "C" || base == "POSIX")
        return std::string();

    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= base.size(); ++i) {
        if (i == base.size() || base[i] == '_' || base[i] == '-') {
            parts.push_back(base.substr(start, i - start));
            start = i + 1;
        }
    }
    std::string language = parts[0];
    if (!ascii_alpha(language) || language.size() < 2 || language.size() > 8)
        return std::string();
    language = lower(language);
    // Withdrawn codes that the system still accepts.
    if (language == "iw")
        language = "he";
    else if (language == "in")
        language = "id";
    else if (language == "ji")
        language = "yi";

    std::string script, region;
    std::vector<std::string> variants;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (!ascii_alnum(p))
            return std::string();
        if (p.size() == 4 && ascii_alpha(p) && script.empty() && region.empty()) {
            script = upper(p.substr(0, 1)) + lower(p.substr(1));
        } else if (region.empty() && ((p.size() == 2 && ascii_alpha(p)) ||
                                      (p.size() == 3 && ascii_digits(p)))) {
            region = upper(p);
        } else {
            variants.push_back(lower(p));
        }
    }
    if (script.empty()) {
        if (modifier == "latin")
            script = "Latn";
        else if (modifier == "cyrillic")
            script = "Cyrl";
        else if (language == "zh")
            script = (region == "TW" || region == "HK" || region == "MO") ? "Hant" : "Hans";
    }

    std::string out = language;
    if (!script.empty())
        out += "-" + script;
    if (!region.empty())
        out += "-" + region;
    for (const auto& v : variants)
        out += "-" + v;
    return out;
}

bool preferred_languages(std::vector<std::string>& out) {
    std::vector<std::string> entries;
    const std::string language = env("LANGUAGE");
    size_t start = 0;
    for (size_t i = 0; i <= language.size(); ++i) {
        if (i == language.size() || language[i] == ':') {
            if (i > start)
                entries.push_back(language.substr(start, i - start));
            start = i + 1;
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string value = env(name);
        if (!value.empty()) {
            entries.push_back(value);
            break;
        }
    }
    if (entries.empty())
        return false;
    out.clear();
    for (const auto& e : entries) {
        const std::string id = canonical_language(e);
        if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end())
            out.push_back(id);
    }
    return true;
}

}  // namespace platform
