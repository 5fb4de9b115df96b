// What the update and setup steps need of the application shell: its
// folders and bundle files, and the URL-scheme registration. The layout is
// the bundle's: the executable in <name>.app/Contents/MacOS, resources in
// <name>.app/Contents/Resources.
#pragma once

#include <string>
#include <vector>

#include "common/configuration.h"

namespace velmora {

// The executable's folder.
std::string get_loc_installed();
// The executable's full path (this process's unless set for a test).
std::string get_loc_executable();
void set_loc_executable(const std::string& path);

}  // namespace velmora

namespace velmora_qml {

// Tools and tests point the resources elsewhere ("" again: the bundle's).
void set_resource_folder(const std::string& folder);
// The file (folder/file when folder is not empty) among the bundle's
// resources; the file need not exist.
std::string get_resource_path(const std::string& folder, const std::string& file);
// A branded bundle's identity for the installer: the "&" pairs of
// conf_static/installer.txt, with "Schema" added, as one "/Branding=..."
// argument appended to out; nothing when the pairs do not name a product,
// folder and scheme of their own.
void get_velmora_installer(std::vector<std::string>& out);
// The bundle's colours and templates (conf_static/customization.ini, else
// qml/branding/branding.ini) under "customization." of the view.
void read_customization_conf(const velmora::configuration_ptr& config);
// The bundle's app icon, company logo and key visual, customized or its own,
// under "customization.images." of the view.
void init_customization_images(const velmora::configuration_ptr& config);
// The URL scheme, from the letters of conf_static/schema.txt lower-cased
// ("velmora" without one or outside 5..16 letters), and suffix.
std::string get_velmora_schema(const std::string& suffix);

}  // namespace velmora_qml

namespace osx {

// Linux: a desktop entry for the executable in $XDG_DATA_HOME/applications
// (else ~/.local/share/applications) made the default for the scheme with
// xdg-mime. False on failure.
bool register_url_scheme(const std::string& scheme);

}  // namespace osx
