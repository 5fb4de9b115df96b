#include "services/app_shell.h"

#include <cstdlib>
#include <mutex>

#include "services/program_update.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/kvfile.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/process.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/url.h"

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
    const tovu::errlog log("customization");
    std::string text;
    try {
        tovu::get_file(text, get_resource_path("conf_static", "installer.txt"));
    } catch (...) {
        text.clear();
    }
    // An editor's final line end is no part of the last value.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    url_params pairs = cgi_parse_param(text);
    pairs.erase(std::string());
    log.fmt_verbose("in: %1%", cgi_get_param(pairs, urlencode_strict));
    const std::string scheme = get_velmora_schema(std::string());
    const std::string app = pairs["AppName"], folder = pairs["DefaultDirName"];
    const std::string recommended = velmora::recomended_install_path();
    if (app.empty() || app == "Velmora" || folder.empty() || folder.compare(0, recommended.size(), recommended) == 0 ||
        scheme == "velmora")
        pairs.clear();
    log.fmt_verbose("out: %1%", cgi_get_param(pairs, urlencode_strict));
    if (pairs.empty())
        return;
    pairs["Schema"] = scheme;
    out.push_back("/Branding=" + cgi_get_param(pairs, urlencode_strict));
}

void read_customization_conf(const velmora::configuration_ptr& config) {
    const tovu::errlog log("customization");
    std::string path = get_resource_path("conf_static", "customization.ini");
    if (!tovu::file_exists(path)) {
        path = get_resource_path("qml/branding", "branding.ini");
        if (!tovu::file_exists(path)) {
            log.fmt_verbose("could not locate customizations ini file, default values will be used");
            return;
        }
    }
    config->set("customization.conf_ini", path);
    log.fmt_verbose("reading %1%", path);
    kv_sections sections;
    try {
        tovu::kvs_load_file(path, sections);
    } catch (...) {
        // What was read before the damage stays.
    }
    config->set_map("customization.colors", sections["Colors"]);
    const auto templates = sections.find("Templates");
    if (templates != sections.end())
        config->set_map("customization.templates", templates->second);
}

void init_customization_images(const velmora::configuration_ptr& config) {
    const tovu::errlog log("customization");
    static const char* const images[][2] = {
        {"app_icon", "logo"}, {"company_logo", "logo_brand"}, {"keyvisual", "keyvisual"}};
    for (const auto& image : images) {
        const std::string name = image[0];
        const std::string desktop = get_resource_path("conf_static/images", name + "_desktop.png");
        const std::string plain = get_resource_path("conf_static/images", name + ".png");
        const std::string bitmap = get_resource_path("conf_static", "logo.bmp");
        const std::string branding = get_resource_path("qml/branding", std::string(image[1]) + ".png");
        std::string taken;
        bool custom = true;
        if (tovu::file_exists(desktop)) {
            taken = desktop;
        } else if (tovu::file_exists(plain)) {
            taken = plain;
        } else if (name == "company_logo" && tovu::file_exists(bitmap)) {
            taken = bitmap;
        } else if (tovu::file_exists(branding)) {
            taken = branding;
            custom = false;
        } else {
            log.fmt_verbose("could not locate image file: %1%", name + ".png");
            continue;
        }
        config->set_map("customization.images." + name,
                        {{"path", tovu::url::from_local_path(taken).as_string(urlencode_unreserved)},
                         {"custom", custom ? "true" : "false"}});
    }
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
