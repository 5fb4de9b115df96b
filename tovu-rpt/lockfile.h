// Cross-process locks on the file system: a lock file whose holder other
// processes can name, a folder claimed through a lock file inside it, and
// numbered per-instance folders that are cleaned up once their instance has
// ended. Exclusion between processes rests on fcntl record locks alone, so a
// crashed holder leaves its files behind but not its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tovu {

// Creates the registry of lock files held by this process; start-up calls it
// once before any lock is made.
void init_util_fs();
// Whether that registry exists yet (start-up's order test).
bool lock_registry_ready();

// The private per-user folder for temporary and instance folders:
// $XDG_RUNTIME_DIR/velmora, else $TMPDIR (or /tmp) + "/velmora-<uid>".
// Created 0700 when missing; throws when it is not a real folder owned by
// this user, so nothing is ever placed in a folder another user prepared.
std::string private_base_dir();

class lock_file {
public:
    // Tries to take the lock; never blocks and never throws. The file is
    // opened without following a link and, when it is made here, with mode
    // (less the umask) from the start.
    explicit lock_file(const std::string& path, unsigned mode = 0664);
    // Releases the lock and deletes the file.
    virtual ~lock_file();
    lock_file(const lock_file&) = delete;
    lock_file& operator=(const lock_file&) = delete;

    bool locked() const { return m_fd >= 0; }
    // The holder's process id in decimal, or "" when nobody holds it.
    std::string locked_by() const;
    const std::string& path() const { return m_path; }

    int m_fd = -1;
    std::string m_path;
};

class lock_directory {
public:
    // Claims dir (the current folder when empty) through dir + "/writeacc.dat",
    // else the first of dir + name + "_1", "_2", ... that can be locked. With
    // an empty name dir is created first. The search ends unlocked after a
    // bounded number of candidates.
    lock_directory(const std::string& dir, const std::string& name);
    // Releases and deletes the lock file; removes the folder when it was
    // created here (not when it existed before) and is empty.
    virtual ~lock_directory();
    lock_directory(const lock_directory&) = delete;
    lock_directory& operator=(const lock_directory&) = delete;

    bool locked() const { return m_lock && m_lock->locked(); }
    const std::string& path() const { return m_path; }

    std::unique_ptr<lock_file> m_lock;  // may be null
    std::string m_path;                 // the claimed folder
    bool m_created = false;

protected:
    lock_directory() = default;
};

// Claims the lowest free folder base + "/1" ... "/1000". A folder whose lock
// is free but that holds the marker "remove.dir" was left by an ended
// instance: it is emptied and taken again. The folder stays when the object
// goes; only its lock file is removed.
class lock_instance : public lock_directory {
public:
    explicit lock_instance(const std::string& base);

    uint32_t m_counter = 0;  // the number last tried
};

}  // namespace tovu
