// A private HOME and system root for the configuration store, and the log
// captured, for the session-core tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "config_store.h"
#include "log.h"
#include "tests/test_support.h"

namespace velmora_test {

// Never destroyed: the log writer thread may still deliver at exit.
inline std::mutex& log_mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
inline std::vector<std::string>& log_lines() {
    static std::vector<std::string>* lines = new std::vector<std::string>();
    return *lines;
}
inline void log_sink(const char* text, size_t length) {
    std::lock_guard<std::mutex> l(log_mutex());
    log_lines().emplace_back(text, length);
}

class session_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "root/etc");
        xstd::init_storage();
        tovu::errlog::set_log_sink(log_sink);
        take_log();
    }
    void TearDown() override { tovu::errlog::set_log_sink(nullptr); }

    std::vector<std::string> take_log() {
        tovu::errlog::wait_for_flush();
        std::lock_guard<std::mutex> l(log_mutex());
        std::vector<std::string> out;
        out.swap(log_lines());
        return out;
    }
    // Whether any captured line contains text.
    bool logged(const std::string& text) {
        for (const std::string& line : take_log_keep())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> take_log_keep() {
        tovu::errlog::wait_for_flush();
        std::lock_guard<std::mutex> l(log_mutex());
        return log_lines();
    }

    temp_dir dir;
    scoped_env home{"HOME", dir.path().c_str()};
    scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
};

}  // namespace velmora_test
