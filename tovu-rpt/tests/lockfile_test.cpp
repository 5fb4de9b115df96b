/*
 * Checks locks on files, on numbered folders and on instance folders, and the private folder of
 * the user. fcntl locks do not conflict within one process, so a Python child plays the other
 * side: it holds locks on given files and reports whether others are busy. The lock objects give
 * up their lock and delete their lock file when destroyed, so the tests put them in inner blocks
 * and look at the disk afterwards. One test forks several starters that claim instance folders at
 * the same moment.
 */
#include "tovu-rpt/lockfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tests/test_support.h"

using velmora_test::child;
using velmora_test::read_file;
using velmora_test::scoped_env;
using velmora_test::temp_dir;
using velmora_test::test_file;
using velmora_test::write_file;

namespace t = tovu;

namespace {

// A python process holding fcntl locks on the given files.
class holder {
public:
    explicit holder(const std::vector<std::string>& paths)
        : m_child(make_args(paths)) {
        // Waits for the child's greeting, so its locks are in place before the test goes on. The
        // pid in it shows that the lock holder is the very process the tests later expect from
        // locked_by().
        const std::string hello = m_child.hear();
        EXPECT_EQ(hello, "locked " + std::to_string(m_child.pid()));
    }
    std::string pid() const { return std::to_string(m_child.pid()); }
    // Whether python sees a lock of another process on path.
    bool sees_busy(const std::string& path) {
        // The question has to go to another process: fcntl does not report a process's own locks
        // as conflicts.
        m_child.say("try " + path);
        return m_child.hear() == "busy";
    }
    // fcntl locks end with their process, so the files are free afterwards although they may still
    // exist.
    void end() { m_child.finish(); }

private:
    // Static because it runs while m_child is being built. With no paths the child holds nothing
    // and only answers questions.
    static std::vector<std::string> make_args(const std::vector<std::string>& paths) {
        std::vector<std::string> args{"python3", test_file("lock_holder.py")};
        args.insert(args.end(), paths.begin(), paths.end());
        return args;
    }
    child m_child;
};

class LockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        t::errlog::enable_errlog_stderr(false);
        t::init_util_fs();
    }
    temp_dir m_dir;
};

TEST_F(LockTest, SecondLockInOneProcessIsRefusedAndNamesUs) {
    const std::string path = m_dir / "writeacc.dat";
    const std::string me = std::to_string(getpid());
    {
        t::lock_file first(path);
        ASSERT_TRUE(first.locked());
        EXPECT_EQ(first.locked_by(), me);
        // fcntl would let the same process lock the file again, so a record lock alone does not
        // explain this refusal.
        t::lock_file second(path);
        EXPECT_FALSE(second.locked());
        EXPECT_EQ(second.locked_by(), me);
        EXPECT_TRUE(first.locked());  // asking did not drop the record lock
        // Closing any descriptor of a file drops all fcntl locks the process has on it. The second
        // attempt could thus have lost the first lock unnoticed, and only another process can
        // tell.
        holder peer({});
        EXPECT_TRUE(peer.sees_busy(path));
    }
    // Leaving the block removed the lock file, and the path can be locked afresh.
    EXPECT_FALSE(t::file_exists(path));
    t::lock_file again(path);
    EXPECT_TRUE(again.locked());
}

TEST_F(LockTest, LockHeldByAnotherProcessNamesItUntilItEnds) {
    const std::string path = m_dir / "session.lock";
    holder peer({path});
    {
        t::lock_file ours(path);
        EXPECT_FALSE(ours.locked());
        EXPECT_EQ(ours.locked_by(), peer.pid());
    }
    // Our failed try neither deleted the peer's file nor broke its lock.
    EXPECT_TRUE(t::file_exists(path));
    peer.end();
    // The peer's file was still there after the failed try: what counts is the lock, not the
    // existence of the file.
    t::lock_file ours(path);
    EXPECT_TRUE(ours.locked());
}

TEST_F(LockTest, LockedByIsEmptyWhenNobodyHoldsIt) {
    const std::string path = m_dir / "free.lock";
    holder peer({path});
    t::lock_file ours(path);
    ASSERT_FALSE(ours.locked());
    peer.end();
    // The holder is looked up at the time of the call: the attempt failed while the peer lived,
    // but now nobody is named.
    EXPECT_EQ(ours.locked_by(), "");
    // A path in a folder that does not exist gives an empty name and no exception.
    EXPECT_EQ(t::lock_file(m_dir / "sub/missing/x").locked_by(), "");
}

TEST_F(LockTest, LockFileDoesNotFollowALink) {
    write_file(m_dir / "precious", "do not truncate");
    // The lock file's name is a link to a file with contents. Opening it through the link could
    // empty that file, so the lock must be refused.
    ASSERT_EQ(symlink((m_dir / "precious").c_str(), (m_dir / "writeacc.dat").c_str()), 0);
    {
        t::lock_file lock(m_dir / "writeacc.dat");
        EXPECT_FALSE(lock.locked());
    }
    EXPECT_EQ(read_file(m_dir / "precious"), "do not truncate");
}

TEST_F(LockTest, LockDirectoryTakesTheNextFreeNumber) {
    const std::string dir = m_dir / "pkg";
    t::create_directory(dir);
    t::create_directory(dir + "_1");
    // Both folders had to be created first, as the child locks files inside them. With pkg and
    // pkg_1 taken, the next candidate is pkg_2.
    holder peer({dir + "/writeacc.dat", dir + "_1/writeacc.dat"});
    {
        t::lock_directory claimed(dir, "");
        ASSERT_TRUE(claimed.locked());
        EXPECT_EQ(claimed.path(), dir + "_2");
        EXPECT_TRUE(t::file_exists(dir + "_2/writeacc.dat"));
        EXPECT_TRUE(peer.sees_busy(dir + "_2/writeacc.dat"));
    }
    // Created here and empty once its lock file is gone: removed.
    EXPECT_FALSE(t::file_exists(dir + "_2"));
    EXPECT_TRUE(t::file_exists(dir + "_1"));
    {
        // The second argument goes between the folder's name and the number: pkg with "_x" becomes
        // pkg_x_1.
        t::lock_directory named(dir, "_x");
        EXPECT_EQ(named.path(), dir + "_x_1");
        write_file(named.path() + "/unpacked.bin", "data");
    }
    // Still holding files: only the lock file went.
    EXPECT_EQ(read_file(dir + "_x_1/unpacked.bin"), "data");
    EXPECT_FALSE(t::file_exists(dir + "_x_1/writeacc.dat"));
}

TEST_F(LockTest, LockDirectoryOnAFreeFolderClaimsItAndKeepsIt) {
    const std::string dir = m_dir / "free";
    {
        // The folder does not exist yet and is created under its plain name, without a number. The
        // file written into it is what keeps it from being removed at the end.
        t::lock_directory claimed(dir, "");
        ASSERT_TRUE(claimed.locked());
        EXPECT_EQ(claimed.path(), dir);
        write_file(dir + "/file", "x");
    }
    EXPECT_TRUE(t::file_exists(dir + "/file"));
    EXPECT_FALSE(t::file_exists(dir + "/writeacc.dat"));

    // A folder that was there before is the caller's: kept although empty.
    const std::string existing = m_dir / "existing";
    t::create_directory(existing);
    {
        t::lock_directory claimed(existing, "");
        ASSERT_TRUE(claimed.locked());
    }
    EXPECT_TRUE(t::file_exists(existing));
}

TEST_F(LockTest, LockDirectoryGivesUpWhereNothingCanBeLocked) {
    write_file(m_dir / "plain", "a file, not a folder");
    // A folder below a plain file can never be created, so the search for a free number has to end
    // with an unlocked object.
    t::lock_directory none(m_dir / "plain/sub", "");
    EXPECT_FALSE(none.locked());
    EXPECT_EQ(read_file(m_dir / "plain"), "a file, not a folder");
}

TEST_F(LockTest, InstanceFoldersAreClaimedInOrderAndLeftOversCleaned) {
    const std::string base = m_dir / "inst";
    t::create_directory_tree(base + "/1");
    t::create_directory_tree(base + "/2/sub");
    // Folder 2: left by an ended instance, with files, a folder and a link
    // that points out of it.
    write_file(base + "/2/remove.dir", "");
    write_file(base + "/2/trace.out", "old log");
    write_file(base + "/2/sub/pkg.qml", "old");
    write_file(m_dir / "outside.txt", "outside");
    ASSERT_EQ(symlink((m_dir / "outside.txt").c_str(), (base + "/2/link").c_str()), 0);
    // Folder 3: not yet marked, with contents.
    t::create_directory(base + "/3");
    write_file(base + "/3/keep.txt", "kept");

    // Folder 1 is now in use, 2 is marked by remove.dir as left over, and 3 has contents but no
    // mark.
    holder live({base + "/1/writeacc.dat"});
    {
        // Skips the locked folder 1 and takes 2. Because of the mark its old contents are deleted,
        // the link itself but not the file it points to.
        t::lock_instance first(base);
        ASSERT_TRUE(first.locked());
        EXPECT_EQ(first.path(), base + "/2");
        EXPECT_EQ(first.m_counter, 2u);
        t::read_dir listing(base + "/2");
        std::set<std::string> names;
        for (std::string n = listing.next(); !n.empty(); n = listing.next())
            names.insert(n);
        EXPECT_EQ(names, (std::set<std::string>{"remove.dir", "writeacc.dat"}));
        EXPECT_EQ(read_file(m_dir / "outside.txt"), "outside");
        EXPECT_TRUE(live.sees_busy(base + "/2/writeacc.dat"));

        // Folder 2 is held by this same process and still counts as taken, so 3 is next. It had no
        // mark, so its contents stay, but it is marked from now on.
        t::lock_instance second(base);
        ASSERT_TRUE(second.locked());
        EXPECT_EQ(second.path(), base + "/3");
        EXPECT_EQ(read_file(base + "/3/keep.txt"), "kept");
        EXPECT_TRUE(t::file_exists(base + "/3/remove.dir"));
    }
    // The folders stay, marked, for the next instance to clean up.
    EXPECT_TRUE(t::file_exists(base + "/2/remove.dir"));
    EXPECT_FALSE(t::file_exists(base + "/2/writeacc.dat"));
    EXPECT_TRUE(t::file_exists(base + "/3/keep.txt"));

    live.end();
    // All three folders are free now, and the lowest number wins.
    write_file(base + "/1/remove.dir", "");
    t::lock_instance after(base);
    EXPECT_EQ(after.path(), base + "/1");
}

TEST_F(LockTest, ConcurrentInstancesNeverShareAFolder) {
    const std::string base = m_dir / "race";
    // Left-over folders make every starter clean up while others start.
    for (int i = 1; i <= 3; ++i) {
        t::create_directory_tree(base + "/" + std::to_string(i));
        write_file(base + "/" + std::to_string(i) + "/remove.dir", "");
    }
    const int starters = 6;
    // Each child sends its folder number through report and then waits on go, so that all hold
    // their folders at the same time.
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < starters; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(report[0]);
            // The child must close its own copy of the write end, or its read below would never
            // see the end of the pipe.
            close(go[1]);
            t::lock_instance mine(base);
            // Numbers start at 1, so 0 is free to report a failed lock.
            uint32_t n = mine.locked() ? mine.m_counter : 0;
            if (write(report[1], &n, sizeof n) != sizeof n)
                _exit(2);
            char c;
            if (read(go[0], &c, 1) < 0)
                _exit(3);
            // Ends without running destructors, so the lock goes with the process and the lock
            // file is not deleted.
            _exit(0);
        }
        pids.push_back(pid);
    }
    // With the parent's write end closed, a read returns short once all children are gone instead
    // of waiting for ever.
    close(report[1]);
    close(go[0]);
    std::multiset<uint32_t> numbers;
    for (int i = 0; i < starters; ++i) {
        uint32_t n = 0;
        ASSERT_EQ(read(report[0], &n, sizeof n), ssize_t(sizeof n));
        numbers.insert(n);
    }
    // Closing the last write end makes each child's read return 0, which is not an error, so the
    // children exit with 0.
    close(go[1]);  // all hold their folders until now
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    close(report[0]);
    // A multiset keeps duplicates, so a shared folder would show up as a repeated number. Folders
    // 1 to 3 are reused, 4 to 6 are new.
    EXPECT_EQ(numbers, (std::multiset<uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(PrivateBase, IsAPrivateFolderOfThisUser) {
    temp_dir dir;
    scoped_env xdg("XDG_RUNTIME_DIR", dir.path().c_str());
    scoped_env tmpdir("TMPDIR");

    EXPECT_EQ(t::private_base_dir(), dir / "velmora");
    struct stat st;
    // lstat looks at the name itself, so a link to a folder would not pass as a folder.
    ASSERT_EQ(lstat((dir / "velmora").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An existing folder of ours that is too open is made private.
    chmod((dir / "velmora").c_str(), 0777);
    t::private_base_dir();
    ASSERT_EQ(lstat((dir / "velmora").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Without a runtime folder: below TMPDIR, named after the user.
    xdg.set(nullptr);
    // The closing slash must not show up doubled in the resulting path.
    tmpdir.set((dir.path() + "/").c_str());
    const std::string fallback = dir / ("velmora-" + std::to_string(geteuid()));
    EXPECT_EQ(t::private_base_dir(), fallback);

    // Prepared by someone else: a link, a file, or a folder of another user.
    temp_dir other;
    tmpdir.set(other.path().c_str());
    const std::string name = other / ("velmora-" + std::to_string(geteuid()));
    // The link points to a folder of this very user and is refused all the same.
    ASSERT_EQ(symlink(dir.path().c_str(), name.c_str()), 0);
    EXPECT_THROW(t::private_base_dir(), t::exception);
    unlink(name.c_str());
    write_file(name, "");
    EXPECT_THROW(t::private_base_dir(), t::exception);
    unlink(name.c_str());
    // Giving a folder to another user needs root, so this part runs only there.
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
        ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
        EXPECT_THROW(t::private_base_dir(), t::exception);
    }
}

}  // namespace
