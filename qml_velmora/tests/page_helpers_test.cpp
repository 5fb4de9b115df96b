// A page's helpers on its window: the window sized by a tenth or to a remote
// desktop (place and fit as tables), the display under a point through
// XRandR, the text, URL and file helpers as tables (durations beside
// Python's), and the clipboard read back by xclip.
#include <gtest/gtest.h>

#include <QApplication>
#include <QJSEngine>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <filesystem>

#include "tovu-rpt/files.h"
#include "qml_velmora/tests/page_fixture.h"
#include "qml_velmora/window_geometry.h"
#include "qml_velmora/tests/video_support.h"

namespace {

using page_test::env;
using page_test::run_until;

struct shown_page {
    QPointer<VorqQuickView> view;
    shown_page() {
        env();
        view = openQMLFile("qml/page.qml", false, "pages.helper.");
        run_until([&] { return view && view->isExposed(); });
    }
    ~shown_page() { delete view; }
};

window_geometry::window_facts facts(int gx, int gy, int gw, int gh) {
    window_geometry::window_facts w;
    w.available = {0, 23, 1440, 877};
    w.client = {gx, gy, gw, gh};
    w.top = 22;
    return w;
}

TEST(WindowGeometry, AdjustAndFitAsATable) {
    using window_geometry::decision;
    struct row {
        const char* what;
        std::function<decision()> run;
        bool change;
        int x, y, w, h;
        const char* logged;  // one of the lines, or ""
    } table[] = {
        {"grow", [] { return adjust_window_size(facts(100, 122, 800, 600), true); }, true, 100, 100, 880, 682, ""},
        {"grow past the area", [] { return adjust_window_size(facts(100, 122, 1400, 800), true); }, true, 0, 23,
         1440, 877, "calculated width:1540 has been reduced:1440 to fit window on screen"},
        {"shrink below the minimum",
         [] {
             window_geometry::window_facts w = facts(100, 122, 800, 600);
             w.min_width = 720;
             return adjust_window_size(w, false);
         },
         false, 0, 0, 0, 0,
         "calculated width:720 is lower than minimum allowed width:720, aborting adjust window size procedure"},
        {"maximized",
         [] {
             window_geometry::window_facts w = facts(100, 122, 800, 600);
             w.visibility = 4;
             return adjust_window_size(w, true);
         },
         false, 0, 0, 0, 0, "invalid visibility state detected, aborting adjust window size procedure"},
        {"frame left of the area", [] { return adjust_window_size(facts(-50, 45, 400, 300), true); }, true, 50, 23,
         440, 352, ""},
        {"remote desktop too small", [] { return fit_to_remote_desktop(facts(100, 122, 800, 600), 99, 800); }, false,
         0, 0, 0, 0,
         "possibly wrong remote desktop size detected:(99 x 800), aborting fit window to match remote desktop size "
         "procedure"},
        {"fit 1024x768", [] { return fit_to_remote_desktop(facts(100, 122, 800, 600), 1024, 768); }, true, 100, 100,
         1024, 790, "updating window position and size to (x:100,y:100,w:1024,h:790)"},
        {"narrow screen",
         [] {
             window_geometry::window_facts w = facts(0, 22, 200, 200);
             w.available.width = 249;
             return fit_to_remote_desktop(w, 200, 200);
         },
         false, 0, 0, 0, 0, "possibly wrong screen size detected, aborting fit window to match remote desktop size procedure"},
    };
    for (const row& r : table) {
        const decision d = r.run();
        EXPECT_EQ(d.change, r.change) << r.what;
        if (r.change) {
            EXPECT_EQ(d.x, r.x) << r.what;
            EXPECT_EQ(d.y, r.y) << r.what;
            EXPECT_EQ(d.width, r.w) << r.what;
            EXPECT_EQ(d.height, r.h) << r.what;
        }
        if (*r.logged)
            EXPECT_NE(std::find(d.log.begin(), d.log.end(), r.logged), d.log.end()) << r.what;
    }
}

TEST(PageHelpers, TextAndUrlHelpersAsATable) {
    shown_page p;
    VorqQuickView& v = *p.view;
    // A name past the parser's limit: it gives up.
    const QString huge_tag = "<p" + QString(9000, 'a') + ">x</p>";
    const struct {
        QString got, want;
    } table[] = {
        {v.parseSubstringText("a[b]c", "[", "]"), "b"},
        {v.parseSubstringText("a[b]c", "]", "["), "a[b]c"},
        {v.parseSubstringText("a[b]c", "[", "["), "a[b]c"},
        {v.parseSubstringText("a[b]c", "", "]"), "a[b"},
        {v.parseSubstringText("a[b]c", "[", "x"), "a[b]c"},
        {v.escapeHTML("<a href=\"x\">&'s'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;s&#39;&lt;/a&gt;"},
        {v.stripTags("<p>Hi <b>you</b></p>"), "Hi you"},
        {v.stripTags(huge_tag), huge_tag},
        {v.formatSessionTime(0), "00:00:00"},
        {v.formatSessionTime(86399), "23:59:59"},
        {v.formatSessionTime(86400), "001 days 00:00:00"},
        {v.formatSessionTime(90061), "001 days 01:01:01"},
        {v.formatSessionTime(2764800), "032 days 00:00:00"},
        {v.convertBytesToString(0), "0.0 B"},
        {v.convertBytesToString(1023), "1023.0 B"},
        {v.convertBytesToString(1536), "1.5 KB"},
        {v.convertBytesToString(10239), "9.9 KB"},
        {v.convertBytesToString(1048576), "1.0 MB"},
        {v.urlencode("a b/c"), "a+b%2fc"},
        {v.urlencode("x-y.z~"), "x%2dy%2ez%7e"},
        {v.baseFileName("/x/y\\z.txt"), "z.txt"},
        {v.baseFileName("plain"), "plain"},
        {v.rootPathGet(), QString::fromStdString(v.statePath())},
        {v.osPlatform(), "mac"},
        {v.toLocalFile(QUrl("file:///tmp/a b")), "/tmp/a b"},
        {v.toLocalFile(QUrl("https://example.com/a")), ""},
        {v.toLocalFiles({QUrl("file:///a"), QUrl("http://h/b"), QUrl("file:///c")}).join(","), "/a,/c"},
        {v.fromLocalFile("/tmp/x").toString(), "file:///tmp/x"},
    };
    for (const auto& r : table) EXPECT_EQ(r.got.toStdString(), r.want.toStdString());
    EXPECT_TRUE(v.runtimeCheckQtVersionIfGreaterOrEqual(5, 15, 0));
    EXPECT_FALSE(v.runtimeCheckQtVersionIfGreaterOrEqual(5, 15, 99));
    EXPECT_FALSE(v.runtimeCheckQtVersionIfGreaterOrEqual(6, 0, 0));
    EXPECT_GT(v.getLengthOfString(QFont(), "wide text"), v.getLengthOfString(QFont(), "w"));
    EXPECT_FALSE(v.performURLAction("self://other?x=1"));
}

// Durations of a day and past a year: days are whole days elapsed, the time
// of day as Python's gmtime gives it.
TEST(PageHelpers, SessionTimesPastAYearMatchPython) {
    shown_page p;
    const long long samples[] = {0, 59, 3661, 86399, 86400, 31535999, 31536000, 34560000, 400 * 86400 + 3723,
                                 3000LL * 86400 + 59};
    std::string script = "import time\nfor t in [";
    for (long long t : samples) script += std::to_string(t) + ",";
    script += "]:\n    g = time.gmtime(t)\n    print(time.strftime('%H:%M:%S', g) if t < 86400 else "
              "'%03d days %s' % (t // 86400, time.strftime('%H:%M:%S', g)))\n";
    velmora_test::temp_dir dir("sessiontime");
    velmora_test::write_file(dir / "t.py", script);
    const std::vector<std::string> want = velmora_test::split_lines(velmora_test::run("/usr/bin/python3 " + dir / "t.py"));
    ASSERT_EQ(want.size(), std::size(samples));
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(p.view->formatSessionTime(samples[i]).toStdString(), want[i]) << samples[i];
}

TEST(PageHelpers, FileContentsEndWithTheExtraLineEnd) {
    shown_page p;
    velmora_test::temp_dir dir("filecontents");
    velmora_test::write_file(dir / "a.txt", "x\ny\n");
    velmora_test::write_file(dir / "empty.txt", "");
    // Taken below the program's folder: climb to the root from there.
    std::string up;
    for (char c : tovu::dirname(tovu::get_exe_path()))
        if (c == '/')
            up += "../";
    std::vector<QString> got;
    QJSEngine js;
    // The callback's argument is what the page sees.
    const QJSValue record = js.evaluate("(function(t) { seen = t; })");
    for (const char* name : {"a.txt", "empty.txt", "missing.txt"}) {
        js.globalObject().setProperty("seen", QJSValue());
        p.view->getFileContents(QString::fromStdString(up + dir.path().substr(1) + "/" + name), record);
        got.push_back(js.globalObject().property("seen").toString());
    }
    EXPECT_EQ(got[0].toStdString(), "x\ny\n\n");
    EXPECT_EQ(got[1].toStdString(), "\n");
    EXPECT_EQ(got[2].toStdString(), "");
}

TEST(PageHelpers, ScreenGeometryFromPointOverXrandr) {
    shown_page p;
    // The displays are listed for systems from 10.6 on.
    velmora_test::temp_dir root("geometryroot");
    std::filesystem::create_directories(root / "System/Library/CoreServices");
    velmora_test::write_file(root / "System/Library/CoreServices/SystemVersion.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                             "\t<key>ProductName</key>\n\t<string>Mac OS X</string>\n"
                             "\t<key>ProductVersion</key>\n\t<string>10.15</string>\n</dict>\n</plist>\n");
    velmora_test::scoped_env sysroot("VELMORA_SYSROOT", root.path().c_str());
    const QVariantMap on = p.view->screenGeometryFromPoint(QPoint(10, 10)).toMap();
    EXPECT_EQ(on.value("x").toInt(), 0);
    EXPECT_EQ(on.value("width").toInt(), 1024);
    EXPECT_EQ(on.value("height").toInt(), 768);
    EXPECT_FALSE(on.contains("desktopWidth"));
    // Off every display: the window's screen, with the desktop's keys.
    const QVariantMap off = p.view->screenGeometryFromPoint(QPoint(5000, 5000)).toMap();
    EXPECT_EQ(off.value("desktopWidth").toInt(), 1024);
    EXPECT_EQ(off.value("width").toInt(), 1024);
}

TEST(PageHelpers, TextAndTheRemoteScreenGoToTheClipboard) {
    shown_page p;
    const std::string display = "DISPLAY=" + env().x.display() + " ";
    p.view->saveToClipboard("copied \xc3\xa9");
    EXPECT_EQ(video_test::run_beside_loop(display + "xclip -selection clipboard -o"), "copied \xc3\xa9");

    tovu_abi::image_frame_ifc* f = video_test::alloc("t.clip", 640, 480);
    ASSERT_NE(f, nullptr);
    p.view->screenToClipboard("t.clip");
    EXPECT_EQ(video_test::run_beside_loop(display + "xclip -selection clipboard -t image/png -o | identify -format %wx%h -"),
              "640x480");
    video_test::close_and_release(f);

    // No frame: the window says so.
    p.view->screenToClipboard("t.clip");
    QMessageBox* box = nullptr;
    ASSERT_TRUE(run_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (QMessageBox* b = qobject_cast<QMessageBox*>(w))
                if (b->isVisible())
                    box = b;
        return box != nullptr;
    }));
    EXPECT_EQ(box->text().toStdString(), "Unable to take screenshot of remote desktop.");
    EXPECT_EQ(box->windowTitle().toStdString(), "Error");
    box->button(QMessageBox::Close)->click();
}

}  // namespace
