// LZMA-alone data and minitar archives from a package, unpacked into a
// private folder. Whatever the archive says, nothing may appear beside the
// destination: after each input the folder must hold the destination alone.
//
// The first byte picks the form: bit 0 a bare archive (else LZMA-alone),
// bit 1 a locked root (the retrying form for LZMA-alone), bit 2 a suffix.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/lzpack.h"
#include "tovu-rpt/tests/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static velmora_test::temp_dir base("lzpack-fuzz");
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string dest = base / "out";
    mkdir(dest.c_str(), 0755);
    const std::string suffix = mode & 4 ? "_s" : "";
    std::set<std::string> files;
    try {
        if (mode & 1) {
            tovu::lock_directory* lock = nullptr;
            try {
                tovu::extract_tar_files(dest, netbuf::from_string(bytes), &files, mode & 2 ? &lock : nullptr,
                                        suffix);
            } catch (...) {
                delete lock;
                throw;
            }
            delete lock;
        } else if (mode & 2) {
            delete tovu::extract_lz_files_ex(dest, bytes, &files);
        } else {
            tovu::extract_lz_files(dest, bytes, &files, nullptr, suffix);
        }
    } catch (const tovu::exception&) {
        // Refused or damaged: what was written stays, inside dest.
    }
    for (const std::string& f : files)
        if (f.compare(0, dest.size() + 1, dest + "/") != 0)
            __builtin_trap();
    if (velmora_test::folder_entries(base.path()) != std::set<std::string>{"out"})
        __builtin_trap();
    tovu::delete_recursive(dest);
    return 0;
}
