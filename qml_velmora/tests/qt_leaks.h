// Included by one file of a test program with Qt windows: fontconfig keeps
// its caches, and D-Bus (for Qt's accessibility on X) a connection buffer,
// until the process ends, which the leak checker reports as lost.
#pragma once

extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
