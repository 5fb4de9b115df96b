// Translators' mode on an X display of its own: the snapshot keys over a
// program whose texts are painted in colours of their own, the status
// dialogs these open, their archives as unzip, zipinfo and Python (zipfile,
// xml.etree, PIL) read them, the clipboard import and a failed save.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "plugins/desktop/tests/xvfb_support.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using velmora_test::quote;

struct status_dialog {
    std::string window;  // X window id
    std::string number;  // its archive's number when all are saved
    std::map<std::string, std::string> buttons;  // name -> "X Y"
    std::map<std::string, std::string> cells;    // table -> "X Y"
    std::vector<std::string> not_found;
};

struct demo {
    velmora_test::temp_dir dir{"tr_recorder"};
    desktop_test::xvfb x{"1600x1200x24"};
    std::unique_ptr<velmora_test::child> app;
    std::string main_window, quick_window;

    demo() {
        EXPECT_TRUE(x.up());
        // The pointer starts over no window of the program.
        x.run("xdotool mousemove --sync 1590 1190");
        mkdir((dir / "home").c_str(), 0700);
        mkdir((dir / "config").c_str(), 0700);
        app = std::make_unique<velmora_test::child>(
            std::vector<std::string>{TR_RECORDER_DEMO},
            velmora_test::child::options{false, false,
                                         {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", "HOME=" + (dir / "home"),
                                          "XDG_CONFIG_HOME=" + (dir / "config"), "LIBGL_ALWAYS_SOFTWARE=1",
                                          "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"}});
        std::istringstream ready(take("ready "));
        std::string word;
        ready >> word >> main_window >> quick_window;
    }
    ~demo() { app->stop(SIGTERM); }

    // The next line that begins with prefix, the lines before it skipped;
    // "" when none comes.
    std::string take(const std::string& prefix) {
        for (std::string line = app->hear(); !line.empty(); line = app->hear())
            if (line.compare(0, prefix.size(), prefix) == 0)
                return line;
        return std::string();
    }
    // The id of the next window of that class shown.
    std::string shown(const std::string& cls) {
        std::istringstream line(take("exposed " + cls + " "));
        std::string word, name, id;
        line >> word >> name >> id;
        return id;
    }
    status_dialog next_status() {
        status_dialog d;
        d.window = shown("QtUtils::TranslationStatus");
        std::istringstream status(take("status " + d.window + " "));
        std::string word;
        status >> word >> word >> d.number;
        for (int i = 0; i < 3; ++i) {
            std::istringstream button(take("button "));
            std::string name, x, y;
            button >> word >> name >> x >> y;
            d.buttons[name] = x + " " + y;
        }
        for (int i = 0; i < 2; ++i) {
            std::istringstream cell(take("cell "));
            std::string name, x, y;
            cell >> word >> name >> x >> y;
            d.cells[name] = x + " " + y;
        }
        return d;
    }
    void key(const std::string& window, const std::string& keys) {
        x.run("xdotool windowfocus --sync " + window + " key " + keys);
    }
    void click(const status_dialog& d, const std::string& button) {
        x.run("xdotool mousemove --sync " + d.buttons.at(button) + " click 1");
    }
    void set_last_save(const std::string& file) {
        mkdir((dir / "config/Kandrel").c_str(), 0700);
        velmora_test::write_file(dir / "config/Kandrel/Vorq Translations.conf",
                                 "[General]\ntranslations=" + file + "\n");
    }
    int check(const std::string& mode, const std::string& archive, const std::string& extra = "") {
        int status = -1;
        std::cerr << velmora_test::run("/usr/bin/python3 " + quote(velmora_test::test_file("snapshot_check.py")) +
                                           " " + mode + " " + quote(archive) + " " + extra + " 2>&1",
                                       &status);
        int unzip = -1;
        velmora_test::run("unzip -tq " + quote(archive), &unzip);
        const std::string info = velmora_test::run("zipinfo -v " + quote(archive));
        EXPECT_EQ(0, unzip) << archive;
        EXPECT_NE(std::string::npos, info.find("compression method:                             deflated"));
        EXPECT_NE(std::string::npos, info.find("There is no zipfile comment."));
        // Each entry carries the day the archive was written: never the
        // all-zero date, whose month is 0.
        const std::string day = velmora_test::run("date -r " + quote(archive) + " '+%Y %b %-d '");
        EXPECT_NE(std::string::npos, info.find("(DOS date/time):          " + day.substr(0, day.size() - 1)))
            << info;
        EXPECT_EQ(std::string::npos, info.find("1980 000"));
        return status;
    }
};

TEST(TranslationRecorderGui, SnapshotKeysDialogsAndArchives) {
    demo d;
    ASSERT_FALSE(d.main_window.empty());

    // No window entered yet: nothing to picture.
    d.key(d.main_window, "shift+ctrl+w");
    const std::string box = d.shown("QMessageBox");
    ASSERT_FALSE(box.empty());
    d.key(box, "Return");
    ASSERT_FALSE(d.take("hidden QMessageBox " + box).empty());
    // With Alt as well the key is the window's.
    d.key(d.main_window, "shift+ctrl+alt+w");
    ASSERT_EQ("key W", d.take("key "));

    // Over a window without recorded texts: only untranslatable rows. Its
    // dialog, maximized, is moved out of the pointer's way.
    d.x.run("xdotool mousemove --sync 900 760");
    d.key(d.main_window, "shift+ctrl+w");
    const status_dialog nothing = d.next_status();
    ASSERT_FALSE(nothing.window.empty());
    ASSERT_TRUE(d.app->wait_lines([&](const std::vector<std::string>& lines) {
        return std::find(lines.begin(), lines.end(), "nf " + nothing.window + " nothing recorded") != lines.end();
    }));
    EXPECT_EQ(std::vector<std::string>({"nf " + nothing.window + " Plain", "nf " + nothing.window + " nothing recorded"}),
              d.app->lines_of("nf " + nothing.window + " "));
    d.x.run("xdotool windowmove --sync " + nothing.window + " 1700 0");

    d.x.run("xdotool mousemove --sync 300 300");
    d.key(d.main_window, "shift+ctrl+w");
    const status_dialog widgets = d.next_status();
    ASSERT_FALSE(widgets.window.empty());
    d.key(d.quick_window, "shift+ctrl+e");
    const status_dialog quick = d.next_status();
    d.key(d.quick_window, "shift+ctrl+a");
    const status_dialog all = d.next_status();
    d.key(d.quick_window, "shift+ctrl+a");
    const status_dialog single = d.next_status();
    ASSERT_FALSE(single.window.empty());
    for (const std::string& line : d.app->lines_of("nf " + all.window + " "))
        EXPECT_EQ(std::string::npos, line.find('(')) << line;
    EXPECT_FALSE(d.app->lines_of("nf " + all.window + " Ctrl+Q").empty());

    // The first single save proposes the desktop; the chosen file becomes
    // the folder of every later save of all.
    const std::string out = d.dir / "out";
    mkdir(out.c_str(), 0700);
    d.click(single, "saveDump");
    const std::string file_dialog = d.shown("QFileDialog");
    ASSERT_FALSE(file_dialog.empty());
    d.x.run("xdotool windowfocus --sync " + file_dialog + " key ctrl+a type " + quote(out + "/single.zip"));
    d.key(file_dialog, "Return");
    ASSERT_FALSE(d.take("hidden QtUtils::TranslationStatus " + single.window).empty());
    EXPECT_EQ(0, d.check("all", out + "/single.zip"));
    // Deleted after the save's slot returned, which wrote the setting.
    ASSERT_FALSE(d.app->first("destroyed " + single.window).empty());
    EXPECT_NE(std::string::npos, velmora_test::read_file(d.dir / "config/Kandrel/Vorq Translations.conf")
                                     .find("translations=" + out + "/single.zip"));

    // A name already taken stays as it was; the archive takes the next.
    velmora_test::write_file(out + "/translation_src_" + widgets.number + ".zip", "earlier");
    d.click(all, "saveAll");
    for (const status_dialog* s : {&widgets, &quick, &all})
        ASSERT_FALSE(d.app->first("hidden QtUtils::TranslationStatus " + s->window).empty()) << s->window;
    // The one that recorded nothing is deleted without saving.
    ASSERT_FALSE(d.app->first("destroyed " + nothing.window).empty());
    EXPECT_EQ("earlier", velmora_test::read_file(out + "/translation_src_" + widgets.number + ".zip"));
    EXPECT_EQ(0, d.check("widgets", out + "/translation_src_" + widgets.number + "_1.zip"));
    EXPECT_EQ(0, d.check("quick", out + "/translation_src_" + quick.number + ".zip"));
    EXPECT_EQ(0, d.check("all", out + "/translation_src_" + all.number + ".zip"));
    EXPECT_EQ(5u, velmora_test::folder_entries(out).size());
}

// A folder nobody can add files to until release (or the end).
class read_only {
public:
    explicit read_only(const std::string& folder) : m_folder(folder) { set(true); }
    ~read_only() { release(); }
    void release() {
        if (m_on)
            set(false);
    }

private:
    void set(bool on) {
        m_on = on;
        if (geteuid() == 0)
            velmora_test::run(std::string("chattr ") + (on ? "+i " : "-i ") + quote(m_folder));
        else
            chmod(m_folder.c_str(), on ? 0500 : 0700);
    }
    std::string m_folder;
    bool m_on = false;
};

TEST(TranslationRecorderGui, ClipboardImportAndAFailedSave) {
    demo d;
    ASSERT_FALSE(d.main_window.empty());
    d.key(d.quick_window, "shift+ctrl+a");
    const status_dialog first = d.next_status();
    ASSERT_FALSE(first.window.empty());

    // The row menu offers what it does not do, and a header value edited
    // reaches nothing that is saved.
    d.x.run("xdotool mousemove --sync " + first.cells.at("trList") + " click --repeat 2 1");
    const std::string menu = d.shown("QMenu");
    ASSERT_FALSE(menu.empty());
    d.x.run("xdotool key Down Return");
    ASSERT_FALSE(d.take("hidden QMenu " + menu).empty());
    d.x.run("xdotool mousemove --sync " + first.cells.at("trGeneric") + " click --repeat 2 1");
    d.x.run("xdotool key ctrl+a type Changed");
    d.key(first.window, "Return");

    // Root writes into any folder its mode forbids, not into an immutable one.
    const std::string folder = d.dir / "read_only";
    mkdir(folder.c_str(), 0700);
    read_only guard(folder);
    d.set_last_save(folder + "/last.zip");
    d.click(first, "saveAll");
    const std::string error = d.shown("QMessageBox");
    ASSERT_FALSE(error.empty());
    EXPECT_EQ(1u, d.app->lines_of("exposed QMessageBox " + error + " Save translation sources error").size());
    d.key(error, "Return");
    ASSERT_FALSE(d.take("hidden QMessageBox " + error).empty());
    EXPECT_TRUE(velmora_test::folder_entries(folder).empty());
    guard.release();

    const std::string picture = d.dir / "picture.png";
    ASSERT_EQ(0, velmora_test::shell(d.dir.path(), "convert -size 200x100 xc:'rgb(10,20,30)' " + quote(picture)));
    desktop_test::clipboard_copy copy(d.x, picture + "\nOpen\n\nClose");
    d.click(first, "newTranslation");
    const status_dialog imported = d.next_status();
    ASSERT_FALSE(imported.window.empty());

    // The dialog that failed is still there and saves with the others.
    const std::string& out = folder;
    d.click(imported, "saveAll");
    for (const status_dialog* s : {&first, &imported})
        ASSERT_FALSE(d.take("hidden QtUtils::TranslationStatus " + s->window).empty()) << s->window;
    EXPECT_EQ(0, d.check("clipboard", out + "/translation_src_" + imported.number + ".zip", quote(picture)));
    EXPECT_EQ(0, d.check("all", out + "/translation_src_" + first.number + ".zip"));
}

}  // namespace
