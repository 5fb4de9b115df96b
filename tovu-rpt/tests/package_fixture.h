// Shared by the package tests: a temporary folder per test, files in and out
// of it, shell commands run inside it, and the independent package builder
// (make_signed_package.py, python and openssl only).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "exception.h"

namespace package_test {

inline std::string make_temp_dir(const char* tag) {
    const char* tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
    if (!mkdtemp(&base[0]))
        throw std::runtime_error("mkdtemp failed");
    return base;
}

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline int shell(const std::string& dir, const std::string& command) {
    return std::system(("cd " + quote(dir) + " && " + command).c_str());
}

inline std::string script() { return quote(std::string(VELMORA_TEST_DIR) + "/make_signed_package.py"); }

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The description of the tovu::exception f throws, or "no error".
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const tovu::exception& e) {
        return e.description();
    }
    return "no error";
}

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir("pkgtest"); }
    void TearDown() override { shell("/", "rm -rf " + quote(dir)); }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& bytes) const { write_file(path(name), bytes); }
    std::string get(const std::string& name) const { return read_file(path(name)); }
    int run(const std::string& command) const { return shell(dir, command); }
    // The package builder with the given arguments, run in the folder.
    void make(const std::string& args) const { ASSERT_EQ(run("python3 " + script() + " " + args), 0) << args; }
    bool exists(const std::string& name) const {
        struct stat st;
        return lstat(path(name).c_str(), &st) == 0;
    }

    std::string dir;
};

// Key pairs made once per test binary: NAME.pem (private) and NAME.key (the
// public key form signature checks take).
class KeyPairs {
public:
    static const KeyPairs& get() {
        static KeyPairs k;
        return k;
    }
    std::string pem(const std::string& name) const { return dir + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return read_file(dir + "/" + name + ".key"); }

private:
    KeyPairs() : dir(make_temp_dir("pkgkeys")) {
        for (const char* name : {"release", "development"}) {
            if (shell(dir, "python3 " + script() + " genkey " + name) != 0)
                throw std::runtime_error("key generation failed");
        }
    }
    ~KeyPairs() { shell("/", "rm -rf " + quote(dir)); }

    std::string dir;
};

}  // namespace package_test
