// The recorder as Qt's translator: the numbered, rendered key of each
// request with its placeholders made visible, shortcut texts left alone,
// and the requests kept under their keys.
#include "QtUtils/tr_recorder.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include "tovu-rpt/tests/test_support.h"

namespace {

int g_argc = 1;
char g_name[] = "tr_recorder_test";
char* g_argv[] = {g_name, nullptr};

// The number a numbered request took, from what it shows.
uint64_t number_of(const QString& shown) {
    const int open = shown.lastIndexOf('(');
    return shown.mid(open + 1, shown.lastIndexOf(')') - open - 1).toULongLong();
}

// First in this program: the numbers are shared by every recorder of the
// process and never reset.
TEST(QtTranslationRecorder, KeysNumberAndMarkEachRequest) {
    QtUtils::TranslationRecorder r({}, {});
    uint64_t taken = 0;
    while (taken < 16) taken = number_of(r.translate("probe", "[]probe", nullptr, -1));
    ASSERT_EQ(16u, taken);

    const struct {
        const char* source;
        const char* comment;
        bool numbered;
        const char* key;  // "N" stands for the number taken
        const char* suffix;
    } cases[] = {
        {"[]Hello %1", nullptr, true, "Hello _1_ (N)", " (_1_=%1)"},
        {"[]%10 files", nullptr, true, "_1_0 files (N)", " (_1_=%1)"},
        {"[]%1 of %1", nullptr, true, "_1_ of _1_ (N)", " (_1_=%1)"},
        {"[]%2 before %1", nullptr, true, "_2_ before _1_ (N)", " (_1_=%1) (_2_=%2)"},
        {"[]Ask %1x", "x", true, "Ask _1_ (N)", " (_1_=%1x)"},
        {"&Open", nullptr, true, "Open (N)", ""},
        {"Alternative %1", nullptr, false, "Alternative _1_", ""},
        {"Ctrl+Q", nullptr, false, "Ctrl+Q", ""},
        {"+", nullptr, false, "+", ""},
        {"+Plus", nullptr, true, "+Plus (N)", ""},
    };
    uint64_t expected = 17;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const QString shown = r.translate2("ctx", c.source, nullptr, c.comment);
        QString key = c.key;
        key.replace("(N)", "(" + QString::number(expected) + ")");
        EXPECT_EQ(key + c.suffix, shown);
        ASSERT_TRUE(r.calls.contains(key));
        EXPECT_EQ(c.source, r.calls[key]->source);
        if (c.numbered)
            ++expected;
    }

    // The same text twice: two numbers, two requests; a shortcut text twice:
    // one key, the first request kept.
    const int before = r.calls.size();
    EXPECT_NE(r.translate("ctx", "Same", nullptr, -1), r.translate("ctx", "Same", nullptr, -1));
    const QtUtils::translation_call* first = r.calls["Ctrl+Q"];
    r.translate("other", "Ctrl+Q", nullptr, -1);
    EXPECT_EQ(first, r.calls["Ctrl+Q"]);
    EXPECT_EQ("ctx", r.calls["Ctrl+Q"]->context);
    EXPECT_EQ(before + 2, r.calls.size());
}

TEST(QtTranslationRecorder, InstalledItAnswersQtAndRecordsIntoASnapshot) {
    velmora_test::scoped_env platform("QT_QPA_PLATFORM", "offscreen");
    // Kept: Qt's offscreen platform frees its screens only with the process.
    static QGuiApplication* app = new QGuiApplication(g_argc, g_argv);
    (void)app;
    // Installed even though Qt reports false: the translator has no .qm file.
    QtUtils::enableTranslationRecorder({}, {});
    const QString shown = QCoreApplication::translate("dialog", "[]Save %1", "note");
    EXPECT_TRUE(shown.startsWith("Save _1_ (")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(") (_1_=%1)")) << shown.toStdString();

    // A request recorded into a snapshot's recorder keeps its context and
    // takes its disambiguation as the comment.
    QtUtils::translation_call call("dialog", "[]Save %1", "note", nullptr);
    tovu::translation_recorder recording(true);
    tovu::translation_recorder::imagepos at{"translation_sources_image.png", 1, 2, 3, 4};
    call.record(recording, &at);
    std::vector<tovu::translation_recorder::source> sources;
    netbuf doc;
    recording.finish(doc, nullptr, &sources);
    ASSERT_EQ(1u, sources.size());
    EXPECT_EQ("dialog", sources[0].context);
    EXPECT_EQ("note", sources[0].comment);
    EXPECT_EQ("gui", sources[0].output);
    EXPECT_EQ(3, sources[0].image.w);
}

}  // namespace
