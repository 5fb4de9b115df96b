// A private HOME and system root for fuzz targets that reach the
// configuration store, made once per process.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config_store.h"
#include "log.h"

namespace velmora_fuzz {

// Removed when the process ends (a crash leaves it for the post-mortem).
struct private_folder {
    std::string path;
    ~private_folder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

inline void private_environment() {
    static private_folder folder;
    static const bool ready = [] {
        char templ[] = "/tmp/velmora-fuzz-XXXXXX";
        if (mkdtemp(templ)) {
            folder.path = templ;
            setenv("HOME", templ, 1);
            setenv("VELMORA_SYSROOT", templ, 1);
        }
        tovu::errlog::set_log_sink([](const char*, size_t) {});
        xstd::init_storage();
        return true;
    }();
    (void)ready;
}

}  // namespace velmora_fuzz
