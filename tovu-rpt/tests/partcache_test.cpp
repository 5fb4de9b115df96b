#include "tovu-rpt/partcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tests/package_fixture.h"

namespace {

using tovu::construct_signed_parts;
using chunk = construct_signed_parts::chunk;

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

int capture(const char* text, size_t length) {
    std::lock_guard<std::mutex> l(g_lines_mutex);
    g_lines.emplace_back(text, length);
    return 0;
}

std::string sha512_of(const std::string& s) {
    xstd::sha512 h;
    h.update(s);
    return h.finish();
}

chunk carried(const std::string& bytes, bool no_cache = false) {
    chunk c;
    c.data = netbuf::from_string(bytes);
    c.no_cache = no_cache;
    return c;
}

chunk cached(const std::string& bytes, bool no_cache = false) {
    chunk c;
    c.md5 = xstd::get_md5(bytes);
    c.no_cache = no_cache;
    return c;
}

construct_signed_parts parts(std::vector<chunk> chunks, const std::string& whole,
                             construct_signed_parts::signature_type_t type = construct_signed_parts::signature_sha512) {
    construct_signed_parts p;
    p.chunks = std::move(chunks);
    p.sha512 = sha512_of(whole);
    p.signature_type = type;
    return p;
}

class PartCache : public package_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        cache = path("cache");
        ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
        tovu::errlog::set_log_filter(capture);
        clear_lines();
    }
    static void clear_lines() {
        std::lock_guard<std::mutex> l(g_lines_mutex);
        g_lines.clear();
    }
    void TearDown() override {
        tovu::errlog::set_log_filter(nullptr);
        TempDirTest::TearDown();
    }

    int save(const construct_signed_parts& p, std::string* assembled = nullptr) {
        netbuf out = netbuf::from_string("stale");
        const int r = p.save(cache, out);
        if (assembled)
            *assembled = out.to_string();
        return r;
    }
    // The cache folder's names, sorted.
    std::vector<std::string> names() {
        std::vector<std::string> n;
        tovu::read_dir d(cache);
        for (std::string s = d.next(); !s.empty(); s = d.next())
            n.push_back(s);
        std::sort(n.begin(), n.end());
        return n;
    }
    // The name md5sum gives for these bytes.
    std::string name_of(const std::string& bytes) {
        put("md5_in", bytes);
        run("md5sum md5_in | cut -c1-32 > md5_out");
        std::string hex = get("md5_out");
        hex.resize(32);
        return "file_cache_v2_" + hex;
    }
    bool logged(const std::string& line) {
        std::lock_guard<std::mutex> l(g_lines_mutex);
        return std::find(g_lines.begin(), g_lines.end(), "File part cache: " + line) != g_lines.end();
    }
    void set_mtime(const std::string& name, time_t t) {
        struct utimbuf u = {t, t};
        ASSERT_EQ(utime((cache + "/" + name).c_str(), &u), 0);
    }
    time_t mtime(const std::string& name) {
        struct stat st;
        return stat((cache + "/" + name).c_str(), &st) == 0 ? st.st_mtime : 0;
    }

    std::string cache;
};

const std::string A = velmora_test::random_bytes(70000, 1);
const std::string B = velmora_test::random_bytes(1234, 2);

TEST_F(PartCache, CarriedThenCachedDownloads) {
    std::string out;
    ASSERT_EQ(save(parts({carried(A), carried(B)}, A + B), &out), 0);
    EXPECT_TRUE(out == A + B);
    std::vector<std::string> expected{name_of(A), name_of(B)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(package_test::read_file(cache + "/" + name_of(B)), B);
    EXPECT_TRUE(logged("chunks: 2"));
    EXPECT_TRUE(logged("returning ok"));

    // Reused parts are touched, so eviction keeps them.
    set_mtime(name_of(A), 1000000);
    ASSERT_EQ(save(parts({cached(A), cached(B)}, A + B), &out), 0);
    EXPECT_TRUE(out == A + B);
    EXPECT_GT(mtime(name_of(A)), time(nullptr) - 600);
    EXPECT_TRUE(logged("touching file " + cache + "/" + name_of(A)));
}

TEST_F(PartCache, FailuresLeaveTheCacheAlone) {
    ASSERT_EQ(save(parts({carried(A), carried(B)}, A + B)), 0);
    const std::vector<std::string> before = names();

    const std::string bad_a = cache + "/" + name_of(A);
    std::string damaged = A;
    damaged[500] ^= 1;
    package_test::write_file(bad_a, damaged);
    clear_lines();
    EXPECT_EQ(save(parts({cached(A), cached(B)}, A + B)), 1);
    EXPECT_TRUE(logged("error, corrupt cache"));
    EXPECT_FALSE(logged("using cached chunk " + cache + "/" + name_of(B) + " MD5=[" +
                        xstd::hexcode(xstd::get_md5(B)) + "]"));  // later parts are not read
    package_test::write_file(bad_a, A);

    const struct {
        const char* what;
        construct_signed_parts p;
        int result;
        std::string line;
    } cases[] = {
        {"missing part", parts({cached(A), cached("never stored")}, A + "never stored"), 3, "returning error"},
        {"wrong file", parts({carried("new part"), cached(B)}, "something else"), 2,
         "signature error, should_be=[" + xstd::hexcode(sha512_of("something else")) + "]"},
        {"no chunks", parts({}, ""), 3, "error, no chunks"},
        // Without the whole-file check the carried bytes would go unchecked.
        {"no check", parts({carried("new part"), cached(B, true)}, "new part" + B, construct_signed_parts::signature_none),
         2, "cannot handle signature type 0, refusing"},
    };
    for (const auto& c : cases) {
        clear_lines();
        EXPECT_EQ(save(c.p), c.result) << c.what;
        EXPECT_TRUE(logged(c.line)) << c.what;
        EXPECT_EQ(names(), before) << c.what;
    }
}

// More parts than the threads that hash and store them, with repeats: the
// file and the folder are as if they went one by one, and a part that cannot
// be stored fails the save wherever it ran.
TEST_F(PartCache, ManyPartsStoredTogether) {
    std::vector<chunk> c;
    std::string whole;
    std::set<std::string> unique;
    for (int i = 0; i < 300; ++i) {
        const std::string part = velmora_test::random_bytes(700, unsigned(i % 50 == 49 ? 0 : i));
        c.push_back(carried(part));
        whole += part;
        unique.insert(part);
    }
    std::string out;
    ASSERT_EQ(save(parts(c, whole), &out), 0);
    EXPECT_TRUE(out == whole);
    ASSERT_EQ(names().size(), unique.size());  // no temporary file left
    for (const std::string& part : {*unique.begin(), *unique.rbegin()})
        EXPECT_EQ(package_test::read_file(cache + "/" + name_of(part)), part);

    std::vector<chunk> fresh;
    std::string fresh_whole;
    std::string blocked;
    for (int i = 0; i < 40; ++i) {
        const std::string part = velmora_test::random_bytes(700, unsigned(1000 + i));
        fresh.push_back(carried(part));
        fresh_whole += part;
        if (i == 29)
            blocked = name_of(part);
    }
    ASSERT_EQ(mkdir((cache + "/" + blocked).c_str(), 0755), 0);
    clear_lines();
    EXPECT_EQ(save(parts(fresh, fresh_whole)), 3);
    EXPECT_TRUE(logged("returning error"));
}

TEST_F(PartCache, NoCacheParts) {
    ASSERT_EQ(save(parts({carried(A)}, A)), 0);
    std::string out;
    ASSERT_EQ(save(parts({cached(A, true), carried(B, true)}, A + B), &out), 0);
    EXPECT_TRUE(out == A + B);
    EXPECT_TRUE(names().empty());  // the cached part left, the carried one was not stored
    EXPECT_TRUE(logged("'no_cache': marking cached chunk for removal"));
    EXPECT_TRUE(logged("removing file " + cache + "/" + name_of(A)));
}

TEST_F(PartCache, PartsAlreadyCachedAreSuccess) {
    ASSERT_EQ(save(parts({carried(A)}, A)), 0);
    set_mtime(name_of(A), 1000000);
    // Carried again (the server did not know we hold it), and twice in one
    // download: the download is still good.
    std::string out;
    ASSERT_EQ(save(parts({carried(A), carried(B), carried(A)}, A + B + A), &out), 0);
    EXPECT_TRUE(out == A + B + A);
    std::vector<std::string> expected{name_of(A), name_of(B)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);  // no temporary file left
    EXPECT_GT(mtime(name_of(A)), time(nullptr) - 600);

    // A damaged file under the part's name is replaced by the right bytes.
    package_test::write_file(cache + "/" + name_of(B), "damaged");
    ASSERT_EQ(save(parts({carried(B)}, B)), 0);
    EXPECT_EQ(package_test::read_file(cache + "/" + name_of(B)), B);
    EXPECT_EQ(names(), expected);
}

TEST_F(PartCache, EvictsOldestHalfOfTheLimit) {
    const struct {
        int files;
        int max;
        int removed;
    } cases[] = {{70, 70, 0}, {71, 70, 35}, {200, 70, 35}, {5, 1, 0}, {3, 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.files << " files, max " << c.max);
        run("rm -rf cache && mkdir cache");
        for (int i = 0; i < c.files; ++i) {
            // Older-style names count too; mtimes run from oldest (i = 0) up,
            // with pairs sharing a time ordered by name.
            const std::string name = (i % 3 ? "file_cache_v2_" : "file_cache_") + std::to_string(1000 + i);
            package_test::write_file(cache + "/" + name, "x");
            set_mtime(name, 2000000 + i / 2);
        }
        package_test::write_file(cache + "/tmp_1_0x1", "not a cache file");
        package_test::write_file(cache + "/other", "not a cache file");
        construct_signed_parts::prepare_cache(cache, c.max);
        const std::vector<std::string> left = names();
        EXPECT_EQ(int(left.size()), c.files - c.removed + 2);
        for (int i = 0; i < c.files; ++i) {
            const std::string name = (i % 3 ? "file_cache_v2_" : "file_cache_") + std::to_string(1000 + i);
            EXPECT_EQ(std::binary_search(left.begin(), left.end(), name), i >= c.removed) << name;
        }
    }
    // A missing folder is created.
    construct_signed_parts::prepare_cache(path("new_cache"), 70);
    EXPECT_TRUE(exists("new_cache"));
}

TEST_F(PartCache, AnnouncesOnlyRealParts) {
    const std::string md5 = xstd::get_md5("part");
    const std::string hex = xstd::hexcode(md5);
    std::string upper = hex;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const std::string& name : {"file_cache_v2_" + hex, std::string("file_cache_0123"),
                                    std::string("tmp_12_0x7f00"), std::string("file_cache_v2_abc"),
                                    std::string("file_cache_v2_") + "zz" + hex.substr(2), "file_cache_v2_" + upper,
                                    "file_cache_v2_" + hex + "00"})
        package_test::write_file(cache + "/" + name, "part");
    std::set<std::string> md5s{"kept"};
    construct_signed_parts::get_my_md5(cache, md5s);
    EXPECT_EQ(md5s, (std::set<std::string>{"kept", md5}));
    EXPECT_TRUE(logged("... done, 2 MD5s collected"));

    std::set<std::string> none;
    construct_signed_parts::get_my_md5(path("missing"), none);
    EXPECT_TRUE(none.empty());

    std::map<std::string, std::string> query{{"my_md5", "x"}};
    construct_signed_parts::set_signed_format_query(query);
    EXPECT_EQ(query, (std::map<std::string, std::string>{{"my_md5", "x"}, {"use_signed_format", "3"}}));
}

TEST_F(PartCache, PacketForm) {
    construct_signed_parts p;
    p.chunks.push_back(carried("ab"));
    p.signature_type = construct_signed_parts::signature_sha512;
    netbuf wire;
    tovu_packet<construct_signed_parts>::push(wire, p);
    // chunk: no_cache, reserved, data, carried flag; count; sha512; extension
    // (type, reserved) with its length.
    EXPECT_EQ(wire.to_string(), std::string("F\0ab\x02\x01T\x01\x01\0\x01\x01\0\x03\x01", 15));

    construct_signed_parts q;
    q.chunks = {cached("cached part", true), carried("carried part"), cached("x")};
    q.sha512 = sha512_of("whole");
    q.signature_type = construct_signed_parts::signature_sha512;
    netbuf msg;
    tovu_packet<construct_signed_parts>::push(msg, q);
    construct_signed_parts r;
    tovu_packet<construct_signed_parts>::pop(msg, r);
    EXPECT_TRUE(msg.empty());
    ASSERT_EQ(r.chunks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.chunks[i].md5, q.chunks[i].md5);
        EXPECT_EQ(r.chunks[i].data.to_string(), q.chunks[i].data.to_string());
        EXPECT_EQ(r.chunks[i].no_cache, q.chunks[i].no_cache);
    }
    EXPECT_EQ(r.sha512, q.sha512);
    EXPECT_EQ(r.signature_type, construct_signed_parts::signature_sha512);

    // A message without extension reads as type 0; a damaged one fails.
    netbuf old = netbuf::from_string(std::string("F\0ab\x02\x01T\x01\x01\0\0", 11));
    tovu_packet<construct_signed_parts>::pop(old, r);
    EXPECT_EQ(r.signature_type, construct_signed_parts::signature_none);
    EXPECT_EQ(r.chunks.at(0).data.to_string(), "ab");
    netbuf bad = netbuf::from_string(std::string("F\0ab\x09\x01T\x01\x01\0\0", 11));
    EXPECT_EQ(package_test::error_of([&] { tovu_packet<construct_signed_parts>::pop(bad, r); }),
              "error parsing packet");
}

TEST_F(PartCache, ConcurrentSavesShareTheFolder) {
    std::vector<std::thread> threads;
    std::vector<int> results(4, -1);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<chunk> c;
            std::string whole;
            for (int i = 0; i < 10; ++i) {
                const std::string part = velmora_test::random_bytes(5000, unsigned(100 * t + i));
                c.push_back(carried(part));
                whole += part;
            }
            netbuf out;
            results[size_t(t)] = parts(c, whole).save(cache, out);
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(results, std::vector<int>(4, 0));
    EXPECT_EQ(names().size(), 40u);
}

}  // namespace
