// netbuf: the byte buffer every subsystem passes around.
//
// A buffer is a queue of views onto reference-counted chunks. Copies,
// sub-ranges, appends and prepends of buffers share chunks and copy no bytes;
// new bytes go in place into an end chunk while this buffer is its only user.
//
// The handle holds one body pointer and runs every operation through one
// implementation table. A process uses exactly one table (the first given to
// install), so buffers cross library boundaries as bare body pointers and all
// chunk code runs in the deliverable that owns the table.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

#define NETBUF_EXPORT __attribute__((visibility("default")))

// The implementation table, fixed order; a binary interface between
// deliverables. See netbuf.cpp for the entry list.
extern "C" {
NETBUF_EXPORT extern void* const netbuf_impl[29];
}

class NETBUF_EXPORT netbuf {
public:
    struct init_args {
        bool reserved;   // no effect in this implementation
        bool use_cache;  // size-class caches on
    };

    // Stores this deliverable's copy of the table; false when one is there
    // already (the first install wins).
    static bool install(void* const* table);
    // Sets up the size-class caches; only the first call has an effect.
    static void init(const init_args& args);

    netbuf();
    // Also the copy constructor: views on [offset, offset + length) of other,
    // clipped at its end.
    netbuf(const netbuf& other, int offset = 0, int length = INT_MAX);
    // copy true: a copy of body's content; false: adopts body.
    netbuf(void* body, bool copy);
    ~netbuf();

    netbuf& operator=(const netbuf& other);
    // As operator= with a bare body pointer; the body stays the caller's.
    void assign_from_ptr(void* body);
    void* get_ptr() const { return m_body; }
    // Empties the handle; the caller owns the returned body.
    void* detach_ptr();
    void swap(netbuf& other);

    int size() const;
    bool empty() const;
    void clear();

    // Share other's chunks at the back / front.
    void append(const netbuf& other);
    void prepend(const netbuf& other);
    // Moves other's views to the back; other becomes empty.
    void append_move(netbuf& other);

    void append(char c);
    void append(const char* data, int length);
    void append(const void* data, int length);
    void prepend(const char* data, int length);
    void prepend(const void* data, int length);
    void append(const std::string& s);
    void prepend(const std::string& s);
    // Short strings (compact and at most 4095 bytes) are copied; otherwise the
    // string's memory is adopted. s is empty afterwards.
    void append_move(std::string& s, bool compact);

    // Room for length new bytes, already counted in the size; null for
    // length < 1.
    char* allocate_front(int length);
    char* allocate_back(int length);
    // Writable room at the back of a length the buffer chooses, already
    // counted; the caller erases at the back what it did not fill.
    void wish_allocate_back(int wish, char*& data, int& length);

    void erase_front(int length);
    void erase_back(int length);
    // Copy min(length, size) bytes to destination; take_ removes them.
    void copy_front(void* destination, int length) const;
    // The last min(length, size) bytes, in order.
    void copy_back(void* destination, int length) const;
    void take_front(void* destination, int length);
    void take_back(void* destination, int length);

    // Position of the first c within the first max bytes, or -1.
    int find(char c, int max) const;
    // 0 when equal, else the sign of the first difference (or of the length).
    int compare(const void* data, int length) const;

    // A contiguous run at the front, merged by the buffer's rule; its length
    // may be below or above max.
    void front(const char*& data, int& length, int max) const;
    void front(char*& data, int& length, int max) const;
    // The whole content as one view.
    void whole(const char*& data, int& length) const;
    void whole(char*& data, int& length) const;
    std::string to_string() const;
    // Appends the last min(n, size) bytes to s, without merging views.
    void append_from_back(std::string& s, int n) const;

    // Caller memory at the back. free_fn (may be null) is called with
    // user_data when the last view on it goes; writable lets the buffer write
    // into unused bytes of it.
    void append_raw(void* data, int length, bool writable, void (*free_fn)(void*),
                    void* user_data, bool compact);
    // Memory that outlives every buffer.
    void append_raw_static(const void* data, int length, bool compact);

    static netbuf from_string(const std::string& s);
    static netbuf from_string(const char* s);
    static netbuf from_buffer(const void* data, int length);

    // Walks the views in order. The buffer must not change meanwhile.
    class NETBUF_EXPORT iterator {
    public:
        explicit iterator(const netbuf& buffer);
        iterator(const iterator& other);
        iterator& operator=(const iterator& other);
        ~iterator();
        bool valid() const;
        void get(const char*& data, int& length) const;
        void get(char*& data, int& length) const;
        void next();

    private:
        void* m_it;
    };

private:
    void* m_body;
};

// Implementation detail, visible for the buffer's own tests and tools.
namespace netbuf_imp {

// When set, chunk memory from the general heap is zero-filled.
extern NETBUF_EXPORT bool netbuf_memchecker;

struct chunk {
    std::atomic<int32_t> count{1};  // views pointing here
    char* data = nullptr;
    int32_t capacity = 0;

    virtual ~chunk() = default;
    // Bytes outside the views may be written in place.
    virtual bool writable() const = 0;
};

struct view {
    chunk* c;
    int32_t offset;
    int32_t length;
};

// Read-only access to a body's views (for tests and diagnostics).
int view_count(const void* body);
view view_at(const void* body, int index);

struct cache_mem;

}  // namespace netbuf_imp

namespace tovu {

// A FIFO free list of equal blocks carved from batches; memory goes back to
// the system only with the cache. Each thread keeps a FIFO stash in front of
// the shared list: a block given back goes to the tail of its thread's stash,
// a block taken comes from the head of the taker's stash. Stashes are
// refilled from the list's head and drained to its tail in batches of at
// most 32 blocks or 256 KiB, and hold at most 1 MiB (at least two batches).
// A thread's stash returns to the list when the thread ends. free_blocks
// counts the list and every stash.
template <class T>
class simple_item_cache {
public:
    simple_item_cache(int item_size, int batch_items, int batches);
    // Frees the batches: no block may be in use any more.
    virtual ~simple_item_cache();
    // A block of item_size bytes, or null when every batch has been carved
    // and neither this thread's stash nor the shared list has a free one.
    T* pop();
    void push(T* item);

    int item_size() const { return m_block_size - int(sizeof(void*)); }
    int batches_left() const;
    int free_blocks() const;

private:
    struct impl;
    int m_block_size;
    impl* m_impl;
};

}  // namespace tovu

namespace netbuf_imp {

// One record per size class, ended by a record with size 0.
struct size_class {
    int32_t batches_left;
    int32_t batch_items;  // 0 means 64
    int32_t size;
    tovu::simple_item_cache<cache_mem>* cache;
};
extern size_class size_classes[];

}  // namespace netbuf_imp
