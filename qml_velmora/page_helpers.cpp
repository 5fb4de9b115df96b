// What a page asks of its window beside its state: the window's size and
// place on the screen, and the small text, URL, file and clipboard helpers
// that JavaScript in the pages cannot do well by itself.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QTextStream>
#include <QWindow>
#include <cstdio>
#include <ctime>

#include "QtUtils/qtutils_util.h"
#include "common/plugin_client.h"
#include "common/saved_state.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "modules/sysinfo/sysinfo.h"
#include "tovu-rpt/process.h"
#include "qml_velmora/qml_files.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/url.h"
#include "qml_velmora/video_frames.h"
#include "qml_velmora/window_geometry.h"
#include "tovu-rpt/xml.h"

namespace {

const tovu::errlog g_view_log("qml_view");

// Gathers what the window_geometry functions need into plain numbers, so that they decide on a
// size without touching the window. The client area is the window without its frame, whose four
// margins are passed separately.
window_geometry::window_facts facts_of(QWindow* w) {
    window_geometry::window_facts f;
    QScreen* screen = w->screen();
    const QRect a = screen ? screen->availableGeometry() : QRect();
    // QRect::right() is left + width - 1, hence the added 1: a screen from 0 that is 1920 wide has
    // its right at 1919. Without a screen the empty rectangle comes out as 0 by 0.
    f.available = {a.x(), a.y(), a.right() + 1 - a.left(), a.bottom() + 1 - a.top()};
    const QRect g = w->geometry();
    f.client = {g.x(), g.y(), g.right() + 1 - g.left(), g.bottom() + 1 - g.top()};
    const QMargins m = w->frameMargins();
    f.left = m.left();
    f.top = m.top();
    f.right = m.right();
    f.bottom = m.bottom();
    f.min_width = w->minimumWidth();
    f.min_height = w->minimumHeight();
    f.visibility = int(w->visibility());
    return f;
}

// Carries out a decision: its log lines are written even when nothing changes, and the return
// value tells the page whether the window was given a new geometry.
bool apply(VorqQuickView* view, const window_geometry::decision& d) {
    for (const std::string& line : d.log) g_view_log.fmt_verbose("%1%", line);
    if (d.change)
        view->setWindowGeometry(d.x, d.y, d.width, d.height);
    return d.change;
}

// Collects the text of a document, without its markup.
class strip_tags_helper : public tovu::xml_sax_events {
public:
    // Text is appended, since the parser reports it in pieces wherever a tag splits it.
    void xml_sax_text(const std::string& text) override { out += text; }
    std::string out;
};

}  // namespace

QVariant VorqQuickView::availableScreenGeometry() {
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return QVariant();
    // The first rectangle is this screen without the areas the system reserves, the second spans
    // all the screens of the virtual desktop. The page gets the second under the desktop names.
    const QRect a = screen->availableGeometry(), v = screen->availableVirtualGeometry();
    const int aw = a.right() + 1 - a.left(), ah = a.bottom() + 1 - a.top();
    g_view_log.fmt_verbose("screen geometry detected using qt implementation: (%1%,%2%)x(%3%,%4%)", a.x(), a.y(), aw,
                           ah);
    return QVariantMap{{"x", a.x()},
                       {"y", a.y()},
                       {"width", aw},
                       {"height", ah},
                       {"desktopX", v.x()},
                       {"desktopY", v.y()},
                       {"desktopWidth", v.right() + 1 - v.left()},
                       {"desktopHeight", v.bottom() + 1 - v.top()}};
}

QVariant VorqQuickView::screenGeometryFromPoint(QPoint pt) {
    g_view_log.fmt_verbose("identify screen geometry for point(%1%,%2%)", pt.x(), pt.y());
    // The point (0,0) means that none was given, so the window's own position picks the screen. A
    // page cannot ask for the screen at the exact origin in any other way.
    if (pt == QPoint(0, 0)) {
        pt = geometry().topLeft();
        g_view_log.fmt_verbose("NULL scren point specified, set initial point to window coordinates (%1%,%2%)",
                               pt.x(), pt.y());
    }
    const tovu_abi::Rect r = vorq_sysinfo::screenGeometryFromPoint(tovu_abi::Point{pt.x(), pt.y()});
    // A negative size marks a failed lookup. The fallback answers for the window's screen, or the
    // primary one, and its map also has the desktop entries, which the normal answer lacks.
    if (r.width < 0 || r.height < 0) {
        g_view_log.fmt_verbose("invalid screen geometry detected");
        return availableScreenGeometry();
    }
    g_view_log.fmt_verbose("screen geometry detected: (%1%,%2%)x(%3%,%4%)", r.x, r.y, r.width, r.height);
    return QVariantMap{{"x", r.x}, {"y", r.y}, {"width", uint(r.width)}, {"height", uint(r.height)}};
}

bool VorqQuickView::adjustWindowSize(bool increase) {
    return apply(this, window_geometry::adjust_window_size(facts_of(this), increase));
}

bool VorqQuickView::fitWindowToRemoteDesktopSize(int width, int height) {
    return apply(this, window_geometry::fit_to_remote_desktop(facts_of(this), width, height));
}

// Takes the outer rectangle, frame included, while setGeometry wants the client area, so the
// margins are taken off. With a top margin of 28 and no bottom one, y 100 and height 628 become y
// 128 and height 600.
void VorqQuickView::setWindowGeometry(int x, int y, int width, int height) {
    m_placed = true;
    const QMargins m = frameMargins();
    setGeometry(x + m.left(), y + m.top(), width - m.left() - m.right(), height - m.top() - m.bottom());
}

void VorqQuickView::setWindowGeometryIncludingFrame(int x, int y, int width, int height) {
    m_placed = true;
    const QMargins m = frameMargins();
    // Only the size needs the margins removed; setFramePosition already counts from the frame's
    // outer corner, so x and y go in as they are.
    setWidth(width - m.left() - m.right());
    setHeight(height - m.top() - m.bottom());
    setFramePosition(QPoint(x, y));
}

// Both markers are searched from the start of the text. In "a[b]c" the markers "[" and "]" are
// found at 1 and 3, so one byte from 2 on is cut out, "b". A missing marker, or nothing between
// the two, gives the original back unchanged.
QString VorqQuickView::parseSubstringText(QString original, QString beginStr, QString endStr) {
    const std::string o = QtUtils::toUtf8(original), b = QtUtils::toUtf8(beginStr), e = QtUtils::toUtf8(endStr);
    const size_t begin = b.empty() ? 0 : o.find(b);
    const size_t end = e.empty() ? 0 : o.find(e);
    if (begin == std::string::npos || end == std::string::npos || end <= begin + b.size())
        return original;
    return QtUtils::fromUtf8(o.substr(begin + b.size(), end - begin - b.size()));
}

QString VorqQuickView::escapeHTML(QString input) {
    return QtUtils::fromUtf8(::escape_html(QtUtils::toUtf8(input)));
}

// The input has to parse as XML: "<p>a<b>b</b></p>" gives "ab". When it does not, the input comes
// back whole, so a caller can still receive markup.
QString VorqQuickView::stripTags(QString input) {
    strip_tags_helper h;
    if (!tovu::xml_sax_parser::parse_memory(&h, QtUtils::toUtf8(input))) {
        tovu::errlog("VorqQuickView").fmt_verbose("invalidXML error occurred while stripping tags");
        return input;
    }
    return QtUtils::fromUtf8(h.out);
}

// Days are whole days elapsed, not the day of a year: 400 days show as 400.
QString VorqQuickView::formatSessionTime(qlonglong tim) {
    // The preset text is what a negative time, or one that gmtime_r cannot convert, returns.
    char text[128] = "NA";
    const time_t t = time_t(tim);
    struct tm parts;
    if (tim >= 0 && gmtime_r(&t, &parts)) {
        // The clock part is the time of day in UTC, which for a duration is the remainder after
        // whole days. 90061 seconds are one day and 3661 seconds, shown as "001 days 01:01:01".
        char clock[16];
        strftime(clock, sizeof clock, "%H:%M:%S", &parts);
        if (tim < 86400)
            std::snprintf(text, sizeof text, "%s", clock);
        else
            std::snprintf(text, sizeof text, "%03lld days %s", tim / 86400, clock);
    }
    return QString::fromLatin1(text);
}

QString VorqQuickView::convertBytesToString(qlonglong bytes) {
    return QtUtils::fromUtf8(tovu::nice_bytes(uint64_t(bytes), false));
}

QString VorqQuickView::urlencode(QString str) {
    // The leading :: is needed: inside the class the plain name finds this method, not the global
    // function.
    return QtUtils::fromUtf8(::urlencode(QtUtils::toUtf8(str), urlencode_strict, true));
}

QString VorqQuickView::baseFileName(QString fullPath) {
    return QtUtils::fromUtf8(tovu::basename(QtUtils::toUtf8(fullPath)));
}

QString VorqQuickView::rootPathGet() { return QtUtils::fromUtf8(m_state_path); }

QString VorqQuickView::osPlatform() { return QStringLiteral("mac"); }

int VorqQuickView::getLengthOfString(QFont font, QString str) { return QFontMetrics(font).horizontalAdvance(str); }

bool VorqQuickView::runtimeCheckQtVersionIfGreaterOrEqual(int major, int minor, int patch) {
    // Packs the three numbers as QT_VERSION does, one byte each for minor and patch: 1, 2, 3 gives
    // 65536 + 512 + 3 = 66051. QT_VERSION is the version compiled against, not one asked from the
    // loaded library.
    return QT_VERSION >= major * 65536 + minor * 256 + patch;
}

void VorqQuickView::getFileContents(QString path, QJSValue cb) {
    // The path is taken relative to the program's own directory, not the working directory.
    const QString full = QtUtils::fromUtf8(tovu::dirname(tovu::get_exe_path())) + "/" + path;
    QString text;
    QFile file(full);
    if (file.exists() && file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&file);
        // The read that finds nothing more adds its line end too.
        for (;;) {
            const QString line = in.readLine();
            text += line + "\n";
            if (line.isNull())
                break;
        }
    }
    // The callback runs before this method returns, and also when the file is missing or cannot be
    // opened; the text is then empty, so the page cannot tell that from a failure.
    if (cb.isCallable())
        cb.call(QJSValueList{text});
}

QString VorqQuickView::getJoinPageURL(QString link, QString host) {
    return QtUtils::fromUtf8(velmora::get_join_page_url(QtUtils::toUtf8(link), QtUtils::toUtf8(host)));
}

bool VorqQuickView::performURLAction(QString url) {
    const std::string text = QtUtils::toUtf8(url);
    // Addresses with this prefix are commands to the program itself and never reach the system's
    // opener. An unknown command returns false; other addresses return true even if opening them
    // failed.
    if (text.compare(0, 7, "self://") == 0) {
        const tovu::url u(text);
        g_view_log.fmt_verbose("program url action detected: %1%", u.host);
        for (const auto& p : u.params) g_view_log.fmt_verbose("args: %1%=%2%", p.first, p.second);
        if (u.host == "upgrade") {
            vorqjson::element yes;
            *yes.make_number() = 1;
            plugin::state(plugin_abi::g_init_ifc->root_state()).state_callback_invoke("new.upgrade", yes, false);
            return true;
        }
        g_view_log.fmt_verbose("program action is not supported");
        return false;
    }
    g_view_log.fmt_verbose("performing url action: %1%", text);
    try {
        tovu::generic_open(text);
    } catch (...) {
        // The system's opener reports nothing we act on.
    }
    return true;
}

QString VorqQuickView::toLocalFile(QUrl fn) { return fn.isLocalFile() ? fn.toLocalFile() : QString(); }

QStringList VorqQuickView::toLocalFiles(QList<QUrl> fns) {
    QStringList out;
    // Addresses that are not local files are dropped, so the result can be shorter than the input
    // and positions need not match.
    for (const QUrl& u : fns)
        if (u.isLocalFile())
            out << u.toLocalFile();
    return out;
}

QUrl VorqQuickView::fromLocalFile(QString fn) { return QUrl::fromLocalFile(fn); }

void VorqQuickView::openFile(QString filePath) {
    const std::string path = QtUtils::toUtf8(filePath);
    // Runs on the pool so that a slow opener does not hold up the window. The path is captured by
    // value because this call returns before the task needs it; the outcome is not reported to the
    // page.
    tovu::pcall_(tovu::scheduler_pool(), [path] {
        tovu::generic_open(path);
        return 0;
    });
}

void VorqQuickView::saveToClipboard(QString data) { QGuiApplication::clipboard()->setText(data); }

// Returns silently on success. On failure it queues a box, so the page goes on before the user has
// seen it.
void VorqQuickView::screenToClipboard(QString img) {
    if (image_ref_to_clipboard(QtUtils::toUtf8(img)))
        return;
    raiseMessageBox(QMessageBox::Critical, QApplication::translate("QApplication", "Error", "main"),
                    QApplication::translate("QApplication", "Unable to take screenshot of remote desktop.", "main"),
                    QMessageBox::Close);
}
