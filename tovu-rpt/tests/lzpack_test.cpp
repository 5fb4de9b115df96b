/*
 * Checks how LZMA-alone payloads are decoded and how the minitar archives inside them are written
 * to disk, with malformed input as well as good. Small archives are put together in memory by
 * minitar(), while packed and signed files come from a script run through make(). The tests pass
 * them to the extract functions, often through the fixture's decode() and untar(), and then look
 * at what is left in the test folder. Expected errors are exact texts that hold a source line
 * number, so when lines move in tovu-lz-pack.cpp the numbers here must follow.
 */
#include "tovu-rpt/lzpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tovu-rpt/kvfile.h"
#include "tovu-rpt/lockfile.h"
#include "tovu-rpt/tests/package_fixture.h"

namespace {

using package_test::error_of;
using package_test::KeyPairs;
using package_test::quote;
using velmora_test::mode_of;

// Writes the low byte first whatever the host's own order, so 0x8000000 becomes 00 00 00 08.
std::string u32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[size_t(i)] = char(v >> (8 * i));
    return s;
}
// The length goes first and there is no terminator, so a name may hold zero bytes. "pkg" becomes
// 03 00 00 00 70 6b 67.
std::string str(const std::string& s) { return u32(uint32_t(s.size())) + s; }

// A minitar archive built in the test: root name, count, entries.
std::string minitar(const std::string& root, const std::vector<std::pair<std::string, std::string>>& entries) {
    // The count comes from the list and cannot disagree with the entries. Tests that need a wrong
    // count or length join str() and u32() by hand.
    std::string a = str(root) + u32(uint32_t(entries.size()));
    for (const auto& e : entries)
        a += str(e.first) + str(e.second);
    return a;
}

// Holds the line number as well as the function, so a match shows which check refused the input
// and not just that one did.
std::string err(int line, const char* function) {
    return ":Error in tovu-lz-pack.cpp:" + std::to_string(line) + ":" + function;
}

// Gives each test its own folder with an empty "out" in it as the usual destination. Names passed
// to put(), get() and make() are relative to that folder, while the extract functions get absolute
// names from path().
class LzPack : public package_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tovu::init_util_fs();
        ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    }
    // The bytes of an LZMA-alone file the script made from data.
    std::string lzma_of(const std::string& data, const std::string& options = "") {
        // Each call overwrites lz_in and lz_out. The packed bytes are returned as a string, so an
        // earlier result stays usable after the next call.
        put("lz_in", data);
        make("lzma lz_out lz_in " + options);
        return get("lz_out");
    }
    std::string decode(const std::string& packed) {
        // The buffer starts with other content so that a decode which added to it, or left it
        // alone for an empty payload, would show up in the result.
        netbuf out = netbuf::from_string("old content");
        tovu::extract_lz_buffer(netbuf::from_string(packed), out);
        return out.to_string();
    }
    void untar(const std::string& archive, std::set<std::string>* files = nullptr,
               const std::string& dest_name = "out") {
        // An empty dest_name is passed on as an empty destination, not as the test folder. With no
        // lock pointer and no suffix, the root folder gets exactly the name in the archive.
        tovu::extract_tar_files(dest_name.empty() ? "" : path(dest_name), netbuf::from_string(archive), files,
                                nullptr, "");
    }
    // Every entry below the test folder, as "find" lists it.
    std::string listing() {
        // The shell creates the output file while find is running, so it is put in the parent
        // folder to stay out of the listing. The process id keeps test processes that run at once
        // from sharing it.
        run("find . | sort > ../listing." + std::to_string(getpid()));
        const std::string l = package_test::read_file(dir + "/../listing." + std::to_string(getpid()));
        run("rm -f ../listing." + std::to_string(getpid()));
        return l;
    }
};

TEST_F(LzPack, DecodesWhatPythonAndXzWrite) {
    std::mt19937 rng(1);
    std::string data;
    // One byte in seven is random and the other six repeat, so the packed data needs both literals
    // and matches.
    for (int i = 0; i < 300000; ++i)
        data.push_back(i % 7 == 0 ? char(rng()) : "velmora"[i % 7]);
    for (const char* tool : {"python", "xz"}) {
        SCOPED_TRACE(tool);
        // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes twice.
        EXPECT_TRUE(decode(lzma_of(data, std::string("--tool ") + tool)) == data);
        EXPECT_EQ(decode(lzma_of("", std::string("--tool ") + tool)), "");
    }
    // As the tools write it, with the unknown-size marker.
    EXPECT_EQ(error_of([&] { decode(lzma_of(data, "--unknown-size")); }), err(189, "extract_lz_buffer"));
}

TEST_F(LzPack, HeaderChecks) {
    // The LZMA-alone header is 13 bytes: properties at 0, dictionary size at 1 to 4, unpacked size
    // at 5 to 12. The cases below change one of these fields or cut the data short.
    const std::string good = lzma_of(std::string(1000, 'x'));
    // Overwrites bytes in place, so the total length stays the same and a failure comes from the
    // changed field alone.
    auto with = [&](size_t at, const std::string& bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    auto size64 = [](uint64_t v) { return u32(uint32_t(v)) + u32(uint32_t(v >> 32)); };
    // The size limit is tested on both sides: 0x7FFFFFF passes the check and fails later because
    // the data holds 1000 bytes, while 0x8000000 is refused before decoding. The case with upper
    // size bits has 1000 in its low half, so it would pass if just 32 bits were read. A size one
    // too small is an error too, not a silent cut, and 12 bytes is one short of the header.
    const struct {
        const char* what;
        std::string packed;
        std::string error;
    } cases[] = {
        {"properties 225", with(0, "\xe1"), err(174, "extract_lz_buffer")},
        // 224 (lc 8, lp 4, pb 4) passes the check; the decoder then refuses it.
        {"properties 224", with(0, "\xe0"), err(213, "extract_lz_buffer")},
        {"size 0x7FFFFFF", with(5, size64(0x7FFFFFF)), err(213, "extract_lz_buffer")},
        {"size 0x8000000", with(5, size64(0x8000000)), err(189, "extract_lz_buffer")},
        {"upper size bits", with(5, size64(0x100000000ull | 1000)), err(189, "extract_lz_buffer")},
        {"more than the data holds", with(5, size64(1001)), err(213, "extract_lz_buffer")},
        {"less than the data holds", with(5, size64(999)), err(213, "extract_lz_buffer")},
        {"truncated data", good.substr(0, good.size() - 8), err(213, "extract_lz_buffer")},
        {"12 bytes", good.substr(0, 12), err(78, "check")},
        {"nothing", "", err(78, "check")},
    };
    for (const auto& c : cases) {
        netbuf out = netbuf::from_string("old");
        EXPECT_EQ(error_of([&] { tovu::extract_lz_buffer(netbuf::from_string(c.packed), out); }), c.error)
            << c.what;
    }
    EXPECT_EQ(decode(good), std::string(1000, 'x'));
}

TEST_F(LzPack, MinitarLayout) {
    // Five entries give four files, because "a/./b/c.txt" and "a/b/c.txt" come down to one path
    // and the set holds the cleaned names. Reading stops after the counted entries, so the bytes
    // behind them do no harm.
    std::set<std::string> files;
    untar(minitar("pkg", {{"a/./b/c.txt", "deep"},
                          {"//x", "slashes"},
                          {"empty", ""},
                          {"./top", "t"},
                          {"a/b/c.txt", "later entries win"}}) +
              "bytes after the last entry",
          &files);
    const std::string root = path("out/pkg");
    EXPECT_EQ(files, (std::set<std::string>{root + "/a/b/c.txt", root + "/x", root + "/empty", root + "/top"}));
    EXPECT_EQ(package_test::read_file(root + "/a/b/c.txt"), "later entries win");
    EXPECT_EQ(package_test::read_file(root + "/x"), "slashes");
    EXPECT_EQ(package_test::read_file(root + "/empty"), "");
    // The archive format has no field for permissions, so each file gets the same mode.
    for (const std::string& f : files)
        EXPECT_EQ(mode_of(f), 0755) << f;
    // The full listing also shows that no temporary file or extra folder is left behind.
    EXPECT_EQ(listing(),
              ".\n./out\n./out/pkg\n./out/pkg/a\n./out/pkg/a/b\n./out/pkg/a/b/c.txt\n./out/pkg/empty\n"
              "./out/pkg/top\n./out/pkg/x\n");

    // An empty root name unpacks into the destination itself; "/abs" below it.
    untar(minitar("", {{"f", "1"}}));
    untar(minitar("/abs", {{"g", "2"}}));
    EXPECT_EQ(package_test::read_file(path("out/f")), "1");
    EXPECT_EQ(package_test::read_file(path("out//abs/g")), "2");
}

TEST_F(LzPack, RefusedNamesWriteNothingOutside) {
    // The destination lies two levels down so that a name climbing out of it still lands inside
    // the test folder: "../../escaped" below out/inner/pkg would become out/escaped, which
    // listing() would show.
    ASSERT_EQ(mkdir(path("out/inner").c_str(), 0755), 0);
    const std::string refused = err(23, "check_path");
    // Two dots are refused anywhere in a name, even within "x..y", and so is a lone dot. Names
    // with zero bytes need an explicit length here, or the string would end at the first one. With
    // an empty destination, an absolute root would unpack from the system's root and an empty root
    // has no folder at all, and each has its own check.
    const struct {
        std::string root;
        std::string entry;
        std::string dest;
        std::string error;
    } cases[] = {
        {"pkg", "a/../b", "out/inner", refused},
        {"pkg", "..", "out/inner", refused},
        {"pkg", "x..y", "out/inner", refused},
        {"pkg", ".", "out/inner", refused},
        {"pkg", "../../escaped", "out/inner", refused},
        {"../pkg", "f", "out/inner", refused},
        {"..", "f", "out/inner", refused},
        {".", "f", "out/inner", refused},
        {std::string("\0\0p", 3), "f", "out/inner", refused},
        {"pkg", std::string("a\0b", 3), "out/inner", refused},
        {"pkg", "", "out/inner", err(108, "save_single_file")},
        {"/abs", "f", "", err(233, "extract_tar_files")},
        {"", "f", "", err(246, "extract_tar_files")},
    };
    const std::string before = listing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + " / " + c.entry);
        EXPECT_EQ(error_of([&] { untar(minitar(c.root, {{c.entry, "data"}}), nullptr, c.dest); }), c.error);
        // The root folder may already exist when an entry is refused, so it is removed to make the
        // final listing comparable. A folder made elsewhere, such as out/pkg for the root
        // "../pkg", would remain and fail the test.
        run("rm -rf out/inner/pkg");
    }
    EXPECT_EQ(listing(), before);

    // Leading slashes are dropped, which leaves nothing of these names. They end in check_path,
    // unlike the truly empty name above.
    for (const char* slashes : {"/", "///"})
        EXPECT_EQ(error_of([&] { untar(minitar("pkg", {{slashes, "x"}})); }), refused) << slashes;
}

TEST_F(LzPack, EmptyRootNameIsRefusedWhereTheRootWouldMove) {
    put("tar", minitar("", {{"f", "1"}}));
    make("lzma packed tar");
    const std::string packed = get("packed");
    const std::string before = listing();
    // The retry's suffix would put the files beside out as well.
    EXPECT_EQ(tovu::extract_lz_files_ex(path("out"), packed, nullptr), nullptr);
    // The lock pointer must still be null after the exception, so a caller has nothing to delete.
    tovu::lock_directory* lock = nullptr;
    EXPECT_EQ(error_of([&] {
                  tovu::extract_tar_files(path("out"), netbuf::from_string(get("tar")), nullptr, &lock, "");
              }),
              err(23, "check_path"));
    EXPECT_EQ(lock, nullptr);
    // Here true means failure. An empty root with a suffix is refused as well, and the listing
    // below covers all three calls.
    EXPECT_TRUE(tovu::extract_lz_files(path("out"), packed, nullptr, nullptr, "_s"));
    EXPECT_EQ(listing(), before);
}

TEST_F(LzPack, LinksAreNeverFollowed) {
    // Everything a link could reach lies in "outside", next to the destination, where each case
    // can check that it is untouched.
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    put("outside/target", "precious");
    ASSERT_EQ(mkdir(path("out/pkg").c_str(), 0755), 0);
    ASSERT_EQ(symlink(path("outside").c_str(), path("out/pkg/dir").c_str()), 0);
    ASSERT_EQ(symlink(path("outside/target").c_str(), path("out/pkg/file").c_str()), 0);
    ASSERT_EQ(symlink(path("outside").c_str(), path("out/linkroot").c_str()), 0);
    // The link stands in turn as a folder within the entry's path, as the file itself, behind a
    // "..", as the root folder and as the parent of the root folder.
    const struct {
        std::string root;
        std::string entry;
    } cases[] = {
        {"pkg", "dir/new"}, {"pkg", "dir/target"}, {"pkg", "file"},
        {"pkg", "a/../dir/x"}, {"linkroot", "target"}, {"linkroot/sub", "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + " / " + c.entry);
        // Any error will do here, since these cases are about the files outside and not about
        // which check stops them.
        EXPECT_NE(error_of([&] { untar(minitar(c.root, {{c.entry, "overwritten"}})); }), "no error");
        EXPECT_EQ(get("outside/target"), "precious");
        EXPECT_FALSE(exists("outside/new"));
        EXPECT_FALSE(exists("outside/sub"));
    }
    // A dangling link does not let a file be created at its target either.
    ASSERT_EQ(symlink(path("outside/created").c_str(), path("out/pkg/dangling").c_str()), 0);
    // Opening a dangling link for creation would normally make the file it points to, so a check
    // that looked just for an existing target would not be enough.
    EXPECT_EQ(error_of([&] { untar(minitar("pkg", {{"dangling", "x"}})); }), err(23, "check_path"));
    EXPECT_FALSE(exists("outside/created"));
}

TEST_F(LzPack, EntryCountAndSizeLimits) {
    std::vector<std::pair<std::string, std::string>> many;
    // The limit counts entries and not distinct files: 8192 entries with four different names
    // pass, and one more is refused.
    for (int i = 0; i < 8192; ++i)
        many.emplace_back("f" + std::to_string(i % 4), "");
    std::set<std::string> files;
    untar(minitar("ok", many), &files);
    EXPECT_EQ(files.size(), 4u);

    many.emplace_back("extra", "");
    EXPECT_EQ(error_of([&] { untar(minitar("over", many)); }), err(252, "extract_tar_files"));
    // The root folder is made before the entry count is checked, so it exists even though the
    // archive was refused.
    EXPECT_TRUE(exists("out/over"));
    EXPECT_EQ(listing().find("./out/over/"), std::string::npos);  // no file written

    // A size of 0x8000000 is refused by its value alone, before the missing bytes matter. Smaller
    // sizes get past that check and fail because the archive ends too early, even 0x7FFFFFF as the
    // length of the root name.
    const std::string head = str("pkg") + u32(1) + str("big");
    EXPECT_EQ(error_of([&] { untar(head + u32(0x8000000)); }), err(72, "check"));
    EXPECT_EQ(error_of([&] { untar(head + u32(10) + "short"); }), err(78, "check"));
    EXPECT_EQ(error_of([&] { untar(str("pkg") + u32(2) + str("one") + str("1")); }), err(78, "check"));
    EXPECT_EQ(error_of([&] { untar(u32(0x7FFFFFF)); }), err(78, "check"));
    EXPECT_EQ(get("out/pkg/one"), "1");  // what came before a failure stays
}

TEST_F(LzPack, LockedRootFolders) {
    const std::string archive = minitar("pkg", {{"f", "x"}});
    tovu::lock_directory* first = nullptr;
    tovu::lock_directory* second = nullptr;
    // The lock is handed to the caller, who must delete it. The first one has to stay alive during
    // the second call, because the name pkg_1 comes from finding pkg held, even by the same
    // process.
    tovu::extract_tar_files(path("out"), netbuf::from_string(archive), nullptr, &first, "");
    tovu::extract_tar_files(path("out"), netbuf::from_string(archive), nullptr, &second, "");
    std::unique_ptr<tovu::lock_directory> a(first), b(second);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->locked());
    EXPECT_TRUE(b->locked());
    EXPECT_EQ(a->path(), path("out/pkg"));
    EXPECT_EQ(b->path(), path("out/pkg_1"));  // the first is held
    EXPECT_EQ(get("out/pkg_1/f"), "x");
}

TEST_F(LzPack, RetryUnderRandomNameAndStringForms) {
    // First attempt: "a" is a file, so a/b cannot be written there.
    ASSERT_EQ(mkdir(path("out/pkg").c_str(), 0755), 0);
    put("out/pkg/a", "in the way");
    // "z" comes before "a/b", so the first attempt has already written one file when it fails.
    put("tar", minitar("pkg", {{"z", "1"}, {"a/b", "2"}}));
    make("lzma packed tar");
    const std::string packed = get("packed");

    // The set starts with a name in it to show that results are added and not replaced. The failed
    // attempt's out/pkg/z must not appear there, although the file itself stays on disk.
    std::set<std::string> files{"given"};
    std::unique_ptr<tovu::lock_directory> lock(tovu::extract_lz_files_ex(path("out"), packed, &files));
    ASSERT_TRUE(lock);
    const std::string suffix = lock->path().substr(path("out/pkg").size());
    EXPECT_EQ(lock->path().substr(0, path("out/pkg").size()), path("out/pkg"));
    // The suffix is an underscore and eight lower-case hex digits, nine characters in all; the
    // search starts at 1 to skip the underscore.
    EXPECT_TRUE(suffix.size() == 9 && suffix[0] == '_' &&
                suffix.find_first_not_of("0123456789abcdef", 1) == std::string::npos)
        << lock->path();
    EXPECT_EQ(files, (std::set<std::string>{"given", lock->path() + "/z", lock->path() + "/a/b"}));
    EXPECT_EQ(package_test::read_file(lock->path() + "/a/b"), "2");
    EXPECT_EQ(get("out/pkg/z"), "1");  // the failed attempt's files stay

    // Data cut short fails under any folder name, so the retry cannot help and the result is null.
    const std::string broken = packed.substr(0, packed.size() - 20);
    EXPECT_EQ(tovu::extract_lz_files_ex(path("out"), broken, nullptr), nullptr);

    // The string form reports failure as true.
    EXPECT_TRUE(tovu::extract_lz_files(path("out"), broken, nullptr, nullptr, ""));
    EXPECT_TRUE(tovu::extract_lz_files(path("out2"), packed, nullptr, nullptr, ""));  // no such folder
    ASSERT_EQ(mkdir(path("out2").c_str(), 0755), 0);
    // A suffix given by the caller is used as it stands, with no random part: pkg becomes pkg_s.
    EXPECT_FALSE(tovu::extract_lz_files(path("out2"), packed, nullptr, nullptr, "_s"));
    EXPECT_EQ(get("out2/pkg_s/a/b"), "2");
}

// The whole chain on a package the independent builder made: key=value text,
// signature, LZMA-alone tail, minitar of a tree.
TEST_F(LzPack, SignedPackageEndToEnd) {
    // The empty folder is removed again because the archive lists files alone. It would be missing
    // after unpacking and diff would report it.
    ASSERT_EQ(run("mkdir -p tree/bin tree/share/doc tree/empty_dir && printf 'run' > tree/bin/start && "
                  ": > tree/share/empty && head -c 3000 /dev/urandom > tree/share/doc/blob && "
                  "printf 'x=1\\n' > tree/share/doc/cfg.ini && rmdir tree/empty_dir"),
              0);
    const std::string release = quote(KeyPairs::get().pem("release"));
    make("minitar tar --tree tree --root plugin");
    make("lzma payload tar --tool xz");
    make("package pkg.kv --key " + release + " --tail payload --field name=viewer --field version=3");

    tovu::kv_trusted_keys keys{KeyPairs::get().key("release"), KeyPairs::get().key("development"), true};
    kv_map map;
    std::string tail;
    tovu::kv_load_file(path("pkg.kv"), map, &tail);
    ASSERT_TRUE(tovu::kv_verify_trusted(keys, map, &tail));
    std::set<std::string> files;
    ASSERT_FALSE(tovu::extract_lz_files(path("out"), tail, &files, nullptr, ""));
    EXPECT_EQ(run("diff -r tree out/plugin"), 0);
    EXPECT_EQ(files.size(), 4u);
    // The find lists files whose mode is not exactly 0755, so empty output means that all of them
    // have it.
    EXPECT_EQ(run("test -z \"$(find out/plugin -type f ! -perm 0755)\""), 0);

    // A flipped bit anywhere in the file is refused before anything unpacks.
    const std::string original = get("pkg.kv");
    int refused = 0;
    // Flips the lowest bit of one byte at a time, over keys, signature and tail alike. A load that
    // throws and a signature that does not match both count as refused.
    for (size_t i = 0; i < original.size(); ++i) {
        std::string damaged = original;
        damaged[i] ^= 0x01;
        kv_map m;
        std::string t;
        bool accepted = false;
        try {
            tovu::kv_load_content(damaged, m, &t);
            accepted = tovu::kv_verify_trusted(keys, m, &t);
        } catch (const tovu::exception&) {
        }
        refused += !accepted;
        EXPECT_FALSE(accepted) << "byte " << i;
    }
    EXPECT_EQ(size_t(refused), original.size());

    // Signed, yet unsafe inside: refused with nothing written outside.
    make("minitar evil --root plugin2 --entry ok=fine --entry 'sub/../../../escaped=bad'");
    make("lzma evil.lz evil");
    make("package evil.kv --key " + release + " --tail evil.lz --field name=evil");
    kv_map em;
    std::string et;
    tovu::kv_load_file(path("evil.kv"), em, &et);
    ASSERT_TRUE(tovu::kv_verify_trusted(keys, em, &et));
    // Taken after the package files are made, so a later difference can come from the unpacking
    // alone.
    const std::string before = listing();
    EXPECT_TRUE(tovu::extract_lz_files(path("out"), et, nullptr, nullptr, ""));
    std::string after = listing();
    const std::string written = "./out/plugin2\n./out/plugin2/ok\n";  // before the bad entry
    ASSERT_NE(after.find(written), std::string::npos);
    // Seen from out/plugin2, the bad entry leads to "escaped" in the test folder itself. Once the
    // two expected lines are cut out, such a file would still make the listings differ.
    EXPECT_EQ(after.replace(after.find(written), written.size(), ""), before);
    EXPECT_FALSE(exists("../escaped"));

    // A payload announcing more than the limit is refused.
    make("lzma huge.lz tar --size 134217728");
    // 134217728 is 0x8000000, the first size over the limit. The signature is valid, so it is the
    // decoder's own check that has to stop it.
    make("package huge.kv --key " + release + " --tail huge.lz");
    kv_map hm;
    std::string ht;
    tovu::kv_load_file(path("huge.kv"), hm, &ht);
    ASSERT_TRUE(tovu::kv_verify_trusted(keys, hm, &ht));
    netbuf out;
    EXPECT_EQ(error_of([&] { tovu::extract_lz_buffer(netbuf::from_string(ht), out); }),
              err(189, "extract_lz_buffer"));
}

}  // namespace
