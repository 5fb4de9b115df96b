#include "tovu-rpt/netbuf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>


namespace {

// Serializers move a few bytes at a time; fixed-size moves beat a call.
inline void copy_bytes(char* d, const char* s, size_t n) {
    if (n >= 4 && n <= 8) {
        std::memcpy(d, s, 4);
        std::memcpy(d + n - 4, s + n - 4, 4);
    } else if (n > 0 && n < 4) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    } else if (n > 8) {
        std::memcpy(d, s, n);
    }
}

}  // namespace

namespace netbuf_imp {

bool netbuf_memchecker = false;

struct cache_mem {};

size_class size_classes[] = {
    {256, 1000, 128, nullptr},  {256, 500, 512, nullptr}, {64, 500, 2048, nullptr},
    {64, 150, 8192, nullptr},   {32, 50, 65536, nullptr}, {0, 0, 0, nullptr},
};

namespace {

constexpr int kMaxViews = 128;
constexpr int kLargestClass = 65536;
constexpr int kMaxGrowth = 1048576;

bool g_init_done = false;
bool g_use_cache = false;

using item_cache = tovu::simple_item_cache<cache_mem>;

// Framework-owned memory: a cache block, or array new when cache is null.
struct nchunk final : chunk {
    item_cache* cache = nullptr;

    ~nchunk() override {
        if (cache)
            cache->push(reinterpret_cast<cache_mem*>(data));
        else
            delete[] data;
    }
    bool writable() const override { return count.load() < 2; }
};

// Caller memory; free_fn runs when the last view goes.
struct cchunk final : chunk {
    bool writable_flag = false;
    void (*free_fn)(void*) = nullptr;
    void* user_data = nullptr;

    ~cchunk() override {
        if (free_fn)
            free_fn(user_data);
    }
    bool writable() const override { return writable_flag && count.load() < 2; }
};

inline void inc(chunk* c) { c->count.fetch_add(1); }

inline void dec(chunk* c) {
    if (c->count.fetch_add(-1) == 1)
        delete c;
}

char* heap_bytes(int32_t n) {
    char* p = new char[size_t(n)];
    if (netbuf_memchecker)
        std::memset(p, 0, size_t(n));
    return p;
}

// A chunk of at least size bytes. With a limit, a size class is used only
// when its size is below the limit; otherwise the exact size comes from the
// heap.
chunk* make_nchunk(int32_t size, int32_t limit = 0) {
    std::unique_ptr<nchunk> c(new nchunk);
    if (g_use_cache && size <= kLargestClass) {
        for (size_class* k = size_classes; k->size != 0; ++k) {
            if (k->size < size)
                continue;
            if (limit == 0 || k->size < limit) {
                c->capacity = k->size;
                cache_mem* block = k->cache ? k->cache->pop() : nullptr;
                if (block) {
                    c->data = reinterpret_cast<char*>(block);
                    c->cache = k->cache;
                } else {
                    c->data = heap_bytes(k->size);
                }
                return c.release();
            }
            break;
        }
    }
    c->capacity = size;
    c->data = heap_bytes(size);
    return c.release();
}

// A double-ended ring of views; two views live inline so that a small body
// costs one allocation.
class view_queue {
public:
    view_queue() = default;
    ~view_queue() { release_storage(); }
    view_queue(const view_queue&) = delete;
    view_queue& operator=(const view_queue&) = delete;

    int size() const { return int(m_n); }
    bool empty() const { return m_n == 0; }
    view& operator[](int i) { return m_buf[(m_head + uint32_t(i)) & (m_cap - 1)]; }
    const view& operator[](int i) const { return m_buf[(m_head + uint32_t(i)) & (m_cap - 1)]; }
    view& front() { return m_buf[m_head]; }
    view& back() { return (*this)[int(m_n) - 1]; }

    void push_back(const view& v) {
        if (m_n == m_cap)
            grow();
        m_buf[(m_head + m_n) & (m_cap - 1)] = v;
        ++m_n;
    }
    void push_front(const view& v) {
        if (m_n == m_cap)
            grow();
        m_head = (m_head - 1) & (m_cap - 1);
        m_buf[m_head] = v;
        ++m_n;
    }
    void pop_back() { --m_n; }
    void pop_front() {
        m_head = (m_head + 1) & (m_cap - 1);
        --m_n;
    }
    // Forgets the views (their references are the caller's business) and
    // returns heap storage, so a body that once held many views stays small.
    void clear() {
        release_storage();
        m_head = 0;
        m_n = 0;
    }
    // Gives inline storage back when few views remain.
    void shrink() {
        if (m_buf == m_inline || m_n > kInline)
            return;
        view tmp[kInline];
        for (uint32_t i = 0; i < m_n; ++i)
            tmp[i] = (*this)[int(i)];
        delete[] m_buf;
        m_buf = m_inline;
        m_cap = kInline;
        m_head = 0;
        for (uint32_t i = 0; i < m_n; ++i)
            m_inline[i] = tmp[i];
    }
    // Room for n views without further growth.
    void reserve(int n) {
        uint32_t cap = m_cap;
        while (cap < uint32_t(n))
            cap *= 2;
        if (cap != m_cap)
            grow_to(cap);
    }
    void swap(view_queue& other) {
        view_queue tmp;
        tmp.take(*this);
        take(other);
        other.take(tmp);
    }

private:
    static constexpr uint32_t kInline = 2;

    void release_storage() {
        if (m_buf != m_inline)
            delete[] m_buf;
        m_buf = m_inline;
        m_cap = kInline;
    }
    void grow() { grow_to(m_cap * 2); }
    void grow_to(uint32_t cap) {
        view* buf = new view[cap];
        for (uint32_t i = 0; i < m_n; ++i)
            buf[i] = (*this)[int(i)];
        release_storage();
        m_buf = buf;
        m_cap = cap;
        m_head = 0;
    }
    // This queue must be empty; other is left empty.
    void take(view_queue& other) {
        clear();
        if (other.m_buf != other.m_inline) {
            m_buf = other.m_buf;
            m_cap = other.m_cap;
            m_head = other.m_head;
            m_n = other.m_n;
            other.m_buf = other.m_inline;
            other.m_cap = kInline;
        } else {
            for (uint32_t i = 0; i < other.m_n; ++i)
                m_inline[i] = other[int(i)];
            m_n = other.m_n;
        }
        other.m_head = 0;
        other.m_n = 0;
    }

    view m_inline[kInline];
    view* m_buf = m_inline;
    uint32_t m_cap = kInline;  // a power of two
    uint32_t m_head = 0;
    uint32_t m_n = 0;
};

}  // namespace

struct body {
    view_queue views;
    int32_t size = 0;
};

namespace {

struct iter {
    body* b;
    int pos;
};

inline body* B(void* p) { return static_cast<body*>(p); }
inline char* start(const view& v) { return v.c->data + v.offset; }

void release_all(body* b) {
    for (int i = 0; i < b->views.size(); ++i)
        dec(b->views[i].c);
    b->views.clear();
    b->size = 0;
}

// Replaces the first k views (total bytes) by one view on a new chunk.
void merge_front(body* b, int k, int32_t total) {
    chunk* nc = make_nchunk(total);
    char* out = nc->data;
    for (int i = 0; i < k; ++i) {
        const view& v = b->views[i];
        std::memcpy(out, start(v), size_t(v.length));
        out += v.length;
    }
    for (int i = 0; i < k; ++i) {
        dec(b->views.front().c);
        b->views.pop_front();
    }
    b->views.shrink();
    b->views.push_front(view{nc, 0, total});
}

void front_impl(body* b, char** data, int* length, int max) {
    if (b->views.empty()) {
        *data = nullptr;
        *length = 0;
        return;
    }
    int n = b->views.size();
    if (max >= b->size) {
        if (n > 1)
            merge_front(b, n, b->size);
    } else if (n > 1 && b->views[0].length <= max / 2) {
        int64_t total = b->views[0].length;
        int k = 1;
        while (k < n && total < max && b->views[k].length <= max / 2)
            total += b->views[k++].length;
        if (k > 1)
            merge_front(b, k, int32_t(total));
    }
    *data = start(b->views[0]);
    *length = b->views[0].length;
}

void compact_if_needed(body* b) {
    if (b->views.size() > kMaxViews) {
        char* d;
        int n;
        front_impl(b, &d, &n, INT_MAX);
    }
}

void add_view(body* b, const view& v, bool back) {
    if (back)
        b->views.push_back(v);
    else
        b->views.push_front(v);
}

// --- table entries ---

void e_init(bool reserved, bool use_cache) {
    if (g_init_done)
        return;
    g_init_done = true;
    g_use_cache = use_cache;
    if (!use_cache)
        return;
    for (size_class* k = size_classes; k->size != 0; ++k)
        k->cache = new item_cache(k->size, k->batch_items ? k->batch_items : 64, k->batches_left);
}

void e_init_default() { e_init(false, true); }
void e_init_v1(bool reserved) { e_init(reserved, true); }

void e_destroy(void* p) {
    if (!p)
        return;
    release_all(B(p));
    delete B(p);
}

void* e_create() { return new body; }

void* e_copy(void* p, int offset, int length) {
    body* r = new body;
    body* b = B(p);
    if (!b || length <= 0 || offset < 0 || offset >= b->size)
        return r;
    int64_t end = int64_t(offset) + length;
    if (end > b->size)
        end = b->size;
    int32_t remaining = int32_t(end - offset);
    r->size = remaining;
    int i = 0;
    while (offset >= b->views[i].length)
        offset -= b->views[i++].length;
    int last = i;
    for (int64_t covered = -int64_t(offset); covered < remaining; ++last)
        covered += b->views[last].length;
    r->views.reserve(last - i);
    for (; remaining > 0; ++i) {
        view v = b->views[i];
        v.offset += offset;
        v.length -= offset;
        offset = 0;
        if (v.length > remaining)
            v.length = remaining;
        remaining -= v.length;
        inc(v.c);
        r->views.push_back(v);
    }
    compact_if_needed(r);
    return r;
}

int e_size(void* p) { return B(p)->size; }

void e_append_buffer(void* p, void* q, bool back) {
    body* b = B(p);
    body* o = B(q);
    if (!o || o->size == 0)
        return;
    int32_t added = o->size;
    if (o == b) {
        // Self-append: read from a snapshot, the queue changes underneath.
        std::vector<view> snap;
        snap.reserve(size_t(o->views.size()));
        for (int i = 0; i < o->views.size(); ++i)
            snap.push_back(o->views[i]);
        for (size_t i = 0; i < snap.size(); ++i) {
            const view& v = back ? snap[i] : snap[snap.size() - 1 - i];
            inc(v.c);
            add_view(b, v, back);
        }
    } else if (back) {
        b->views.reserve(b->views.size() + o->views.size());
        for (int i = 0; i < o->views.size(); ++i) {
            inc(o->views[i].c);
            b->views.push_back(o->views[i]);
        }
    } else {
        b->views.reserve(b->views.size() + o->views.size());
        for (int i = o->views.size() - 1; i >= 0; --i) {
            inc(o->views[i].c);
            b->views.push_front(o->views[i]);
        }
    }
    b->size += added;
    compact_if_needed(b);
}

void e_append_block(void* p, char* block, int length, bool back) {
    if (length <= 0) {
        delete[] block;
        return;
    }
    body* b = B(p);
    nchunk* c;
    try {
        c = new nchunk;
    } catch (...) {
        delete[] block;
        throw;
    }
    c->data = block;
    c->capacity = length;
    add_view(b, view{c, 0, length}, back);
    b->size += length;
    compact_if_needed(b);
}

char* e_allocate(void* p, int length, bool back) {
    if (length <= 0)
        return nullptr;
    body* b = B(p);
    compact_if_needed(b);
    if (!b->views.empty()) {
        if (back) {
            view& v = b->views.back();
            if (v.c->capacity - (v.offset + v.length) >= length && v.c->writable()) {
                char* r = start(v) + v.length;
                v.length += length;
                b->size += length;
                return r;
            }
        } else {
            view& v = b->views.front();
            if (v.offset >= length && v.c->writable()) {
                v.offset -= length;
                v.length += length;
                b->size += length;
                return start(v);
            }
        }
    }
    int64_t g = int64_t(b->views.size()) * 128 + (int64_t(b->size) + length) / 4 + 128;
    if (g > kMaxGrowth)
        g = kMaxGrowth;
    if (g < length)
        g = length;
    chunk* c = make_nchunk(int32_t(g));
    view v{c, back ? 0 : c->capacity - length, length};
    add_view(b, v, back);
    b->size += length;
    return start(v);
}

void e_wish_allocate(void* p, int wish, bool back, char** data, int* length) {
    *data = nullptr;
    *length = 0;
    if (wish <= 0)
        return;
    body* b = B(p);
    compact_if_needed(b);
    if (!b->views.empty()) {
        if (back) {
            view& v = b->views.back();
            int32_t free_bytes = v.c->capacity - (v.offset + v.length);
            if (free_bytes > 0 && v.c->writable()) {
                *data = start(v) + v.length;
                *length = free_bytes;
                v.length += free_bytes;
                b->size += free_bytes;
                return;
            }
        } else {
            view& v = b->views.front();
            if (v.offset > 0 && v.c->writable()) {
                *data = v.c->data;
                *length = v.offset;
                v.length += v.offset;
                b->size += v.offset;
                v.offset = 0;
                return;
            }
        }
    }
    chunk* c = make_nchunk(wish);
    add_view(b, view{c, 0, wish}, back);
    b->size += wish;
    *data = c->data;
    *length = wish;
}

void e_front(void* p, char** data, int* length, int max) { front_impl(B(p), data, length, max); }

void e_erase(void* p, int length, bool back) {
    body* b = B(p);
    if (length <= 0)
        return;
    if (length >= b->size) {
        release_all(b);
        return;
    }
    b->size -= length;
    while (length > 0) {
        view& v = back ? b->views.back() : b->views.front();
        if (v.length <= length) {
            length -= v.length;
            dec(v.c);
            if (back)
                b->views.pop_back();
            else
                b->views.pop_front();
        } else {
            v.length -= length;
            if (!back)
                v.offset += length;
            length = 0;
        }
    }
    b->views.shrink();
}

void e_copy_out(void* p, char* dst, int length, bool take, bool back) {
    body* b = B(p);
    if (length <= 0 || b->size <= 0)
        return;
    int32_t n = length < b->size ? length : b->size;
    if (!back) {
        int32_t left = n;
        for (int i = 0; left > 0; ++i) {
            const view& v = b->views[i];
            int32_t k = v.length < left ? v.length : left;
            copy_bytes(dst, start(v), size_t(k));
            dst += k;
            left -= k;
        }
    } else {
        // Find the view holding the first wanted byte, walking from the end.
        int i = b->views.size() - 1;
        int32_t acc = 0;
        while (acc + b->views[i].length < n)
            acc += b->views[i--].length;
        const view& first = b->views[i];
        int32_t k = n - acc;
        copy_bytes(dst, start(first) + (first.length - k), size_t(k));
        dst += k;
        for (++i; i < b->views.size(); ++i) {
            const view& v = b->views[i];
            copy_bytes(dst, start(v), size_t(v.length));
            dst += v.length;
        }
    }
    if (take)
        e_erase(p, n, back);
}

int e_reserved() { return 0; }

void e_free_memory(void* p) { std::free(p); }

void e_iterator_destroy(void* it) { delete static_cast<iter*>(it); }
void* e_iterator_create(void* p) { return new iter{B(p), 0}; }
void* e_iterator_copy(void* it) { return new iter(*static_cast<iter*>(it)); }

bool e_iterator_valid(void* it) {
    iter* i = static_cast<iter*>(it);
    return i->pos < i->b->views.size();
}

int e_iterator_get(void* it, char** data, int* length) {
    iter* i = static_cast<iter*>(it);
    const view& v = i->b->views[i->pos];
    *data = start(v);
    *length = v.length;
    return v.length;
}

void e_iterator_next(void* it) { ++static_cast<iter*>(it)->pos; }

char* e_alloc_block(int length) { return length <= 0 ? nullptr : new char[size_t(length)]; }

void e_append_raw(void* p, char* data, int length, bool back, bool writable,
                  void (*free_fn)(void*), void* user_data, bool compact) {
    if (length <= 0) {
        if (free_fn)
            free_fn(user_data);
        return;
    }
    body* b = B(p);
    cchunk* cc;
    try {
        // A small view pinning a large chunk moves to a chunk of its own
        // size, so the large one can go when its other users do.
        if (!b->views.empty()) {
            view& v = back ? b->views.back() : b->views.front();
            if (v.c->capacity / v.length >= 2) {
                int32_t limit = v.length > INT_MAX / 2 ? INT_MAX : 2 * v.length;
                chunk* nc = make_nchunk(v.length, limit);
                std::memcpy(nc->data, start(v), size_t(v.length));
                dec(v.c);
                v.c = nc;
                v.offset = 0;
            }
        }
        cc = new cchunk;
    } catch (...) {
        if (free_fn)
            free_fn(user_data);
        throw;
    }
    cc->data = data;
    cc->capacity = length;
    cc->writable_flag = writable;
    cc->free_fn = free_fn;
    cc->user_data = user_data;
    add_view(b, view{cc, 0, length}, back);
    b->size += length;
    if (compact)
        compact_if_needed(b);
}

void e_append_raw_v1(void* p, char* data, int length, bool back, bool writable,
                     void (*free_fn)(void*), void* user_data) {
    e_append_raw(p, data, length, back, writable, free_fn, user_data, true);
}

int e_find(void* p, char c, int max) {
    body* b = B(p);
    if (b->size <= 0 || max <= 0)
        return -1;
    int32_t pos = 0;
    int32_t allowed = max;
    for (int i = 0; i < b->views.size() && allowed > 0; ++i) {
        const view& v = b->views[i];
        int32_t k = v.length < allowed ? v.length : allowed;
        const void* hit = std::memchr(start(v), c, size_t(k));
        if (hit)
            return pos + int32_t(static_cast<const char*>(hit) - start(v));
        pos += v.length;
        allowed -= k;
    }
    return -1;
}

int e_compare(void* p, const char* data, int length) {
    body* b = B(p);
    if (length < 0)
        length = 0;
    int32_t done = 0;
    for (int i = 0; i < b->views.size(); ++i) {
        const view& v = b->views[i];
        if (done == length)
            return 1;
        int32_t k = v.length < length - done ? v.length : length - done;
        int r = std::memcmp(start(v), data + done, size_t(k));
        if (r != 0)
            return r;
        if (k < v.length)
            return 1;
        done += k;
    }
    return done == length ? 0 : -1;
}

void e_append_move(void* p, void* q, bool back) {
    body* b = B(p);
    body* o = B(q);
    if (!o || o == b || o->size == 0)
        return;
    if (b->views.empty()) {
        b->views.swap(o->views);
    } else {
        if (back) {
            for (int i = 0; i < o->views.size(); ++i)
                b->views.push_back(o->views[i]);
        } else {
            for (int i = o->views.size() - 1; i >= 0; --i)
                b->views.push_front(o->views[i]);
        }
        o->views.clear();
    }
    b->size += o->size;
    o->size = 0;
    compact_if_needed(b);
}

}  // namespace

int view_count(const void* p) { return static_cast<const body*>(p)->views.size(); }

view view_at(const void* p, int index) { return static_cast<const body*>(p)->views[index]; }

}  // namespace netbuf_imp

// --- the table ---

#define NB_ENTRY(f) reinterpret_cast<void*>(&netbuf_imp::f)

extern "C" {
void* const netbuf_impl[29] = {
    NB_ENTRY(e_init_default),      //  0 init_default
    NB_ENTRY(e_destroy),           //  1 destroy
    NB_ENTRY(e_create),            //  2 create
    NB_ENTRY(e_copy),              //  3 copy
    NB_ENTRY(e_size),              //  4 size
    NB_ENTRY(e_append_buffer),     //  5 append_buffer
    NB_ENTRY(e_append_block),      //  6 append_block
    NB_ENTRY(e_allocate),          //  7 allocate
    NB_ENTRY(e_wish_allocate),     //  8 wish_allocate
    NB_ENTRY(e_front),             //  9 front
    NB_ENTRY(e_erase),             // 10 erase
    NB_ENTRY(e_copy_out),          // 11 copy_out
    NB_ENTRY(e_reserved),          // 12 reserved_12
    NB_ENTRY(e_free_memory),       // 13 free_memory
    NB_ENTRY(e_iterator_destroy),  // 14 iterator_destroy
    NB_ENTRY(e_iterator_create),   // 15 iterator_create
    NB_ENTRY(e_iterator_copy),     // 16 iterator_copy
    NB_ENTRY(e_iterator_valid),    // 17 iterator_valid
    NB_ENTRY(e_iterator_get),      // 18 iterator_get
    NB_ENTRY(e_iterator_next),     // 19 iterator_next
    NB_ENTRY(e_alloc_block),       // 20 alloc_block
    NB_ENTRY(e_reserved),          // 21 reserved_21
    NB_ENTRY(e_append_raw_v1),     // 22 append_raw_v1
    NB_ENTRY(e_find),              // 23 find
    NB_ENTRY(e_compare),           // 24 compare
    NB_ENTRY(e_append_raw),        // 25 append_raw
    NB_ENTRY(e_append_move),       // 26 append_move
    NB_ENTRY(e_init_v1),           // 27 init_v1
    NB_ENTRY(e_init),              // 28 init
};
}

#undef NB_ENTRY

namespace {

// This deliverable's copy of the installed table (entry 22 is not kept).
struct ops {
    void (*init_default)();
    void (*destroy)(void*);
    void* (*create)();
    void* (*copy)(void*, int, int);
    int (*size)(void*);
    void (*append_buffer)(void*, void*, bool);
    void (*append_block)(void*, char*, int, bool);
    char* (*allocate)(void*, int, bool);
    void (*wish_allocate)(void*, int, bool, char**, int*);
    void (*front)(void*, char**, int*, int);
    void (*erase)(void*, int, bool);
    void (*copy_out)(void*, char*, int, bool, bool);
    int (*reserved_12)();
    void (*free_memory)(void*);
    void (*iterator_destroy)(void*);
    void* (*iterator_create)(void*);
    void* (*iterator_copy)(void*);
    bool (*iterator_valid)(void*);
    int (*iterator_get)(void*, char**, int*);
    void (*iterator_next)(void*);
    char* (*alloc_block)(int);
    int (*reserved_21)();
    int (*find)(void*, char, int);
    int (*compare)(void*, const char*, int);
    void (*append_raw)(void*, char*, int, bool, bool, void (*)(void*), void*, bool);
    void (*append_move)(void*, void*, bool);
    void (*init_v1)(bool);
    void (*init)(bool, bool);
};

// Used before anything is installed (code that runs without start-up, such
// as unit tests): the deliverable's own implementation, caches off until
// init.
constexpr ops k_own = {
    netbuf_imp::e_init_default,     netbuf_imp::e_destroy,
    netbuf_imp::e_create,           netbuf_imp::e_copy,
    netbuf_imp::e_size,             netbuf_imp::e_append_buffer,
    netbuf_imp::e_append_block,     netbuf_imp::e_allocate,
    netbuf_imp::e_wish_allocate,    netbuf_imp::e_front,
    netbuf_imp::e_erase,            netbuf_imp::e_copy_out,
    netbuf_imp::e_reserved,         netbuf_imp::e_free_memory,
    netbuf_imp::e_iterator_destroy, netbuf_imp::e_iterator_create,
    netbuf_imp::e_iterator_copy,    netbuf_imp::e_iterator_valid,
    netbuf_imp::e_iterator_get,     netbuf_imp::e_iterator_next,
    netbuf_imp::e_alloc_block,      netbuf_imp::e_reserved,
    netbuf_imp::e_find,             netbuf_imp::e_compare,
    netbuf_imp::e_append_raw,       netbuf_imp::e_append_move,
    netbuf_imp::e_init_v1,          netbuf_imp::e_init,
};

ops g_installed = {};
const ops* g_ops = &k_own;

inline const ops& T() { return *g_ops; }

template <class F>
void take_entry(F& slot, void* p) {
    slot = reinterpret_cast<F>(p);
}

void delete_string(void* p) { delete static_cast<std::string*>(p); }

}  // namespace

bool netbuf::install(void* const* t) {
    if (!t || g_installed.init_default)
        return false;
    ops o;
    take_entry(o.init_default, t[0]);
    take_entry(o.destroy, t[1]);
    take_entry(o.create, t[2]);
    take_entry(o.copy, t[3]);
    take_entry(o.size, t[4]);
    take_entry(o.append_buffer, t[5]);
    take_entry(o.append_block, t[6]);
    take_entry(o.allocate, t[7]);
    take_entry(o.wish_allocate, t[8]);
    take_entry(o.front, t[9]);
    take_entry(o.erase, t[10]);
    take_entry(o.copy_out, t[11]);
    take_entry(o.reserved_12, t[12]);
    take_entry(o.free_memory, t[13]);
    take_entry(o.iterator_destroy, t[14]);
    take_entry(o.iterator_create, t[15]);
    take_entry(o.iterator_copy, t[16]);
    take_entry(o.iterator_valid, t[17]);
    take_entry(o.iterator_get, t[18]);
    take_entry(o.iterator_next, t[19]);
    take_entry(o.alloc_block, t[20]);
    take_entry(o.reserved_21, t[21]);
    take_entry(o.find, t[23]);
    take_entry(o.compare, t[24]);
    take_entry(o.append_raw, t[25]);
    take_entry(o.append_move, t[26]);
    take_entry(o.init_v1, t[27]);
    take_entry(o.init, t[28]);
    if (!o.init_default)
        return false;
    g_installed = o;
    g_ops = &g_installed;
    return true;
}

void netbuf::init(const init_args& args) { T().init(args.reserved, args.use_cache); }

netbuf::netbuf() : m_body(T().create()) {}

netbuf::netbuf(const netbuf& other, int offset, int length)
    : m_body(T().copy(other.m_body, offset, length)) {}

netbuf::netbuf(void* body, bool copy) : m_body(copy ? T().copy(body, 0, INT_MAX) : body) {}

netbuf::~netbuf() {
    if (m_body)
        T().destroy(m_body);
}

netbuf& netbuf::operator=(const netbuf& other) {
    if (this != &other)
        assign_from_ptr(other.m_body);
    return *this;
}

void netbuf::assign_from_ptr(void* body) {
    void* fresh = T().copy(body, 0, INT_MAX);
    void* old = m_body;
    m_body = fresh;
    if (old)
        T().destroy(old);
}

void* netbuf::detach_ptr() {
    void* b = m_body;
    m_body = nullptr;
    return b;
}

void netbuf::swap(netbuf& other) { std::swap(m_body, other.m_body); }

int netbuf::size() const { return T().size(m_body); }
bool netbuf::empty() const { return T().size(m_body) == 0; }
void netbuf::clear() { T().erase(m_body, T().size(m_body), false); }

void netbuf::append(const netbuf& other) { T().append_buffer(m_body, other.m_body, true); }
void netbuf::prepend(const netbuf& other) { T().append_buffer(m_body, other.m_body, false); }
void netbuf::append_move(netbuf& other) { T().append_move(m_body, other.m_body, true); }

void netbuf::append(char c) { *T().allocate(m_body, 1, true) = c; }

void netbuf::append(const char* data, int length) {
    if (length < 1)
        return;
    copy_bytes(T().allocate(m_body, length, true), data, size_t(length));
}

void netbuf::append(const void* data, int length) { append(static_cast<const char*>(data), length); }

void netbuf::prepend(const char* data, int length) {
    if (length < 1)
        return;
    copy_bytes(T().allocate(m_body, length, false), data, size_t(length));
}

void netbuf::prepend(const void* data, int length) { prepend(static_cast<const char*>(data), length); }

void netbuf::append(const std::string& s) { append(s.data(), int(s.size())); }
void netbuf::prepend(const std::string& s) { prepend(s.data(), int(s.size())); }

void netbuf::append_move(std::string& s, bool compact) {
    if (compact && s.size() <= 4095) {
        append(s);
        s.clear();
        return;
    }
    std::string* held = new std::string(std::move(s));
    s.clear();
    T().append_raw(m_body, held->data(), int(held->size()), true, false, delete_string, held,
                   compact);
}

char* netbuf::allocate_front(int length) { return T().allocate(m_body, length, false); }
char* netbuf::allocate_back(int length) { return T().allocate(m_body, length, true); }

void netbuf::wish_allocate_back(int wish, char*& data, int& length) {
    T().wish_allocate(m_body, wish, true, &data, &length);
}

void netbuf::erase_front(int length) { T().erase(m_body, length, false); }
void netbuf::erase_back(int length) { T().erase(m_body, length, true); }

void netbuf::copy_front(void* destination, int length) const {
    T().copy_out(m_body, static_cast<char*>(destination), length, false, false);
}

void netbuf::copy_back(void* destination, int length) const {
    T().copy_out(m_body, static_cast<char*>(destination), length, false, true);
}

void netbuf::take_front(void* destination, int length) {
    T().copy_out(m_body, static_cast<char*>(destination), length, true, false);
}

void netbuf::take_back(void* destination, int length) {
    T().copy_out(m_body, static_cast<char*>(destination), length, true, true);
}

int netbuf::find(char c, int max) const { return T().find(m_body, c, max); }

int netbuf::compare(const void* data, int length) const {
    return T().compare(m_body, static_cast<const char*>(data), length);
}

void netbuf::front(char*& data, int& length, int max) const {
    T().front(m_body, &data, &length, max);
}

void netbuf::front(const char*& data, int& length, int max) const {
    char* d;
    T().front(m_body, &d, &length, max);
    data = d;
}

void netbuf::whole(char*& data, int& length) const { front(data, length, INT_MAX); }
void netbuf::whole(const char*& data, int& length) const { front(data, length, INT_MAX); }

std::string netbuf::to_string() const {
    const char* d;
    int n;
    whole(d, n);
    return n > 0 ? std::string(d, size_t(n)) : std::string();
}

void netbuf::append_from_back(std::string& s, int n) const {
    int total = size();
    int count = n < total ? n : total;
    if (count <= 0)
        return;
    s.reserve(s.size() + size_t(count));
    int skip = total - count;
    for (iterator it(*this); it.valid(); it.next()) {
        const char* d;
        int len;
        it.get(d, len);
        if (skip >= len) {
            skip -= len;
            continue;
        }
        s.append(d + skip, size_t(len - skip));
        skip = 0;
    }
}

void netbuf::append_raw(void* data, int length, bool writable, void (*free_fn)(void*),
                        void* user_data, bool compact) {
    T().append_raw(m_body, static_cast<char*>(data), length, true, writable, free_fn, user_data,
                   compact);
}

void netbuf::append_raw_static(const void* data, int length, bool compact) {
    T().append_raw(m_body, static_cast<char*>(const_cast<void*>(data)), length, true, false,
                   nullptr, nullptr, compact);
}

netbuf netbuf::from_string(const std::string& s) { return from_buffer(s.data(), int(s.size())); }

netbuf netbuf::from_string(const char* s) { return from_buffer(s, int(std::strlen(s))); }

netbuf netbuf::from_buffer(const void* data, int length) {
    netbuf r;
    if (length > 0)
        std::memcpy(r.allocate_back(length), data, size_t(length));
    return r;
}

netbuf::iterator::iterator(const netbuf& buffer) : m_it(T().iterator_create(buffer.m_body)) {}

netbuf::iterator::iterator(const iterator& other)
    : m_it(other.m_it ? T().iterator_copy(other.m_it) : nullptr) {}

netbuf::iterator& netbuf::iterator::operator=(const iterator& other) {
    if (this != &other) {
        void* fresh = other.m_it ? T().iterator_copy(other.m_it) : nullptr;
        if (m_it)
            T().iterator_destroy(m_it);
        m_it = fresh;
    }
    return *this;
}

netbuf::iterator::~iterator() {
    if (m_it)
        T().iterator_destroy(m_it);
}

bool netbuf::iterator::valid() const { return m_it && T().iterator_valid(m_it); }

void netbuf::iterator::get(char*& data, int& length) const { T().iterator_get(m_it, &data, &length); }

void netbuf::iterator::get(const char*& data, int& length) const {
    char* d;
    T().iterator_get(m_it, &d, &length);
    data = d;
}

void netbuf::iterator::next() { T().iterator_next(m_it); }

// --- size-class cache ---
//
// Each thread keeps a short FIFO stash per cache, filled from and drained to
// the shared list in batches under the cache's lock, so that threads
// allocating at once meet at the lock only once every few dozen blocks. A
// thread's stash goes back to the shared list when the thread ends.

namespace tovu {
namespace {

inline char* next_of(char* block) {
    char* n;
    std::memcpy(&n, block, sizeof n);
    return n;
}

inline void set_next(char* block, char* n) { std::memcpy(block, &n, sizeof n); }

// The shared list is held for a few pointer moves at a time: waiters spin
// (and yield when it takes long) instead of sleeping in the kernel, which
// costs more than the work it waits for.
class list_lock {
public:
    void lock() {
        for (int spins = 0; m_held.exchange(true, std::memory_order_acquire); ++spins) {
            while (m_held.load(std::memory_order_relaxed)) {
                if (spins++ < 64)
                    __builtin_ia32_pause();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() { m_held.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_held{false};
};

// Blocks linked through their first word, first .. last.
struct chain {
    char* first;
    char* last;
    int32_t count;
};

constexpr int kMinBlock = int(sizeof(char*));

// The shared list of one cache: a FIFO of whole chains, kept as a ring of
// their descriptors, so that the lock is held for a few moves of memory the
// holder has at hand, never for blocks last written by another thread.
struct cache_core {
    int block_size = 0;   // at least kMinBlock
    int batch_items = 0;
    int batches_left = 0;
    int stash_batch = 0;  // blocks moved between a stash and the list at once
    int stash_limit = 0;  // a stash this full gives its oldest batch back
    int free_count = 0;   // blocks on the shared list
    uint64_t id = 0;
    std::vector<chain> ring;  // a power of two long, or empty
    size_t ring_head = 0;
    size_t ring_size = 0;
    std::vector<std::unique_ptr<char[]>> batches;
    list_lock mutex;

    // Lock held.
    void append(const chain& c) {
        if (ring_size == ring.size())
            grow();
        ring[(ring_head + ring_size) & (ring.size() - 1)] = c;
        ++ring_size;
        free_count += c.count;
    }
    // The oldest chain; false when the list is empty. Lock held.
    bool take(chain& c) {
        if (ring_size == 0)
            return false;
        c = ring[ring_head];
        ring_head = (ring_head + 1) & (ring.size() - 1);
        --ring_size;
        free_count -= c.count;
        return true;
    }
    void grow() {
        std::vector<chain> bigger(std::max<size_t>(16, ring.size() * 2));
        for (size_t i = 0; i < ring_size; ++i)
            bigger[i] = ring[(ring_head + i) & (ring.size() - 1)];
        ring.swap(bigger);
        ring_head = 0;
    }
};

// The oldest chain of the shared list; when it is empty, a new batch carved
// outside the lock (its first chain for the caller, the others onto the
// list). False when no batch is left either.
bool take_or_carve(cache_core* c, chain& out) {
    {
        std::lock_guard<list_lock> lock(c->mutex);
        if (c->take(out))
            return true;
        if (c->batches_left <= 0)
            return false;
        --c->batches_left;
    }
    std::unique_ptr<char[]> batch(new char[size_t(c->block_size) * size_t(c->batch_items)]);
    std::vector<chain> pieces;
    for (int at = 0; at < c->batch_items; at += c->stash_batch) {
        const int n = std::min(c->stash_batch, c->batch_items - at);
        char* first = batch.get() + size_t(at) * size_t(c->block_size);
        for (int i = 0; i < n; ++i) {
            char* block = first + size_t(i) * size_t(c->block_size);
            set_next(block, i + 1 < n ? block + c->block_size : nullptr);
        }
        pieces.push_back(chain{first, first + size_t(n - 1) * size_t(c->block_size), n});
    }
    out = pieces.front();
    std::lock_guard<list_lock> lock(c->mutex);
    c->batches.push_back(std::move(batch));
    for (size_t i = 1; i < pieces.size(); ++i)
        c->append(pieces[i]);
    return true;
}

constexpr int kStashSlots = 8;

// Written by its thread only; count and id are read by free_blocks.
struct stash_slot {
    std::atomic<uint64_t> id;
    std::atomic<int> count;
    char* head;
    char* tail;
};

struct thread_stash {
    stash_slot slots[kStashSlots];
    int state;  // 0 unused yet, 1 live, 2 returned (the thread is ending)
};

// Zero-initialised and trivially destructible: no guard on the hot path.
thread_local thread_stash t_stash;

// Live caches by id and the live stashes; heap-held, never freed, because
// threads may end during static destruction.
struct registry {
    std::mutex mutex;
    std::map<uint64_t, cache_core*> caches;
    std::set<thread_stash*> stashes;
    uint64_t next_id = 1;
};

registry& reg() {
    static registry* r = new registry;
    return *r;
}

// Gives a slot's blocks back to their cache if it still exists, and frees the
// slot. Registry lock held.
void return_slot(stash_slot& slot) {
    const uint64_t id = slot.id.load(std::memory_order_relaxed);
    if (id != 0 && slot.head) {
        auto it = reg().caches.find(id);
        if (it != reg().caches.end()) {
            cache_core* c = it->second;
            std::lock_guard<list_lock> lock(c->mutex);
            c->append(chain{slot.head, slot.tail, slot.count.load(std::memory_order_relaxed)});
        }
    }
    slot.head = slot.tail = nullptr;
    slot.count.store(0, std::memory_order_relaxed);
    slot.id.store(0, std::memory_order_relaxed);
}

struct stash_guard {
    stash_guard() {
        std::lock_guard<std::mutex> lock(reg().mutex);
        reg().stashes.insert(&t_stash);
        t_stash.state = 1;
    }
    ~stash_guard() {
        std::lock_guard<std::mutex> lock(reg().mutex);
        for (stash_slot& slot : t_stash.slots)
            return_slot(slot);
        reg().stashes.erase(&t_stash);
        t_stash.state = 2;
    }
};

// This thread's slot for c, or null once the thread's stash was returned.
stash_slot* slot_for(cache_core* c) {
    thread_stash& ts = t_stash;
    if (__builtin_expect(ts.state != 1, 0)) {
        if (ts.state == 2)
            return nullptr;
        static thread_local stash_guard guard;
        (void)guard;
    }
    stash_slot& slot = ts.slots[c->id % kStashSlots];
    if (__builtin_expect(slot.id.load(std::memory_order_relaxed) != c->id, 0)) {
        std::lock_guard<std::mutex> lock(reg().mutex);
        return_slot(slot);
        slot.id.store(c->id, std::memory_order_relaxed);
    }
    return &slot;
}

char* locked_pop(cache_core* c) {
    chain got;
    if (!take_or_carve(c, got))
        return nullptr;
    if (got.count > 1) {
        std::lock_guard<list_lock> lock(c->mutex);
        c->append(chain{next_of(got.first), got.last, got.count - 1});
    }
    return got.first;
}

char* pop_block(cache_core* c) {
    stash_slot* slot = slot_for(c);
    if (!slot)
        return locked_pop(c);
    int count = slot->count.load(std::memory_order_relaxed);
    if (!slot->head) {
        // Refill with the oldest chain of the shared list.
        chain got;
        if (!take_or_carve(c, got))
            return nullptr;
        slot->head = got.first;
        slot->tail = got.last;
        count = got.count;
        slot->count.store(count, std::memory_order_relaxed);
    }
    char* block = slot->head;
    slot->head = next_of(block);
    if (!slot->head)
        slot->tail = nullptr;
    slot->count.store(count - 1, std::memory_order_relaxed);
    return block;
}

void push_block(cache_core* c, char* block) {
    set_next(block, nullptr);
    stash_slot* slot = slot_for(c);
    if (!slot) {
        std::lock_guard<list_lock> lock(c->mutex);
        c->append(chain{block, block, 1});
        return;
    }
    if (slot->tail)
        set_next(slot->tail, block);
    else
        slot->head = block;
    slot->tail = block;
    int count = slot->count.load(std::memory_order_relaxed) + 1;
    if (count >= c->stash_limit) {
        // Drain the oldest half to the shared list's tail.
        char* first = slot->head;
        char* last = first;
        for (int i = 1; i < c->stash_batch; ++i)
            last = next_of(last);
        slot->head = next_of(last);
        set_next(last, nullptr);
        {
            std::lock_guard<list_lock> lock(c->mutex);
            c->append(chain{first, last, c->stash_batch});
        }
        count -= c->stash_batch;
    }
    slot->count.store(count, std::memory_order_relaxed);
}

}  // namespace

template <class T>
struct simple_item_cache<T>::impl : cache_core {};

template <class T>
simple_item_cache<T>::simple_item_cache(int item_size, int batch_items, int batches)
    : m_block_size(item_size + int(sizeof(void*))), m_impl(new impl) {
    m_impl->block_size = std::max(m_block_size, kMinBlock);
    m_impl->batch_items = batch_items;
    m_impl->batches_left = batches;
    // About 256 KiB a stash at most, and never more than a batch.
    // Batches of at most 32 blocks or 256 KiB; a stash holds up to 1 MiB
    // (at least two batches), so a thread that takes and gives back runs of
    // blocks keeps reusing its own, warm in its cache.
    const int block = m_impl->block_size;
    m_impl->stash_batch = std::max(1, std::min({32, batch_items, std::max(4, (256 << 10) / block)}));
    m_impl->stash_limit = std::max(2, (1 << 20) / block / m_impl->stash_batch) * m_impl->stash_batch;
    std::lock_guard<std::mutex> lock(reg().mutex);
    m_impl->id = reg().next_id++;
    reg().caches[m_impl->id] = m_impl;
}

template <class T>
simple_item_cache<T>::~simple_item_cache() {
    // The size-class caches live until the process ends. Another cache takes
    // its batches along; blocks still in stashes are forgotten with the id.
    {
        std::lock_guard<std::mutex> lock(reg().mutex);
        reg().caches.erase(m_impl->id);
    }
    delete m_impl;
}

template <class T>
T* simple_item_cache<T>::pop() {
    char* block = pop_block(m_impl);
    return block ? reinterpret_cast<T*>(block + sizeof(void*)) : nullptr;
}

template <class T>
void simple_item_cache<T>::push(T* item) {
    push_block(m_impl, reinterpret_cast<char*>(item) - sizeof(void*));
}

template <class T>
int simple_item_cache<T>::batches_left() const {
    std::lock_guard<list_lock> lock(m_impl->mutex);
    return m_impl->batches_left;
}

template <class T>
int simple_item_cache<T>::free_blocks() const {
    std::lock_guard<std::mutex> reg_lock(reg().mutex);
    std::lock_guard<list_lock> lock(m_impl->mutex);
    int n = m_impl->free_count;
    for (const thread_stash* ts : reg().stashes)
        for (const stash_slot& slot : ts->slots)
            if (slot.id.load(std::memory_order_relaxed) == m_impl->id)
                n += slot.count.load(std::memory_order_relaxed);
    return n;
}

template class simple_item_cache<netbuf_imp::cache_mem>;

}  // namespace tovu
