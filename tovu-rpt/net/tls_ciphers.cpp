// OpenSSL-style cipher strings turned into lists of TLS ciphersuite numbers,
// over a fixed table in strength order.
#include "tovu-rpt/net/tls_ciphers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct suite {
    int number;
    const char* name;
};

// Strongest first; the row number (from 1) is the strength order.
const suite suites[] = {
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},   {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xC028, "ECDHE-RSA-AES256-SHA384"},       {0xC024, "ECDHE-ECDSA-AES256-SHA384"},
    {0xC014, "ECDHE-RSA-AES256-SHA"},          {0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {0x009F, "DHE-RSA-AES256-GCM-SHA384"},     {0x006B, "DHE-RSA-AES256-SHA256"},
    {0x0039, "DHE-RSA-AES256-SHA"},            {0x0088, "DHE-RSA-CAMELLIA256-SHA"},
    {0xC032, "ECDH-RSA-AES256-GCM-SHA384"},    {0xC02E, "ECDH-ECDSA-AES256-GCM-SHA384"},
    {0xC02A, "ECDH-RSA-AES256-SHA384"},        {0xC026, "ECDH-ECDSA-AES256-SHA384"},
    {0xC00F, "ECDH-RSA-AES256-SHA"},           {0xC005, "ECDH-ECDSA-AES256-SHA"},
    {0x009D, "AES256-GCM-SHA384"},             {0x003D, "AES256-SHA256"},
    {0x0035, "AES256-SHA"},                    {0x0084, "CAMELLIA256-SHA"},
    {0x008D, "PSK-AES256-CBC-SHA"},            {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"}, {0xC027, "ECDHE-RSA-AES128-SHA256"},
    {0xC023, "ECDHE-ECDSA-AES128-SHA256"},     {0xC013, "ECDHE-RSA-AES128-SHA"},
    {0xC009, "ECDHE-ECDSA-AES128-SHA"},        {0x009E, "DHE-RSA-AES128-GCM-SHA256"},
    {0x0067, "DHE-RSA-AES128-SHA256"},         {0x0033, "DHE-RSA-AES128-SHA"},
    {0x0045, "DHE-RSA-CAMELLIA128-SHA"},       {0xC031, "ECDH-RSA-AES128-GCM-SHA256"},
    {0xC02D, "ECDH-ECDSA-AES128-GCM-SHA256"},  {0xC029, "ECDH-RSA-AES128-SHA256"},
    {0xC025, "ECDH-ECDSA-AES128-SHA256"},      {0xC00E, "ECDH-RSA-AES128-SHA"},
    {0xC004, "ECDH-ECDSA-AES128-SHA"},         {0x009C, "AES128-GCM-SHA256"},
    {0x003C, "AES128-SHA256"},                 {0x002F, "AES128-SHA"},
    {0x0041, "CAMELLIA128-SHA"},               {0x008C, "PSK-AES128-CBC-SHA"},
    {0xC011, "ECDHE-RSA-RC4-SHA"},             {0xC007, "ECDHE-ECDSA-RC4-SHA"},
    {0xC00C, "ECDH-RSA-RC4-SHA"},              {0xC002, "ECDH-ECDSA-RC4-SHA"},
    {0x0005, "RC4-SHA"},                       {0x0004, "RC4-MD5"},
    {0x008A, "PSK-RC4-SHA"},                   {0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
    {0xC008, "ECDHE-ECDSA-DES-CBC3-SHA"},      {0x0016, "EDH-RSA-DES-CBC3-SHA"},
    {0xC00D, "ECDH-RSA-DES-CBC3-SHA"},         {0xC003, "ECDH-ECDSA-DES-CBC3-SHA"},
    {0x000A, "DES-CBC3-SHA"},                  {0x008B, "PSK-3DES-EDE-CBC-SHA"},
    {0x0015, "EDH-RSA-DES-CBC-SHA"},           {0x0009, "DES-CBC-SHA"},
    {0xC010, "ECDHE-RSA-NULL-SHA"},            {0xC006, "ECDHE-ECDSA-NULL-SHA"},
    {0xC00B, "ECDH-RSA-NULL-SHA"},             {0xC001, "ECDH-ECDSA-NULL-SHA"},
    {0x003B, "NULL-SHA256"},                   {0x0002, "NULL-SHA"},
    {0x0001, "NULL-MD5"},
};
constexpr int suite_count = sizeof suites / sizeof suites[0];
static_assert(suite_count == 65, "65 suites");

using selection = std::vector<bool>;  // by row index (0-based)

bool contains(const char* name, const char* part) { return std::strstr(name, part) != nullptr; }
bool begins(const char* name, const char* part) {
    return std::strncmp(name, part, std::strlen(part)) == 0;
}
bool ends(const char* name, const char* part) {
    const size_t n = std::strlen(name), p = std::strlen(part);
    return n >= p && std::strcmp(name + n - p, part) == 0;
}
bool in_rows(int row, std::initializer_list<int> rows) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
}

// The keyword tests; row is the strength order (from 1).
bool is_null(int row, const char*) { return row >= 59; }
bool is_camellia(int row, const char*) { return in_rows(row, {10, 20, 31, 41}); }
bool is_3des(int row, const char*) { return row >= 50 && row <= 56; }
bool is_high(int row, const char* n) { return row <= 42 || is_3des(row, n); }
bool is_sha1(int, const char* n) { return ends(n, "-SHA") || std::strcmp(n, "NULL-SHA") == 0; }
bool is_md5(int row, const char*) { return row == 48 || row == 65; }
bool is_gcm(int, const char* n) { return contains(n, "GCM"); }
bool is_sha256(int row, const char*) { return in_rows(row, {8, 18, 24, 25, 29, 34, 35, 39, 63}); }
bool is_sha384(int row, const char*) { return in_rows(row, {3, 4, 13, 14}); }
bool is_rsa_kx(int row, const char*) {
    return in_rows(row, {17, 18, 19, 20, 38, 39, 40, 41, 47, 48, 55, 58, 63, 64, 65});
}
bool is_dhe(int row, const char*) { return in_rows(row, {7, 8, 9, 10, 28, 29, 30, 31, 52, 57}); }

struct keyword {
    const char* word;
    bool (*test)(int row, const char* name);
};

const keyword keywords[] = {
    {"ALL", [](int r, const char* n) { return !is_null(r, n); }},
    {"COMPLEMENTOFALL", is_null},
    {"NULL", is_null},
    {"eNULL", is_null},
    {"HIGH", is_high},
    {"FIPS", [](int r, const char* n) { return is_high(r, n) && !is_camellia(r, n); }},
    {"MEDIUM", [](int r, const char*) { return r >= 43 && r <= 49; }},
    {"RC4", [](int r, const char*) { return r >= 43 && r <= 49; }},
    {"LOW", [](int r, const char*) { return r == 57 || r == 58; }},
    {"DES", [](int r, const char*) { return r == 57 || r == 58; }},
    {"3DES", is_3des},
    {"AES", [](int, const char* n) { return contains(n, "AES"); }},
    {"AES128", [](int, const char* n) { return contains(n, "AES128"); }},
    {"AES256", [](int, const char* n) { return contains(n, "AES256"); }},
    {"AESGCM", is_gcm},
    {"CAMELLIA", is_camellia},
    {"CAMELLIA128", [](int r, const char*) { return r == 31 || r == 41; }},
    {"CAMELLIA256", [](int r, const char*) { return r == 10 || r == 20; }},
    {"MD5", is_md5},
    {"SHA", is_sha1},
    {"SHA1", is_sha1},
    {"SHA256", is_sha256},
    {"SHA384", is_sha384},
    {"SSLv3", [](int r, const char* n) { return is_sha1(r, n) || is_md5(r, n); }},
    {"TLSv1", [](int r, const char* n) { return is_sha1(r, n) || is_md5(r, n); }},
    {"TLSv1.2",
     [](int r, const char* n) { return is_gcm(r, n) || is_sha256(r, n) || is_sha384(r, n); }},
    {"RSA", is_rsa_kx},
    {"kRSA", is_rsa_kx},
    {"aRSA",
     [](int r, const char* n) {
         return begins(n, "ECDHE-RSA-") || is_dhe(r, n) || is_rsa_kx(r, n);
     }},
    {"DH", is_dhe},
    {"DHE", is_dhe},
    {"EDH", is_dhe},
    {"kDHE", is_dhe},
    {"kEDH", is_dhe},
    {"ECDH", [](int, const char* n) { return begins(n, "ECDHE-") || begins(n, "ECDH-"); }},
    {"ECDHE", [](int, const char* n) { return begins(n, "ECDHE-"); }},
    {"EECDH", [](int, const char* n) { return begins(n, "ECDHE-"); }},
    {"kECDHE", [](int, const char* n) { return begins(n, "ECDHE-"); }},
    {"kEECDH", [](int, const char* n) { return begins(n, "ECDHE-"); }},
    {"ECDSA", [](int, const char* n) { return begins(n, "ECDHE-ECDSA-"); }},
    {"aECDSA", [](int, const char* n) { return begins(n, "ECDHE-ECDSA-"); }},
    {"aECDH", [](int, const char* n) { return begins(n, "ECDH-"); }},
    {"kECDH", [](int, const char* n) { return begins(n, "ECDH-"); }},
    {"kECDHe", [](int, const char* n) { return begins(n, "ECDH-ECDSA-"); }},
    {"kECDHr", [](int, const char* n) { return begins(n, "ECDH-RSA-"); }},
    {"PSK", [](int r, const char*) { return in_rows(r, {21, 42, 49, 56}); }},
    {"aPSK", [](int r, const char*) { return in_rows(r, {21, 42, 49, 56}); }},
    {"kPSK", [](int r, const char*) { return in_rows(r, {21, 42, 49, 56}); }},
};

selection select_one(const std::string& word) {
    selection s(suite_count, false);
    for (const keyword& k : keywords) {
        if (word != k.word) continue;
        for (int i = 0; i < suite_count; ++i) s[i] = k.test(i + 1, suites[i].name);
        return s;
    }
    for (int i = 0; i < suite_count; ++i)
        if (word == suites[i].name) s[i] = true;
    return s;
}

// "a+b+c" selects what every part selects.
selection select(const std::string& word) {
    if (word.find('+') == std::string::npos) return select_one(word);
    selection s(suite_count, true);
    size_t start = 0;
    for (;;) {
        const size_t plus = word.find('+', start);
        const selection part = select_one(word.substr(start, plus - start));
        for (int i = 0; i < suite_count; ++i) s[i] = s[i] && part[i];
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return s;
}

}  // namespace

extern "C" void mbedtls_openssl_ciphers(int* out, const char* text) {
    std::vector<int> list;  // row indices in list order
    std::vector<bool> banned(suite_count, false);
    const auto present = [&](int i) { return std::find(list.begin(), list.end(), i) != list.end(); };
    const auto remove = [&](const selection& s) {
        list.erase(std::remove_if(list.begin(), list.end(), [&](int i) { return s[i]; }),
                   list.end());
    };
    const std::string all = text ? text : "";
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find_first_of(":, ", at);
        if (end == std::string::npos) end = all.size();
        const std::string word = all.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        if (word == "@STRENGTH") {
            std::sort(list.begin(), list.end());
            continue;
        }
        const char op = word[0];
        if (op == '!' || op == '-' || op == '+') {
            const selection s = select(word.substr(1));
            if (op == '+') {
                std::stable_partition(list.begin(), list.end(), [&](int i) { return !s[i]; });
                continue;
            }
            remove(s);
            if (op == '!')
                for (int i = 0; i < suite_count; ++i)
                    if (s[i]) banned[i] = true;
            continue;
        }
        const selection s = select(word);
        for (int i = 0; i < suite_count; ++i)
            if (s[i] && !banned[i] && !present(i)) list.push_back(i);
    }
    size_t n = 0;
    for (int i : list) out[n++] = suites[i].number;
    out[n] = 0;
}

namespace tovu {

std::vector<int> cipher_list(const char* text) {
    int out[66];
    mbedtls_openssl_ciphers(out, text);
    std::vector<int> v;
    for (int i = 0; out[i]; ++i) v.push_back(out[i]);
    return v;
}

std::string cipher_name(int number) {
    for (const suite& s : suites)
        if (s.number == number) return s.name;
    return std::string();
}

}  // namespace tovu
