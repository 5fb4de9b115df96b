// What the update and setup steps need of the application shell: its
// folders and bundle files, and the URL-scheme registration. The layout is
// the bundle's: the executable in <name>.app/Contents/MacOS, resources in
// <name>.app/Contents/Resources.
#pragma once

#include <string>
#include <vector>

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
// The lines of conf_static/installer.txt (blank lines skipped).
void get_velmora_installer(std::vector<std::string>& out);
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
