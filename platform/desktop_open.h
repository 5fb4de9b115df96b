// The desktop's command that opens a document, folder or link with its
// default application: what "open" is on a Mac. On a Linux desktop that is
// xdg-open (package xdg-utils), found through the search path.
#pragma once

namespace platform {

const char* open_command();

}  // namespace platform
