// The folder synchronisation file ".file.sync.dat": per folder, the record
// of every file as last received; and the per-file decisions built on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/transfer/transfer.h"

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

bool same_file(const transfer_impl::sync_cache& c, const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) {
        st.st_size = -1;
        return c.path == path && c.size == -1;
    }
    return c.path == path && c.size == int64_t(st.st_size) && c.inode == uint64_t(st.st_ino) &&
           c.mtime_ns == int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void remember(transfer_impl::sync_cache& c, const std::string& path, const struct stat& st,
              std::map<std::string, netbuf> entries) {
    c.path = path;
    c.size = int64_t(st.st_size);
    c.inode = st.st_size < 0 ? 0 : uint64_t(st.st_ino);
    c.mtime_ns = st.st_size < 0 ? 0 : int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    c.entries = std::move(entries);
}

// read_sync_file through the transfer's cache; throws as it does.
const std::map<std::string, netbuf>& cached_sync_file(transfer_impl& t, const std::string& path) {
    struct stat st;
    if (!same_file(t.sync_cached, path, st)) {
        t.sync_cached.path.clear();
        remember(t.sync_cached, path, st, read_sync_file(path));
    }
    return t.sync_cached.entries;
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
        const std::map<std::string, netbuf>& entries = cached_sync_file(t, sync_file_path(path));
        auto it = entries.find(name_of(path));
        return it == entries.end() ? netbuf() : it->second;
    } catch (...) {
        return netbuf();
    }
}

void store_sync_record(transfer_impl& t) {
    const std::string path = t.TargetPath();
    const std::string sync = sync_file_path(path);
    transfer_impl::sync_cache& c = t.sync_cached;
    try {
        cached_sync_file(t, sync);
    } catch (...) {
        // Unreadable: written anew with this entry.
        struct stat st;
        st.st_size = -1;
        remember(c, sync, st, {});
    }
    try {
        const std::string name = name_of(path);
        auto known = c.entries.find(name);
        // The same record again (an unchanged file) leaves the file as it is.
        if (known != c.entries.end() && known->second.size() == t.meta.size() &&
            known->second.to_string() == t.meta.to_string())
            return;
        c.entries[name] = t.meta;
        netbuf out;
        tovu_packet<std::map<std::string, netbuf>>::push(out, c.entries);
        // Whatever happens next, the file is read again before it is trusted.
        c.path.clear();
        // Written beside it and renamed over it: a cut leaves the old record
        // or the new one, never half of one.
        const std::string fresh = sync + ".tmp";
        file f;
        if (!f.open(fresh, file::for_write))
            return;
        if (!f.write(out) || !f.sync()) {
            f.close();
            ::unlink(fresh.c_str());
            tovu::errlog("transfer_impl").fmt_verbose("cannot write sync for %2% (%1%)", "write failed", path);
            return;
        }
        f.close();
        if (::rename(fresh.c_str(), sync.c_str()) != 0) {
            ::unlink(fresh.c_str());
            tovu::errlog("transfer_impl").fmt_verbose("cannot write sync for %2% (%1%)", tovu::safe_strerror(errno),
                                                      path);
            return;
        }
        sync_folder(tovu::dirname(sync));
        struct stat st;
        if (::stat(sync.c_str(), &st) == 0)
            remember(c, sync, st, std::move(c.entries));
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
        // The access time stays; a link is never followed out of the folder.
        struct timespec times[2];
        times[0] = st.st_atim;
        times[1].tv_sec = time_t(m.mtime);
        times[1].tv_nsec = 0;
        return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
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
    sync_folder(tovu::dirname(target));
    return apply_file_time(t);
}

}  // namespace ft
