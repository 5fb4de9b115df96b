#include "tovu-rpt/partcache.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/fmt.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/text.h"

namespace tovu {

namespace {

const char cache_prefix[] = "file_cache_";
const char cache_prefix_v2[] = "file_cache_v2_";
const size_t md5_hex_digits = 32;

fmt_dbg cache_log() { return fmt_dbg("File part cache"); }

std::string cache_path(const std::string& folder, const std::string& md5) {
    return folder + "/" + cache_prefix_v2 + xstd::hexcode(md5);
}

// Unique per process and thread, so concurrent saves never share it.
std::string temp_path(const std::string& folder) {
    return folder + "/tmp_" + stringify(getpid()) + "_" +
           stringify(reinterpret_cast<void*>(pthread_self()));
}

bool is_md5_hex(const std::string& s) {
    return s.size() == md5_hex_digits &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void release_view(void* kept) { delete static_cast<netbuf*>(kept); }

void append_checked(netbuf& out, const netbuf& part) {
    // The assembled file must fit a buffer; parts named by MD5 can repeat.
    if (part.size() > INT_MAX - out.size())
        throw exception::function("save");
    // Views on the parts' own memory, added without compaction: a file of
    // more than 128 views would otherwise be copied into one block (128 MB
    // more held for a 200 MB build). Each view keeps its part's bytes alive.
    int at = 0;
    for (netbuf::iterator it(part); it.valid(); it.next()) {
        const char* data = nullptr;
        int length = 0;
        it.get(data, length);
        if (length <= 0)
            continue;
        // append_raw frees what it is given when it fails.
        out.append_raw(const_cast<char*>(data), length, false, &release_view, new netbuf(part, at, length), false);
        at += length;
    }
}

// Whether path already holds exactly the part with this MD5.
bool holds_part(const std::string& path, const std::string& md5) {
    if (!file_exists(path))
        return false;
    netbuf existing;
    get_file(existing, path);
    return get_md5(existing) == md5;
}

void store_part(const std::string& folder, const std::string& path, const std::string& md5,
                const netbuf& data) {
    const fmt_dbg log = cache_log();
    if (holds_part(path, md5)) {
        // Already cached (an earlier download, or the same part twice in
        // this one): nothing to store, but it was just used.
        log.fmt_verbose("chunk already cached in %1%", path);
        log.fmt_verbose("touching file %1%", path);
        touch(path);
        return;
    }
    const std::string tmp = temp_path(folder);
    log.fmt_verbose("saving temporary file %1%...", tmp);
    try {
        put_file(tmp, data);
        log.fmt_verbose("... and moving into %1%", path);
        // A file of that name with other bytes is a damaged part: replace it.
        if (file_exists(path))
            delete_file(path);
        move_file(tmp, path);
    } catch (...) {
        if (file_exists(tmp)) {
            try {
                delete_file(tmp);
            } catch (...) {
                // Best effort: it is being given up either way.
            }
        }
        throw;
    }
}

// Runs job(0) .. job(n - 1) on a few threads, each taking every k-th index;
// returns when all are done and then passes on the first failure.
template <class Job>
void spread(size_t n, const Job& job) {
    const size_t k = std::min<size_t>(n, std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2)));
    std::vector<std::future<void>> runs;
    for (size_t t = 1; t < k; ++t)
        runs.push_back(std::async(std::launch::async, [&job, n, k, t] {
            for (size_t i = t; i < n; i += k)
                job(i);
        }));
    std::exception_ptr failed;
    try {
        for (size_t i = 0; i < n; i += k)
            job(i);
    } catch (...) {
        failed = std::current_exception();
    }
    for (std::future<void>& r : runs) {
        try {
            r.get();
        } catch (...) {
            if (!failed)
                failed = std::current_exception();
        }
    }
    if (failed)
        std::rethrow_exception(failed);
}

}  // namespace

int construct_signed_parts::save(const std::string& folder, netbuf& out) const {
    const fmt_dbg log = cache_log();
    try {
        out.clear();
        if (chunks.empty()) {
            log.fmt_verbose("error, no chunks");
            return save_error;
        }
        log.fmt_verbose("chunks: %1%", chunks.size());

        struct to_store {
            std::string path;
            std::string md5;
            netbuf data;
        };
        std::vector<to_store> stores;
        std::vector<std::pair<std::string, bool>> actions;  // path, remove (else touch)

        // Cached parts are checked as they are read (a corrupt one stops
        // the rest). The SHA-512 reads the parts where they lie, so it starts
        // before the file is put together; it is the longest single job.
        std::vector<netbuf> parts;
        parts.reserve(chunks.size());
        for (const chunk& c : chunks) {
            if (!c.md5.empty()) {
                const std::string path = cache_path(folder, c.md5);
                log.fmt_verbose("using cached chunk %1% MD5=[%2%]", path, xstd::hexcode(c.md5));
                netbuf part;
                get_file(part, path);
                const std::string md5 = get_md5(part);
                log.fmt_verbose("chunk %1% bytes MD5=[%2%]", part.size(), xstd::hexcode(md5));
                if (md5 != c.md5) {
                    log.fmt_verbose("error, corrupt cache");
                    return save_corrupt_cache;
                }
                if (c.no_cache)
                    log.fmt_verbose("'no_cache': marking cached chunk for removal");
                actions.emplace_back(path, c.no_cache);
                parts.push_back(part);
            } else {
                log.fmt_verbose("using chunk %1% bytes", c.data.size());
                parts.push_back(c.data);
            }
        }
        const bool checked = signature_type == signature_sha512;
        std::future<std::string> whole = std::async(checked ? std::launch::async : std::launch::deferred, [&parts] {
            xstd::sha512 h;
            for (const netbuf& part : parts)
                h.update(part);
            return h.finish();
        });
        for (const netbuf& part : parts)
            append_checked(out, part);

        // The parts' MD5s are independent of each other.
        std::vector<const chunk*> carried;
        for (const chunk& c : chunks)
            if (c.md5.empty() && !c.no_cache)
                carried.push_back(&c);
        std::vector<std::string> md5s(carried.size());
        spread(carried.size(), [&](size_t i) { md5s[i] = get_md5(carried[i]->data); });
        for (size_t i = 0; i < carried.size(); ++i) {
            const std::string path = cache_path(folder, md5s[i]);
            log.fmt_verbose("marking chunk to be saved into %1%", path);
            stores.push_back({path, md5s[i], carried[i]->data});
        }

        if (!checked) {
            // Without the whole-file check carried parts would go unchecked.
            log.fmt_verbose("cannot handle signature type %1%, refusing", int(signature_type));
            return save_wrong_file;
        }
        const std::string digest = whole.get();
        log.fmt_verbose("bytes=%1% sha512=[%2%]", out.size(), xstd::hexcode(digest));
        if (digest != sha512) {
            log.fmt_verbose("signature error, should_be=[%1%]", xstd::hexcode(sha512));
            return save_wrong_file;
        }

        // Each thread writes through its own temporary name; a part named
        // twice is stored once, and its repeats then find it in place.
        std::vector<const to_store*> first, again;
        std::set<std::string> seen;
        for (const to_store& s : stores)
            (seen.insert(s.path).second ? first : again).push_back(&s);
        spread(first.size(), [&](size_t i) { store_part(folder, first[i]->path, first[i]->md5, first[i]->data); });
        for (const to_store* s : again)
            store_part(folder, s->path, s->md5, s->data);

        for (const auto& a : actions) {
            if (a.second) {
                log.fmt_verbose("removing file %1%", a.first);
                delete_file(a.first);
            } else {
                log.fmt_verbose("touching file %1%", a.first);
                touch(a.first);
            }
        }
        log.fmt_verbose("returning ok");
        return save_ok;
    } catch (...) {
        log.fmt_verbose("returning error");
        return save_error;
    }
}

void construct_signed_parts::prepare_cache(const std::string& folder, int32_t max_files) {
    const fmt_dbg log = cache_log();
    log.fmt_verbose("preparing cache %1% (%2% max files)", folder, max_files);
    try {
        create_directory(folder);
    } catch (...) {
        // It may be there already; what uses it next reports a real fault.
    }
    std::vector<std::string> paths;
    read_dir dir(folder);
    for (std::string name = dir.next(); !name.empty(); name = dir.next()) {
        if (starts_with(name, cache_prefix))
            paths.push_back(folder + "/" + name);
    }
    log.fmt_verbose("... %1% files in cache", paths.size());

    if (max_files >= 0 && paths.size() > size_t(max_files)) {
        std::vector<std::pair<time_t, std::string>> aged;
        aged.reserve(paths.size());
        for (const std::string& p : paths)
            aged.emplace_back(file_mtime(p), p);
        std::sort(aged.begin(), aged.end());
        for (int32_t i = 0; i < max_files / 2; ++i) {
            log.fmt_verbose("removing stale cache file %1%", aged[size_t(i)].second);
            delete_file(aged[size_t(i)].second);
        }
    }
    log.fmt_verbose("... done, cache prepared");
}

void construct_signed_parts::get_my_md5(const std::string& folder, std::set<std::string>& md5s) {
    const fmt_dbg log = cache_log();
    log.fmt_verbose("getting MD5s from %1%", folder);
    read_dir dir(folder);
    for (std::string name = dir.next(); !name.empty(); name = dir.next()) {
        if (!starts_with(name, cache_prefix_v2))
            continue;
        std::string hex = name.substr(sizeof cache_prefix_v2 - 1);
        // save only ever writes 32 lower-case digits; anything else is a
        // stray file and must not block the update.
        if (!is_md5_hex(hex)) {
            log.fmt_verbose("skipping %1%", name);
            continue;
        }
        xstd::dehexcode(hex);
        md5s.insert(hex);
    }
    log.fmt_verbose("... done, %1% MD5s collected", md5s.size());
}

void construct_signed_parts::set_signed_format_query(std::map<std::string, std::string>& query) {
    query["use_signed_format"] = "3";
}

}  // namespace tovu
