// The saved connection file from which a later run resumes a session (after
// a restart of the computer, with "--connect-restore"), its session lock, and
// the web join page of a download link. The session's own operations on the
// file (connect_file_save, connect_file_clear, connect_file_exists,
// connect_check) are members of velmora::session and live in saved_state.cpp.
//
// The file holds the session's keys and the channel's reconnect secrets, so
// it and its lock are this user's alone from their creation, and a file is
// trusted on restore only when nobody else could have written it.
#pragma once

#include <cstddef>
#include <string>

#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/vorqjson.h"

namespace velmora {

// A restore file is a few kilobytes; anything above this is refused unread.
constexpr size_t restore_file_limit = 1 << 20;

// Parses restore file bytes and checks the members a restore applies: an
// object of the known members only, "session_params" an object of texts with
// a sid, "connect_params" and "reconnect_params" objects of texts (or null),
// "external_params", "app_run" and "app_on" objects (or null), "binary" and
// "args" texts. Throws tovu::exception "restore_file" naming the fault.
vorqjson::element restore_file_parse(const std::string& bytes);

// Reads path without following a link and parses it. Refused before reading:
// anything but a regular file, a file owned by another user (root aside) or
// writable by group or others, an empty file or one above the limit.
vorqjson::element restore_file_read(const std::string& path);

// Whether a restore that failed may delete path: only a "<hex>.dat" file
// directly in this user's private folder (where sessions are saved) or in a
// helper's folder "<sysroot>/Library/VorqRuntime/sessions/<id>/".
bool restore_file_deletable(const std::string& path);

// The session lock of a saved file: path + ".lock", 0600 from its creation.
// Null when another holder has it; holder (may be null) then gets its
// process id.
tovu::object<tovu::lock_file> lock_session(const std::string& path, std::string* holder);

// The web join page of the session code a download link carries in its
// "cmdline" parameter after "--connect"; "" when there is none.
std::string get_join_page_url(const std::string& link, const std::string& host);

}  // namespace velmora
