// The folder synchronisation file ".file.sync.dat": per folder, the record
// of every file as last received; and the per-file decisions built on it.
#include <sys/stat.h>
#include <utime.h>

#include "exception.h"
#include "files.h"
#include "log.h"
#include "tovu_packet.h"
#include "transfer.h"

namespace ft {

namespace {

struct meta_values {
    uint64_t size = 0;
    int64_t mtime = 0, ctime = 0, flags = 0;
};

meta_values pop_meta(netbuf copy) {
    meta_values m;
    m.size = tovu::packet_pop<unsigned long long>(copy);
    m.mtime = tovu::packet_pop<long long>(copy);
    m.ctime = tovu::packet_pop<long long>(copy);
    m.flags = tovu::packet_pop<long long>(copy);
    return m;
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string sync_file_path(const std::string& path) { return tovu::dirname(path) + "/.file.sync.dat"; }

std::map<std::string, netbuf> parse_sync_file(netbuf bytes) {
    std::map<std::string, netbuf> entries;
    tovu_packet<std::map<std::string, netbuf>>::pop(bytes, entries);
    return entries;
}

std::map<std::string, netbuf> read_sync_file(const std::string& path) {
    file f;
    if (!f.open(path, file::for_read))
        return {};
    netbuf all;
    while (f.read(all, 8192) > 0) {
    }
    return parse_sync_file(all);
}

netbuf load_sync_record(transfer_impl& t) {
    try {
        const std::string path = t.TargetPath();
        std::map<std::string, netbuf> entries = read_sync_file(sync_file_path(path));
        auto it = entries.find(name_of(path));
        return it == entries.end() ? netbuf() : it->second;
    } catch (...) {
        return netbuf();
    }
}

void store_sync_record(transfer_impl& t) {
    const std::string path = t.TargetPath();
    const std::string sync = sync_file_path(path);
    std::map<std::string, netbuf> entries;
    try {
        entries = read_sync_file(sync);
    } catch (...) {
        entries.clear();
    }
    try {
        entries[name_of(path)] = t.meta;
        netbuf out;
        tovu_packet<std::map<std::string, netbuf>>::push(out, entries);
        file f;
        if (!f.open(sync, file::for_write))
            return;
        if (!f.write(out))
            tovu::errlog("transfer_impl").fmt_verbose("cannot write sync for %2% (%1%)", "write failed", path);
    } catch (const tovu::exception& e) {
        tovu::errlog("transfer_impl").fmt_verbose("cannot write sync for %2% (%1%)", e.description(), path);
    }
}

int CheckSyncFileStatus(transfer_impl& t, bool& same, uint64_t& done) {
    try {
        // The name is taken literally: "[1].txt" is that file, not a pattern.
        struct stat st;
        if (::lstat(t.TargetPath().c_str(), &st) != 0)
            return 1;
        const bool folder = S_ISDIR(st.st_mode);
        const uint64_t size = uint64_t(st.st_size);
        const int64_t mtime = int64_t(st.st_mtime);
        same = false;
        const meta_values in = pop_meta(t.meta);
        same = in.size == size && ((in.flags & 1) != 0) == folder;
        if (same && in.mtime == mtime) {
            done += size;
            return 0;
        }
        const netbuf record = load_sync_record(t);
        if (record.empty())
            return 2;
        const meta_values stored = pop_meta(record);
        // The stored record is what was received last time, change time
        // included: the local file is untouched when it still matches it.
        if (stored.size == size && ((stored.flags & 1) != 0) == folder && stored.mtime == mtime)
            return 1;
        return 2;
    } catch (...) {
        return 1;
    }
}

bool apply_file_time(transfer_impl& t) {
    try {
        const meta_values m = pop_meta(t.meta);
        const std::string path = t.TargetPath();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return false;
        struct utimbuf times;
        times.actime = st.st_atime;
        times.modtime = time_t(m.mtime);
        return ::utime(path.c_str(), &times) == 0;
    } catch (...) {
        return false;
    }
}

bool backup_existing_file(transfer_impl& t) {
    const std::string path = t.TargetPath();
    std::string name;
    return MoveFileChanged(path, tovu::dirname(path), 1, name);
}

bool move_part_into_place(transfer_impl& t) {
    const std::string target = t.TargetPath();
    // One rename replaces the file: there is no moment without it.
    if (::rename((target + ".file_part").c_str(), target.c_str()) != 0) {
        tovu::errlog("transfer_impl").fmt_verbose("failed to move file %1% (%2%)", target,
                                                  tovu::safe_strerror(errno));
        return false;
    }
    return apply_file_time(t);
}

}  // namespace ft
