#include "tovu-rpt/lzpack.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/log.h"

namespace tovu {

namespace {

const uint32_t max_read = 0x7FFFFFF;
const uint64_t max_unpacked = 0x8000000;
const uint32_t max_entries = 8192;
const size_t lzma_header = 13;

// One cursor over a contiguous byte range; every read is checked first.
class buffer_ref {
public:
    buffer_ref(const char* data, size_t length) : m_data(data), m_length(length) {}

    const char* read(uint64_t n) {
        check(n);
        const char* p = m_data + m_pos;
        m_pos += size_t(n);
        return p;
    }
    uint8_t u8() { return uint8_t(*read(1)); }
    uint32_t u32() {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(read(4));
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    uint64_t u64() {
        const uint64_t low = u32();
        return low | uint64_t(u32()) << 32;
    }
    std::string str() {
        const uint32_t n = u32();
        return std::string(read(n), n);
    }
    // Checks that n more bytes may be read.
    void check(uint64_t n) const {
        if (n > max_read) {
            fmt_dbg("buffer_ref").fmt_verbose("we cannot handle this size");
            throw exception::fileline(__FILE__, 72, "check");
        }
        if (n > m_length - m_pos) {
            fmt_dbg("buffer_ref").fmt_verbose("not enough data");
            throw exception::fileline(__FILE__, 78, "check");
        }
    }
    const char* here() const { return m_data + m_pos; }
    size_t left() const { return m_length - m_pos; }

private:
    const char* m_data;
    size_t m_length;
    size_t m_pos = 0;
};

[[noreturn]] void refuse_name(const std::string& name) {
    fmt_dbg("lz").fmt_verbose("invalid filename: %1%", name);
    throw exception::fileline(__FILE__, 23, "check_path");
}

// A NUL byte would end the name the system sees early: "pkg\0/../x" is
// "pkg", and an entry "a\0b" would write "a".
void check_path(const std::string& name) {
    if (name == "." || name.find("..") != std::string::npos || name.find('\0') != std::string::npos)
        refuse_name(name);
}

// A path the archive writes through must not be a symbolic link, or the
// archive could reach outside its root folder.
void check_not_link(const std::string& path, const std::string& name) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        refuse_name(name);
}

std::vector<std::string> components(const std::string& name) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            slash = name.size();
        if (slash > start)
            out.push_back(name.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

void save_single_file(const std::string& root, buffer_ref& r, std::set<std::string>* files) {
    std::string path = root;
    const std::string name = r.str();
    if (name.empty())
        throw exception::fileline(__FILE__, 108, "save_single_file");
    check_path(name);

    const std::vector<std::string> parts = components(name);
    if (parts.empty())
        refuse_name(name);   // only slashes: no file to write
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == ".")
            continue;
        path += "/" + parts[i];
        check_not_link(path, name);
        create_directory(path);
        check_not_link(path, name);
    }
    path += "/" + parts.back();
    check_not_link(path, name);

    const uint32_t size = r.u32();
    const char* data = r.read(size);
    // The mode is set through the descriptor opened without following links:
    // a link swapped in by name afterwards cannot redirect it.
    if (size > 0) {
        _mmap* m = mmap_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, size);
        memcpy(m->address, data, size);
        fchmod(m->fd, 0755);
        mmap_close(m);
    } else {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw exception::function("save_single_file");
        fchmod(fd, 0755);
        close(fd);
    }
    if (files)
        files->insert(path);
}

netbuf wrap(const std::string& s) {
    netbuf b;
    if (!s.empty())
        b.append_raw_static(s.data(), int(std::min<size_t>(s.size(), INT_MAX)), false);
    return b;
}

}  // namespace

void extract_lz_buffer(const netbuf& in, netbuf& out) {
    fmt_dbg lz("lz");
    const char* data = nullptr;
    int length = 0;
    in.whole(data, length);
    lz.fmt_verbose("extract: %1%", length);

    buffer_ref r(data, size_t(length));
    r.check(lzma_header);
    const unsigned props = r.u8();
    if (props > 224) {
        lz.fmt_verbose("properties error");
        throw exception::fileline(__FILE__, 174, "extract_lz_buffer");
    }
    lzma_options_lzma opt;
    memset(&opt, 0, sizeof opt);
    opt.lc = props % 9;
    opt.lp = (props / 9) % 5;
    opt.pb = props / 45;
    const uint32_t dictionary = r.u32();
    const uint64_t size = r.u64();
    if (size >= max_unpacked) {
        lz.fmt_verbose("we cannot handle this size");
        throw exception::fileline(__FILE__, 189, "extract_lz_buffer");
    }
    // The decoder keeps its own window; one larger than the output is never
    // needed, which bounds memory by the unpacked size.
    opt.dict_size = std::max<uint32_t>(LZMA_DICT_SIZE_MIN, uint32_t(std::min<uint64_t>(dictionary, size)));
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    opt.ext_size_low = uint32_t(size);
    opt.ext_size_high = uint32_t(size >> 32);

    out.clear();
    char spare;
    char* target = size ? out.allocate_back(int(size)) : &spare;

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_decoder(&strm, filters);
    if (ret == LZMA_OK) {
        strm.next_in = reinterpret_cast<const uint8_t*>(r.here());
        strm.avail_in = r.left();
        strm.next_out = reinterpret_cast<uint8_t*>(target);
        strm.avail_out = size_t(size);
        do
            ret = lzma_code(&strm, LZMA_FINISH);
        while (ret == LZMA_OK);
    }
    const uint64_t produced = strm.total_out;
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END || produced != size) {
        lz.fmt_verbose("extract failed, res:%1% size:%2%", int(ret), produced);
        out.clear();
        throw exception::fileline(__FILE__, 213, "extract_lz_buffer");
    }
    lz.fmt_verbose("got: %1%", out.size());
}

void extract_tar_files(const std::string& dest, const netbuf& archive, std::set<std::string>* files,
                       lock_directory** lock, const std::string& suffix) {
    const char* data = nullptr;
    int length = 0;
    fmt_dbg("minitar").fmt_verbose("extract size: %2% to: %1%", dest, archive.size());
    archive.whole(data, length);
    buffer_ref r(data, size_t(length));

    const std::string root_name = r.str();
    fmt_dbg("minitar").fmt_verbose("dest: %1%", root_name);
    check_path(root_name);
    // Without a root name the root is dest itself, which neither a lock
    // directory (it may move to a sibling) nor a suffix may rename: the
    // files would land beside dest.
    if (root_name.empty() && (lock || !suffix.empty()))
        refuse_name(root_name);

    std::string root;
    if (!dest.empty())
        root = root_name.empty() ? dest : dest + "/" + root_name;
    else if (!root_name.empty() && root_name[0] == '/')
        throw exception::fileline(__FILE__, 233, "extract_tar_files");
    else
        root = root_name;
    root += suffix;
    // Checked before anything is created, so nothing lands in the current
    // folder or the file-system root by accident.
    if (root.empty())
        throw exception::fileline(__FILE__, 246, "extract_tar_files");

    // No level of the root below dest may be a link; dest itself is the
    // caller's choice.
    if (!root_name.empty()) {
        std::string level = dest;
        for (const std::string& part : components(root_name + suffix)) {
            level += (level.empty() ? "" : "/") + part;
            check_not_link(level, root_name);
        }
    } else if (root != dest) {
        check_not_link(root, root_name);
    }

    if (lock) {
        *lock = new lock_directory(root, "");
        root = (*lock)->path();
        if (!(*lock)->locked())
            throw exception::function("extract_tar_files");
    } else {
        create_directory(root);
    }
    if (root != dest)
        check_not_link(root, root_name);

    const uint32_t count = r.u32();
    fmt_dbg("minitar").fmt_verbose("files: %1%", count);
    if (count > max_entries)
        throw exception::fileline(__FILE__, 252, "extract_tar_files");
    for (uint32_t i = 0; i < count; ++i)
        save_single_file(root, r, files);
}

void extract_lz_files(const std::string& dest, const netbuf& packed, std::set<std::string>* files,
                      lock_directory** lock, const std::string& suffix) {
    netbuf archive;
    extract_lz_buffer(packed, archive);
    extract_tar_files(dest, archive, files, lock, suffix);
}

bool extract_lz_files(const std::string& dest, const std::string& packed,
                      std::set<std::string>* files, lock_directory** lock,
                      const std::string& suffix) {
    try {
        extract_lz_files(dest, wrap(packed), files, lock, suffix);
        return false;
    } catch (...) {
        return true;
    }
}

lock_directory* extract_lz_files_ex(const std::string& dest, const netbuf& packed,
                                    std::set<std::string>* files) {
    const std::set<std::string> before = files ? *files : std::set<std::string>();
    std::string suffix;
    for (int attempt = 0; attempt < 2; ++attempt) {
        lock_directory* lock = nullptr;
        try {
            extract_lz_files(dest, packed, files, &lock, suffix);
            return lock;
        } catch (...) {
            delete lock;
            // The failed attempt's files are not in the folder handed back.
            if (files)
                *files = before;
            suffix = "_" + xstd::hexcode(xstd::get_random_bytes(4));
        }
    }
    return nullptr;
}

lock_directory* extract_lz_files_ex(const std::string& dest, const std::string& packed,
                                    std::set<std::string>* files) {
    return extract_lz_files_ex(dest, wrap(packed), files);
}

}  // namespace tovu
