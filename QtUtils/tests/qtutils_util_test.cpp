// The conversions between Qt values and framework elements, as tables.
#include "QtUtils/qtutils_util.h"

#include <gtest/gtest.h>

#include <QUrl>
#include <cmath>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

velmora_test::netbuf_start g_netbuf;

std::string script(const QVariant& v) { return QtUtils::toJsonElement(v).to_javascript(); }

TEST(QtUtilsConversions, VariantsBecomeElements) {
    const struct {
        QVariant in;
        const char* out;
    } cases[] = {
        {QVariant(), "null"},
        {QVariant::fromValue(nullptr), "null"},
        {QVariant(true), "\"true\""},
        {QVariant(false), "\"false\""},
        {QVariant(qulonglong(4294967297ULL)), "4294967297"},
        {QVariant(2.0), "2"},
        {QVariant(-0.0), "0"},
        {QVariant(2.5), "\"2.5\""},
        {QVariant(0.1), "\"0.1\""},
        {QVariant(1234567.25), "\"1.23457e+06\""},
        {QVariant(std::nan("")), "\"nan\""},
        {QVariant(QStringList{"a", ""}), "[\"a\",\"\"]"},
        {QVariant(QVariantMap{{"k", QVariantList{1, "x"}}}), "{\"k\":[1,\"x\"]}"},
        {QVariant(QUrl::fromLocalFile("/tmp/a b")), "\"/tmp/a b\""},
        {QVariant(QUrl("http://h/p")), "\"http://h/p\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(script(c.in), c.out) << c.in.typeName();

    velmora_test::log_capture log;
    const QVariant nested(QVariantMap{{"k", QVariantList{QByteArray("x")}}});
    EXPECT_EQ(velmora_test::error_of([&] { QtUtils::toJsonElement(nested); }), ":Error in 'toJsonElement'");
    ASSERT_TRUE(log.wait_for("got: QByteArray"));
}

TEST(QtUtilsConversions, ElementsBecomeVariantsAndTexts) {
    vorqjson::element binary;
    binary.make_netbuf()->append("xxxxxxxxxx", 10);
    EXPECT_EQ(QtUtils::fromJsonElement(binary).toString(), "nb(10)");
    EXPECT_FALSE(QtUtils::fromJsonElement(vorqjson::element()).isValid());
    vorqjson::element list;
    list.make_array();
    EXPECT_EQ(QtUtils::fromJsonElement(list).userType(), QMetaType::QVariantList);
    vorqjson::element n;
    *n.make_number() = 1LL << 40;
    EXPECT_EQ(QtUtils::fromJsonElement(n), QVariant(qlonglong(1LL << 40)));

    EXPECT_EQ(QtUtils::join({"a", "", "b"}, ", "), "a, b");
    EXPECT_EQ(QtUtils::join({"", ""}, ", "), "");
    EXPECT_EQ(QtUtils::fromUtf8(std::string("a\0b", 3)).size(), 3);
    EXPECT_EQ(QtUtils::toUtf8(QString::fromUtf8("\xc3\xa9")), "\xc3\xa9");
}

}  // namespace
