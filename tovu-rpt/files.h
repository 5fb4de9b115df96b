// Files and directories: the stdio file object, whole-file reads and writes,
// path helpers, single-call file operations, listings, memory-mapped files
// and the special folders of the user and the process.
//
// Paths are byte strings (UTF-8) handed to the system as they are. Failures
// throw tovu::exception unless an operation says otherwise.
#pragma once

#include <glob.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>

#include "platform/descriptor_io.h"

class netbuf;

namespace tovu {

class xfile {
public:
    enum class mode : int32_t {
        read = 0,               // "rb"; a missing file fails
        write = 1,              // "wb"; created, an existing file emptied
        append = 2,             // "ab"; created when missing
        read_write = 3,         // "r+b"; a missing file fails
        read_write_create = 4,  // "r+b"; a missing file is created empty first
        create_new = 5,         // "wbx"; fails when the name exists, a link included
    };

    // Without throw_on_failure a failed open leaves the object closed.
    xfile(const std::string& path, mode m, bool throw_on_failure = true);
    ~xfile();
    xfile(const xfile&) = delete;
    xfile& operator=(const xfile&) = delete;

    void write(const std::string& text);
    void write(const void* bytes, size_t length);
    void write(const netbuf& buffer);

    // Appends up to 65536 bytes; false at end of file, on error or when closed.
    bool read(std::string& out);
    // Reads into room at the back of out (65536 bytes for chunk 0).
    bool read(netbuf& out, size_t chunk = 0);
    // Next line without its line feed (and a carriage return before it); a
    // last line without line feed is returned as it stands.
    bool getline(std::string& line);

    void close();
    int truncate(int64_t length);

    operator FILE*() const { return m_file; }
    explicit operator bool() const { return m_file != nullptr; }
    const std::string& path() const { return m_path; }

    // Start-up step; nothing depends on it.
    static void init();

private:
    void fail(const char* operation);

    FILE* m_file = nullptr;
    bool m_throw;
    std::string m_line;
    std::string m_path;
};

void get_file(std::string& out, const std::string& path);
void get_file(netbuf& out, const std::string& path, size_t chunk = 0);
void put_file(const std::string& path, const std::string& text);
void put_file(const std::string& path, const netbuf& buffer);
// Replaces path by a new file of this user alone (0600 from its creation,
// made beside it without following a link and renamed over it), so a secret
// is never readable by others, not even while it is written. On failure the
// old file stays and the temporary one is gone.
void put_file_private(const std::string& path, const std::string& bytes);

// Whole transfers on an open descriptor (platform/descriptor_io.h).
using platform::read_all;
using platform::write_all;

void fix_separators(std::string& path);
std::string dirname(const std::string& path);
std::string basename(const std::string& path);
// Absolute form of a path that need not exist; no "~" or variables.
std::string expand_filename(const std::string& path);
std::string get_current_dir();
void change_current_dir(const std::string& path);

bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_file(const std::string& path);
time_t file_mtime(const std::string& path);
int64_t filesize(const std::string& path);
// An existing entry of that name is success.
void create_directory(const std::string& path);
// Makes every missing level after index start; created receives the levels
// made by this call, in order.
void create_directory_tree(const std::string& path, size_t start = 0,
                           std::vector<std::string>* created = nullptr);
void remove_directory(const std::string& path);
void delete_file(const std::string& path);
// Never follows a link: a link inside the tree is removed, not its target.
void delete_recursive(const std::string& path);
void copy_file(const std::string& from, const std::string& to);
// Never replaces an existing target.
void move_file(const std::string& from, const std::string& to);
// Marks an existing file as used now (its modification time); creates no
// file. 0, or -1 when the file cannot be opened.
int touch(const std::string& path);
void delete_locked_file(const std::string& path);

class read_dir {
public:
    explicit read_dir(const std::string& path);
    ~read_dir();
    read_dir(const read_dir&) = delete;
    read_dir& operator=(const read_dir&) = delete;
    // The next entry name, or "" when the listing has ended.
    std::string next();

private:
    DIR* m_dir;
};

void find_files(std::vector<std::string>& list, const std::string& pattern);

class find_files_os {
public:
    explicit find_files_os(const std::string& pattern);
    ~find_files_os();
    find_files_os(const find_files_os&) = delete;
    find_files_os& operator=(const find_files_os&) = delete;
    // The next path, or null after the last one.
    const char* fetch_path();

private:
    glob_t m_glob;
    long m_next;
};

struct _mmap {
    int32_t fd;
    int32_t length;
    void* address;
};
// flags are open() flags; writable mappings are size bytes long (4 MiB for
// size -1), read-only ones cover the whole file.
_mmap* mmap_open(const std::string& path, int flags, int64_t size);
// Unmaps, sets the file's length to the mapped length, closes, frees.
void mmap_close(_mmap* record);

std::string user_dir();
std::string desktop_dir();
std::string get_exe_path();
std::string get_temp_path();

}  // namespace tovu
