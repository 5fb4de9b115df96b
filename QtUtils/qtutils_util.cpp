#include "QtUtils/qtutils_util.h"

#include <QUrl>
#include <cmath>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/fmt.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"

namespace QtUtils {

std::string toUtf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

std::string to_string(const QString& text) { return toUtf8(text); }

QString fromUtf8(const std::string& bytes) { return QString::fromUtf8(bytes.data(), int(bytes.size())); }

QString from_string(const std::string& bytes) { return fromUtf8(bytes); }

QString join(QStringList items, const QString& separator) {
    QString out;
    for (const QString& item : items) {
        if (item.isEmpty())
            continue;
        if (!out.isEmpty())
            out += separator;
        out += item;
    }
    return out;
}

namespace {

const tovu::errlog g_log("toJsonElement");

void convert(const QVariant& v, vorqjson::element& out) {
    switch (v.userType()) {
        case QMetaType::UnknownType:
            return;
        // A JavaScript null reaches C++ as a null pointer; it is the
        // element's null, not a kind the element cannot hold.
        case QMetaType::Nullptr:
            return;
        case QMetaType::Bool:
            *out.make_string() = v.toBool() ? "true" : "false";
            return;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            *out.make_number() = v.toLongLong();
            return;
        case QMetaType::Double: {
            const double d = v.toDouble();
            double whole = 0;
            // Outside the 64-bit range a whole value keeps its text form.
            if (!std::isnan(d) && std::modf(d, &whole) == 0.0 && whole >= -9223372036854775808.0 &&
                whole < 9223372036854775808.0)
                *out.make_number() = static_cast<long long>(whole);
            else
                *out.make_string() = tovu::stringify(d);
            return;
        }
        case QMetaType::QVariantMap: {
            vorqjson::object_type* o = out.make_object();
            const QVariantMap m = v.toMap();
            for (auto it = m.begin(); it != m.end(); ++it)
                convert(it.value(), (*o)[toUtf8(it.key())]);
            return;
        }
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            vorqjson::array_type* a = out.make_array();
            const QVariantList l = v.toList();
            a->resize(size_t(l.size()));
            for (int i = 0; i < l.size(); ++i)
                convert(l[i], (*a)[size_t(i)]);
            return;
        }
        case QMetaType::QString:
            *out.make_string() = toUtf8(v.toString());
            return;
        case QMetaType::QUrl: {
            const QUrl url = v.toUrl();
            *out.make_string() = toUtf8(url.isLocalFile() ? url.toLocalFile() : url.toString());
            return;
        }
        default:
            g_log.fmt_verbose("got: %1%", std::string(v.typeName() ? v.typeName() : ""));
            g_log.fmt_verbose("data: %1%", toUtf8(v.toString()));
            throw tovu::exception::function("toJsonElement");
    }
}

}  // namespace

vorqjson::element toJsonElement(const QVariant& value) {
    vorqjson::element out;
    convert(value, out);
    return out;
}

QVariant fromJsonElement(const vorqjson::element& value) {
    switch (value.type()) {
        case vorqjson::element::type_string:
            return fromUtf8(*value.c_string());
        case vorqjson::element::type_array: {
            QVariantList out;
            const vorqjson::array_type& a = *value.c_array();
            out.reserve(int(a.size()));
            for (const vorqjson::element& item : a)
                out.push_back(fromJsonElement(item));
            return out;
        }
        case vorqjson::element::type_object: {
            QVariantMap out;
            for (const auto& member : *value.c_object())
                out.insert(fromUtf8(member.first), fromJsonElement(member.second));
            return out;
        }
        case vorqjson::element::type_number:
            return QVariant(qlonglong(*value.c_number()));
        case vorqjson::element::type_binary:
            return QString::fromStdString(tovu::stringify("nb(", value.c_netbuf()->size(), ")"));
        default:
            return QVariant();
    }
}

}  // namespace QtUtils
