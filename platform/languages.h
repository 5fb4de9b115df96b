// The user's preferred user-interface languages, most preferred first: what
// the "AppleLanguages" preference lists on a Mac.
//
// On Linux the list comes from the environment the way gettext reads it: the
// colon-separated LANGUAGE, then the messages locale (the first of LC_ALL,
// LC_MESSAGES and LANG that is set). Each entry is turned into a canonical
// language identifier: "pt_BR.UTF-8" gives "pt-BR", "zh_TW" gives
// "zh-Hant-TW", "sr_RS@latin" gives "sr-Latn-RS"; "C" and "POSIX" name no
// language and are left out.
#pragma once

#include <string>
#include <vector>

namespace platform {

// False when no preference is set at all (every variable unset or empty);
// otherwise true with the canonical identifiers in out, duplicates dropped
// (possibly none).
bool preferred_languages(std::vector<std::string>& out);

// language[-Script][-REGION] from a locale name or language tag; empty when
// the text names no language. At most 8192 bytes are looked at.
std::string canonical_language(const std::string& locale);

}  // namespace platform
