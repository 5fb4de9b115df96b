// Dialog texts around a session (the end-of-session dialog above all): the
// per-language dialog files "dialogs.ini" and "dialogs_client.ini", the
// reader of a dialog's small XML description, and the literals through which
// a dialog's texts enter a QML page.
//
// The description is not general XML: it is read by its own cursor rules
// (quoted or bare attribute values, backslash escapes, end tags that must
// match) so that the files written for it keep their meaning. A description
// may come from the server, so nothing in it is ever pasted into QML as
// code: texts go in as string literals, geometry only as numbers.
#pragma once

#include <map>
#include <string>

#include "tovu-rpt/text.h"
#include "tovu-rpt/vorqjson.h"

namespace velmora {

namespace language {

// The value of key in section; "" when either is missing.
std::string get_ini_string(const kv_sections& sections, const std::string& section,
                           const std::string& key);

// The dialog text name for language (else for "en") from the dialog file at
// path, with "<br>" and "<br/>" as CR LF. The section "options" is never a
// language: with options given it is handed out there. Never throws: a
// missing or malformed file is logged and gives "" (options unchanged).
std::string get_dialog_ini_(const std::string& language, const std::string& path, const char* name,
                            std::map<std::string, std::string>* options = nullptr);

}  // namespace language

// Parses one dialog description into {"name", "attributes", "value",
// "children"} objects. Throws tovu::exception naming the failing step
// ("parse_tag", "parse_attributes", "load") and where it stopped.
vorqjson::element xml_dialog_read(const std::string& text);

// A dialog text as a QML string literal: quotes, backslash, "&", "<", ">"
// and every character outside printable ASCII are escapes, so the text can
// neither end the literal nor be taken for markup.
std::string dialog_qml_literal(const std::string& text);
// A dialog coordinate for a QML expression: a plain decimal number (an
// optional sign, digits, at most one "."), else tovu::exception "qml_number".
std::string dialog_qml_number(const std::string& text);

}  // namespace velmora
