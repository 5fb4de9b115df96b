// A private HOME and system root for the configuration store, and the log
// captured, for the session-core tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config_store.h"
#include "log.h"
#include "tests/test_support.h"

namespace velmora_test {

class session_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "root/etc");
        xstd::init_storage();
        log.reset(new log_capture());
    }
    void TearDown() override { log.reset(); }

    // The lines captured since the last take.
    std::vector<std::string> take_log() { return log->take(); }
    // Whether any captured line contains text.
    bool logged(const std::string& text) { return log->has(text); }
    std::vector<std::string> take_log_keep() { return log->lines(); }

    std::unique_ptr<log_capture> log;

    temp_dir dir;
    scoped_env home{"HOME", dir.path().c_str()};
    scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
};

}  // namespace velmora_test
