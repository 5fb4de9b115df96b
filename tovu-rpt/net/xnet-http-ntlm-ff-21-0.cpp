#include "tovu-rpt/net/xnet-http-ntlm-ff-21-0.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

// Single DES is deprecated in OpenSSL 3 but is what NTLMv1 is made of.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/net/xnet-http-auth.h"
#include "tovu-rpt/xstd.h"

namespace xnet {

namespace {

const char signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Status 0 success, -1 failure, as the callers test them.
class PK11Context {
public:
    virtual ~PK11Context() = default;
    virtual int digest_op(const unsigned char* data, size_t length) = 0;
    virtual int cipher_op(unsigned char* out, size_t* out_length, size_t capacity,
                          const unsigned char* in, size_t in_length) = 0;
    virtual int digest_begin() = 0;
    virtual int digest_final(unsigned char* out, size_t* out_length, size_t capacity) = 0;
    void destroy(bool free_self) {
        if (free_self)
            delete this;
    }
};

class PK11Context_CKM_DES_ECB_CKA_ENCRYPT : public PK11Context {
public:
    explicit PK11Context_CKM_DES_ECB_CKA_ENCRYPT(const unsigned char key[8]) {
        DES_cblock block;
        std::memcpy(block, key, 8);
        DES_set_key_unchecked(&block, &m_schedule);
        OPENSSL_cleanse(block, sizeof block);
    }
    ~PK11Context_CKM_DES_ECB_CKA_ENCRYPT() override { OPENSSL_cleanse(&m_schedule, sizeof m_schedule); }
    int digest_op(const unsigned char*, size_t) override { return -1; }
    int cipher_op(unsigned char* out, size_t* out_length, size_t capacity, const unsigned char* in,
                  size_t in_length) override {
        if (in_length != 8 || capacity < 8)
            return -1;
        DES_cblock input, output;
        std::memcpy(input, in, 8);
        DES_ecb_encrypt(&input, &output, &m_schedule, DES_ENCRYPT);
        std::memcpy(out, output, 8);
        *out_length = 8;
        return 0;
    }
    int digest_begin() override { return -1; }
    int digest_final(unsigned char*, size_t* out_length, size_t) override {
        *out_length = 0;
        return 0;
    }

private:
    DES_key_schedule m_schedule;
};

class PK11Context_Digest_SEC_OID_MD5 : public PK11Context {
public:
    int digest_op(const unsigned char* data, size_t length) override {
        m_md5.update(reinterpret_cast<const char*>(data), length);
        return 0;
    }
    int cipher_op(unsigned char*, size_t*, size_t, const unsigned char*, size_t) override { return -1; }
    int digest_begin() override { return 0; }
    int digest_final(unsigned char* out, size_t* out_length, size_t capacity) override {
        if (capacity < 16)
            return -1;
        const std::string digest = m_md5.finish();
        std::memcpy(out, digest.data(), 16);
        *out_length = 16;
        return 0;
    }

private:
    xstd::md5 m_md5;
};

void put16(std::string& m, size_t at, uint32_t v) {
    m[at] = char(v & 0xff);
    m[at + 1] = char((v >> 8) & 0xff);
}
void put32(std::string& m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        m[at + i] = char((v >> (8 * i)) & 0xff);
}
uint32_t get16(const std::string& m, size_t at) {
    return uint32_t(uint8_t(m[at])) | uint32_t(uint8_t(m[at + 1])) << 8;
}
uint32_t get32(const std::string& m, size_t at) {
    return get16(m, at) | get16(m, at + 2) << 16;
}
void put_buffer(std::string& m, size_t at, uint32_t length, uint32_t offset) {
    put16(m, at, length);
    put16(m, at + 2, length);
    put32(m, at + 4, offset);
}

std::string des_encrypt(const std::string& key8, const std::string& block8) {
    PK11Context* ctx =
        new PK11Context_CKM_DES_ECB_CKA_ENCRYPT(reinterpret_cast<const unsigned char*>(key8.data()));
    unsigned char out[8] = {0};
    size_t n = 0;
    const int status = ctx->cipher_op(out, &n, sizeof out, reinterpret_cast<const unsigned char*>(block8.data()),
                                      block8.size());
    size_t rest = 0;
    ctx->digest_final(nullptr, &rest, 0);
    ctx->destroy(true);
    if (status != 0)
        throw tovu::exception::function("ntlm_des_encrypt");
    return std::string(reinterpret_cast<char*>(out), 8);
}

// UTF-16LE bytes of a credential; a NUL inside it ends it.
std::string utf16le(const std::string& utf8) {
    std::string text = utf8.substr(0, utf8.find('\0'));
    return xstd::from_wide(xstd::XSTD_CP_UTF16, xstd::to_wide(xstd::XSTD_CP_UTF8, text));
}

std::string to_oem(const std::string& utf16) {
    try {
        return xstd::from_wide(xstd::XSTD_CP_UTF8, xstd::to_wide(xstd::XSTD_CP_UTF16, utf16));
    } catch (...) {
        return std::string();
    }
}

// Holds the credentials as UTF-16LE for one message; the password does not
// outlive the call that needed it.
class nsNTLMAuthModule {
public:
    virtual ~nsNTLMAuthModule() {
        if (!password.empty())
            OPENSSL_cleanse(&password[0], password.size());
    }
    void ntlm_set_credentials(const std::string& d, const std::string& u, const std::string& p) {
        domain = utf16le(d);
        user = utf16le(u);
        password = utf16le(p);
    }
    // The type 1 message without input, the type 3 message for a type 2
    // input; empty when none can be made.
    std::string ntlm_get_next_token(const std::string* input) {
        if (!input)
            return ntlm_type1_message();
        const ntlm_type2 challenge = ntlm_read_type2(*input);
        if (!challenge.ok)
            return std::string();
        char host[256] = {0};
        if (gethostname(host, sizeof host) != 0 || host[sizeof host - 1] != 0)
            return std::string();
        std::string nonce;
        if (challenge.flags & 0x80000)
            xstd::crypto_random_bytes(nonce, 8, true);
        std::string p = to_oem(password);
        std::string message =
            ntlm_type3_message(challenge, to_oem(domain), to_oem(user), p, host, nonce);
        if (!p.empty())
            OPENSSL_cleanse(&p[0], p.size());
        return message;
    }

    std::string domain;
    std::string user;
    std::string password;
};

}  // namespace

std::string ntlm_type1_message() {
    std::string m(32, '\0');
    std::memcpy(&m[0], signature, 8);
    put32(m, 8, 1);
    put32(m, 12, ntlm_ff_flags);
    return m;
}

ntlm_type2 ntlm_read_type2(const std::string& m) {
    ntlm_type2 out;
    if (m.size() < 32 || std::memcmp(m.data(), signature, 8) != 0 || get32(m, 8) != 2)
        return out;
    // The target name buffer is never read, so a bad one is no reason to
    // refuse the challenge: squid's NTLM helpers send a garbage offset.
    out.flags = get32(m, 20);
    out.challenge = m.substr(24, 8);
    out.ok = true;
    return out;
}

std::string ntlm_hash(const std::string& password_utf8) { return xstd::get_md4(utf16le(password_utf8)); }

std::string ntlm_des_makekey(const std::string& k) {
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(k.data());
    unsigned char key[8];
    key[0] = raw[0];
    key[1] = uint8_t(raw[0] << 7 | raw[1] >> 1);
    key[2] = uint8_t(raw[1] << 6 | raw[2] >> 2);
    key[3] = uint8_t(raw[2] << 5 | raw[3] >> 3);
    key[4] = uint8_t(raw[3] << 4 | raw[4] >> 4);
    key[5] = uint8_t(raw[4] << 3 | raw[5] >> 5);
    key[6] = uint8_t(raw[5] << 2 | raw[6] >> 6);
    key[7] = uint8_t(raw[6] << 1);
    for (unsigned char& b : key) {
        b &= 0xfe;
        if (!(__builtin_popcount(b) & 1))
            b |= 1;
    }
    return std::string(reinterpret_cast<char*>(key), 8);
}

std::string ntlm_lm_response(const std::string& hash16, const std::string& challenge8) {
    std::string key21 = hash16.substr(0, 16);
    key21.resize(21, '\0');
    std::string out;
    for (int i = 0; i < 3; ++i)
        out += des_encrypt(ntlm_des_makekey(key21.substr(size_t(7 * i), 7)), challenge8);
    return out;
}

std::string ntlm_type3_message(const ntlm_type2& challenge, const std::string& domain_in,
                               const std::string& user_in, const std::string& password,
                               const std::string& workstation_in, const std::string& client_nonce) {
    const bool unicode = challenge.flags & 0x1;
    std::string domain = unicode ? utf16le(domain_in) : domain_in;
    std::string user = unicode ? utf16le(user_in) : user_in;
    std::string workstation;
    if (unicode) {
        for (char c : workstation_in) {
            workstation.push_back(c);
            workstation.push_back('\0');
        }
    } else {
        workstation = workstation_in;
    }
    std::string hash = ntlm_hash(password);
    std::string lm, nt;
    if (challenge.flags & 0x80000) {
        lm = client_nonce.substr(0, 8);
        lm.resize(24, '\0');
        PK11Context* md5 = new PK11Context_Digest_SEC_OID_MD5();
        unsigned char session[16];
        size_t n = 0;
        const std::string both = challenge.challenge + client_nonce.substr(0, 8);
        md5->digest_begin();
        md5->digest_op(reinterpret_cast<const unsigned char*>(both.data()), both.size());
        md5->digest_final(session, &n, sizeof session);
        md5->destroy(true);
        nt = ntlm_lm_response(hash, std::string(reinterpret_cast<char*>(session), 8));
    } else {
        nt = ntlm_lm_response(hash, challenge.challenge);
        lm = nt;
    }
    OPENSSL_cleanse(&hash[0], hash.size());
    const uint32_t d = uint32_t(domain.size()), u = uint32_t(user.size()), w = uint32_t(workstation.size());
    std::string m(64, '\0');
    std::memcpy(&m[0], signature, 8);
    put32(m, 8, 3);
    put_buffer(m, 12, 24, 64 + d + u + w);
    put_buffer(m, 20, 24, 64 + d + u + w + 24);
    put_buffer(m, 28, d, 64);
    put_buffer(m, 36, u, 64 + d);
    put_buffer(m, 44, w, 64 + d + u);
    put_buffer(m, 52, 0, 0);
    put32(m, 60, challenge.flags & ntlm_ff_flags);
    m += domain + user + workstation + lm + nt;
    return m;
}

void set_ntlm_ff_auth1(xstd::http& request, bool proxy) {
    nsNTLMAuthModule module;
    const std::string token = module.ntlm_get_next_token(nullptr);
    request.set_field(get_field_authorization(proxy),
                      "NTLM " + xstd::encode_base64(token.data(), int(token.size())).to_string());
}

void set_ntlm_ff_auth3(xstd::http& request, bool proxy, const xstd::http& response,
                       const std::string& domain, const std::string& user, const std::string& password) {
    const std::vector<std::string> words = xstd::split(" ", response.get_field(get_field_authenticate(proxy)));
    if (words.size() != 2 || xstd::lc(words[0]) != "ntlm")
        xstd::exception_wrap(__FILE__, __LINE__, "set_ntlm_ff_auth3")
            .thr("/xnet/set_ntlm_ff_auth3", "No message type 2 response found");
    std::string type2 = words[1];
    xstd::decode_base64(type2);
    nsNTLMAuthModule module;
    module.ntlm_set_credentials(domain, user, password);
    const std::string token = module.ntlm_get_next_token(&type2);
    request.set_field(get_field_authorization(proxy),
                      "NTLM " + xstd::encode_base64(token.data(), int(token.size())).to_string());
}

}  // namespace xnet
