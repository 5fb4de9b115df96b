#include "tovu-rpt/hash.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/tests/test_support.h"

using velmora_test::hex;
using velmora_test::random_bytes;
using velmora_test::read_file;
using velmora_test::run;
using velmora_test::temp_dir;
using velmora_test::write_file;

namespace {

std::string digest_of(xstd::crypto_hash_common& h, const std::string& bytes) {
    h.clear();
    h.update(bytes.data(), bytes.size());
    return h.finish();
}

// Sizes around the 64- and 128-byte block edges and the padding limits
// (55/56 for 64-byte blocks, 111/112 for 128-byte blocks), plus larger ones.
const std::vector<size_t> k_sizes = {0,   1,   3,   55,  56,   57,   63,   64,    65,
                                     111, 112, 113, 119, 120,  127,  128,  129,   191,
                                     192, 239, 240, 241, 255,  256,  257,  1000,  4095,
                                     4096, 65543, 100000, 1048579};

// "<hex>  <name>" lines of sha512sum and friends, by file name.
std::map<std::string, std::string> sum_lines(const std::string& out) {
    std::map<std::string, std::string> by_name;
    std::istringstream in(out);
    std::string digest, name;
    while (in >> digest >> name)
        by_name[name.substr(name.rfind('/') + 1)] = digest;
    return by_name;
}

TEST(Digests, MatchSystemToolsAcrossBlockEdges) {
    temp_dir dir;
    std::string files;
    for (size_t size : k_sizes) {
        const std::string name = "f" + std::to_string(size);
        write_file(dir / name, random_bytes(size, static_cast<uint32_t>(size) + 7));
        files += " '" + dir / name + "'";
    }
    const auto sha512 = sum_lines(run("sha512sum" + files));
    const auto sha1 = sum_lines(run("sha1sum" + files));
    const auto md5sum = sum_lines(run("md5sum" + files));
    // openssl prints "MD4(<path>)= <hex>".
    std::map<std::string, std::string> md4;
    {
        std::istringstream in(run("openssl dgst -md4 -provider legacy -provider default" + files));
        std::string line;
        while (std::getline(in, line)) {
            const size_t open = line.find('('), close = line.rfind(")= ");
            ASSERT_NE(close, std::string::npos) << line;
            const std::string path = line.substr(open + 1, close - open - 1);
            md4[path.substr(path.rfind('/') + 1)] = line.substr(close + 3);
        }
    }
    const std::string crc_script =
        "import sys, zlib\n"
        "for p in sys.argv[1:]:\n"
        "    print('%08x' % zlib.crc32(open(p, 'rb').read()), p)\n";
    write_file(dir / "crc.py", crc_script);
    const auto crc = sum_lines(run("python3 '" + dir / "crc.py" + "'" + files));
    ASSERT_EQ(sha512.size(), k_sizes.size());
    ASSERT_EQ(md4.size(), k_sizes.size());

    xstd::sha512 h512;
    xstd::sha1 h1;
    xstd::md5 h5;
    for (size_t size : k_sizes) {
        const std::string name = "f" + std::to_string(size);
        const std::string bytes = read_file(dir / name);
        SCOPED_TRACE(name);
        EXPECT_EQ(hex(digest_of(h512, bytes)), sha512.at(name));
        EXPECT_EQ(hex(digest_of(h1, bytes)), sha1.at(name));
        EXPECT_EQ(hex(digest_of(h5, bytes)), md5sum.at(name));
        EXPECT_EQ(hex(xstd::get_md5(bytes)), md5sum.at(name));
        EXPECT_EQ(hex(tovu::get_md5(bytes)), md5sum.at(name));
        EXPECT_EQ(hex(xstd::get_md4(bytes)), md4.at(name));
        uint32_t c = 0;
        tovu::update_crc_32(c, bytes.data(), static_cast<int>(bytes.size()));
        char text[9];
        snprintf(text, sizeof text, "%08x", c);
        EXPECT_EQ(text, crc.at(name));
    }
}

TEST(Digests, PiecewiseUpdatesEqualOneShot) {
    const std::string bytes = random_bytes(5000, 99);
    std::mt19937 gen(5);
    xstd::sha512 a512, b512;
    xstd::sha1 a1, b1;
    xstd::md5 a5, b5;
    uint32_t crc_whole = 0, crc_pieces = 0;
    tovu::update_crc_32(crc_whole, bytes.data(), static_cast<int>(bytes.size()));
    xstd::crypto_hash_common* pieces[] = {&b512, &b1, &b5};
    for (size_t pos = 0; pos < bytes.size();) {
        const size_t n = std::min<size_t>(gen() % 300, bytes.size() - pos);
        for (auto* h : pieces)
            h->update(bytes.data() + pos, n);
        tovu::update_crc_32(crc_pieces, bytes.data() + pos, static_cast<int>(n));
        pos += n;
    }
    EXPECT_EQ(digest_of(a512, bytes), b512.finish());
    EXPECT_EQ(digest_of(a1, bytes), b1.finish());
    EXPECT_EQ(digest_of(a5, bytes), b5.finish());
    EXPECT_EQ(crc_whole, crc_pieces);
}

TEST(Digests, NetbufViewsHashLikeTheirBytes) {
    netbuf buf;
    std::string all;
    for (int i = 0; i < 40; ++i) {
        netbuf piece = netbuf::from_string(random_bytes(37 * i + 1, static_cast<uint32_t>(i)));
        all += piece.to_string();
        buf.append(piece);   // shares the piece's chunk: one more view
    }
    int views = 0;
    for (netbuf::iterator it(buf); it.valid(); it.next())
        ++views;
    ASSERT_GT(views, 1);
    xstd::sha512 a, b;
    b.update(buf);
    EXPECT_EQ(digest_of(a, all), b.finish());
    EXPECT_EQ(tovu::get_md5(buf), xstd::get_md5(all));
    xstd::md5 empty;
    empty.update(netbuf());
    EXPECT_EQ(hex(empty.finish()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digests, FreshAndClearedObjectsStartOver) {
    const char* empty512 =
        "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
        "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
    xstd::sha512 h;
    EXPECT_EQ(hex(h.finish()), empty512);
    h.clear();
    h.update("abc", 3);
    EXPECT_EQ(hex(h.finish()),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    h.clear();
    EXPECT_EQ(hex(h.finish()), empty512);
    EXPECT_EQ(hex(xstd::get_md4("abc")), "a448017aaf21d8525fc10ae87aa6729d");

    SHA512_Init(nullptr);  // ignored
    tovu_sha512_ctx ctx;
    SHA512_Init(&ctx);
    SHA512_Update(&ctx, "abc", 3);
    SHA512_Final(nullptr, &ctx);  // no digest written, no crash
}

TEST(Crc32, CheckValueAndEmptyPieces) {
    uint32_t c = 0;
    tovu::update_crc_32(c, "123456789", 9);
    EXPECT_EQ(c, 0xCBF43926u);
    uint32_t d = 0;
    tovu::update_crc_32(d, "1234", 4);
    tovu::update_crc_32(d, "", 0);
    tovu::update_crc_32(d, "xyz", -3);
    tovu::update_crc_32(d, "56789", 5);
    EXPECT_EQ(d, 0xCBF43926u);
}

TEST(RandomBytes, AppendAndCounts) {
    xstd::init_crypto();
    std::string s = "abc";
    xstd::crypto_random_bytes(s, 16, true);
    ASSERT_EQ(s.size(), 19u);
    EXPECT_EQ(s.substr(0, 3), "abc");
    xstd::crypto_random_bytes(s, 0, true);
    xstd::crypto_random_bytes(s, -4, true);
    EXPECT_EQ(s.size(), 19u);
    EXPECT_EQ(tovu::get_challenge(0), "");
    EXPECT_EQ(xstd::get_random_bytes(-1), "");
    EXPECT_EQ(tovu::get_challenge(24).size(), 24u);
    EXPECT_EQ(xstd::get_random_bytes(7).size(), 7u);
}

// Secrets must not come from a guessable source: the callers that ask for
// HAVEGE only and the challenges are served by the seeded DRBG.
TEST(RandomBytes, SecretsComeFromTheDrbg) {
    xstd::init_crypto();
    const uint64_t before = xstd::crypto_drbg_bytes();
    std::string a;
    xstd::crypto_random_bytes(a, 5000, true);  // larger than one DRBG request
    const std::string challenge = tovu::get_challenge(32);
    EXPECT_GE(xstd::crypto_drbg_bytes() - before, 5032u);

    std::string b;
    xstd::crypto_random_bytes(b, 5000, false);
    EXPECT_NE(a, b);
    // Every byte value shows up in 10000 random bytes; a stuck or mostly
    // zero source would not pass.
    std::set<unsigned char> seen(a.begin(), a.end());
    seen.insert(b.begin(), b.end());
    EXPECT_EQ(seen.size(), 256u);

    unsigned char tls[48] = {};
    EXPECT_EQ(xstd::rnd_f(nullptr, tls, sizeof tls), 0);
    EXPECT_NE(std::string(reinterpret_cast<char*>(tls), sizeof tls), std::string(48, '\0'));
}

// TLS threads and callers of challenges draw at the same time.
TEST(RandomBytes, ConcurrentDrawsAreDistinct) {
    std::vector<std::vector<std::string>> drawn(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &drawn] {
            for (int i = 0; i < 200; ++i) {
                std::string s;
                if (i % 3 == 0) {
                    unsigned char buf[32];
                    xstd::rnd_f(nullptr, buf, sizeof buf);
                    s.assign(reinterpret_cast<char*>(buf), sizeof buf);
                } else {
                    xstd::crypto_random_bytes(s, 32, i % 3 == 1);
                }
                drawn[t].push_back(s);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<std::string> all;
    for (const auto& v : drawn)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 8u * 200);
}

// ---- RSA ----------------------------------------------------------------

struct rsa_fixture {
    temp_dir dir;
    std::string key;        // the 2-byte-length form
    std::string digest;     // SHA-512 of the message, by openssl
    std::string raw_sig;    // PKCS#1 v1.5 over the 64 digest bytes alone
    std::string info_sig;   // PKCS#1 v1.5 over the DER DigestInfo

    rsa_fixture() {
        const std::string pem = dir / "k.pem", msg = dir / "msg";
        write_file(msg, "key=value\nother=1\n");
        int st = 0;
        run("openssl genrsa -out '" + pem + "' 2048 2>/dev/null", &st);
        if (st != 0)
            throw std::runtime_error("openssl genrsa failed");
        run("openssl dgst -sha512 -binary -out '" + dir / "dig" + "' '" + msg + "'");
        run("openssl pkeyutl -sign -inkey '" + pem + "' -in '" + dir / "dig" +
                "' -out '" + dir / "raw.sig" + "'");
        run("openssl dgst -sha512 -sign '" + pem + "' -out '" + dir / "info.sig" + "' '" +
                msg + "'");
        digest = read_file(dir / "dig");
        raw_sig = read_file(dir / "raw.sig");
        info_sig = read_file(dir / "info.sig");

        std::string modulus_hex = run("openssl rsa -in '" + pem + "' -noout -modulus");
        modulus_hex = modulus_hex.substr(modulus_hex.find('=') + 1);
        while (!modulus_hex.empty() && (modulus_hex.back() == '\n' || modulus_hex.back() == '\r'))
            modulus_hex.pop_back();
        std::string modulus;
        for (size_t i = 0; i + 1 < modulus_hex.size(); i += 2)
            modulus += static_cast<char>(std::stoi(modulus_hex.substr(i, 2), nullptr, 16));
        const std::string text = run("openssl rsa -in '" + pem + "' -noout -text");
        if (text.find("publicExponent: 65537") == std::string::npos)
            throw std::runtime_error("unexpected exponent");
        key = field(modulus) + field(std::string("\x01\x00\x01", 3));
    }

    static std::string field(const std::string& bytes) {
        std::string out;
        out += static_cast<char>(bytes.size() >> 8);
        out += static_cast<char>(bytes.size() & 0xFF);
        return out + bytes;
    }

    bool verify(const std::string& k, const std::string& sig, const std::string& dig) const {
        return verify_rsa(reinterpret_cast<const unsigned char*>(k.data()), static_cast<int>(k.size()),
                          reinterpret_cast<const unsigned char*>(sig.data()),
                          static_cast<int>(sig.size()),
                          reinterpret_cast<const unsigned char*>(dig.data()),
                          static_cast<int>(dig.size()));
    }
};

// One key for all RSA cases: generating keys is the slow part.
const rsa_fixture& shared_rsa() {
    static const rsa_fixture f;
    return f;
}

TEST(VerifyRsa, AcceptsRawPayloadOnly) {
    const rsa_fixture& f = shared_rsa();
    ASSERT_EQ(f.key.size(), 2u + 256 + 2 + 3);
    ASSERT_EQ(f.digest.size(), 64u);
    ASSERT_EQ(f.raw_sig.size(), 256u);
    EXPECT_TRUE(f.verify(f.key, f.raw_sig, f.digest));
    // Our own SHA-512 of the message gives the same digest.
    xstd::sha512 h;
    h.update(std::string("key=value\nother=1\n"));
    EXPECT_TRUE(f.verify(f.key, f.raw_sig, h.finish()));
    // The usual signing tools wrap the digest in a DigestInfo: refused.
    EXPECT_FALSE(f.verify(f.key, f.info_sig, f.digest));
    // Extra bytes after the exponent are ignored.
    EXPECT_TRUE(f.verify(f.key + std::string("\x00\x05junk", 6), f.raw_sig, f.digest));
}

TEST(VerifyRsa, RejectsEveryFlippedByte) {
    const rsa_fixture& f = shared_rsa();
    for (size_t i = 0; i < f.raw_sig.size(); ++i) {
        std::string sig = f.raw_sig;
        sig[i] = static_cast<char>(sig[i] ^ 0x01);
        EXPECT_FALSE(f.verify(f.key, sig, f.digest)) << "signature byte " << i;
    }
    for (size_t i = 0; i < f.digest.size(); ++i) {
        std::string dig = f.digest;
        dig[i] = static_cast<char>(dig[i] ^ 0x80);
        EXPECT_FALSE(f.verify(f.key, f.raw_sig, dig)) << "digest byte " << i;
    }
    for (size_t i = 2; i < f.key.size(); i += 17) {
        std::string key = f.key;
        key[i] = static_cast<char>(key[i] ^ 0x10);
        EXPECT_FALSE(f.verify(key, f.raw_sig, f.digest)) << "key byte " << i;
    }
}

TEST(VerifyRsa, MalformedInputsGiveFalse) {
    const rsa_fixture& f = shared_rsa();
    struct bad {
        const char* what;
        std::string key, sig, digest;
    };
    const std::string modulus_field = f.key.substr(0, 2 + 256);
    const std::vector<bad> cases = {
        {"signature one byte short", f.key, f.raw_sig.substr(1), f.digest},
        {"signature one byte long", f.key, f.raw_sig + std::string(1, '\0'), f.digest},
        {"key of one byte", std::string(1, '\x01'), f.raw_sig, f.digest},
        {"empty key", std::string(), f.raw_sig, f.digest},
        {"modulus length beyond the key", std::string("\x7f\xff", 2) + f.key.substr(2), f.raw_sig,
         f.digest},
        {"no exponent", modulus_field, f.raw_sig, f.digest},
        {"exponent length beyond the key", modulus_field + std::string("\x00\x09\x01", 3),
         f.raw_sig, f.digest},
        {"empty modulus", std::string("\x00\x00\x00\x03\x01\x00\x01", 7), std::string(), f.digest},
        {"digest cut short", f.key, f.raw_sig, f.digest.substr(0, 63)},
        {"empty signature", f.key, std::string(), f.digest},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(f.verify(c.key, c.sig, c.digest)) << c.what;
    EXPECT_FALSE(verify_rsa(nullptr, 10, nullptr, 0, nullptr, 0));
}

}  // namespace
