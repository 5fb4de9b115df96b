// A private HOME and system root for fuzz targets that reach the
// configuration store, made once per process.
#pragma once

#include <stdlib.h>

#include <string>

#include "config_store.h"
#include "log.h"

namespace velmora_fuzz {

inline void private_environment() {
    static const bool ready = [] {
        char templ[] = "/tmp/velmora-fuzz-XXXXXX";
        if (mkdtemp(templ)) {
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
