// The program's start: the framework start every mode shares, and the GUI
// start-up that turns the bundle's files and the command line into the
// process configuration, picks the gui type and the first page, and starts
// the session layer and the plug-in host below the windows.
#pragma once

#include <string>
#include <vector>

#include "common/configuration.h"
#include "common/plugin_client.h"

namespace velmora {

// Once, first thing in main, before any other thread of the program exists.
void startup();
// The framework's start object startup() made (the runtime table for the
// plug-in host); null before.
void* startup_runtime_api();

}  // namespace velmora

namespace velmora_qml {

// The root of the GUI's state tree (its child with an empty name).
plugin::state gui_root_state();

// On the GUI thread, after the application object, the GUI executor and
// the translations exist and before any window; arguments with the program
// path first. Errors of the session core and the plug-in host are not
// caught.
void startup(std::vector<std::string> arguments);

// The option at index (an element beginning with "--") under prefix: its
// name without "--" and with "." as "_", its value the next element unless
// that is missing or another option ("true" then). "stream-options" with a
// value is stored as an object of pairs.
void store_start_option(const velmora::configuration_ptr& view, const std::vector<std::string>& list, size_t index,
                        const std::string& prefix);

// A start through the URL scheme ("<scheme>://host[:port]/?cmdline=..."):
// the program path, "--proxy-address" with the host (and "--httpt-port"
// with the port), then those options of "cmdline" that a URL may carry;
// the others are logged by name and dropped, since any page can open such
// a URL. args holds the program path first and the URL second, unchanged
// when it does not.
std::vector<std::string> url_start_arguments(const std::vector<std::string>& args);

// The stored grid whose address is address ("host" or "host:ports"), "" when
// none is; the start-up makes it the run's default grid.
std::string grid_of_address(const std::string& address);

}  // namespace velmora_qml
