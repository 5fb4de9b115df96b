#include "qml_velmora/xml2qml.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/dialogs.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/vorqhtml.h"
#include "tovu-rpt/xstd.h"

namespace velmora {

namespace {

const tovu::errlog g_log("xml2qml");

const std::pair<const char*, uint32_t> k_flag_names[] = {
    {"IDOK", 1},
    {"IDCANCEL", 2},
    {"WS_BORDER", 0x800000},
    {"WS_CAPTION", 0xC00000},
    {"WS_POPUP", 0x80000000u},
    {"BS_AUTORADIOBUTTON", 9},
    {"BS_AUTOCHECKBOX", 3},
    {"BS_CENTER", 0x300},
    {"WS_GROUP", 0x20000},
    {"CBS_DROPDOWN", 2},
    {"CBS_DROPDOWNLIST", 3},
    {"SS_BITMAP", 0xE},
    {"SS_ICON", 3},
    {"SS_CENTER", 1},
    {"SS_RIGHT", 2},
    {"ES_AUTOVSCROLL", 0x40},
    {"ES_AUTOHSCROLL", 0x80},
    {"ES_MULTILINE", 4},
    {"ES_WANTRETURN", 0x1000},
    {"ES_PASSWORD", 0x20},
};

// The leading decimal number or'ed with every flag name found anywhere.
uint32_t read_flags(const std::string& text) {
    uint32_t value = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + uint32_t(text[i] - '0');
    for (const auto& f : k_flag_names)
        if (text.find(f.first) != std::string::npos) value |= f.second;
    return value;
}

const std::string& text_of(const vorqjson::element& e, const char* member) {
    static const std::string empty;
    const vorqjson::element* m = e.c_get(member);
    const std::string* s = m ? m->c_string() : nullptr;
    return s ? *s : empty;
}

std::string attribute(const vorqjson::element& e, const char* name) {
    const vorqjson::element* a = e.c_get("attributes");
    const vorqjson::object_type* o = a ? a->c_object() : nullptr;
    if (!o) return std::string();
    auto it = o->find(name);
    const std::string* s = it == o->end() ? nullptr : it->second.c_string();
    return s ? *s : std::string();
}

void geometry_and_title(std::string& out, const vorqjson::element& e, bool titled) {
    static const std::pair<const char*, const char*> geometry[] = {
        {"width", "width"}, {"height", "height"}, {"left", "x"}, {"top", "y"}};
    for (const auto& g : geometry) {
        const std::string v = attribute(e, g.first);
        if (!v.empty())
            out += std::string("\t") + g.second + ": VorqApp.pps(" + dialog_qml_number(v) + "*xml2qmlFaktor)\n";
    }
    if (!titled) return;
    const std::string title = "[output=html]" + tovu::vorqhtml_2_html(attribute(e, "title"));
    out += "\tproperty string srcTitle : qsTr(" + dialog_qml_literal(title) + ")\n";
    out += "\ttitle: srcTitle\n";
}

// The three lines that report a control's value while the page runs; a
// secret one is kept where every view and log shows "***".
void save_lines(std::string& out, const std::string& result, const char* value, const char* signal,
                bool secret = false) {
    out += "\tfunction save() {storeData(" + dialog_qml_literal(result) + ", " + value + (secret ? ", true" : "") +
           ");}\n";
    out += std::string("\t") + signal + ": save()\n";
    out += "\tComponent.onCompleted: save()\n";
}

}  // namespace

std::string xml_dialog_2_qml(const std::string& description, std::map<std::string, std::string>& results) {
    const vorqjson::element root = xml_dialog_read(description);
    const std::string root_tag = xstd::lc(text_of(root, "name"));
    g_log.fmt_verbose("checking %1%", root_tag);
    if (root_tag != "dialog") {
        g_log.fmt_verbose("unknown tag: %1%", root_tag);
        throw tovu::exception::function("dialog");
    }
    std::string out =
        "import QtQuick 2.1\nimport QtQuick.Controls 1.1\nimport Velmora 1.0\nimport XMLDLGdialogs 1.0\n\n"
        "XMLDLGdialog {\n";
    const std::string dialog_result = attribute(root, "result");
    if (!dialog_result.empty()) out += "\tresults:" + dialog_qml_literal(dialog_result) + "\n";
    geometry_and_title(out, root, true);

    std::map<std::string, std::string> collected;
    uint32_t next_id = 4095;
    int group = 0;
    bool ungrouped = false;
    const vorqjson::element* children = root.c_get("children");
    const vorqjson::array_type* list = children ? children->c_array() : nullptr;
    for (size_t i = 0; list && i < list->size(); ++i) {
        const vorqjson::element& child = (*list)[i];
        const std::string tag = xstd::lc(text_of(child, "name"));
        const std::string result = attribute(child, "result");
        if (tag == "data") {
            if (!results.empty() && !result.empty()) {
                std::string value = text_of(child, "value");
                for (const auto& s : results) replace_all(value, s.first, s.second);
                collected[result] = value;
            }
            continue;
        }
        if (tag != "static" && tag != "edit" && tag != "button" && tag != "combobox") {
            g_log.fmt_verbose("unknown tag: %1%", tag);
            continue;
        }
        const uint32_t style = read_flags(attribute(child, "style"));
        uint32_t id = read_flags(attribute(child, "id"));
        if (id == 0) id = next_id++;
        const std::string name = "ctl_" + std::to_string(id);
        std::string type, extra, before;
        bool titled = true;
        if (tag == "static") {
            type = "static";
            const char* align = (style & 2) ? "right" : (style & 1) ? "center" : "left";
            extra += std::string("\talign:\"") + align + "\"\n";
            if (!result.empty()) collected[result] = attribute(child, "title");
        } else if (tag == "edit") {
            type = (style & 4) ? "textarea" : "edit";
            // What is typed into a password field is never shown, and its
            // value is the dialog's result only as a secret.
            const bool password = type == "edit" && (style & 0x20);
            if (password) extra += "\tpassword: true\n";
            if (!result.empty()) save_lines(extra, result, "title", "onTitleChanged", password);
        } else if (tag == "button") {
            const bool radio = (style & 9) == 9;
            const bool check = !radio && (style & 3) == 3;
            if (radio) {
                type = "radio";
                if (style & 0x20000) {
                    before += "ExclusiveGroup { id: group_id_" + std::to_string(++group) + "}\n";
                } else if (group == 0 && !ungrouped) {
                    // Radios before the first group form one of their own.
                    before += "ExclusiveGroup { id: group_id_0}\n";
                    ungrouped = true;
                }
                extra += "\tgroup: group_id_" + std::to_string(group) + "\n";
            } else {
                type = check ? "check" : "button";
            }
            if (radio || check) {
                extra += std::string("\tchecked:") + (text_of(child, "value") == "true" ? "true" : "false") + "\n";
                if (!result.empty()) save_lines(extra, result, "checked?'true':'false'", "onCheckedChanged");
            } else if (id == 1 || id == 2) {
                extra += "\tonClicked: {\n";
                if (id == 1) extra += "doneDialog(true);\n";
                extra += "closeDialog();\n}\n";
            }
        } else {
            type = "combobox";
            titled = false;
            std::string delimiters = attribute(child, "delimiters");
            if (delimiters.empty()) delimiters = " ;";
            std::vector<std::string> entries;
            get_tokens(entries, text_of(child, "value"), delimiters);
            extra += "\tvalues:[";
            for (size_t k = 0; k < entries.size(); ++k) extra += (k ? "," : "") + dialog_qml_literal(entries[k]);
            extra += "]\n";
            const vorqjson::element* attrs = child.c_get("attributes");
            if (!entries.empty() && attrs && attrs->c_get("selected"))
                extra += "\tselected:" + std::to_string(tovu::atoi(attribute(child, "selected"))) + "\n";
            if (!result.empty()) save_lines(extra, result, "''+selected", "onSelectedChanged");
        }
        const std::string timer = attribute(child, "timer");
        if (!timer.empty()) {
            std::vector<std::string> pieces;
            get_tokens(pieces, timer, '#');
            if (pieces.size() == 2) {
                const int seconds = tovu::atoi(pieces[0]);
                const uint32_t target = read_flags(pieces[1]);
                if (seconds != 0 && target != 0) {
                    std::string action;
                    if (target == 1)
                        action = "doneDialog(true);\ncloseDialog();\n";
                    else if (target == 2)
                        action = "closeDialog();\n";
                    else
                        action = "ctl_" + std::to_string(target) + ".clicked();\n";
                    // The action runs once: the timer stops when it fires.
                    before += "Timer{\n\tproperty int count : " + std::to_string(int64_t(seconds) + 1) +
                              "\n\tinterval: 1000\n\trunning: true; repeat: true\n\tonTriggered : {\ncount--;\n"
                              "if (count<0) {\nrunning = false;\n" + action + "}\nvar mytext = " + name + ".srcTitle;\n" + name +
                              ".title = mytext.replace('%timer%', '' + count);\n}\n}\n";
                }
            }
        }
        out += before;
        out += "XMLDLG" + type + " {\n\t id:" + name + "\n";
        geometry_and_title(out, child, titled);
        out += extra + "}\n";
    }
    out += "}";
    results.swap(collected);
    return out;
}

}  // namespace velmora
