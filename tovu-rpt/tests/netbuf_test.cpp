/*
 * Tests a byte buffer that is a list of views on reference-counted chunks, so that copies and
 * sub-ranges share memory and small views are merged when needed. Helpers look below the public
 * interface at view counts, chunk addresses and capacities, because the content alone would not
 * show whether bytes were copied or moved. Reading with to_string() merges the views, so tests
 * that care about the layout read with walk() instead. The later tests turn to the block caches
 * and sharing between threads, and to a long random run against plain strings.
 */
#include "tovu-rpt/netbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

namespace {

// A global object, so it is set up before any test runs. The install test below counts on a table
// being in place already.
const velmora_test::netbuf_start g_start;

int views(const netbuf& b) { return netbuf_imp::view_count(b.get_ptr()); }
// The view takes no count of its own on the chunk, so chunk_count() is not disturbed by looking.
// It must not be used after the buffer has let go of the chunk.
netbuf_imp::view view(const netbuf& b, int i) { return netbuf_imp::view_at(b.get_ptr(), i); }
// Equal addresses from this function are how the tests prove that two buffers share bytes instead
// of holding equal copies.
const char* view_data(const netbuf& b, int i) {
    netbuf_imp::view v = view(b, i);
    return v.c->data + v.offset;
}
// Counts views and not buffers: a buffer that holds the same chunk in two views adds two.
int chunk_count(const netbuf& b, int i) { return view(b, i).c->count.load(); }
int capacity(const netbuf& b, int i) { return view(b, i).c->capacity; }

// The letters repeat after 26, so byte i is known from its position and a piece taken from the
// wrong offset shows up.
std::string bytes(int n, char base = 'a') {
    std::string s;
    for (int i = 0; i < n; ++i)
        s.push_back(char(base + i % 26));
    return s;
}

// Content read through the iterator, which never merges views.
std::string walk(const netbuf& b) {
    std::string s;
    for (netbuf::iterator it(b); it.valid(); it.next()) {
        const char* d;
        int n;
        it.get(d, n);
        s.append(d, size_t(n));
    }
    return s;
}

// One view per call, none of them writable or mergeable in place.
netbuf from_views(const std::vector<int>& lengths) {
    // The views point straight into this static memory, which therefore outlives the buffers made
    // from it.
    static char pool[1 << 16];
    static int used = 0;
    netbuf b;
    for (int len : lengths) {
        // Starting over at 0 overwrites bytes that earlier views may still show, so a buffer must
        // not be used once another 64 KiB have been handed out.
        if (used + len > int(sizeof pool))
            used = 0;
        // The letter depends on the place in the pool and not on the place in the buffer, so tests
        // read the content back with walk() instead of assuming where it starts.
        for (int i = 0; i < len; ++i)
            pool[used + i] = char('A' + (used + i) % 26);
        // The last argument turns off compaction. Otherwise the number of views could differ from
        // the number of lengths given.
        b.append_raw_static(pool + used, len, false);
        used += len;
    }
    return b;
}

// Shared by several tests, so each sets it to 0 before use. The function frees nothing because the
// memory passed with it is static.
int g_freed = 0;
void count_free(void*) { ++g_freed; }

TEST(netbuf, empty_buffer) {
    netbuf b;
    EXPECT_EQ(b.size(), 0);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.to_string(), "");
    // Both start with other values to show that front() overwrites them even when there is nothing
    // to return.
    const char* d = "x";
    int n = 7;
    b.front(d, n, 10);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(b.find('\n', INT_MAX), -1);
    EXPECT_EQ(b.compare("", 0), 0);
    EXPECT_EQ(b.compare("a", 1), -1);
    EXPECT_FALSE(netbuf::iterator(b).valid());

    // Lengths of zero or less are ignored, and the view count at the end shows that not even an
    // empty view is added.
    b.append("abc", 0);
    b.append("abc", -1);
    b.prepend("abc", -1);
    EXPECT_EQ(b.allocate_back(0), nullptr);
    EXPECT_EQ(b.allocate_front(-3), nullptr);
    char* w = nullptr;
    b.wish_allocate_back(0, w, n);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(b.size(), 0);
    EXPECT_EQ(views(b), 0);
}

TEST(netbuf, install_keeps_the_first_table) {
    // Both calls come too late to change anything, and null does not remove the table that is
    // there.
    EXPECT_FALSE(netbuf::install(netbuf_impl));
    EXPECT_FALSE(netbuf::install(nullptr));
}

// Entry positions are a binary interface: call them by index.
TEST(netbuf, table_entries_in_fixed_order) {
    // Each cast must match the real signature of its slot, since the compiler cannot check it. If
    // the table were reordered, these calls would reach the wrong function.
    auto create = reinterpret_cast<void* (*)()>(netbuf_impl[2]);
    auto destroy = reinterpret_cast<void (*)(void*)>(netbuf_impl[1]);
    auto size = reinterpret_cast<int (*)(void*)>(netbuf_impl[4]);
    auto append_block = reinterpret_cast<void (*)(void*, char*, int, bool)>(netbuf_impl[6]);
    auto allocate = reinterpret_cast<char* (*)(void*, int, bool)>(netbuf_impl[7]);
    auto erase = reinterpret_cast<void (*)(void*, int, bool)>(netbuf_impl[10]);
    auto reserved_12 = reinterpret_cast<int (*)()>(netbuf_impl[12]);
    auto free_memory = reinterpret_cast<void (*)(void*)>(netbuf_impl[13]);
    auto alloc_block = reinterpret_cast<char* (*)(int)>(netbuf_impl[20]);
    auto reserved_21 = reinterpret_cast<int (*)()>(netbuf_impl[21]);
    auto append_raw_v1 = reinterpret_cast<void (*)(void*, char*, int, bool, bool,
                                                   void (*)(void*), void*)>(netbuf_impl[22]);
    auto find = reinterpret_cast<int (*)(void*, char, int)>(netbuf_impl[23]);
    auto compare = reinterpret_cast<int (*)(void*, const char*, int)>(netbuf_impl[24]);
    auto append_move = reinterpret_cast<void (*)(void*, void*, bool)>(netbuf_impl[26]);
    auto init_v1 = reinterpret_cast<void (*)(bool)>(netbuf_impl[27]);

    void* b = create();
    // The flag picks the end, true for the back. With "bcd" behind and "a" in front the content is
    // "abcd", and the block "ef" makes six bytes with 'e' at index 4.
    std::memcpy(allocate(b, 3, true), "bcd", 3);
    std::memcpy(allocate(b, 1, false), "a", 1);
    char* block = alloc_block(2);
    std::memcpy(block, "ef", 2);
    // The buffer takes over a block from alloc_block, so the caller must not free it afterwards.
    append_block(b, block, 2, true);
    append_block(b, alloc_block(1), 0, true);  // freed at once
    EXPECT_EQ(alloc_block(0), nullptr);
    EXPECT_EQ(size(b), 6);
    EXPECT_EQ(find(b, 'e', INT_MAX), 4);
    EXPECT_EQ(compare(b, "abcdef", 6), 0);
    erase(b, 1, false);
    EXPECT_EQ(compare(b, "bcdef", 5), 0);

    g_freed = 0;
    static char raw[] = "gh";
    append_raw_v1(b, raw, 2, true, false, count_free, nullptr);
    EXPECT_EQ(compare(b, "bcdefgh", 7), 0);

    void* other = create();
    std::memcpy(allocate(other, 1, true), "i", 1);
    // The source is emptied but remains a valid buffer that still needs its own destroy.
    append_move(b, other, true);
    EXPECT_EQ(size(other), 0);
    EXPECT_EQ(compare(b, "bcdefghi", 8), 0);

    EXPECT_EQ(reserved_12(), 0);
    EXPECT_EQ(reserved_21(), 0);
    free_memory(std::malloc(16));
    init_v1(false);  // after the first init: no effect
    destroy(other);
    destroy(b);
    destroy(nullptr);
    // Checked after b is destroyed, because until then b may still hold the caller's memory.
    EXPECT_EQ(g_freed, 1);
}

// The chunk sizes of the growth rule, with the caches on.
TEST(netbuf, growth_sizes) {
    // A new chunk gets the larger of the bytes needed and the growth size, rounded up to a size
    // class. The first chunk's growth is a quarter of the size plus 128: 1 byte gives 0 + 128,
    // which fits class 128, while 10 bytes give 2 + 128 = 130 and need class 512. 600 bytes are
    // above their growth size of 278 and take class 2048. 100000 is too large for a class and is
    // taken exactly.
    struct {
        int first;
        int expected_capacity;
    } cases[] = {{1, 128}, {10, 512}, {100, 512}, {400, 512}, {600, 2048}, {100000, 100000}};
    for (const auto& c : cases) {
        netbuf b;
        b.append(bytes(c.first));
        ASSERT_EQ(views(b), 1);
        EXPECT_EQ(capacity(b, 0), c.expected_capacity) << c.first;
    }

    // Later bytes go in place until the chunk is full; the next chunk counts
    // the views and a quarter of the size.
    netbuf b;
    b.append('a');
    const char* first = view_data(b, 0);
    // 1 + 127 bytes fill the 128-byte chunk to its end, so the next byte must open a second one.
    b.append(bytes(127));
    EXPECT_EQ(views(b), 1);
    EXPECT_EQ(view_data(b, 0), first);
    b.append('z');  // g = 1*128 + 129/4 + 128 = 288
    ASSERT_EQ(views(b), 2);
    EXPECT_EQ(capacity(b, 1), 512);
    EXPECT_EQ(b.to_string(), "a" + bytes(127) + "z");

    // The growth is capped at 1 MiB, above the caches.
    netbuf big = netbuf::from_string(std::string(8000000, 'x'));
    ASSERT_EQ(views(big), 1);
    EXPECT_EQ(capacity(big, 0), 8000000);
    // A quarter of the size would be about 2000000 bytes, so the cap decides here.
    big.append('y');
    ASSERT_EQ(views(big), 2);
    EXPECT_EQ(capacity(big, 1), 1048576);

    // Front allocations fill a new chunk from its end and then grow in place.
    netbuf f;
    // The 10 bytes sit at the end of the 512-byte chunk, at 512 - 10 = 502. The next 5 go right
    // before them, at 497, without a new view.
    char* p1 = f.allocate_front(10);
    ASSERT_EQ(views(f), 1);
    EXPECT_EQ(capacity(f, 0), 512);
    EXPECT_EQ(view(f, 0).offset, 502);
    char* p2 = f.allocate_front(5);
    EXPECT_EQ(p2, p1 - 5);
    EXPECT_EQ(views(f), 1);
}

TEST(netbuf, copies_and_sub_ranges_share_chunks) {
    netbuf b = netbuf::from_string(bytes(1000));
    ASSERT_EQ(views(b), 1);
    const char* data = view_data(b, 0);

    netbuf copy(b);
    EXPECT_EQ(view_data(copy, 0), data);
    EXPECT_EQ(chunk_count(b, 0), 2);

    // A sub-range is just another view with its own offset and length. It holds a count on the
    // whole chunk, however few bytes it shows.
    netbuf part(b, 100, 50);
    EXPECT_EQ(view_data(part, 0), data + 100);
    EXPECT_EQ(part.to_string(), bytes(1000).substr(100, 50));
    EXPECT_EQ(chunk_count(b, 0), 3);

    netbuf assigned;
    assigned = b;
    EXPECT_EQ(view_data(assigned, 0), data);
    // Self-assignment must neither drop the chunk nor raise its count, which stays at four: b,
    // copy, part and assigned.
    assigned = assigned;
    EXPECT_EQ(view_data(assigned, 0), data);
    EXPECT_EQ(chunk_count(b, 0), 4);

    // The order becomes part, "head", b. Two of the three views are on b's chunk, so its count
    // goes from 4 to 6.
    netbuf joined = netbuf::from_string("head");
    joined.append(b);
    joined.prepend(part);
    ASSERT_EQ(views(joined), 3);
    EXPECT_EQ(view_data(joined, 0), data + 100);
    EXPECT_EQ(view_data(joined, 2), data);
    EXPECT_EQ(chunk_count(b, 0), 6);

    netbuf moved;
    moved.append_move(joined);
    EXPECT_TRUE(joined.empty());
    EXPECT_EQ(chunk_count(b, 0), 6);  // moving changes no count
    EXPECT_EQ(moved.size(), 50 + 4 + 1000);
}

TEST(netbuf, sub_range_clipping) {
    // Two views, of 10 and 6 bytes, so that ranges can cross or touch the border: offset 8 with
    // length 5 takes "89" from the first and "abc" from the second. A length past the end is cut,
    // but a negative offset gives an empty buffer and is not moved up to 0.
    netbuf b = netbuf::from_string("0123456789");
    b.append(netbuf::from_string("abcdef"));
    struct {
        int offset, length;
        const char* expected;
    } cases[] = {
        {0, INT_MAX, "0123456789abcdef"}, {3, 4, "3456"}, {8, 5, "89abc"}, {10, 6, "abcdef"},
        {12, 100, "cdef"},                {16, 1, ""},    {40, 1, ""},     {2, 0, ""},
        {2, -1, ""},                      {-1, 3, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(netbuf(b, c.offset, c.length).to_string(), c.expected)
            << c.offset << "," << c.length;
}

TEST(netbuf, appending_to_a_copy_leaves_the_original) {
    netbuf b = netbuf::from_string("0123456789");
    {
        netbuf copy(b);
        // The chunk is shared, so the new bytes go into chunks of the copy's own. The content is
        // then "y0123456789x", and erasing three bytes leaves "23456789x".
        copy.append("x");
        copy.prepend("y");
        copy.erase_front(3);
        EXPECT_EQ(walk(copy), "23456789x");
        EXPECT_EQ(walk(b), "0123456789");
        b.append("z");  // shared: not in place either
        EXPECT_EQ(views(b), 2);
        EXPECT_EQ(walk(copy), "23456789x");
    }
    // Alone again: in place.
    netbuf c = netbuf::from_string("abc");
    {
        // The copy is gone again at the closing brace, which brings the count back to one.
        // In-place appending depends on the count at that moment, not on whether the chunk was
        // ever shared.
        netbuf copy(c);
    }
    c.append("d");
    EXPECT_EQ(views(c), 1);
    EXPECT_EQ(c.to_string(), "abcd");
}

// max 40 on the given views: the merged run's length and the views after.
TEST(netbuf, front_merge_rule) {
    // If the whole buffer fits in max, everything is merged: 30 + 5 with max 40 gives 35.
    // Otherwise the run takes views from the front while each is at most max / 2 and the sum stays
    // within max, so 10, 15, 15, 15 stops at 40. With 21, 5, 30 the first view is already above 20
    // and stays alone. The first view is returned whole even when it is longer than max, as with 5
    // and max 2.
    struct {
        std::vector<int> lengths;
        int max;
        int run;
        int views_after;
    } cases[] = {
        {{10, 10, 100}, 40, 20, 2},  {{10, 15, 15, 15}, 40, 40, 2}, {{30, 20}, 40, 30, 2},
        {{30, 5}, 40, 35, 1},        {{10, 100}, 40, 10, 2},        {{5}, 2, 5, 1},
        {{10, 10, 10}, 0, 10, 3},    {{1, 2, 3, 4}, INT_MAX, 10, 1},
        // Views of exactly max / 2 are taken.
        {{10, 20, 5, 30}, 40, 35, 2}, {{20, 5, 30}, 40, 25, 2},   {{21, 5, 30}, 40, 21, 3},
    };
    for (const auto& c : cases) {
        netbuf b = from_views(c.lengths);
        // Read with walk() both times, because to_string() would merge the views that are being
        // counted.
        std::string before = walk(b);
        const char* d;
        int n;
        b.front(d, n, c.max);
        EXPECT_EQ(n, c.run) << testing::PrintToString(c.lengths);
        EXPECT_EQ(views(b), c.views_after) << testing::PrintToString(c.lengths);
        EXPECT_EQ(std::string(d, size_t(n)), before.substr(0, size_t(n)));
        EXPECT_EQ(walk(b), before);
    }

    // Unchanged means the same memory.
    netbuf b = from_views({30, 20});
    const char* start = view_data(b, 0);
    const char* d;
    int n;
    b.front(d, n, 40);
    EXPECT_EQ(d, start);

    // whole merges everything into one chunk of exactly the size (rounded to
    // its class).
    netbuf w = from_views({100, 200, 300});
    // Merging leaves no room for growth beyond the class: 600 bytes go into class 2048.
    w.whole(d, n);
    EXPECT_EQ(n, 600);
    EXPECT_EQ(views(w), 1);
    EXPECT_EQ(capacity(w, 0), 2048);
}

TEST(netbuf, compaction_above_128_views) {
    // Added without a check, then the next allocate compacts first.
    g_freed = 0;
    static char raw[129];
    netbuf b;
    // Each byte is a chunk of its own with its own free call, so the counter shows whether the
    // merge let go of all of them. The last argument skips the check on the number of views.
    for (int i = 0; i < 129; ++i) {
        raw[i] = char('a' + i % 26);
        b.append_raw(raw + i, 1, false, count_free, nullptr, false);
    }
    EXPECT_EQ(views(b), 129);
    // The check finds 129 views, above 128, and merges them first. The byte then fits into the
    // merged chunk, so one view is left and not two.
    b.append('!');
    EXPECT_EQ(views(b), 1);
    EXPECT_EQ(g_freed, 129);  // caller chunks released by the merge
    EXPECT_EQ(b.to_string(), std::string(raw, 129) + "!");

    // allocate checks before adding: 129 views survive until the next one.
    netbuf c = from_views(std::vector<int>(128, 1));
    // 128 views are not above the limit yet, so this call adds the 129th and the next one merges.
    c.allocate_back(1)[0] = 'x';
    EXPECT_EQ(views(c), 129);
    c.allocate_back(1)[0] = 'y';
    EXPECT_EQ(views(c), 1);
    EXPECT_EQ(c.size(), 130);

    // Adding a buffer, a moved buffer or compacting raw memory checks after.
    struct {
        const char* what;
        void (*add)(netbuf&);
    } adders[] = {
        {"append", [](netbuf& t) { t.append(netbuf::from_string("z")); }},
        {"prepend", [](netbuf& t) { t.prepend(netbuf::from_string("z")); }},
        {"append_move", [](netbuf& t) {
             netbuf o = netbuf::from_string("z");
             t.append_move(o);
         }},
        {"append_raw", [](netbuf& t) { t.append_raw_static("z", 1, true); }},
        {"copy", [](netbuf& t) {
             t.append_raw_static("z", 1, false);
             t = netbuf(t, 0, INT_MAX);
         }},
    };
    for (const auto& a : adders) {
        // Starts exactly at the limit with 128 one-byte views. The added byte makes 129, and a
        // check made after adding leaves a single view.
        netbuf t = from_views(std::vector<int>(128, 1));
        a.add(t);
        EXPECT_EQ(views(t), 1) << a.what;
        EXPECT_EQ(t.size(), 129) << a.what;
    }
    // The counterpart of the append_raw case above: with compaction turned off the extra view
    // stays.
    netbuf t = from_views(std::vector<int>(128, 1));
    t.append_raw_static("z", 1, false);
    EXPECT_EQ(views(t), 129);
}

TEST(netbuf, caller_memory) {
    // Length 0: the free function runs at once and nothing is added.
    g_freed = 0;
    netbuf b;
    // The callback has to run even though nothing is added, or a caller who has handed over memory
    // would leak it.
    b.append_raw(nullptr, 0, true, count_free, nullptr, true);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(views(b), 0);

    // The free function runs when the last view goes.
    g_freed = 0;
    char* mem = static_cast<char*>(std::malloc(10));
    std::memcpy(mem, "0123456789", 10);
    // The function gets the pointer passed after it, which here is the memory itself.
    b.append_raw(mem, 10, false, [](void* p) {
        ++g_freed;
        std::free(p);
    }, mem, true);
    EXPECT_EQ(view_data(b, 0), mem);
    {
        // The copy shows just three bytes but keeps the whole block alive, so clearing b must not
        // free it. The callback runs when the copy leaves this scope.
        netbuf copy(b, 2, 3);
        b.clear();
        EXPECT_EQ(g_freed, 0);
        EXPECT_EQ(copy.to_string(), "234");
    }
    EXPECT_EQ(g_freed, 1);

    // Writable caller memory takes new bytes in place once erased; read-only
    // memory does not.
    for (bool writable : {true, false}) {
        static char area[10];
        std::memcpy(area, "0123456789", 10);
        netbuf w;
        w.append_raw(area, 10, writable, nullptr, nullptr, true);
        // Leaves five free bytes at the end of the area. Writable memory then has "ab" written
        // over "56", while read-only memory keeps its bytes and the new ones go to another chunk.
        w.erase_back(5);
        w.append("ab");
        EXPECT_EQ(w.to_string(), "01234ab");
        EXPECT_EQ(views(w), 1);  // merged by to_string either way
        EXPECT_EQ(std::string(area, 7), writable ? "01234ab" : "0123456");
    }
}

TEST(netbuf, append_raw_rehomes_a_small_end_view) {
    netbuf b;
    b.append('x');  // 1 byte in a 128-byte chunk
    const char* old = view_data(b, 0);
    // Appends go to the last view, so once raw memory follows, the 127 free bytes behind 'x' could
    // not be used any more. The byte is copied to a chunk of fitting size and the old chunk is let
    // go.
    b.append_raw_static("raw", 3, true);
    ASSERT_EQ(views(b), 2);
    EXPECT_NE(view_data(b, 0), old);
    EXPECT_EQ(capacity(b, 0), 1);  // exact: the 128 class is not below 2
    EXPECT_EQ(walk(b), "xraw");

    // A view that fills half its chunk or more stays.
    netbuf c = netbuf::from_string(std::string(100, 'c'));
    // The 100 bytes took a 512-byte chunk, so these 200 fit in place and 300 of 512 are used.
    c.append(std::string(200, 'c'));  // 300 of 512
    old = view_data(c, 0);
    c.append_raw_static("r", 1, true);
    EXPECT_EQ(view_data(c, 0), old);
}

TEST(netbuf, append_move_of_strings) {
    // With compact set, strings below 4096 bytes are copied and longer ones are taken over with
    // their memory. Without it even 100 bytes are taken over.
    struct {
        size_t length;
        bool compact;
        bool adopted;
    } cases[] = {{5000, true, true}, {100, true, false}, {4095, true, false},
                 {4096, true, true}, {100, false, true}};
    for (const auto& c : cases) {
        std::string s(c.length, 's');
        // Noted before the move, to compare with the last view. The lengths are beyond what a
        // string stores inside itself, so moving it keeps this address.
        const char* p = s.data();
        netbuf b = netbuf::from_string("x");
        b.append_move(s, c.compact);
        // The string is left empty even when its bytes were copied.
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(b.size(), int(c.length) + 1);
        EXPECT_EQ(view_data(b, views(b) - 1) == p, c.adopted) << c.length;
        EXPECT_EQ(walk(b), "x" + std::string(c.length, 's'));
    }
}

TEST(netbuf, wish_allocate_back) {
    netbuf b;
    b.append('a');
    char* d;
    int n;
    // The wish is a hint for when new memory is needed, not a limit. All the bytes returned count
    // as content at once, so the caller must erase those it did not fill, here 127 - 3 = 124.
    b.wish_allocate_back(10, d, n);
    EXPECT_EQ(n, 127);  // every free byte of the end chunk
    EXPECT_EQ(d, view_data(b, 0) + 1);
    EXPECT_EQ(b.size(), 128);
    std::memset(d, 'b', 3);
    b.erase_back(n - 3);
    EXPECT_EQ(b.to_string(), "abbb");

    // A shared end chunk: a new one for the wish.
    netbuf copy(b);
    b.wish_allocate_back(10, d, n);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(views(b), 2);
    // The new chunk takes the class for the wish alone. The growth rule would have given 128 +
    // 14/4 + 128 = 259 and so class 512.
    EXPECT_EQ(capacity(b, 1), 128);
}

TEST(netbuf, erase_and_copy_out_clip) {
    netbuf b = netbuf::from_string("01234");
    b.append(netbuf::from_string("56789"));

    char dst[16];
    // The dots show where writing stopped: bytes past the content must stay untouched when more is
    // asked for than there is.
    std::memset(dst, '.', sizeof dst);
    b.copy_front(dst, 12);
    EXPECT_EQ(std::string(dst, 16), "0123456789......");
    EXPECT_EQ(b.size(), 10);

    std::memset(dst, '.', sizeof dst);
    b.copy_back(dst, 7);
    // The last seven bytes are copied in their normal order, starting at dst[0].
    EXPECT_EQ(std::string(dst, 8), "3456789.");
    std::memset(dst, '.', sizeof dst);
    // Asking for too much copies everything, again from dst[0], and leaves no gap for the missing
    // bytes.
    b.copy_back(dst, 12);
    EXPECT_EQ(std::string(dst, 11), "0123456789.");
    EXPECT_EQ(b.size(), 10);

    std::memset(dst, '.', sizeof dst);
    b.take_back(dst, 3);
    EXPECT_EQ(std::string(dst, 4), "789.");
    b.take_front(dst, 2);
    EXPECT_EQ(std::string(dst, 2), "01");
    EXPECT_EQ(walk(b), "23456");

    std::memset(dst, '.', sizeof dst);
    // 100 is more than dst can hold, which works here because just the five remaining bytes are
    // written.
    b.take_back(dst, 100);
    EXPECT_EQ(std::string(dst, 6), "23456.");
    EXPECT_TRUE(b.empty());

    b = netbuf::from_string("abcdef");
    b.erase_front(0);
    b.erase_front(-2);
    b.erase_back(0);
    EXPECT_EQ(b.size(), 6);
    b.erase_front(2);
    b.erase_back(1);
    EXPECT_EQ(b.to_string(), "cde");
    b.erase_front(3);
    EXPECT_TRUE(b.empty());
    b = netbuf::from_string("abc");
    b.erase_back(50);
    EXPECT_TRUE(b.empty());
}

TEST(netbuf, find_and_compare) {
    netbuf b = from_views({4, 4});  // "ABCD" "EFGH"-like, see from_views
    std::string s = walk(b);
    // Index 5 lies in the second view. The second argument is how many bytes are searched, so 5
    // covers indexes 0 to 4 and misses it, while 6 finds it.
    EXPECT_EQ(b.find(s[5], INT_MAX), 5);
    EXPECT_EQ(b.find(s[5], 5), -1);
    EXPECT_EQ(b.find(s[5], 6), 5);
    EXPECT_EQ(b.find(s[0], 0), -1);
    EXPECT_EQ(b.find('\n', INT_MAX), -1);

    netbuf lines = netbuf::from_string("one");
    lines.append(netbuf::from_string("\ntwo\n"));
    EXPECT_EQ(lines.find('\n', INT_MAX), 3);

    netbuf abc = netbuf::from_string("ab");
    abc.append(netbuf::from_string("c"));
    EXPECT_EQ(abc.compare("abc", 3), 0);
    // When one content is the start of the other, the shorter one sorts first.
    EXPECT_EQ(abc.compare("abcd", 4), -1);
    EXPECT_EQ(abc.compare("ab", 2), 1);
    EXPECT_LT(abc.compare("abd", 3), 0);
    EXPECT_GT(abc.compare("abb", 3), 0);
    // As a signed char 0xff would be -1 and sort before 'b', turning the sign of the result
    // around.
    EXPECT_LT(abc.compare("a\xff", 2), 0);  // bytes compare unsigned
}

TEST(netbuf, handles_and_bodies) {
    netbuf b = netbuf::from_string("body");
    // The handle is left null and the body now belongs to the caller. Some handle has to adopt it
    // again, or it is never freed.
    void* body = b.detach_ptr();
    EXPECT_EQ(b.get_ptr(), nullptr);

    // True makes a copy, as assign_from_ptr does, and leaves the body with its owner. False takes
    // the body over, so that may be done just once.
    netbuf copied(body, true);
    netbuf assigned;
    assigned.assign_from_ptr(body);
    netbuf adopted(body, false);
    EXPECT_EQ(adopted.get_ptr(), body);
    // Changes the body itself; the two copies have bodies of their own and keep the old content.
    adopted.append("!");
    EXPECT_EQ(copied.to_string(), "body");
    EXPECT_EQ(assigned.to_string(), "body");
    EXPECT_EQ(adopted.to_string(), "body!");

    b.swap(adopted);  // the emptied handle may be swapped and destroyed
    EXPECT_EQ(b.get_ptr(), body);
    EXPECT_EQ(adopted.get_ptr(), nullptr);

    // With an explicit length the zero byte is content. The bare literal in the next check ends at
    // its first zero byte, which gives size 1.
    netbuf z = netbuf::from_string(std::string("a\0b", 3));
    EXPECT_EQ(z.size(), 3);
    EXPECT_EQ(netbuf::from_string("a\0b").size(), 1);
    EXPECT_EQ(netbuf::from_buffer("xyz", 0).size(), 0);
    EXPECT_EQ(netbuf::from_buffer("xyz", -1).size(), 0);
}

TEST(netbuf, self_append_is_safe) {
    netbuf b = from_views({3, 4});
    std::string s = walk(b);
    // The source changes while it is being read. Without care the loop over its views could run on
    // into those just added.
    b.append(b);
    EXPECT_EQ(walk(b), s + s);
    b.prepend(b);
    EXPECT_EQ(walk(b), s + s + s + s);
    // Moving a buffer onto itself must change nothing; emptying the source afterwards would lose
    // everything.
    b.append_move(b);
    EXPECT_EQ(walk(b), s + s + s + s);
}

TEST(netbuf, append_from_back_and_iterators) {
    netbuf b = from_views({3, 4, 5});
    std::string all = walk(b);
    // The last n bytes in their normal order, added to what the string holds already. Six bytes
    // are the five of the last view and one of the view before it.
    struct {
        int n;
        std::string expected;
    } cases[] = {{0, ""}, {-1, ""}, {1, all.substr(11)}, {6, all.substr(6)}, {50, all}};
    for (const auto& c : cases) {
        std::string s = "pre";
        b.append_from_back(s, c.n);
        EXPECT_EQ(s, "pre" + c.expected) << c.n;
    }
    EXPECT_EQ(views(b), 3);

    netbuf::iterator it(b);
    it.next();
    // The copy starts at the same view and then moves on alone, so running it off the end leaves
    // the first iterator valid.
    netbuf::iterator second(it);
    const char* d;
    int n;
    second.get(d, n);
    EXPECT_EQ(n, 4);
    second.next();
    second.next();
    EXPECT_FALSE(second.valid());
    EXPECT_TRUE(it.valid());
}

TEST(netbuf, memchecker_zero_fills_heap_chunks) {
    // A global switch, so it is turned off again before the check and other tests do not run with
    // it. 100000 bytes are above the cached classes, which makes this a heap chunk.
    netbuf_imp::netbuf_memchecker = true;
    netbuf b;
    char* p = b.allocate_back(100000);
    netbuf_imp::netbuf_memchecker = false;
    EXPECT_EQ(std::count(p, p + 100000, 0), 100000);
}

TEST(netbuf, size_class_caches) {
    int64_t ceiling = 0;
    // The table ends with an entry of size 0.
    for (netbuf_imp::size_class* k = netbuf_imp::size_classes; k->size; ++k) {
        ASSERT_NE(k->cache, nullptr);
        std::printf("class %6d: %3d of %3d batches left, %4d blocks free\n", k->size,
                    k->cache->batches_left(), k->batches_left, k->cache->free_blocks());
        // Computed in 64 bits, since size times batches times items, added up over the classes,
        // could be too large for an int.
        ceiling += int64_t(k->size) * k->batches_left * k->batch_items;
    }
    std::printf("cache ceiling: %lld bytes\n", (long long)ceiling);

    // A released block goes to the tail of the thread's stash, behind the
    // blocks the stash already holds; the count of free blocks covers it.
    auto* cache = netbuf_imp::size_classes[0].cache;
    // Runs on a new thread so that blocks left in the main thread's stash by earlier tests cannot
    // change which block comes next.
    std::thread([cache] {
        netbuf a = netbuf::from_string("a");
        const char* block = view(a, 0).c->data;
        int free_before = cache->free_blocks();
        a.clear();
        EXPECT_EQ(cache->free_blocks(), free_before + 1);
        netbuf next = netbuf::from_string("b");
        EXPECT_NE(view(next, 0).c->data, block);
        EXPECT_EQ(cache->free_blocks(), free_before);
    }).join();
}

// Eight threads take and give back blocks at once, also blocks taken by
// another thread. Nothing is lost or counted twice: once the threads have
// ended (returning their stashes) every block is free again. Small blocks
// stay within the stashes; large ones (a stash holds at most 1 MiB) pass
// through the shared list in batches.
TEST(netbuf, size_class_stashes_return_at_thread_end) {
    for (const int item : {100, 40000}) {
        SCOPED_TRACE(item);
        // 400 blocks in all. At 100 bytes they come to 40000 and never fill a stash, while at
        // 40000 bytes a stash of 1 MiB is full after 26 blocks.
        const int items = 8, batches = 50, total = items * batches;
        tovu::simple_item_cache<netbuf_imp::cache_mem> cache(item, items, batches);
        std::vector<std::vector<netbuf_imp::cache_mem*>> handed(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&cache, &handed, item, t] {
                std::vector<netbuf_imp::cache_mem*> held;
                for (int round = 0; round < 2000; ++round) {
                    if (auto* p = cache.pop()) {
                        // Overwrites the whole block, so anything the cache still kept inside a
                        // block it had handed out would be lost.
                        std::memset(p, t, size_t(item));
                        held.push_back(p);
                    }
                    // Each round takes one block and gives one back once more than round % 40 are
                    // held. A thread therefore holds at most 39 between rounds, 312 for all eight,
                    // which leaves some of the 400 for the stashes.
                    if (held.size() > size_t(round % 40)) {
                        cache.push(held.back());
                        held.pop_back();
                    }
                }
                handed[size_t(t)] = held;  // given back by the next thread
            });
        for (auto& th : threads)
            th.join();
        threads.clear();
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&cache, &handed, t] {
                // Each thread gives back what its neighbour took, thread 7 that of thread 0. The
                // first threads were joined before, so the lists can be read without a lock.
                for (auto* p : handed[size_t((t + 1) % 8)])
                    cache.push(p);
            });
        for (auto& th : threads)
            th.join();
        // Blocks come into being a batch at a time, so just the batches carved so far can be
        // counted as free.
        EXPECT_EQ(cache.free_blocks(), (batches - cache.batches_left()) * items);
        // All blocks of the carved batches come back out, each once.
        std::set<netbuf_imp::cache_mem*> seen;
        // Goes on until the cache has nothing more to give, which also carves the batches left
        // over. The set catches a block that is handed out twice.
        while (auto* p = cache.pop()) {
            EXPECT_TRUE(seen.insert(p).second);
            if (seen.size() > size_t(total))
                break;
        }
        EXPECT_EQ(seen.size(), size_t(total));
        for (auto* p : seen)
            cache.push(p);
        EXPECT_EQ(cache.free_blocks(), total);
    }
}

// Copies of one buffer change on many threads: counts are atomic and shared
// chunks stay read-only.
TEST(netbuf, shared_chunks_across_threads) {
    netbuf shared = netbuf::from_string(bytes(3000));
    std::vector<netbuf> copies(8, shared);
    std::vector<std::thread> threads;
    // Ints and not bools, because a vector of bools packs several into one byte and the threads
    // would write to the same memory.
    std::vector<int> ok(copies.size(), 0);
    for (size_t t = 0; t < copies.size(); ++t) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            netbuf& mine = copies[t];
            bool good = true;
            for (int i = 0; i < 2000; ++i) {
                // Each round erases one byte and adds 501, and the buffer is cut back to 3000 once
                // it is above 6000. It never gets shorter than 3000, so the 500 bytes from i % 100
                // are always there and part ends with 501.
                netbuf part(mine, i % 100, 500);
                part.append(char('0' + t));
                mine.erase_front(1);
                mine.append(part);
                if (mine.size() > 6000)
                    mine = netbuf(mine, 0, 3000);
                good = good && part.size() == 501;
            }
            ok[t] = good;
        });
    }
    for (auto& th : threads)
        th.join();
    for (int v : ok)
        EXPECT_TRUE(v);
    EXPECT_EQ(walk(shared), bytes(3000));
}

// A million random operations on a few buffers, each checked against a
// plain string after every step.
TEST(netbuf, differential_against_string_model) {
    constexpr int kSlots = 4;
    constexpr int kOps = 1000000;
    constexpr int kMaxSize = 2000;
    // The fixed seed repeats the same sequence, so the operation number printed with a failure
    // leads back to the same state.
    std::mt19937 rng(20240611);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    // Filled once and not changed afterwards, because the views from append_raw_static point
    // straight into it.
    static char pool[8192];
    for (size_t i = 0; i < sizeof pool; ++i)
        pool[i] = char(rng());
    auto some = [&](int n) { return std::string(pool + rnd(0, int(sizeof pool) - n), size_t(n)); };

    netbuf buf[kSlots];
    std::string model[kSlots];
    int raw_live = 0;
    // The token is an array of two pointers, the memory and the live counter. The memory is freed
    // before the array, since its address is read from there.
    auto raw_free = [](void* p) {
        --*static_cast<int*>(static_cast<void**>(p)[1]);
        std::free(static_cast<void**>(p)[0]);
        delete[] static_cast<void**>(p);
    };
    char dst[kMaxSize * 3];

    for (int op = 0; op < kOps; ++op) {
        int s = rnd(0, kSlots - 1);
        netbuf& b = buf[s];
        std::string& m = model[s];
        // May equal s, so operations of a buffer with itself are covered too.
        int o = rnd(0, kSlots - 1);
        int kind = rnd(0, 27);
        switch (kind) {
        case 0:
        case 1: {
            std::string d = some(rnd(0, 300));
            b.append(d.data(), int(d.size()));
            m += d;
            break;
        }
        case 2: {
            std::string d = some(rnd(0, 300));
            b.prepend(d);
            m = d + m;
            break;
        }
        case 3: {
            char c = char(rng());
            b.append(c);
            m += c;
            break;
        }
        case 4: {
            // Copied first, because with o equal to s the source is the string being changed.
            std::string other = model[o];
            b.append(buf[o]);
            m += other;
            break;
        }
        case 5: {
            std::string other = model[o];
            b.prepend(buf[o]);
            m = other + m;
            break;
        }
        case 6: {
            // A self-move leaves the buffer as it is, but the model below would be cleared, so
            // this case is left out.
            if (o == s)
                break;
            b.append_move(buf[o]);
            m += model[o];
            model[o].clear();
            break;
        }
        case 7: {
            int n = rnd(0, 200);
            // One byte more than needed, so that a length of 0 still gives a real pointer to free.
            char* mem = static_cast<char*>(std::malloc(size_t(n) + 1));
            std::string d = some(n);
            std::memcpy(mem, d.data(), size_t(n));
            void** token = new void*[2]{mem, &raw_live};
            // Raised before the call, because with n = 0 the callback may run inside it.
            ++raw_live;
            b.append_raw(mem, n, rnd(0, 1) == 1, raw_free, token, rnd(0, 3) != 0);
            m += d;
            break;
        }
        case 8: {
            int n = rnd(0, 100);
            int at = rnd(0, int(sizeof pool) - n);
            b.append_raw_static(pool + at, n, rnd(0, 1) == 1);
            m.append(pool + at, size_t(n));
            break;
        }
        case 9: {
            // One time in five the length is multiplied by 20, so strings reach the sizes that are
            // taken over and not copied: 250 becomes 5000. The remainder keeps the length below
            // 6000 and so within the pool.
            std::string d = some(rnd(0, 300) * (rnd(0, 4) == 0 ? 20 : 1) % 6000);
            bool compact = rnd(0, 1) == 1;
            std::string moved = d;
            b.append_move(moved, compact);
            EXPECT_TRUE(moved.empty());
            m += d;
            break;
        }
        case 10: {
            // The range is drawn from m's size but applied to the other buffer, so it often
            // reaches past the end or starts behind it.
            int off = rnd(-1, int(m.size()) + 2);
            int len = rnd(0, 5) == 0 ? INT_MAX : rnd(-1, int(m.size()) + 2);
            netbuf part(buf[o], off, len);
            std::string expect;
            if (off >= 0 && len > 0 && size_t(off) < model[o].size())
                expect = model[o].substr(size_t(off), size_t(len));
            b = part;
            m = expect;
            break;
        }
        case 11:
        case 12: {
            int n = rnd(-2, int(m.size()) + 2);
            bool back = kind == 12;
            back ? b.erase_back(n) : b.erase_front(n);
            if (n > 0) {
                size_t k = std::min(size_t(n), m.size());
                back ? m.erase(m.size() - k) : m.erase(0, k);
            }
            break;
        }
        case 13:
        case 14: {
            int n = rnd(-1, std::min(int(m.size()) + 2, kMaxSize));
            // Filled one byte further than asked for, so that dst[k] tells whether a byte too many
            // was written.
            std::memset(dst, 0x5a, size_t(n > 0 ? n : 0) + 1);
            bool back = kind == 14;
            back ? b.take_back(dst, n) : b.take_front(dst, n);
            if (n > 0) {
                size_t k = std::min(size_t(n), m.size());
                std::string want = back ? m.substr(m.size() - k) : m.substr(0, k);
                ASSERT_EQ(std::string(dst, k), want) << op;
                ASSERT_EQ(dst[k], 0x5a) << op;
                back ? m.erase(m.size() - k) : m.erase(0, k);
            }
            break;
        }
        case 15: {
            int n = rnd(0, std::min(int(m.size()) + 2, kMaxSize));
            b.copy_front(dst, n);
            size_t k = std::min(size_t(n), m.size());
            ASSERT_EQ(std::string(dst, k), m.substr(0, k)) << op;
            break;
        }
        case 16: {
            int max = rnd(0, 3) == 0 ? INT_MAX : rnd(-1, int(m.size()) + 10);
            const char* d;
            int n;
            b.front(d, n, max);
            // How much is merged is up to the buffer; any beginning of the content is accepted.
            // The full length is required just when max covers everything.
            ASSERT_LE(size_t(n), m.size()) << op;
            ASSERT_EQ(std::string(d ? d : "", size_t(n)), m.substr(0, size_t(n))) << op;
            if (max >= int(m.size())) {
                ASSERT_EQ(size_t(n), m.size()) << op;
            }
            break;
        }
        case 17: {
            char c = rnd(0, 3) == 0 ? '\n' : char(rng());
            int max = rnd(0, 2) == 0 ? INT_MAX : rnd(-1, int(m.size()) + 2);
            // Cutting the model to max bytes first gives the same limit as in find().
            size_t want = max > 0 ? m.substr(0, size_t(max)).find(c) : std::string::npos;
            ASSERT_EQ(b.find(c, max), want == std::string::npos ? -1 : int(want)) << op;
            break;
        }
        case 18: {
            std::string d = m;
            int r = rnd(0, 3);
            // The value is never 0, so the byte really changes. A result of 3 for r, or an empty
            // buffer with r of 0 or 1, leaves the strings equal.
            if (r == 0 && !d.empty())
                d[size_t(rnd(0, int(d.size()) - 1))] ^= char(1 + rnd(0, 254));
            else if (r == 1 && !d.empty())
                d.resize(size_t(rnd(0, int(d.size()) - 1)));
            else if (r == 2)
                d += some(rnd(1, 5));
            int got = b.compare(d.data(), int(d.size()));
            int want = m.compare(d);
            // The signs are compared and not the values, because std::string promises no more than
            // that.
            ASSERT_EQ(got < 0, want < 0) << op;
            ASSERT_EQ(got > 0, want > 0) << op;
            break;
        }
        case 19:
        case 20: {
            int n = rnd(-1, 300);
            bool back = kind == 19;
            char* p = back ? b.allocate_back(n) : b.allocate_front(n);
            if (n <= 0) {
                ASSERT_EQ(p, nullptr);
                break;
            }
            std::string d = some(n);
            std::memcpy(p, d.data(), size_t(n));
            back ? m += d : m = d + m;
            break;
        }
        case 21: {
            char* p;
            int n;
            b.wish_allocate_back(rnd(-1, 400), p, n);
            if (n > 0) {
                int used = rnd(0, n);
                // The free space offered may be larger than the pool, so the amount filled is
                // capped at 8000 and the rest is given back.
                std::string d = some(std::min(used, 8000));
                used = int(d.size());
                std::memcpy(p, d.data(), size_t(used));
                b.erase_back(n - used);
                m += d;
            }
            break;
        }
        case 22:
            // Merging all views happens in one out of ten of these cases, so that fragmented
            // buffers live long enough to be tested. Otherwise the buffer is cleared.
            if (rnd(0, 9) == 0) {
                ASSERT_EQ(b.to_string(), m) << op;
            } else {
                b.clear();
                m.clear();
            }
            break;
        case 23:
            b.swap(buf[o]);
            m.swap(model[o]);
            break;
        case 24:
            b = buf[o];
            m = model[o];
            break;
        case 25: {
            std::string s2 = "<";
            int n = rnd(-1, int(m.size()) + 2);
            b.append_from_back(s2, n);
            size_t k = n > 0 ? std::min(size_t(n), m.size()) : 0;
            ASSERT_EQ(s2, "<" + m.substr(m.size() - k)) << op;
            break;
        }
        // Goes through the function table, since this is about a block the caller has allocated
        // and hands over. With n = 0 the block is null and must still be accepted.
        case 26: {
            auto append_block =
                reinterpret_cast<void (*)(void*, char*, int, bool)>(netbuf_impl[6]);
            auto alloc_block = reinterpret_cast<char* (*)(int)>(netbuf_impl[20]);
            int n = rnd(0, 100);
            std::string d = some(n);
            char* block = alloc_block(n);
            if (n > 0)
                std::memcpy(block, d.data(), size_t(n));
            bool back = rnd(0, 1) == 1;
            append_block(b.get_ptr(), block, n, back);
            back ? m += d : m = d + m;
            break;
        }
        case 27:
            if (rnd(0, 49) == 0) {
                ASSERT_EQ(walk(b), m) << op;
            }
            break;
        }

        ASSERT_EQ(b.size(), int(m.size())) << "op " << op << " kind " << kind;
        ASSERT_EQ(b.compare(m.data(), int(m.size())), 0) << "op " << op << " kind " << kind;
        // Appending a buffer to itself doubles it, so without this cut the sizes would run away.
        // 2300 bytes lose 1300 from the front and keep 1000, in the buffer and the model alike.
        for (int i = 0; i < kSlots; ++i) {
            if (model[i].size() > kMaxSize) {
                int cut = int(model[i].size()) - kMaxSize / 2;
                buf[i].erase_front(cut);
                model[i].erase(0, size_t(cut));
            }
        }
    }
    for (int i = 0; i < kSlots; ++i) {
        EXPECT_EQ(walk(buf[i]), model[i]);
        // The last views have to go before the counter is checked, as they may still hold memory
        // given by the caller.
        buf[i].clear();
    }
    EXPECT_EQ(raw_live, 0);  // every caller chunk released exactly once
}

}  // namespace
