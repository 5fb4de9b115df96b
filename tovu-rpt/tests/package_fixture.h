// Shared by the package tests: a temporary folder per test with files in and
// out of it and shell commands run inside it, and the independent package
// builder (make_signed_package.py, python and openssl only).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tovu-rpt/tests/test_support.h"

namespace package_test {

using velmora_test::error_of;
using velmora_test::quote;
using velmora_test::read_file;
using velmora_test::write_file;

inline std::string script() { return quote(velmora_test::test_file("make_signed_package.py")); }

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_tmp = std::make_unique<velmora_test::temp_dir>("pkgtest");
        dir = m_tmp->path();
    }
    void TearDown() override { m_tmp.reset(); }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& bytes) const { write_file(path(name), bytes); }
    std::string get(const std::string& name) const { return read_file(path(name)); }
    int run(const std::string& command) const { return velmora_test::shell(dir, command); }
    // The package builder with the given arguments, run in the folder.
    void make(const std::string& args) const { ASSERT_EQ(run("python3 " + script() + " " + args), 0) << args; }
    bool exists(const std::string& name) const { return velmora_test::exists(path(name)); }

    std::string dir;

private:
    std::unique_ptr<velmora_test::temp_dir> m_tmp;
};

// Key pairs made once per test binary: NAME.pem (private) and NAME.key (the
// public key form signature checks take).
class KeyPairs {
public:
    static const KeyPairs& get() {
        static KeyPairs k;
        return k;
    }
    std::string pem(const std::string& name) const { return m_dir / (name + ".pem"); }
    std::string key(const std::string& name) const { return read_file(m_dir / (name + ".key")); }

private:
    KeyPairs() : m_dir("pkgkeys") {
        for (const char* name : {"release", "development"}) {
            if (velmora_test::shell(m_dir.path(), "python3 " + script() + " genkey " + name) != 0)
                throw std::runtime_error("key generation failed");
        }
    }

    velmora_test::temp_dir m_dir;
};

}  // namespace package_test
