// Digests, CRC-32, random bytes and RSA signature checks.
//
// MD5, SHA-1 and MD4 come from mbed TLS; SHA-512 is our own routine. Every
// secret value (challenges, nonces, keys, identifiers that authenticate)
// comes from crypto_random_bytes, which serves from the CTR_DRBG seeded by
// the system's entropy. tovu::rand stays for everything that is no secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class netbuf;

// SHA-512 as FIPS 180-4 defines it.
struct tovu_sha512_ctx {
    uint64_t state[8];
    uint64_t bitcount[2];   // [0] low, [1] high 64 bits of the message length in bits
    unsigned char buffer[128];
};
extern "C" {
// A null context is ignored.
void SHA512_Init(tovu_sha512_ctx* ctx);
void SHA512_Update(tovu_sha512_ctx* ctx, const void* bytes, size_t length);
// A null digest skips writing the 64 digest bytes.
void SHA512_Final(unsigned char digest[64], tovu_sha512_ctx* ctx);
}

namespace xstd {

// Construct, update any number of times, finish; clear before hashing anew.
class crypto_hash_common {
public:
    crypto_hash_common() = default;
    crypto_hash_common(const crypto_hash_common&) = delete;
    crypto_hash_common& operator=(const crypto_hash_common&) = delete;
    virtual ~crypto_hash_common();

    virtual void clear() = 0;
    virtual void update(const char* bytes, size_t length) = 0;
    // The raw digest bytes.
    virtual std::string finish() = 0;

    // Every view of the buffer in order.
    void update(const netbuf& buffer);
    void update(const std::string& bytes) { update(bytes.data(), bytes.size()); }
};

class md5 : public crypto_hash_common {
public:
    md5();
    ~md5() override;
    void clear() override;
    using crypto_hash_common::update;
    void update(const char* bytes, size_t length) override;
    std::string finish() override;   // 16 bytes

private:
    void* m_ctx;
};

class sha1 : public crypto_hash_common {
public:
    sha1();
    ~sha1() override;
    void clear() override;
    using crypto_hash_common::update;
    void update(const char* bytes, size_t length) override;
    std::string finish() override;   // 20 bytes

private:
    void* m_ctx;
};

class sha512 : public crypto_hash_common {
public:
    sha512();
    ~sha512() override;
    void clear() override;
    using crypto_hash_common::update;
    void update(const char* bytes, size_t length) override;
    std::string finish() override;   // 64 bytes

private:
    tovu_sha512_ctx* m_ctx;
};

// Raw 16-byte digests.
std::string get_md5(const std::string& bytes);
std::string get_md4(const std::string& bytes);

// Creates the process's random state; start-up runs it once. Random calls
// made before it run it themselves.
void init_crypto();
// length cryptographically strong bytes at out. havege_only is accepted for
// the callers' sake: every request is served by the CTR_DRBG when it was
// seeded, and by HAVEGE only when it was not.
void crypto_random_bytes(unsigned char* out, int length, bool havege_only);
void crypto_random_bytes(char* out, int length, bool havege_only);
// Appends length random bytes to out; nothing for length <= 0.
void crypto_random_bytes(std::string& out, int length, bool havege_only);
// The mbed TLS random callback: fills out and returns 0.
int rnd_f(void* context, unsigned char* out, size_t length);
// The same bytes as tovu::get_challenge.
std::string get_random_bytes(int count);
// Bytes served by the CTR_DRBG so far (diagnostics and tests).
uint64_t crypto_drbg_bytes();

}  // namespace xstd

namespace tovu {

std::string get_md5(const std::string& bytes);
std::string get_md5(const netbuf& buffer);

// Continues the CRC-32 of IEEE 802.3 held in crc over more bytes; starting
// from 0, pieces of any size give the CRC of the whole. length <= 0 leaves
// crc unchanged.
void update_crc_32(uint32_t& crc, const char* bytes, int length);

// count random bytes for a challenge; empty for count <= 0. Challenges are
// secrets, so they come from the cryptographic generator.
std::string get_challenge(int count);

// Seeds the C library's rand and random.
void init_random();

}  // namespace tovu

// True when signature is a PKCS#1 v1.5 signature whose payload is exactly
// the digest bytes (no DigestInfo around them) under key: a 2-byte
// big-endian length and the modulus, then a 2-byte length and the public
// exponent; bytes after the exponent are ignored. Every fault gives false.
bool verify_rsa(const unsigned char* key, int key_length, const unsigned char* signature,
                int signature_length, const unsigned char* digest, int digest_length);
