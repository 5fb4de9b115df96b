#include "tovu-rpt/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"

namespace tovu {

namespace {

const size_t read_piece = 65536;
const size_t copy_block = 524288;
const size_t path_buffer = 16384;

const char* stdio_mode(xfile::mode m) {
    switch (m) {
    case xfile::mode::read: return "rb";
    case xfile::mode::write: return "wb";
    case xfile::mode::append: return "ab";
    case xfile::mode::read_write: return "r+b";
    case xfile::mode::read_write_create: return "r+b";
    case xfile::mode::create_new: return "wbx";
    }
    return nullptr;
}

bool is_dot_name(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

}  // namespace

// ---- xfile -------------------------------------------------------------

xfile::xfile(const std::string& path, mode m, bool throw_on_failure)
    : m_throw(throw_on_failure), m_path(path) {
    const char* smode = stdio_mode(m);
    if (!smode) {
        errno = EINVAL;
        fail("invalid_mode");
        return;
    }
    m_file = fopen(path.c_str(), smode);
    if (!m_file && m == mode::read_write_create) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            ::close(fd);
        m_file = fopen(path.c_str(), smode);
    }
    if (!m_file)
        fail("fopen");
}

xfile::~xfile() {
    try {
        close();
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

void xfile::fail(const char* operation) {
    if (!m_throw)
        return;
    int err = errno;
    exception e;
    e.stream() << err << " (" << safe_strerror(err) << ") function=" << operation
               << " file=" << m_path;
    throw e;
}

void xfile::write(const std::string& text) { write(text.data(), text.size()); }

void xfile::write(const void* bytes, size_t length) {
    if (!m_file) {
        errno = EBADF;
        fail("fwrite");
        return;
    }
    if (length && fwrite(bytes, 1, length, m_file) != length)
        fail("fwrite");
}

bool xfile::read(std::string& out) {
    if (!m_file)
        return false;
    size_t old = out.size();
    out.resize(old + read_piece);
    size_t n = fread(&out[old], 1, read_piece, m_file);
    out.resize(old + n);
    return n > 0;
}

bool xfile::getline(std::string& line) {
    for (;;) {
        size_t eol = m_line.find('\n');
        if (eol != std::string::npos) {
            line.assign(m_line, 0, eol);
            m_line.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        if (!m_file)
            break;
        char piece[256];
        size_t n = fread(piece, 1, sizeof piece, m_file);
        if (n == 0)
            break;
        m_line.append(piece, n);
    }
    if (m_line.empty())
        return false;
    line.swap(m_line);
    m_line.clear();
    return true;
}

void xfile::close() {
    if (!m_file)
        return;
    int rc = fclose(m_file);
    m_file = nullptr;
    if (rc != 0)
        fail("fclose");
}

int xfile::truncate(int64_t length) {
    fflush(m_file);
    return ftruncate(fileno(m_file), off_t(length));
}

void xfile::init() {}

void xfile::write(const netbuf& buffer) {
    if (!m_file) {
        errno = EBADF;
        fail("fwrite");
        return;
    }
    for (netbuf::iterator it(buffer); it.valid(); it.next()) {
        const char* data = nullptr;
        int length = 0;
        it.get(data, length);
        if (length > 0 && fwrite(data, 1, size_t(length), m_file) != size_t(length)) {
            fail("fwrite");
            return;
        }
    }
}

bool xfile::read(netbuf& out, size_t chunk) {
    if (!m_file)
        return false;
    char* room = nullptr;
    int length = 0;
    out.wish_allocate_back(int(chunk ? chunk : read_piece), room, length);
    if (length <= 0)
        return false;
    size_t n = fread(room, 1, size_t(length), m_file);
    if (n < size_t(length))
        out.erase_back(length - int(n));
    return n > 0;
}

void get_file(netbuf& out, const std::string& path, size_t chunk) {
    out.clear();
    xfile f(path, xfile::mode::read, true);
    while (f.read(out, chunk)) {
    }
}

void put_file(const std::string& path, const netbuf& buffer) {
    xfile f(path, xfile::mode::write, true);
    f.write(buffer);
    f.close();
}

void get_file(std::string& out, const std::string& path) {
    out.clear();
    xfile f(path, xfile::mode::read, true);
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && st.st_size > 0)
        out.reserve(size_t(st.st_size) + read_piece);
    while (f.read(out)) {
    }
}

void put_file(const std::string& path, const std::string& text) {
    xfile f(path, xfile::mode::write, true);
    f.write(text);
    f.close();
}

void put_file_private(const std::string& path, const std::string& bytes) {
    static std::atomic<uint32_t> counter{0};
    const std::string temp = dirname(path) + "/." + basename(path) + "." + std::to_string(getpid()) +
                             "-" + std::to_string(++counter) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw exception::system_error_context("put_file_private", "open", temp);
    bool ok = write_all(fd, bytes.data(), bytes.size());
    ok = fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        exception e = exception::system_error_context("put_file_private", ok ? "rename" : "write", path);
        unlink(temp.c_str());
        throw e;
    }
}

// ---- paths -------------------------------------------------------------

void fix_separators(std::string& path) {
    for (char& c : path)
        if (c == '\\')
            c = '/';
}

std::string dirname(const std::string& path) {
    bool rooted = (!path.empty() && path[0] == '/') || (path.size() >= 2 && path[1] == ':');
    std::string rest = path;
    bool cut = false;
    size_t slash = rest.rfind('/');
    if (slash != std::string::npos) {
        rest.erase(slash);
        cut = true;
    }
    size_t back = rest.rfind('\\');
    if (back != std::string::npos) {
        rest.erase(back);
        cut = true;
    }
    if (!cut)
        return ".";
    if (rooted && rest.find_first_of("/\\") == std::string::npos)
        return rest.empty() ? std::string("/") : rest + "\\";
    return rest;
}

std::string basename(const std::string& path) {
    std::string rest = path;
    size_t slash = rest.rfind('/');
    if (slash != std::string::npos)
        rest.erase(0, slash + 1);
    size_t back = rest.rfind('\\');
    if (back != std::string::npos)
        rest.erase(0, back + 1);
    return rest;
}

std::string expand_filename(const std::string& path) {
    if (char* real = realpath(path.c_str(), nullptr)) {
        std::string result(real);
        free(real);
        return result;
    }
    std::string head, tail;
    if (!path.empty() && path[0] == '/') {
        std::string dir = dirname(path);
        if (dir == path)
            throw exception::function("expand_filename");
        head = expand_filename(dir);
        tail = basename(path);
    } else {
        head = expand_filename(get_current_dir());
        tail = path;
    }
    if (head.empty() || head.back() != '/')
        head += '/';
    return head + tail;
}

std::string get_current_dir() {
    std::unique_ptr<char[]> buffer(new char[path_buffer]);
    if (!getcwd(buffer.get(), path_buffer))
        throw exception::function("get_current_dir");
    return buffer.get();
}

void change_current_dir(const std::string& path) {
    if (chdir(path.c_str()) != 0)
        throw exception::function("change_current_dir");
}

// ---- single calls ------------------------------------------------------

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

static struct stat stat_or_throw(const std::string& path, const char* operation) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw exception::function(operation);
    return st;
}

bool is_directory(const std::string& path) {
    return S_ISDIR(stat_or_throw(path, "is_directory").st_mode);
}

bool is_file(const std::string& path) { return S_ISREG(stat_or_throw(path, "is_file").st_mode); }

time_t file_mtime(const std::string& path) { return stat_or_throw(path, "file_mtime").st_mtime; }

int64_t filesize(const std::string& path) { return stat_or_throw(path, "filesize").st_size; }

void create_directory(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw exception::system_error("create_directory", "mkdir");
}

void create_directory_tree(const std::string& path, size_t start,
                           std::vector<std::string>* created) {
    size_t from = start;
    for (;;) {
        size_t slash = path.find('/', from + 1);
        std::string level = slash == std::string::npos ? path : path.substr(0, slash);
        if (mkdir(level.c_str(), 0755) == 0) {
            if (created)
                created->push_back(level);
        } else if (errno != EEXIST) {
            int err = errno;
            fmt_dbg("create_directory_tree", true).fmt_verbose("Cannot create dir %1%", level);
            errno = err;
            throw exception::system_error("create_directory_tree", "mkdir");
        }
        if (slash == std::string::npos)
            return;
        from = slash;
    }
}

void remove_directory(const std::string& path) {
    if (rmdir(path.c_str()) != 0)
        throw exception::system_error_context("remove_directory", "rmdir", path);
}

void delete_file(const std::string& path) {
    if (unlink(path.c_str()) != 0)
        throw exception::system_error_context("delete_file", "unlink", path);
}

// Empties the directory open as dir_fd. Every step works relative to an open
// descriptor and opens subfolders with O_NOFOLLOW, so a link (or a folder
// swapped for a link meanwhile) is removed itself and never entered.
static bool empty_directory_at(int dir_fd) {
    DIR* dir = fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return false;
    }
    bool ok = true;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (is_dot_name(name))
            continue;
        struct stat st;
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(dir_fd, name, 0) != 0)
                ok = false;
            continue;
        }
        int child = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0 || !empty_directory_at(child)) {
            ok = false;
            continue;
        }
        if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0)
            ok = false;
    }
    while (closedir(dir) != 0 && errno == EINTR) {
    }
    return ok;
}

void delete_recursive(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        throw exception::function("delete_recursive");
    if (!S_ISDIR(st.st_mode)) {
        delete_file(path);
        return;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw exception::function("delete_recursive");
    bool ok = empty_directory_at(fd);
    remove_directory(path);
    if (!ok)
        throw exception::function("delete_recursive");
}

void copy_file(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw exception::function("copy_file");
    struct stat src;
    if (fstat(in, &src) != 0) {
        ::close(in);
        throw exception::function("copy_file");
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, src.st_mode & 0777);
    if (out < 0) {
        ::close(in);
        throw exception::function("copy_file");
    }
    bool ok = false;
    struct stat dst;
    if (fstat(out, &dst) == 0 && !(dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) &&
        ftruncate(out, 0) == 0) {
        std::unique_ptr<char[]> block(new char[copy_block]);
        for (;;) {
            ssize_t n = ::read(in, block.get(), copy_block);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0) {
                ok = true;
                break;
            }
            if (n < 0 || !write_all(out, block.get(), size_t(n)))
                break;
        }
    }
    if (::close(out) != 0)
        ok = false;
    if (::close(in) != 0)
        ok = false;
    if (!ok)
        throw exception::function("copy_file");
}

void move_file(const std::string& from, const std::string& to) {
    struct stat st;
    if (stat(to.c_str(), &st) == 0)
        throw exception::function("move_file");
    // The kernel refuses an existing target atomically, also one that appears
    // after the check above or a dangling link of that name.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (errno != EINVAL && errno != ENOSYS)
        throw exception::function("move_file");
    if (rename(from.c_str(), to.c_str()) != 0)
        throw exception::function("move_file");
}

int touch(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Callers touch a file to mark it as used, so its modification time moves
    // to now; the contents stay.
    futimens(fd, nullptr);
    ::close(fd);
    return 0;
}

void delete_locked_file(const std::string&) { throw exception::function("delete_locked_file"); }

// ---- listings ----------------------------------------------------------

read_dir::read_dir(const std::string& path) : m_dir(opendir(path.c_str())) {}

read_dir::~read_dir() {
    if (m_dir)
        closedir(m_dir);
}

std::string read_dir::next() {
    while (m_dir) {
        struct dirent* entry = readdir(m_dir);
        if (!entry) {
            closedir(m_dir);
            m_dir = nullptr;
            break;
        }
        if (!is_dot_name(entry->d_name))
            return entry->d_name;
    }
    return std::string();
}

void find_files(std::vector<std::string>& list, const std::string& pattern) {
    find_files_os found(pattern);
    while (const char* path = found.fetch_path())
        list.push_back(path);
}

find_files_os::find_files_os(const std::string& pattern) {
    memset(&m_glob, 0, sizeof m_glob);
    int rc = glob(pattern.c_str(), 0, nullptr, &m_glob);
    m_next = (rc == 0 && m_glob.gl_pathc > 0) ? 0 : -1;
}

find_files_os::~find_files_os() { globfree(&m_glob); }

const char* find_files_os::fetch_path() {
    while (m_next >= 0 && size_t(m_next) < m_glob.gl_pathc) {
        const char* path = m_glob.gl_pathv[m_next++];
        if (strcmp(path, ".") != 0 && strcmp(path, "..") != 0)
            return path;
    }
    return nullptr;
}

// ---- mapped files ------------------------------------------------------

_mmap* mmap_open(const std::string& path, int flags, int64_t size) {
    if ((flags & O_ACCMODE) == O_WRONLY)
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    const bool writable = (flags & O_ACCMODE) == O_RDWR;
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        throw exception::function("_mmap_open");
    struct stat st;
    int64_t length = -1;
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
        if (writable) {
            length = size == -1 ? 4194304 : size;
            if (length > 0 && st.st_size < length)
                ok = lseek(fd, off_t(length - 1), SEEK_SET) == off_t(length - 1) &&
                     write_all(fd, "", 1);
        } else {
            length = st.st_size;
        }
    }
    // The record keeps a signed 32-bit length; an empty mapping cannot exist.
    ok = ok && length > 0 && length <= INT32_MAX;
    void* address = MAP_FAILED;
    if (ok)
        address = mmap(nullptr, size_t(length), PROT_READ | (writable ? PROT_WRITE : 0),
                       MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        ::close(fd);
        throw exception::function("_mmap_open");
    }
    return new _mmap{fd, int32_t(length), address};
}

void mmap_close(_mmap* record) {
    if (!record)
        return;
    munmap(record->address, size_t(record->length));
    if (ftruncate(record->fd, off_t(record->length)) != 0) {
        // Expected on a read-only descriptor.
    }
    ::close(record->fd);
    delete record;
}

// ---- special folders ---------------------------------------------------

std::string user_dir() {
    if (const char* home = getenv("HOME"))
        return home;
    if (const char* tmp = getenv("TMPDIR"))
        return tmp;
    throw exception::function("_get_home_dir");
}

std::string desktop_dir() { return user_dir() + "/Desktop"; }

std::string get_exe_path() {
    std::unique_ptr<char[]> buffer(new char[path_buffer]);
    ssize_t n = readlink("/proc/self/exe", buffer.get(), path_buffer);
    if (n <= 0 || size_t(n) >= path_buffer)
        throw exception::function("get_exe_path");
    return expand_filename(std::string(buffer.get(), size_t(n)));
}

std::string get_temp_path() {
    // Instance folders and unpacked packages live here, so on a machine
    // shared by several users it is a private folder of this user.
    try {
        return private_base_dir();
    } catch (const exception&) {
        throw exception::function("get_temp_path");
    }
}

}  // namespace tovu
