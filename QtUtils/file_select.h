// Picking files or a folder for a page or a plug-in: Qt's own (non-native)
// file dialogs, modal on the calling thread, so a test drives them as the
// widgets they are.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <string>

namespace QtUtils {

struct file_select_opts {
    // 1 folder, 2 one file, 3 several files, 4 a file to save; 0 selects
    // nothing.
    uint32_t mode = 0;
    // "title", "text" (the title when "title" is empty), "path" (the
    // initial folder), "checkbox_text" (a check box with this label).
    QMap<QString, QString> options;
    QStringList selection;
    bool ticked = false;

    // True when at least one path was chosen (appended to selection).
    bool run();
};

// The mode of a request's "type": "folder" 1, "file_single" 2,
// "file_multi" 3, and, when save is allowed, "file_save" 4; else 0.
uint32_t file_select_mode(const std::string& type, bool save);

// The answer keys of a selection: "checkbox", "_0", "_1", ... and "single"
// when exactly one path was chosen.
std::map<std::string, std::string> file_select_reply(const file_select_opts& opts);

}  // namespace QtUtils
