// File operations of the transfer plug-in: the open file, names from the
// peer, free "(n)" names, the move of finished folders with the user's
// answers on conflicts, and the clean-up.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "plugins/transfer/transfer.h"

namespace ft {

file::~file() { close(); }

// Opens a regular file for reading, for writing from scratch, or for appending. A previously open
// file is closed first, even if the new one then fails to open. A symbolic link as the last part
// of the path is refused by O_NOFOLLOW.
bool file::open(const std::string& path, int mode, std::string* error) {
    close();
    if (error)
        error->clear();
    int flags = O_CLOEXEC | O_NOFOLLOW;
    if (mode == for_read)
        flags |= O_RDONLY;
    else if (mode == for_write)
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
    else
        flags |= O_WRONLY | O_CREAT | O_APPEND;
    // A NUL inside the name would cut it short.
    const int fd = path.find('\0') == std::string::npos ? ::open(path.c_str(), flags, 0644) : -1;
    struct stat st;
    // Folders and devices can be opened as well, so the kind is checked on the open descriptor,
    // which can't be swapped for another file in between.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        // Set after the close, which could change errno itself.
        errno = EISDIR;
    } else if (fd >= 0) {
        m_fd = fd;
        m_path = path;
        return true;
    }
    // With a NUL in the name ::open isn't called and errno may be 0; EINVAL then supplies a usable
    // text.
    const std::string text = tovu::safe_strerror(errno ? errno : EINVAL);
    if (error)
        *error = text;
    tovu::errlog("ft::file").fmt_verbose("failed to open %1%: %2%", path, text);
    return false;
}

void file::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    // The -1 marks the object as closed, so a repeated close, or the destructor after one, does
    // nothing.
    m_fd = -1;
}

// Gives 0 for a closed file and for a failed fstat as well, so 0 alone doesn't prove that the file
// is empty.
uint64_t file::size() const {
    struct stat st;
    return m_fd >= 0 && ::fstat(m_fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

uint64_t file::position() const {
    // A file opened for appending starts at offset 0 whatever its length; the offset reaches the
    // end only with the first write, or through truncate or seek.
    const off_t p = m_fd >= 0 ? ::lseek(m_fd, 0, SEEK_CUR) : 0;
    return p > 0 ? uint64_t(p) : 0;
}

bool file::seek(uint64_t offset) { return m_fd >= 0 && ::lseek(m_fd, off_t(offset), SEEK_SET) >= 0; }

// Reads until n bytes are there, so a smaller count means the end of the file or an error. Reading
// 1024 with 300 bytes left returns 300, and the 724 unused bytes are cut off the buffer again.
int file::read(netbuf& out, int n) {
    if (m_fd < 0 || n <= 0)
        return 0;
    char* p = out.allocate_back(n);
    int got = 0;
    while (got < n) {
        const ssize_t r = ::read(m_fd, p + got, size_t(n - got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += int(r);
    }
    out.erase_back(n - got);
    return got;
}

// Writes all of the data or returns false; after a failure, part of it may already be in the file.
// Empty data on an open file succeeds without a system call.
bool file::write(const netbuf& data) {
    if (m_fd < 0)
        return false;
    // A block inflates into several pieces: one call writes them all.
    iovec pieces[64];
    netbuf::iterator it(data);
    while (it.valid()) {
        int count = 0;
        // At most 64 pieces go into one call, well under the system's limit for writev; longer
        // data takes further rounds of the outer loop.
        for (; it.valid() && count < 64; it.next(), ++count) {
            const char* p;
            int n;
            it.get(p, n);
            pieces[count].iov_base = const_cast<char*>(p);
            pieces[count].iov_len = size_t(n);
        }
        for (iovec* v = pieces; count > 0;) {
            const ssize_t w = ::writev(m_fd, v, count);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            // Past what was written; a short write goes on from there.
            for (size_t left = size_t(w); left > 0;) {
                // Example: pieces of 100 and 50 bytes with 120 written. The first step uses up 100
                // and moves to the next piece, the second takes 20, and the next call writes the
                // 30 bytes left.
                const size_t step = std::min(left, v->iov_len);
                v->iov_base = static_cast<char*>(v->iov_base) + step;
                v->iov_len -= step;
                left -= step;
                if (v->iov_len == 0) {
                    ++v;
                    --count;
                }
            }
            // Empty pieces are passed over, because a call with nothing but those would return 0,
            // which counts as a failure above.
            while (count > 0 && v->iov_len == 0) {
                ++v;
                --count;
            }
        }
    }
    return true;
}

bool file::sync() { return m_fd >= 0 && ::fsync(m_fd) == 0; }

// Makes new or renamed entries of the folder itself durable; syncing a file covers its contents
// but not necessarily its name in the folder.
bool sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool file::truncate(uint64_t length) {
    // Cutting a file doesn't move the offset, so it is set to the new end. Otherwise the next
    // write after a shortening would leave a gap of zeros.
    return m_fd >= 0 && ::ftruncate(m_fd, off_t(length)) == 0 && ::lseek(m_fd, off_t(length), SEEK_SET) >= 0;
}

// ---------------------------------------------------------------------------

bool safe_relative_name(const std::string& name) {
    // Accepts a relative path whose parts are all real names, looking only at the text and not at
    // the disk. "a/b.txt" and "..a" pass; "/a", "a//b", "a/../b" and "a/" don't, the last because
    // the part after the slash is empty.
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// Complements the check of the text by looking at the disk. For "a/b/c" it examines base/a and
// base/a/b. A parent that doesn't exist yet passes, while a file or a link in its place fails.
bool inside_folder(const std::string& base, const std::string& name) {
    size_t slash = 0;
    while ((slash = name.find('/', slash)) != std::string::npos) {
        struct stat st;
        const std::string path = base + "/" + name.substr(0, slash);
        // lstat looks at the link itself, so even a link that points to a folder isn't taken for
        // one.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return false;
        ++slash;
    }
    // The name itself may be replaced, never followed.
    return true;
}

// Counts a link whose target is missing as existing too, so its name isn't regarded as free.
bool lexists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

bool is_real_folder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string last_component(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Splits at the last dot and tries names until one isn't taken, so it only returns once it has
// one. With start 0, "a.txt" is followed by "a(2).txt" and "a(3).txt"; start 1 begins at
// "a(2).txt". "x.tar.gz" becomes "x.tar(2).gz".
bool find_free_name(const std::string& source, const std::string& folder, int start, std::string& name) {
    const std::string base = last_component(source);
    const size_t dot = base.rfind('.');
    const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
    for (long long i = start + 1;; ++i) {
        const std::string candidate = i == 1 ? base : stem + "(" + std::to_string(i) + ")" + ext;
        if (!lexists(folder + "/" + candidate)) {
            name = candidate;
            return true;
        }
    }
}

// Moves under the first free name. The name is filled in before the move, so it is set even when
// the result is false.
bool MoveFileChanged(const std::string& source, const std::string& folder, int start, std::string& name) {
    find_free_name(source, folder, start, name);
    const std::string target = folder + "/" + name;
    try {
        tovu::move_file(source, target);
        return true;
    } catch (const tovu::exception& e) {
        tovu::errlog("ft_misc").fmt_verbose("Error MoveFileChanged: %1% - %2% (%3%)", source, target,
                                            e.description());
        return false;
    }
}

// Moves one entry and settles a conflict by a remembered or a fresh answer. Since false can mean
// cancelled, to be merged or failed, callers look at last_choice: -1 for no conflict, 0 cancel, 1
// replace, 2 save. Only "save" changes destination and new_name.
bool move_or_ask(move_context& c, const std::string& source, std::string& destination, std::string& new_name) {
    static const tovu::errlog log("ft_misc");
    c.last_choice = -1;
    if (lexists(destination)) {
        int choice = c.conflict_choice;
        bool remembered = choice != -1;
        if (choice == -1) {
            vorqjson::element a = ask(
                c.session.get()->state(), "retry_file_move",
                {{"text", "File \"<_arg _T=\"file_name\">%1</_arg>\" already exists.</br>Do you want to Replace "
                          "existing file or Save with new file name ?"},
                 {"file_name", destination},
                 {"checkbox", "Do this for all conflicts"},
                 {"expecting", "replace|save|cancel"},
                 {"transfer_id", c.transfer_id}});
            const std::string action = answer_text(a, "action");
            // Anything but the two known words means 2, so an unanswered prompt saves beside the
            // existing file and never replaces it.
            choice = action == "cancel" ? 0 : action == "replace" ? 1 : 2;
            if (answer_text(a, "checkbox") == "true") {
                c.conflict_choice = choice;
                remembered = true;
            }
        }
        c.last_choice = choice;
        if (choice == 0)
            return false;
        if (choice == 1) {
            // A folder is merged, not replaced (the caller does that).
            if (is_real_folder(destination) && is_real_folder(source))
                return false;
            // A failure is only logged here; whether the entry can be placed is decided by the
            // move below.
            if (::unlink(destination.c_str()) != 0)
                log.fmt_verbose("failed to delete file: %1%", tovu::safe_strerror(errno));
        } else {
            const std::string folder = tovu::dirname(destination);
            // Starting from 0 tries the plain name first. It is normally still taken, so the
            // result is "name(2)", but if it has become free it is used again.
            find_free_name(destination, folder, 0, new_name);
            destination = folder + "/" + new_name;
        }
        if (!remembered)
            c.conflict_choice = -1;
    }
    try {
        tovu::move_file(source, destination);
        return true;
    } catch (...) {
        return false;
    }
}

// Moves the entries of one folder into another and merges folders that exist on both sides by
// calling itself. It stops at the first failure, and what was moved until then stays moved.
// Entries whose names start with a dot are left behind, and the source folder isn't removed.
bool MoveDirectory(move_context& c, const std::string& source, const std::string& destination,
                   std::string& first) {
    static const tovu::errlog log("ft_misc");
    log.fmt_verbose("MoveDirectory %1%=>%2%", source, destination);
    if (!is_real_folder(destination)) {
        try {
            tovu::create_directory(destination);
        } catch (const tovu::exception& e) {
            log.fmt_verbose("create_directory failed %1%", e.description());
            return false;
        }
        if (!is_real_folder(destination))
            return false;
    }
    std::vector<std::string> names;
    {
        // All names are read before anything is moved, as moving entries out during the listing
        // could disturb it. Sorting then fixes the order of the prompts and which entry ends up in
        // first.
        DIR* d = ::opendir(source.c_str());
        if (!d)
            return false;
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string entry = source + "/" + name;
        std::string target = destination + "/" + name;
        // The path as first wanted, kept because target may be changed to a free name. Both maps
        // in the context are looked up by this path.
        const std::string key = target;
        std::string new_name;
        const bool folder = is_real_folder(entry);
        bool moved = false;
        auto known = c.folder_targets.find(key);
        // A folder already placed under this wanted path is merged without another question. If
        // "docs" was saved as "docs(2)" before, later entries of "docs" go there as well.
        if (folder && known != c.folder_targets.end()) {
            log.fmt_verbose("file destination already exists %1%", target);
            target = known->second;
        } else {
            moved = move_or_ask(c, entry, target, new_name);
            // A folder conflict answered "cancel" merges nothing.
            if (!moved && c.last_choice == 0)
                return false;
        }
        if (!new_name.empty())
            target = destination + "/" + new_name;
        // Folders that weren't moved whole are merged by recursion, and a file gets a second
        // attempt at its target.
        if (!moved) {
            if (folder) {
                // Only a real folder is merged into; a link is never followed.
                if (!is_real_folder(target))
                    return false;
                // Thrown away: first should name an entry of the outermost destination, not one
                // deeper inside.
                std::string inner;
                if (!MoveDirectory(c, entry, target, inner))
                    return false;
            } else {
                log.fmt_verbose("Copy file %1%", name);
                try {
                    tovu::move_file(entry, target);
                } catch (...) {
                    return false;
                }
            }
        }
        if (!new_name.empty())
            c.saved_names[key] = target;
        if (folder)
            c.folder_targets[key] = target;
        if (first.empty())
            first = target;
    }
    return true;
}

void remove_temp_files(const std::vector<std::string>& paths) {
    static const tovu::errlog log("ft_clean");
    // Goes backwards so that entries listed after their folder are gone before the folder is
    // tried, and stops at the first empty path. Each path gets both calls, because unlink fails on
    // a folder and rmdir on a file.
    for (auto it = paths.rbegin(); it != paths.rend() && !it->empty(); ++it) {
        log.fmt_verbose("removing tmp file: %1%", *it);
        ::unlink(it->c_str());
        ::rmdir(it->c_str());
    }
}

void remove_temp_dirs(const std::vector<std::string>& paths) {
    static const tovu::errlog log("ft_clean");
    // Uses the same backward order as the files. rmdir only removes empty folders, so one that
    // still holds something stays with its contents.
    for (auto it = paths.rbegin(); it != paths.rend() && !it->empty(); ++it) {
        log.fmt_verbose("removing tmp dir: %1%", *it);
        ::rmdir(it->c_str());
    }
}

bool check_free_space(const std::string&) {
    static const tovu::errlog log("check_free_space");
    return true;
}

bool no_system_block() { return false; }

}  // namespace ft
