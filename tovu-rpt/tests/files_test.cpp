/*
 * Runs the path, file, folder and mapping helpers against real files below a temporary folder and
 * checks what is left on disk. Setup and checks lean on the test support functions and plain
 * system calls, so a helper is seldom judged by itself alone. Failures are compared as the text
 * error_of returns, which ties the tests to the exact wording of the exceptions. Tests that change
 * the current folder, the umask or the environment put the old state back before others can see
 * it.
 */
#include "tovu-rpt/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/tests/test_support.h"

using velmora_test::error_of;
using velmora_test::random_bytes;
using velmora_test::read_file;
using velmora_test::scoped_env;
using velmora_test::temp_dir;
using velmora_test::write_file;

namespace t = tovu;

namespace {

// Resolves links for the expected side of a comparison, since the temporary folder may itself lie
// behind one. Gives an empty string for a path that cannot be resolved. realpath needs room for
// PATH_MAX bytes, which is 4096 on Linux.
std::string real(const std::string& path) {
    char buf[4096];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

class FilesTest : public ::testing::Test {
protected:
    // The tests provoke errors on purpose, so the log is kept off stderr, set once before the
    // first test of the suite.
    static void SetUpTestSuite() { t::errlog::enable_errlog_stderr(false); }
    temp_dir m_dir;
};

TEST(Paths, Dirname) {
    // Both separators count, and the last one is cut off with what follows it, so "a/b/" gives
    // "a/b". A root keeps its separator ("/a" gives "/", "C:\\x" gives "C:\\"), and a name without
    // any gives ".".
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/c", "/a/b"}, {"/a", "/"},       {"/", "/"},     {"//", "/"},
        {"a/b/", "a/b"},    {"name", "."},     {"", "."},      {"a\\b/c", "a"},
        {"C:\\x", "C:\\"},  {"C:\\x\\y", "C:\\x"}, {"a/b", "a"}, {"/a/b\\c", "/a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t::dirname(c.first), c.second) << "dirname(" << c.first << ")";
}

TEST(Paths, BasenameAndSeparators) {
    // A trailing separator leaves an empty name: "dir/" gives "", not "dir".
    const std::pair<const char*, const char*> cases[] = {
        {"a/b\\c", "c"}, {"dir/", ""}, {"name", "name"}, {"/x/y.txt", "y.txt"}, {"a\\", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t::basename(c.first), c.second) << "basename(" << c.first << ")";
    std::string p = "a\\b\\c/d";
    t::fix_separators(p);
    EXPECT_EQ(p, "a/b/c/d");
}

TEST_F(FilesTest, ExpandFilenameOfPathsThatNeedNotExist) {
    t::create_directory(m_dir / "d");
    ASSERT_EQ(symlink((m_dir / "d").c_str(), (m_dir / "link").c_str()), 0);
    EXPECT_EQ(t::expand_filename(m_dir / "link"), real(m_dir / "d"));
    // The part that exists is resolved through the link and the missing rest is appended as
    // written, whether one level or several.
    EXPECT_EQ(t::expand_filename(m_dir / "link/missing.txt"), real(m_dir / "d") + "/missing.txt");
    EXPECT_EQ(t::expand_filename(m_dir / "link/no/such"), real(m_dir / "d") + "/no/such");

    const std::string old = t::get_current_dir();
    t::change_current_dir(m_dir / "link");
    EXPECT_EQ(t::get_current_dir(), real(m_dir / "d"));
    // The path is joined to the current folder, and since its target does not exist the ".." stays
    // in the result instead of being folded away.
    EXPECT_EQ(t::expand_filename("../gone/x"), real(m_dir / "d") + "/../gone/x");
    // Goes back before the fixture removes the folder the process is standing in.
    t::change_current_dir(old);
    EXPECT_NE(error_of([&] { t::change_current_dir(m_dir / "none"); }).find("change_current_dir"),
              std::string::npos);
}

TEST_F(FilesTest, XfileModes) {
    const std::string missing = m_dir / "missing";
    // read_write opens existing files only, and the check below confirms that the failed open
    // created none.
    std::string err = error_of([&] { t::xfile f(missing, t::xfile::mode::read_write); });
    EXPECT_NE(err.find("function=fopen file=" + missing), std::string::npos) << err;
    EXPECT_NE(err.find(std::to_string(ENOENT) + " ("), std::string::npos) << err;
    EXPECT_FALSE(t::file_exists(missing));

    // A value outside the enum is reported as invalid_mode, not as an fopen failure.
    err = error_of([&] { t::xfile f(missing, static_cast<t::xfile::mode>(9)); });
    EXPECT_NE(err.find("function=invalid_mode"), std::string::npos) << err;

    {
        // With false as third argument a failed open does not throw: the object tests as false,
        // writes do nothing and reads return false.
        t::xfile quiet(missing, t::xfile::mode::read, false);
        EXPECT_FALSE(quiet);
        EXPECT_EQ(error_of([&] { quiet.write("x"); }), velmora_test::no_error);
        std::string out;
        EXPECT_FALSE(quiet.read(out));
    }
    {
        t::xfile f(missing, t::xfile::mode::read_write_create);
        ASSERT_TRUE(f);
        EXPECT_EQ(t::filesize(missing), 0);
        f.write("hello world");
        // The write left the position at the end, and C also asks for a seek between writing and
        // reading the same stream.
        ASSERT_EQ(fseek(f, 0, SEEK_SET), 0);
        std::string out;
        EXPECT_TRUE(f.read(out));
        EXPECT_EQ(out, "hello world");
        // Cuts "hello world" to its first five bytes, read back once the file is closed.
        EXPECT_EQ(f.truncate(5), 0);
    }
    EXPECT_EQ(read_file(missing), "hello");
    {
        t::xfile f(missing, t::xfile::mode::append);
        // The length keeps the zero byte in the string: 5 bytes plus these 2 make the 7 expected
        // below.
        f.write(std::string("\0x", 2));
    }
    EXPECT_EQ(read_file(missing), std::string("hello\0x", 7));
    {
        // Opening for writing is enough to empty the file.
        t::xfile f(missing, t::xfile::mode::write);
    }
    EXPECT_EQ(t::filesize(missing), 0);
    EXPECT_NE(error_of([&] {
                  t::xfile f(missing, t::xfile::mode::read);
                  // Writing after an explicit close throws, unlike writing to the quiet file that
                  // never opened.
                  f.close();
                  f.write("late");
              }).find("function=fwrite"),
              std::string::npos);
}

TEST_F(FilesTest, GetlineSplitsAtLineFeeds) {
    // A carriage return is dropped only in front of a line feed, so the "b\r" at the end of the
    // first case keeps its own. A final line feed does not add an empty line, and long lines come
    // back in one piece.
    struct {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb\r", {"a", "b\r"}},
        {"", {}},
        {"\n\n", {"", ""}},
        {"one\ntwo\n", {"one", "two"}},
        {std::string(1000, 'x') + "\n" + std::string(300, 'y'),
         {std::string(1000, 'x'), std::string(300, 'y')}},
    };
    for (const auto& c : cases) {
        write_file(m_dir / "lines", c.bytes);
        t::xfile f(m_dir / "lines", t::xfile::mode::read);
        std::vector<std::string> got;
        std::string line;
        while (f.getline(line))
            got.push_back(line);
        EXPECT_EQ(got, c.lines);
        // The end is lasting: asking again gives false again.
        EXPECT_FALSE(f.getline(line));
    }
}

TEST_F(FilesTest, WholeFilesRoundTripAsStringsAndBuffers) {
    // Covers empty, one byte, both sides of the 64 KiB step and an odd size well beyond it.
    for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(200001)}) {
        SCOPED_TRACE(size);
        const std::string data = random_bytes(size, unsigned(size));
        t::put_file(m_dir / "s", data);
        EXPECT_EQ(read_file(m_dir / "s"), data);
        // Old contents in the result must be replaced, not added to.
        std::string back = "stale";
        t::get_file(back, m_dir / "s");
        EXPECT_EQ(back, data);

        // Joined from two parts, so the buffer need not be one run of bytes when written. For size
        // 1 the first part is empty.
        netbuf nb = netbuf::from_string(data.substr(0, size / 2));
        nb.append(netbuf::from_string(data.substr(size / 2)));
        t::put_file(m_dir / "n", nb);
        EXPECT_EQ(read_file(m_dir / "n"), data);
        netbuf in = netbuf::from_string("stale");
        // The 4096 does not limit the result: 200001 bytes still come back whole.
        t::get_file(in, m_dir / "n", 4096);
        EXPECT_EQ(in.to_string(), data);
    }
    std::string out;
    EXPECT_NE(error_of([&] { t::get_file(out, m_dir / "none"); }).find("function=fopen"),
              std::string::npos);
}

TEST_F(FilesTest, PrivateFilesAreNeverOpenToOthers) {
    const std::string target = m_dir / "secret";
    const std::string elsewhere = m_dir / "elsewhere";
    write_file(target, "old");
    // Starts out readable by others, so the 0600 found below has to come from put_file_private.
    chmod(target.c_str(), 0644);
    write_file(elsewhere, "untouched");
    // With no mask in place, a file created with wider permissions would show them.
    const mode_t old_mask = umask(0);
    t::put_file_private(target, "new");
    umask(old_mask);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(velmora_test::mode_of(target), 0600);

    // A link in the target's place is replaced, not written through.
    unlink(target.c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), target.c_str()), 0);
    t::put_file_private(target, "secret");
    EXPECT_EQ(read_file(elsewhere), "untouched");
    EXPECT_EQ(read_file(target), "secret");

    // A folder that is not there: the error, and nothing left behind.
    EXPECT_NE(error_of([&] { t::put_file_private(m_dir / "none/x", "x"); }).find("put_file_private"),
              std::string::npos);
    // Only the two known names may remain, so a leftover working file from the failed call would
    // show up here.
    EXPECT_EQ(velmora_test::folder_entries(m_dir.path()), (std::set<std::string>{"elsewhere", "secret"}));
}

TEST_F(FilesTest, StatQueriesAndTheirFailures) {
    write_file(m_dir / "f", "12345");
    t::create_directory(m_dir / "d");
    EXPECT_TRUE(t::file_exists(m_dir / "f"));
    EXPECT_TRUE(t::file_exists(m_dir / "d"));
    EXPECT_FALSE(t::file_exists(m_dir / "none"));
    EXPECT_TRUE(t::is_file(m_dir / "f"));
    EXPECT_FALSE(t::is_file(m_dir / "d"));
    EXPECT_TRUE(t::is_directory(m_dir / "d"));
    EXPECT_EQ(t::filesize(m_dir / "f"), 5);
    struct stat st;
    ASSERT_EQ(stat((m_dir / "f").c_str(), &st), 0);
    EXPECT_EQ(t::file_mtime(m_dir / "f"), st.st_mtime);

    const std::string none = m_dir / "none";
    // On a missing path these queries throw, where file_exists simply answers false.
    EXPECT_EQ(error_of([&] { t::is_directory(none); }), ":Error in 'is_directory'");
    EXPECT_EQ(error_of([&] { t::is_file(none); }), ":Error in 'is_file'");
    EXPECT_EQ(error_of([&] { t::filesize(none); }), ":Error in 'filesize'");
    EXPECT_EQ(error_of([&] { t::file_mtime(none); }), ":Error in 'file_mtime'");
    EXPECT_EQ(error_of([&] { t::delete_file(none); }),
              ":Error from 'unlink' (called in 'delete_file'): [" + none + "] 2, " +
                  t::safe_strerror(2));
    // A find result of 0 means the message starts with this text; the system's wording after it is
    // left open.
    EXPECT_EQ(error_of([&] { t::remove_directory(none); }).find(
                  ":Error from 'rmdir' (called in 'remove_directory'): [" + none + "] 2, "),
              0u);
    // Throws even though the file exists and nothing holds it.
    EXPECT_EQ(error_of([&] { t::delete_locked_file(m_dir / "f"); }),
              ":Error in 'delete_locked_file'");
}

TEST_F(FilesTest, CreateDirectoryTreeListsTheLevelsItMade) {
    std::vector<std::string> created;
    // Lists the levels from the top down, and only those this call made: the folder that already
    // existed is not among them.
    t::create_directory_tree(m_dir / "b/c", 0, &created);
    EXPECT_EQ(created, (std::vector<std::string>{m_dir / "b", m_dir / "b/c"}));
    EXPECT_TRUE(t::is_directory(m_dir / "b/c"));
    created.clear();
    t::create_directory_tree(m_dir / "b/c", 0, &created);
    EXPECT_TRUE(created.empty());

    // Relative, with a start that skips a known prefix.
    const std::string old = t::get_current_dir();
    t::change_current_dir(m_dir.path());
    t::create_directory("r");
    // The start of 1 lies just behind "r", so the walk begins with "r/s" and "r" is neither made
    // nor listed.
    t::create_directory_tree("r/s/t", 1, &created);
    t::change_current_dir(old);
    EXPECT_EQ(created, (std::vector<std::string>{"r/s", "r/s/t"}));

    t::create_directory(m_dir / "b");  // existing: fine
    write_file(m_dir / "file", "x");
    // A file stands where a folder is needed, so the first mkdir below it fails with ENOTDIR.
    std::string err = error_of([&] { t::create_directory_tree(m_dir / "file/sub/deeper"); });
    EXPECT_EQ(err.find(":Error from 'mkdir' (called in 'create_directory_tree'): " +
                       std::to_string(ENOTDIR)),
              0u)
        << err;
    EXPECT_EQ(error_of([&] { t::create_directory(m_dir / "file/sub"); })
                  .find(":Error from 'mkdir' (called in 'create_directory'): "),
              0u);
}

TEST_F(FilesTest, DeleteRecursiveNeverLeavesItsTree) {
    // Outside the tree: a folder and a file that links inside point to.
    t::create_directory(m_dir / "outside");
    write_file(m_dir / "outside/keep.txt", "keep");
    write_file(m_dir / "outside.txt", "keep too");

    const std::string tree = m_dir / "tree";
    t::create_directory_tree(tree + "/a/b/c");
    write_file(tree + "/top.txt", "1");
    write_file(tree + "/a/b/c/deep.txt", "2");
    // Following this link would empty the outside folder, so the link itself has to be removed as
    // an entry.
    ASSERT_EQ(symlink((m_dir / "outside").c_str(), (tree + "/a/dir_link").c_str()), 0);
    ASSERT_EQ(symlink((m_dir / "outside.txt").c_str(), (tree + "/a/b/file_link").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (tree + "/dangling").c_str()), 0);
    // Opening a fifo for reading normally blocks until a writer comes, so it has to be removed
    // without that.
    ASSERT_EQ(mkfifo((tree + "/a/fifo").c_str(), 0600), 0);

    t::delete_recursive(tree);
    EXPECT_FALSE(t::file_exists(tree));
    EXPECT_EQ(read_file(m_dir / "outside/keep.txt"), "keep");
    EXPECT_EQ(read_file(m_dir / "outside.txt"), "keep too");

    // A link given as the path itself is removed, not its target.
    ASSERT_EQ(symlink((m_dir / "outside").c_str(), (m_dir / "top_link").c_str()), 0);
    t::delete_recursive(m_dir / "top_link");
    EXPECT_TRUE(t::file_exists(m_dir / "outside/keep.txt"));
    // file_exists sees through links and the target is still there, so false means the link itself
    // is gone.
    EXPECT_FALSE(t::file_exists(m_dir / "top_link"));

    t::delete_recursive(m_dir / "outside.txt");
    EXPECT_FALSE(t::file_exists(m_dir / "outside.txt"));
    EXPECT_EQ(error_of([&] { t::delete_recursive(m_dir / "none"); }), ":Error in 'delete_recursive'");
}

TEST_F(FilesTest, CopyFile) {
    // Two full stretches of 524288 bytes and a tail of 17, so a copy in blocks of that size also
    // meets a short last one.
    const std::string data = random_bytes(524288 * 2 + 17, 3);
    write_file(m_dir / "src", data);
    chmod((m_dir / "src").c_str(), 0640);
    t::copy_file(m_dir / "src", m_dir / "new");
    EXPECT_EQ(read_file(m_dir / "new"), data);
    struct stat st;
    ASSERT_EQ(stat((m_dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Twice as long as the source of the first copy, so any tail that is not cut would show as "z"
    // bytes after "abc".
    write_file(m_dir / "longer", std::string(data.size() * 2, 'z'));
    write_file(m_dir / "short", "abc");
    t::copy_file(m_dir / "short", m_dir / "longer");
    EXPECT_EQ(read_file(m_dir / "longer"), "abc");

    // A second name for the same file. Paths alone do not reveal it, and truncating the target
    // would empty the source, so the copy must be refused with the contents intact.
    ASSERT_EQ(link((m_dir / "src").c_str(), (m_dir / "hard").c_str()), 0);
    for (const char* target : {"src", "hard"}) {
        EXPECT_EQ(error_of([&] { t::copy_file(m_dir / "src", m_dir / target); }),
                  ":Error in 'copy_file'");
        EXPECT_EQ(read_file(m_dir / "src"), data);
    }
    EXPECT_EQ(error_of([&] { t::copy_file(m_dir / "none", m_dir / "x"); }), ":Error in 'copy_file'");
    // A failed copy must not leave an empty target behind.
    EXPECT_FALSE(t::file_exists(m_dir / "x"));
}

TEST_F(FilesTest, MoveFileNeverReplaces) {
    write_file(m_dir / "a", "A");
    write_file(m_dir / "b", "B");
    // A check that follows links would report nothing here, but the name is taken, and a plain
    // rename would replace the link.
    ASSERT_EQ(symlink("/nonexistent", (m_dir / "dangling").c_str()), 0);
    t::create_directory(m_dir / "dir");
    for (const char* target : {"b", "dangling", "dir"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(error_of([&] { t::move_file(m_dir / "a", m_dir / target); }),
                  ":Error in 'move_file'");
        EXPECT_EQ(read_file(m_dir / "a"), "A");
    }
    EXPECT_EQ(read_file(m_dir / "b"), "B");
    char buf[64] = {};
    // readlink succeeds only on a link, so the dangling one was left in place.
    EXPECT_GT(readlink((m_dir / "dangling").c_str(), buf, sizeof buf - 1), 0);

    t::move_file(m_dir / "a", m_dir / "c");
    EXPECT_FALSE(t::file_exists(m_dir / "a"));
    EXPECT_EQ(read_file(m_dir / "c"), "A");
    // The source was moved away above, and a missing source gives the same error as a taken
    // target.
    EXPECT_EQ(error_of([&] { t::move_file(m_dir / "a", m_dir / "d"); }), ":Error in 'move_file'");
}

TEST_F(FilesTest, TouchMarksAnExistingFileAsUsedAndCreatesNothing) {
    EXPECT_EQ(t::touch(m_dir / "none"), -1);
    EXPECT_FALSE(t::file_exists(m_dir / "none"));

    write_file(m_dir / "part", "contents");
    // Access time, then modification time, both set far in the past so that a touch makes a
    // visible difference.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (m_dir / "part").c_str(), old, 0), 0);
    const time_t before = time(nullptr);
    EXPECT_EQ(t::touch(m_dir / "part"), 0);
    // Not strictly greater, because both sides are whole seconds and may fall into the same one.
    EXPECT_GE(t::file_mtime(m_dir / "part"), before);
    EXPECT_EQ(read_file(m_dir / "part"), "contents");
}

TEST_F(FilesTest, ListingsAndPatterns) {
    t::read_dir missing(m_dir / "none");
    // A folder that cannot be read lists as empty and does not throw.
    EXPECT_EQ(missing.next(), "");

    for (const char* name : {"b.txt", "a.txt", "c.dat", ".hidden"})
        write_file(m_dir / name, "x");
    t::create_directory(m_dir / "sub");
    std::vector<std::string> names;
    t::read_dir listing(m_dir.path());
    // An empty name marks the end. Hidden files are listed, while "." and ".." are left out.
    for (std::string n = listing.next(); !n.empty(); n = listing.next())
        names.push_back(n);
    EXPECT_EQ(listing.next(), "");
    // The system returns entries in no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a.txt", "b.txt", "c.dat", "sub"}));

    std::vector<std::string> found{"kept"};
    // Matches are added behind what the vector already holds, and a pattern without matches adds
    // nothing.
    t::find_files(found, m_dir / "*.txt");
    EXPECT_EQ(found, (std::vector<std::string>{"kept", m_dir / "a.txt", m_dir / "b.txt"}));
    t::find_files(found, m_dir / "*.none");
    EXPECT_EQ(found.size(), 3u);

    // One character, a dot, then anything: "sub" has no dot in second place and ".hidden" has an
    // "h" there.
    t::find_files_os step(m_dir / "?.*");
    std::vector<std::string> stepped;
    while (const char* p = step.fetch_path())
        stepped.push_back(p);
    EXPECT_EQ(stepped, (std::vector<std::string>{m_dir / "a.txt", m_dir / "b.txt", m_dir / "c.dat"}));
    EXPECT_EQ(step.fetch_path(), nullptr);
}

TEST_F(FilesTest, MappedFiles) {
    write_file(m_dir / "empty", "");
    // A mapping of length zero is not possible, so an empty file fails just as a missing one does.
    EXPECT_EQ(error_of([&] { t::mmap_open(m_dir / "empty", O_RDONLY, -1); }), ":Error in '_mmap_open'");
    EXPECT_EQ(error_of([&] { t::mmap_open(m_dir / "none", O_RDONLY, -1); }), ":Error in '_mmap_open'");

    // Written through a write-only request (mapped read-write) of known size.
    t::_mmap* w = t::mmap_open(m_dir / "new", O_WRONLY | O_CREAT | O_TRUNC, 10000);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->length, 10000);
    memset(w->address, 'm', 10000);
    t::mmap_close(w);
    EXPECT_EQ(read_file(m_dir / "new"), std::string(10000, 'm'));

    // For a read-only mapping the requested 5 is ignored: the file's real length of 10000 is
    // mapped, and closing does not cut the file.
    t::_mmap* r = t::mmap_open(m_dir / "new", O_RDONLY, 5);
    EXPECT_EQ(r->length, 10000);
    EXPECT_EQ(std::string(static_cast<char*>(r->address), 10000), std::string(10000, 'm'));
    t::mmap_close(r);
    EXPECT_EQ(t::filesize(m_dir / "new"), 10000);

    // With no length given, a new writable file is made 4194304 bytes long, which is 4 MiB.
    t::_mmap* big = t::mmap_open(m_dir / "default", O_RDWR | O_CREAT, -1);
    EXPECT_EQ(t::filesize(m_dir / "default"), 4194304);
    t::mmap_close(big);

    // A longer file mapped writable is cut to the mapped length on close.
    write_file(m_dir / "long", std::string(5000, 'l'));
    t::_mmap* cut = t::mmap_open(m_dir / "long", O_RDWR, 100);
    t::mmap_close(cut);
    EXPECT_EQ(read_file(m_dir / "long"), std::string(100, 'l'));
}

TEST(SpecialFolders, HomeDesktopExeAndTemp) {
    {
        scoped_env home("HOME", "/home/someone");
        EXPECT_EQ(t::user_dir(), "/home/someone");
        EXPECT_EQ(t::desktop_dir(), "/home/someone/Desktop");
        home.set(nullptr);
        // TMPDIR is used only once HOME is unset, and with neither set user_dir throws.
        scoped_env tmpdir("TMPDIR", "/var/tmp/x");
        EXPECT_EQ(t::user_dir(), "/var/tmp/x");
        tmpdir.set(nullptr);
        EXPECT_EQ(error_of([] { t::user_dir(); }), ":Error in '_get_home_dir'");
    }

    const std::string exe = t::get_exe_path();
    // Tied to the name of the test program, so renaming the build target breaks this line.
    EXPECT_EQ(t::basename(exe), "files_test");
    EXPECT_EQ(exe, real(exe));

    // The temporary folder is this user's private one.
    temp_dir runtime;
    // Points to a fresh folder, so the "velmora" folder inside has to be made by the call under
    // test.
    scoped_env xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
    EXPECT_EQ(t::get_temp_path(), runtime / "velmora");
    struct stat st;
    // lstat looks at the entry itself, so a link to a private folder would not pass for one.
    ASSERT_EQ(lstat((runtime / "velmora").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
