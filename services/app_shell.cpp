#include "services/app_shell.h"

#include <cstdlib>
#include <mutex>

#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/process.h"
#include "tovu-rpt/text.h"

namespace velmora {

namespace {
std::mutex g_mutex;
std::string g_executable;
}  // namespace

std::string get_loc_executable() {
    std::lock_guard<std::mutex> l(g_mutex);
    if (g_executable.empty())
        g_executable = tovu::get_exe_path();
    return g_executable;
}

void set_loc_executable(const std::string& path) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_executable = path;
}

std::string get_loc_installed() { return tovu::dirname(get_loc_executable()); }

}  // namespace velmora

namespace velmora_qml {

namespace {
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::string text;
    try {
        tovu::get_file(text, path);
    } catch (...) {
        return out;
    }
    size_t from = 0;
    while (from <= text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(from, end - from);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            out.push_back(line);
        from = end + 1;
    }
    return out;
}
}  // namespace

namespace {
std::mutex g_resource_mutex;
std::string g_resource_folder;
}  // namespace

void set_resource_folder(const std::string& folder) {
    std::lock_guard<std::mutex> l(g_resource_mutex);
    g_resource_folder = folder;
}

std::string get_resource_path(const std::string& folder, const std::string& file) {
    const std::string relative = folder.empty() ? file : folder + "/" + file;
    std::string base;
    {
        std::lock_guard<std::mutex> l(g_resource_mutex);
        base = g_resource_folder;
    }
    if (!base.empty())
        return base + "/" + relative;
    // The bundle's Resources beside the executable's folder: its paths hold
    // whether the file is there or not. Without a bundle only an existing
    // file is named by its full path.
    const std::string resources = tovu::dirname(velmora::get_loc_installed()) + "/Resources";
    if ((tovu::file_exists(resources) && tovu::is_directory(resources)))
        return resources + "/" + relative;
    const std::string path = tovu::expand_filename(velmora::get_loc_installed() + "/../Resources/" + relative);
    return tovu::file_exists(path) ? path : relative;
}

void get_velmora_installer(std::vector<std::string>& out) {
    for (const std::string& line : lines_of(get_resource_path("conf_static", "installer.txt")))
        out.push_back(line);
}

std::string get_velmora_schema(const std::string& suffix) {
    // Computed once on the main thread before other threads ask.
    static const std::string scheme = [] {
        const tovu::errlog log("customization");
        std::string text;
        try {
            tovu::get_file(text, get_resource_path("conf_static", "schema.txt"));
        } catch (...) {
            text.clear();
        }
        if (text.empty())
            text = "velmora";
        log.fmt_verbose("schema: %1%", text);
        std::string name;
        for (char c : text)
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
                name += char(tolower(static_cast<unsigned char>(c)));
        if (name.size() > 16 || name.size() < 5) {
            log.fmt_verbose("invalid schema");
            name = "velmora";
        }
        return name;
    }();
    return scheme + suffix;
}

}  // namespace velmora_qml

namespace osx {

bool register_url_scheme(const std::string& scheme) {
    const tovu::errlog log("url_scheme");
    // The scheme names a file: letters, digits, "+", "-" and "." only.
    if (scheme.empty())
        return false;
    for (char c : scheme)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    try {
        const char* data = getenv("XDG_DATA_HOME");
        const char* home = getenv("HOME");
        const std::string base = data && *data ? data : std::string(home ? home : "") + "/.local/share";
        const std::string folder = base + "/applications";
        tovu::create_directory_tree(folder);
        const std::string name = "velmora-" + scheme + ".desktop";
        tovu::put_file(folder + "/" + name,
                       "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"" + velmora::get_loc_executable() +
                           "\" %u\nNoDisplay=true\nMimeType=x-scheme-handler/" + scheme + ";\n");
        const int status = tovu::process::system("xdg-mime", {"default", name, "x-scheme-handler/" + scheme},
                                                 60000);
        log.fmt_verbose("xdg-mime for %1%: %2%", scheme, status);
        return status == 0;
    } catch (...) {
        log.caught("register_url_scheme");
        return false;
    }
}

}  // namespace osx
