// File naming of the recording module: the "$[NAME]" template and the
// search for a free "<base>-<n>.vqz" name.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "tovu-rpt/files.h"

namespace vorq_recording {

// Expands "$[NAME]" with the map's values (missing names give ""), at most
// 20 passes, a last "$[" without "]" closed at the end; then "__" becomes
// "_". Values of the names in untrusted are made safe first (see
// safe_component), so they cannot add folders or start a new expansion.
std::string expand_template(std::string text, const std::map<std::string, std::string>& names,
                            const std::set<std::string>* untrusted = nullptr);

// A value fit to stand inside one file name: "/", "\" and NUL become "_",
// "$[" becomes "_[", and a value of only dots becomes "_".
std::string safe_component(const std::string& value);

// Opens base + "-" + n + ".vqz" for writing, never replacing a file that
// exists: n starts at the process-wide counter and rises past taken names;
// from 100 on it is the current Unix time (and rises from there). Null after
// ten failed attempts or 20 seconds; path receives the name opened.
std::unique_ptr<tovu::xfile> open_numbered(const std::string& base, std::string& path);

// The process-wide file counter (tests).
void reset_file_counter();

}  // namespace vorq_recording
