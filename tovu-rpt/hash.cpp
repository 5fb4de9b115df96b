/*
 * Provides message digests, random bytes, CRC-32 and RSA signature checks. SHA-512 is computed
 * here, while MD4, MD5, SHA-1 and RSA go to mbedtls and the CRC to zlib. The digest classes share
 * one order of calls: construct or clear(), update() as often as needed, finish() for the raw
 * digest bytes, and clear() again before the next message. Random requests share one process-wide
 * state, built on first use, that draws on CTR_DRBG first and on HAVEGE for whatever that did not
 * deliver.
 */
#include "tovu-rpt/hash.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/havege.h>
#include <mbedtls/md4.h>
#include <mbedtls/md5.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/threads.h"

// ---- SHA-512 (FIPS 180-4) ------------------------------------------------

namespace {

// Indexed by the round number t, 0 to 79, so the order of the entries is part of the algorithm.
const uint64_t k_sha512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// n must be 1 to 63: with 0 the left shift would be by 64, which is undefined.
inline uint64_t rotr(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

// memcpy allows any alignment of p, which matters because whole blocks are read straight from the
// caller's data. The swap is unconditional, so this reads big-endian only on a little-endian host.
inline uint64_t load_be64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void store_be64(unsigned char* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

#define TN_S0(x) (rotr(x, 28) ^ rotr(x, 34) ^ rotr(x, 39))
#define TN_S1(x) (rotr(x, 14) ^ rotr(x, 18) ^ rotr(x, 41))
// Picks the bit of y where x has a 1 and the bit of z where it has a 0, without needing the
// complement of x.
#define TN_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define TN_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// Slot t & 15 still holds the word from 16 rounds earlier, so += supplies that term of the
// schedule. For t = 16, w[0] gains contributions from w[14], w[9] and w[1]. It changes w, so it
// must be expanded exactly once per round and in rising order of t.
#define TN_SCHED(t)                                                                            \
    (w[(t) & 15] += (rotr(w[((t) - 2) & 15], 19) ^ rotr(w[((t) - 2) & 15], 61) ^ (w[((t) - 2) & 15] >> 6)) + \
                    w[((t) - 7) & 15] +                                                      \
                    (rotr(w[((t) - 15) & 15], 1) ^ rotr(w[((t) - 15) & 15], 8) ^ (w[((t) - 15) & 15] >> 7)))
// One round with the working variables named in place, so that eight rounds
// in a row need no shuffling of registers; the schedule is a ring of 16 words
// worked out as the rounds reach them, so it stays in registers and L1.
#define TN_ROUND(a, b, c, d, e, f, g, h, t, wt)                              \
    do {                                                                     \
        const uint64_t t1 = h + TN_S1(e) + TN_CH(e, f, g) + k_sha512[t] + (wt); \
        d += t1;                                                             \
        h = t1 + TN_S0(a) + TN_MAJ(a, b, c);                                 \
    } while (0)
// Each round shifts the roles of the variables by one place, and after eight they are back where
// they began, so calls can follow each other directly. W is the name of a macro: TN_LOAD for the
// first 16 rounds, which fill w, and TN_SCHED afterwards.
#define TN_EIGHT(t, W)                                 \
    do {                                               \
        TN_ROUND(a, b, c, d, e, f, g, h, (t), W((t)));         \
        TN_ROUND(h, a, b, c, d, e, f, g, (t) + 1, W((t) + 1)); \
        TN_ROUND(g, h, a, b, c, d, e, f, (t) + 2, W((t) + 2)); \
        TN_ROUND(f, g, h, a, b, c, d, e, (t) + 3, W((t) + 3)); \
        TN_ROUND(e, f, g, h, a, b, c, d, (t) + 4, W((t) + 4)); \
        TN_ROUND(d, e, f, g, h, a, b, c, (t) + 5, W((t) + 5)); \
        TN_ROUND(c, d, e, f, g, h, a, b, (t) + 6, W((t) + 6)); \
        TN_ROUND(b, c, d, e, f, g, h, a, (t) + 7, W((t) + 7)); \
    } while (0)
#define TN_LOAD(t) (w[(t)] = load_be64(data + 8 * (t)))

// Forced inline so that each of the two wrappers compiles its own copy for its own instruction
// set. Reads blocks * 128 bytes; with 0 blocks the state is unchanged.
inline __attribute__((always_inline)) void sha512_blocks_body(uint64_t state[8], const unsigned char* data,
                                                              size_t blocks) {
    uint64_t w[16];
    while (blocks--) {
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        TN_EIGHT(0, TN_LOAD);
        TN_EIGHT(8, TN_LOAD);
        TN_EIGHT(16, TN_SCHED);
        TN_EIGHT(24, TN_SCHED);
        TN_EIGHT(32, TN_SCHED);
        TN_EIGHT(40, TN_SCHED);
        TN_EIGHT(48, TN_SCHED);
        TN_EIGHT(56, TN_SCHED);
        TN_EIGHT(64, TN_SCHED);
        TN_EIGHT(72, TN_SCHED);
        // The working variables are added to the previous state, not stored over it; that chains
        // one block to the next.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        data += 128;
    }
}

void sha512_blocks_plain(uint64_t state[8], const unsigned char* data, size_t blocks) {
    sha512_blocks_body(state, data, blocks);
}

// Three-operand rotates and and-not (BMI2) save a register copy in most
// steps of a round. Chosen by hand, not by an ifunc: resolvers run before
// the sanitizers' runtimes are set up.
__attribute__((target("bmi,bmi2"))) void sha512_blocks_bmi2(uint64_t state[8], const unsigned char* data,
                                                           size_t blocks) {
    sha512_blocks_body(state, data, blocks);
}

void sha512_blocks(uint64_t state[8], const unsigned char* data, size_t blocks) {
    // Chosen once, on the first call; initialisation of a function-local static is thread-safe.
    // Both candidates give the same result, so the choice affects only speed.
    static void (*const pick)(uint64_t*, const unsigned char*, size_t) = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") ? sha512_blocks_bmi2
                                                                                : sha512_blocks_plain;
    }();
    pick(state, data, blocks);
}

#undef TN_LOAD
#undef TN_EIGHT
#undef TN_SCHED
#undef TN_ROUND
#undef TN_MAJ
#undef TN_CH
#undef TN_S1
#undef TN_S0

}  // namespace

extern "C" void SHA512_Init(tovu_sha512_ctx* ctx) {
    if (!ctx)
        return;
    static const uint64_t initial[8] = {
        0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
        0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
        0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
    };
    std::memcpy(ctx->state, initial, sizeof initial);
    ctx->bitcount[0] = ctx->bitcount[1] = 0;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// Keeps fewer than 128 bytes pending in ctx->buffer between calls and compresses everything else
// at once. With 100 bytes pending, 50 more fill the 28 free places, one block is compressed and 22
// bytes stay pending.
extern "C" void SHA512_Update(tovu_sha512_ctx* ctx, const void* bytes, size_t length) {
    if (!ctx || length == 0)
        return;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    // The pending count is not stored but derived from the bit count, so it has to be read before
    // the new length is added.
    size_t used = static_cast<size_t>((ctx->bitcount[0] >> 3) & 127);
    // 128-bit count of message bits.
    const uint64_t low_bits = static_cast<uint64_t>(length) << 3;
    ctx->bitcount[0] += low_bits;
    // An unsigned sum smaller than one of its addends has wrapped, so a carry goes into the high
    // word.
    if (ctx->bitcount[0] < low_bits)
        ++ctx->bitcount[1];
    // The three top bits that the shift by 3 pushed out of low_bits belong in the high word.
    ctx->bitcount[1] += static_cast<uint64_t>(length) >> 61;

    if (used) {
        const size_t room = 128 - used;
        // Strictly less: when the input exactly fills the buffer, the block is compressed now, so
        // a full buffer is never left behind. SHA512_Final relies on that for room to write its
        // 0x80 byte.
        if (length < room) {
            std::memcpy(ctx->buffer + used, p, length);
            return;
        }
        std::memcpy(ctx->buffer + used, p, room);
        sha512_blocks(ctx->state, ctx->buffer, 1);
        p += room;
        length -= room;
    }
    // Here nothing is pending any more, so whole blocks are hashed in place without a copy through
    // the buffer.
    if (length >= 128) {
        sha512_blocks(ctx->state, p, length / 128);
        p += length & ~static_cast<size_t>(127);
        length &= 127;
    }
    if (length)
        std::memcpy(ctx->buffer, p, length);
}

// Pads, appends the 128-bit length and writes the state out big-endian. A null digest skips only
// the output; the context is still consumed.
extern "C" void SHA512_Final(unsigned char digest[64], tovu_sha512_ctx* ctx) {
    if (!ctx)
        return;
    size_t used = static_cast<size_t>((ctx->bitcount[0] >> 3) & 127);
    ctx->buffer[used++] = 0x80;
    // The length takes the last 16 bytes, so the marker must end at or before byte 112. A tail of
    // 111 bytes gives used = 112 and fits in one block; a tail of 112 gives 113 and needs a second
    // one.
    if (used > 112) {
        std::memset(ctx->buffer + used, 0, 128 - used);
        sha512_blocks(ctx->state, ctx->buffer, 1);
        used = 0;
    }
    std::memset(ctx->buffer + used, 0, 112 - used);
    store_be64(ctx->buffer + 112, ctx->bitcount[1]);
    store_be64(ctx->buffer + 120, ctx->bitcount[0]);
    sha512_blocks(ctx->state, ctx->buffer, 1);
    if (digest)
        for (int i = 0; i < 8; ++i)
            store_be64(digest + 8 * i, ctx->state[i]);
    // Leaves zeros, which are not the SHA-512 starting state, so SHA512_Init must run before the
    // context is used again.
    std::memset(ctx, 0, sizeof *ctx);
}

// ---- digest objects --------------------------------------------------------

namespace xstd {

crypto_hash_common::~crypto_hash_common() = default;

// Feeds the buffer piece by piece without joining it; the digest depends only on the byte
// sequence, not on where the pieces are cut. Empty pieces are skipped.
void crypto_hash_common::update(const netbuf& buffer) {
    for (netbuf::iterator it(buffer); it.valid(); it.next()) {
        const char* data = nullptr;
        int length = 0;
        it.get(data, length);
        if (length > 0)
            update(data, static_cast<size_t>(length));
    }
}

namespace {
// The context members are untyped pointers, and these casts restore the type each constructor
// allocated. Deleting through the typed pointer matters too, as deleting a void* is undefined.
mbedtls_md5_context* md5_ctx(void* p) { return static_cast<mbedtls_md5_context*>(p); }
mbedtls_sha1_context* sha1_ctx(void* p) { return static_cast<mbedtls_sha1_context*>(p); }
const unsigned char* bytes_of(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
}  // namespace

md5::md5() : m_ctx(new mbedtls_md5_context) {
    // init must come before starts: the first makes the context valid, the second loads the
    // initial state. clear() repeats only the second.
    mbedtls_md5_init(md5_ctx(m_ctx));
    mbedtls_md5_starts_ret(md5_ctx(m_ctx));
}
md5::~md5() {
    mbedtls_md5_free(md5_ctx(m_ctx));
    delete md5_ctx(m_ctx);
}
void md5::clear() { mbedtls_md5_starts_ret(md5_ctx(m_ctx)); }
void md5::update(const char* bytes, size_t length) {
    mbedtls_md5_update_ret(md5_ctx(m_ctx), bytes_of(bytes), length);
}
// Returns 16 raw bytes, not hex text, so the string may contain zero bytes.
std::string md5::finish() {
    unsigned char digest[16];
    mbedtls_md5_finish_ret(md5_ctx(m_ctx), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

sha1::sha1() : m_ctx(new mbedtls_sha1_context) {
    mbedtls_sha1_init(sha1_ctx(m_ctx));
    mbedtls_sha1_starts_ret(sha1_ctx(m_ctx));
}
sha1::~sha1() {
    mbedtls_sha1_free(sha1_ctx(m_ctx));
    delete sha1_ctx(m_ctx);
}
void sha1::clear() { mbedtls_sha1_starts_ret(sha1_ctx(m_ctx)); }
void sha1::update(const char* bytes, size_t length) {
    mbedtls_sha1_update_ret(sha1_ctx(m_ctx), bytes_of(bytes), length);
}
std::string sha1::finish() {
    unsigned char digest[20];
    mbedtls_sha1_finish_ret(sha1_ctx(m_ctx), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

sha512::sha512() : m_ctx(new tovu_sha512_ctx) { SHA512_Init(m_ctx); }
sha512::~sha512() { delete m_ctx; }
void sha512::clear() { SHA512_Init(m_ctx); }
void sha512::update(const char* bytes, size_t length) { SHA512_Update(m_ctx, bytes, length); }
// SHA512_Final zeroes the context, so a further message needs clear() first. Returns 64 raw bytes.
std::string sha512::finish() {
    unsigned char digest[64];
    SHA512_Final(digest, m_ctx);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string get_md5(const std::string& bytes) {
    md5 h;
    h.update(bytes.data(), bytes.size());
    return h.finish();
}

std::string get_md4(const std::string& bytes) {
    mbedtls_md4_context ctx;
    mbedtls_md4_init(&ctx);
    mbedtls_md4_starts_ret(&ctx);
    mbedtls_md4_update_ret(&ctx, bytes_of(bytes.data()), bytes.size());
    unsigned char digest[16];
    mbedtls_md4_finish_ret(&ctx, digest);
    mbedtls_md4_free(&ctx);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// ---- random bytes ----------------------------------------------------------

namespace {

// One per process; never freed.
struct random_state {
    // Guards havege, as drbg_mutex guards drbg; the two generators can therefore serve different
    // threads at once.
    std::mutex havege_mutex;
    mbedtls_havege_state havege;
    // The DRBG keeps a pointer to this for reseeding, so it must stay at the same address for as
    // long as drbg is used.
    mbedtls_entropy_context entropy;
    std::mutex drbg_mutex;
    mbedtls_ctr_drbg_context drbg;
    // Written once, before the state is published, and so read without a lock.
    bool drbg_ok = false;
};

random_state* g_random = nullptr;
std::once_flag g_random_once;
std::atomic<uint64_t> g_drbg_bytes{0};

// Runs init_crypto() each time, so no caller has to initialise first; after the first call it
// costs only the once_flag check.
random_state& random_source() {
    init_crypto();
    return *g_random;
}

}  // namespace

void init_crypto() {
    std::call_once(g_random_once, [] {
        random_state* r = new random_state();
        mbedtls_havege_init(&r->havege);
        mbedtls_entropy_init(&r->entropy);
        mbedtls_ctr_drbg_init(&r->drbg);
        static const unsigned char personalization[4] = {'v', 'l', 'm', 'r'};
        // If seeding fails, drbg_ok stays false and requests are served entirely by HAVEGE.
        r->drbg_ok = mbedtls_ctr_drbg_seed(&r->drbg, mbedtls_entropy_func, &r->entropy,
                                           personalization, sizeof personalization) == 0;
        // Published last, when the contexts are set up; call_once makes other callers wait until
        // this is done.
        g_random = r;
    });
}

// Fills out from the DRBG as far as it goes, then from HAVEGE. A length of 0 or less writes
// nothing. havege_only has no effect on the choice.
void crypto_random_bytes(unsigned char* out, int length, bool havege_only) {
    (void)havege_only;  // every request gets the DRBG when it is there
    if (length <= 0)
        return;
    random_state& r = random_source();
    size_t done = 0;
    const size_t total = static_cast<size_t>(length);
    if (r.drbg_ok) {
        std::lock_guard<std::mutex> lock(r.drbg_mutex);
        while (done < total) {
            // mbedtls refuses a single request above this limit, so larger ones are split.
            const size_t n = std::min<size_t>(total - done, MBEDTLS_CTR_DRBG_MAX_REQUEST);
            if (mbedtls_ctr_drbg_random(&r.drbg, out + done, n) != 0)
                break;
            // Advanced only after success, so HAVEGE overwrites the chunk that failed and
            // everything after it.
            done += n;
        }
        g_drbg_bytes.fetch_add(done, std::memory_order_relaxed);
    }
    if (done < total) {
        std::lock_guard<std::mutex> lock(r.havege_mutex);
        mbedtls_havege_random(&r.havege, out + done, total - done);
    }
}

void crypto_random_bytes(char* out, int length, bool havege_only) {
    crypto_random_bytes(reinterpret_cast<unsigned char*>(out), length, havege_only);
}

// Appends to out and keeps what it held. The length test must precede the cast, as a negative
// length would become a huge size.
void crypto_random_bytes(std::string& out, int length, bool havege_only) {
    if (length <= 0)
        return;
    const size_t old = out.size();
    out.resize(old + static_cast<size_t>(length));
    crypto_random_bytes(&out[old], length, havege_only);
}

int rnd_f(void*, unsigned char* out, size_t length) {
    crypto_random_bytes(out, static_cast<int>(length), false);
    return 0;
}

std::string get_random_bytes(int count) { return tovu::get_challenge(count); }

uint64_t crypto_drbg_bytes() { return g_drbg_bytes.load(std::memory_order_relaxed); }

}  // namespace xstd

// ---- tovu ------------------------------------------------------------------

namespace tovu {

std::string get_md5(const std::string& bytes) { return xstd::get_md5(bytes); }

// Hashes the pieces in place, with the same result as the string overload gives for the same
// bytes.
std::string get_md5(const netbuf& buffer) {
    xstd::md5 h;
    h.update(buffer);
    return h.finish();
}

// zlib computes this very CRC with folded, table-free inner loops.
void update_crc_32(uint32_t& crc, const char* bytes, int length) {
    if (length <= 0)
        return;
    // zlib does the inversions before and after itself, so the returned value can be passed
    // straight back in for the next piece; a new checksum starts from 0.
    crc = uint32_t(crc32(uLong(crc), reinterpret_cast<const Bytef*>(bytes), uInt(length)));
}

std::string get_challenge(int count) {
    std::string out;
    xstd::crypto_random_bytes(out, count, true);
    return out;
}

// Seeds only the C library's rand() and random(); crypto_random_bytes draws on neither.
void init_random() {
    auto seed = [] {
        return static_cast<uint32_t>(time(nullptr)) + static_cast<uint32_t>(clock()) +
               static_cast<uint32_t>(get_current_thread_id()) + static_cast<uint32_t>(getpid());
    };
    srand(seed());
    srandom(seed());
}

}  // namespace tovu

// ---- RSA -------------------------------------------------------------------

namespace {

// A 2-byte big-endian length and that many bytes of a big integer.
bool read_mpi(const unsigned char* key, size_t size, size_t& offset, mbedtls_mpi* out) {
    // Callers must pass offset <= size, or the unsigned subtraction would wrap. The bounds test
    // below keeps this true for the next read.
    if (size - offset < 2)
        return false;
    const size_t n = (static_cast<size_t>(key[offset]) << 8) | key[offset + 1];
    offset += 2;
    if (n > size - offset)
        return false;
    if (mbedtls_mpi_read_binary(out, key + offset, n) != 0)
        return false;
    offset += n;
    return true;
}

}  // namespace

// The key is two length-prefixed numbers, modulus then exponent: 00 03 01 00 01 would be the
// encoding of exponent 65537. Null pointers, an empty key or signature and malformed numbers all
// give false.
bool verify_rsa(const unsigned char* key, int key_length, const unsigned char* signature,
                int signature_length, const unsigned char* digest, int digest_length) {
    if (!key || key_length <= 0 || !signature || signature_length <= 0 || !digest ||
        digest_length < 0)
        return false;
    mbedtls_rsa_context ctx;
    mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
    size_t offset = 0;
    const size_t size = static_cast<size_t>(key_length);
    bool ok = read_mpi(key, size, offset, &ctx.N);
    if (ok) {
        ctx.len = mbedtls_mpi_size(&ctx.N);
        ok = read_mpi(key, size, offset, &ctx.E);
    }
    // mbedtls reads ctx.len bytes of signature without being told its length, so the sizes must
    // match before the call. MBEDTLS_MD_NONE compares the padded content with digest as raw bytes,
    // without a hash identifier.
    ok = ok && static_cast<size_t>(signature_length) == ctx.len &&
         mbedtls_rsa_pkcs1_verify(&ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_NONE,
                                  static_cast<unsigned int>(digest_length), digest,
                                  signature) == 0;
    // Reached on every path after init, so numbers read before a failure are released as well.
    mbedtls_rsa_free(&ctx);
    return ok;
}
