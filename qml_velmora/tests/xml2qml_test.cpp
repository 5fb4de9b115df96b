// Dialog descriptions to QML: the conversion's rules, and a hostile
// description whose texts load back unchanged as texts.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml>
#include <gtest/gtest.h>
#include <time.h>

#include <memory>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"
#include "common/dialogs.h"
#include "qml_velmora/xml2qml.h"
#include "tovu-rpt/vorqhtml.h"

namespace {

// Qt sets up the time zone again (tzset) on the main thread, after the log
// writer's first clock reading set it up on its own thread; glibc orders the
// two under a lock of its own that the thread sanitizer cannot see. Set up
// before any thread exists, the later calls change nothing the writer reads.
[[maybe_unused]] const bool g_time_zone_ready = [] {
    tzset();
    return true;
}();

std::string convert(const std::string& text, std::map<std::string, std::string> values = {}) {
    return velmora::xml_dialog_2_qml(text, values);
}

bool has(const std::string& qml, const std::string& part) { return qml.find(part) != std::string::npos; }

TEST(xml2qml, controls_ids_groups_and_timers) {
    const std::string qml = convert(
        "<Dialog result='res' left='7'>"
        "<button id='IDOK' title='OK'/><button id='IDCANCEL' title='Cancel'/>"
        "<static title='a'/><edit title='b' result='e'/><static title='c' style='SS_RIGHT'/>"
        "<button style='WS_CHILD | BS_AUTOCHECKBOX | WS_TABSTOP' result='ck'>true</button>"
        "<button style='BS_AUTORADIOBUTTON | WS_GROUP'/><button style='BS_AUTORADIOBUTTON'/>"
        "<combobox selected='1' result='cb'>a;b;;c</combobox><combobox selected='1'></combobox>"
        "<button title='t %timer%' timer='10#IDOK'/><button timer='abc#IDOK'/><button timer='10'/>"
        "<form/></Dialog>");
    const std::string header =
        "import QtQuick 2.1\nimport QtQuick.Controls 1.1\nimport Velmora 1.0\nimport XMLDLGdialogs 1.0\n\nXMLDLGdialog {\n";
    EXPECT_EQ(qml.compare(0, header.size(), header), 0) << qml;
    EXPECT_EQ(qml.back(), '}');
    for (const char* part : {
             "\tresults:'res'\n", "\tx: VorqApp.pps(7*xml2qmlFaktor)\n",
             "XMLDLGbutton {\n\t id:ctl_1\n", "\tonClicked: {\ndoneDialog(true);\ncloseDialog();\n}\n",
             "XMLDLGbutton {\n\t id:ctl_2\n", "XMLDLGstatic {\n\t id:ctl_4095\n", "XMLDLGedit {\n\t id:ctl_4096\n",
             "\tfunction save() {storeData('e', title);}\n", "\talign:\"right\"\n", "XMLDLGcheck {",
             "\tchecked:true\n", "ExclusiveGroup { id: group_id_1}\nXMLDLGradio {", "\tgroup: group_id_1\n",
             "\tvalues:['a','b','c']\n\tselected:1\n", "\tvalues:[]\n",
             "Timer{\n\tproperty int count : 11\n", "if (count<0) {\nrunning = false;\ndoneDialog(true);\ncloseDialog();\n}\n"})
        EXPECT_TRUE(has(qml, part)) << part << "\nin\n" << qml;
    EXPECT_FALSE(has(qml, "ctl_2.clicked")) << "a cancel button's own block has no click call";
    EXPECT_FALSE(has(qml, "group_id_2"));
    EXPECT_EQ(qml.find("Timer{"), qml.rfind("Timer{")) << "only the valid timer";
    EXPECT_FALSE(has(qml, "form"));
}

// A radio before any WS_GROUP still has a group that exists, and a password
// field says so to its control and keeps its value as a secret.
TEST(xml2qml, ungrouped_radios_and_password_fields) {
    const std::string qml = convert(
        "<dialog><button style='BS_AUTORADIOBUTTON'/><button style='BS_AUTORADIOBUTTON'/>"
        "<button style='BS_AUTORADIOBUTTON | WS_GROUP'/><edit style='ES_PASSWORD' result='pw'/>"
        "<edit style='ES_AUTOHSCROLL'/></dialog>");
    EXPECT_EQ(qml.find("ExclusiveGroup { id: group_id_0}\nXMLDLGradio {"), qml.rfind("ExclusiveGroup { id: group_id_0}"))
        << qml;
    EXPECT_TRUE(has(qml, "ExclusiveGroup { id: group_id_0}\nXMLDLGradio {")) << qml;
    EXPECT_TRUE(has(qml, "ExclusiveGroup { id: group_id_1}\nXMLDLGradio {")) << qml;
    EXPECT_EQ(qml.find("\tpassword: true\n"), qml.rfind("\tpassword: true\n")) << "only the password field";
    EXPECT_LT(qml.find("XMLDLGedit {\n\t id:ctl_4098"), qml.find("\tpassword: true\n")) << qml;
    EXPECT_GT(qml.find("XMLDLGedit {\n\t id:ctl_4099"), qml.find("\tpassword: true\n")) << qml;
    // Its value is stored as a secret, a plain field's as it stands.
    EXPECT_TRUE(has(qml, "\tfunction save() {storeData('pw', title, true);}\n")) << qml;
}

// Each fixture description gives its golden page, which Qt's own tools take:
// qmllint parses it and qmlscene loads it with the application's dialog
// module.
TEST(xml2qml, fixtures_give_their_golden_pages_which_qt_loads) {
    const std::string dir = std::string(VELMORA_TEST_DIR) + "/resources/xml2qml/";
    velmora_test::temp_dir out{"xml2qml"};
    for (const char* name : {"consent", "controls"}) {
        const std::string qml = convert(velmora_test::read_file(dir + name + ".xml"));
        const std::string page = out / (std::string(name) + ".qml");
        velmora_test::write_file(page, qml);
        EXPECT_EQ(qml, velmora_test::read_file(dir + name + ".qml")) << name << ": now " << page;
        int status = 0;
        const std::string lint = velmora_test::run("qmllint '" + page + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << name << ": " << lint;
        const std::string loaded = velmora_test::run(
            "QT_QPA_PLATFORM=offscreen timeout 60 qmlscene --quit -I '" + std::string(VELMORA_TEST_DIR) +
                "/../bundle/qml_lib' -I '" + VELMORA_TEST_DIR + "/resources/qml_stub' '" + page + "' 2>&1",
            &status);
        // Outside the program the context objects (VorqApp, vorqState) are
        // missing at run time; what matters is that every type resolves.
        for (const char* bad : {"is not a type", "unavailable", "Cannot assign", "not installed", "SyntaxError",
                                "TypeError", "Non-existent"})
            EXPECT_EQ(loaded.find(bad), std::string::npos) << name << ": " << loaded;
    }
}

TEST(xml2qml, results_collect_statics_and_substituted_data) {
    const char* text = "<dialog><static result='greeting' title='Hello'/><data result='chat'>x PH1 y</data></dialog>";
    std::map<std::string, std::string> values{{"PH1", "log"}};
    velmora::xml_dialog_2_qml(text, values);
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"chat", "x log y"}, {"greeting", "Hello"}}));
    std::map<std::string, std::string> none;
    velmora::xml_dialog_2_qml(text, none);
    EXPECT_EQ(none, (std::map<std::string, std::string>{{"greeting", "Hello"}}));
}

TEST(xml2qml, refusals_leave_the_results_alone) {
    for (const char* text : {"<form/>", "<dialog", "<dialog left='1); Qt.quit(); (1'/>",
                             "<dialog><static width='3*VorqApp.x'/></dialog>"}) {
        std::map<std::string, std::string> values{{"k", "v"}};
        EXPECT_THROW(velmora::xml_dialog_2_qml(text, values), tovu::exception) << text;
        EXPECT_EQ(values.size(), 1u) << text;
    }
}

// The description's texts cannot leave their literals: the page loads and
// shows them as they were written.
TEST(xml2qml, hostile_texts_load_as_texts) {
    static int argc = 1;
    static char name[] = "xml2qml_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Kept for the whole run: the platform's objects stay reachable from it.
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    (void)app;
    qmlRegisterModule("Velmora", 1, 0);
    // In the description: a quote escaped with a backslash, an end tag and an
    // entity inside the attribute.
    const std::string hostile = "x'); Qt.quit(); (\\\"</dialog>&#39; \xc3\xa9";
    const std::string text = "<dialog title=\"" + hostile +
                             "\"><button style='BS_AUTOCHECKBOX' result=\"r'); Qt.quit(); ('\"/>"
                             "<combobox>\\'a\\';b</combobox></dialog>";
    const std::string qml = convert(text);
    QQmlEngine engine;
    engine.addImportPath(QString(VELMORA_TEST_DIR) + "/resources/qml_lib");
    QQmlComponent component(&engine);
    component.setData(QByteArray::fromStdString(qml), QUrl("qml_runtime/dlg1.qml"));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString() << "\n" << qml;
    std::unique_ptr<QObject> page(component.create());
    ASSERT_TRUE(page) << component.errorString().toStdString();
    const vorqjson::element read = velmora::xml_dialog_read(text);
    const std::string title = *read.c_get("attributes")->c_get("title")->c_string();
    EXPECT_EQ(page->property("srcTitle").toString().toStdString(),
              "[output=html]" + tovu::vorqhtml_2_html(title));
    QStringList values;
    for (QObject* child : page->findChildren<QObject*>())
        if (child->property("values").isValid() && !child->property("values").toStringList().isEmpty())
            values = child->property("values").toStringList();
    EXPECT_EQ(values, (QStringList{"'a'", "b"}));
}

}  // namespace
