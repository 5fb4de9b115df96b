// Bridges between framework values and Qt's: UTF-8 byte strings and
// QString, and QVariant values to and from vorqjson elements. Stateless;
// any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <string>

#include "tovu-rpt/vorqjson.h"

namespace QtUtils {

std::string toUtf8(const QString& text);
std::string to_string(const QString& text);
// All bytes count, zero bytes included.
QString fromUtf8(const std::string& bytes);
QString from_string(const std::string& bytes);
// The non-empty items joined by separator.
QString join(QStringList items, const QString& separator);

// Bools become "true"/"false", whole doubles numbers, other doubles their
// text; a kind it cannot carry is logged ("toJsonElement") and throws.
vorqjson::element toJsonElement(const QVariant& value);
// Never fails: null and raw script give an invalid QVariant, a binary
// value the text "nb(<size>)".
QVariant fromJsonElement(const vorqjson::element& value);

}  // namespace QtUtils
