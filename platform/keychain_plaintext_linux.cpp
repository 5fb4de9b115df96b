// The plaintext store: see keychain.h.
#include "platform/keychain.h"

#include <errno.h>
#include <fcntl.h>
#include <mbedtls/sha512.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include "platform/descriptor_io.h"

namespace platform {
namespace keychain {
namespace {

const char magic[4] = {'V', 'K', 'C', '1'};
const size_t max_name = 1 << 20;
std::atomic<unsigned> g_counter{0};

std::string home() {
    const char* h = getenv("HOME");
    if (h && *h)
        return h;
    passwd pw, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && pw.pw_dir &&
        *pw.pw_dir)
        return pw.pw_dir;
    return "/tmp";
}

std::string data_home() {
    const char* data = getenv("XDG_DATA_HOME");
    std::string base = data && *data == '/' ? std::string(data) : home() + "/.local/share";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

// An open handle on the item folder; every item operation works relative to
// it, so the folder checked is the folder used.
struct folder_handle {
    int fd = -1;
    ~folder_handle() {
        if (fd >= 0)
            close(fd);
    }
};

// Opens the folder (making it, mode 0700, when make is set and it is
// missing) and checks it: a real directory of ours that nobody else may
// enter.
int32_t open_folder(bool make, folder_handle& h) {
    const std::string path = plaintext_folder();
    if (make) {
        const std::string base = data_home();
        for (size_t at = 1;; ++at) {
            at = base.find('/', at);
            mkdir(base.substr(0, at).c_str(), 0755);
            if (at == std::string::npos)
                break;
        }
        mkdir((base + "/velmora").c_str(), 0700);
        mkdir(path.c_str(), 0700);
    }
    h.fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (h.fd < 0)
        return errno == ENOENT ? item_not_found : errno == ENOTDIR || errno == ELOOP ? invalid_keychain : io_error;
    struct stat st;
    if (fstat(h.fd, &st) != 0)
        return io_error;
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return invalid_keychain;
    return success;
}

std::string item_name(const std::string& service, const std::string& account) {
    mbedtls_sha512_context ctx;
    mbedtls_sha512_init(&ctx);
    unsigned char digest[64];
    mbedtls_sha512_starts_ret(&ctx, 0);
    mbedtls_sha512_update_ret(&ctx, reinterpret_cast<const unsigned char*>(service.data()), service.size());
    mbedtls_sha512_update_ret(&ctx, reinterpret_cast<const unsigned char*>(""), 1);
    mbedtls_sha512_update_ret(&ctx, reinterpret_cast<const unsigned char*>(account.data()), account.size());
    mbedtls_sha512_finish_ret(&ctx, digest);
    mbedtls_sha512_free(&ctx);
    static const char hex[] = "0123456789abcdef";
    std::string name;
    for (unsigned char b : digest) {
        name.push_back(hex[b >> 4]);
        name.push_back(hex[b & 15]);
    }
    return name;
}

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

bool get_u32(const std::string& in, size_t& at, uint32_t& v) {
    if (in.size() - at < 4 || at > in.size())
        return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
    at += 4;
    return true;
}

std::string encode(const std::string& service, const std::string& account, const std::string& data) {
    std::string out(magic, sizeof magic);
    put_u32(out, uint32_t(service.size()));
    out += service;
    put_u32(out, uint32_t(account.size()));
    out += account;
    out += data;
    return out;
}

// The names and data of an item file's bytes; false when they are no item.
bool decode(const std::string& bytes, std::string& service, std::string& account, std::string* data) {
    size_t at = sizeof magic;
    uint32_t n;
    if (bytes.compare(0, sizeof magic, magic, sizeof magic) != 0 || !get_u32(bytes, at, n) ||
        bytes.size() - at < n)
        return false;
    service = bytes.substr(at, n);
    at += n;
    if (!get_u32(bytes, at, n) || bytes.size() - at < n)
        return false;
    account = bytes.substr(at, n);
    at += n;
    if (data)
        *data = bytes.substr(at);
    return true;
}

int32_t read_bytes(int dir, const std::string& name, std::string& bytes) {
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? item_not_found : io_error;
    const bool complete = read_all(fd, bytes);
    close(fd);
    return complete ? success : io_error;
}

int32_t read_item(int dir, const std::string& name, const std::string& service,
                  const std::string& account, std::string* data) {
    std::string bytes, s, a;
    const int32_t st = read_bytes(dir, name, bytes);
    if (st != success)
        return st;
    if (!decode(bytes, s, a, data) || s != service || a != account)
        return io_error;
    return success;
}

// A new file of mode 0600 holding the item, next to where it goes.
int32_t write_temp(int dir, const std::string& content, std::string& temp) {
    temp = ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(++g_counter);
    const int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return write_permission;
    bool ok = fchmod(fd, 0600) == 0 && write_all(fd, content.data(), content.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlinkat(dir, temp.c_str(), 0);
        return io_error;
    }
    return success;
}

bool bad_names(const std::string& service, const std::string& account) {
    return account.empty() || service.size() > max_name || account.size() > max_name;
}

// The names checked and the existing folder opened, for an item in it.
int32_t open_for(const std::string& service, const std::string& account, folder_handle& dir) {
    return bad_names(service, account) ? param_error : open_folder(false, dir);
}

int32_t find_generic_password(const std::string& service, const std::string& account,
                              std::string* data) {
    folder_handle dir;
    const int32_t st = open_for(service, account, dir);
    if (st != success)
        return st;
    return read_item(dir.fd, item_name(service, account), service, account, data);
}

int32_t add_generic_password(const std::string& service, const std::string& account,
                             const std::string& data) {
    if (bad_names(service, account))
        return param_error;
    folder_handle dir;
    std::string temp;
    int32_t st = open_folder(true, dir);
    if (st == success)
        st = write_temp(dir.fd, encode(service, account, data), temp);
    if (st != success)
        return st;
    // link never replaces: of two adds of one item, the second fails cleanly.
    const int linked = linkat(dir.fd, temp.c_str(), dir.fd, item_name(service, account).c_str(), 0);
    const int err = errno;
    unlinkat(dir.fd, temp.c_str(), 0);
    if (linked == 0)
        return success;
    return err == EEXIST ? duplicate_item : write_permission;
}

int32_t modify_generic_password(const std::string& service, const std::string& account,
                                const std::string& data) {
    if (bad_names(service, account))
        return param_error;
    folder_handle dir;
    std::string temp;
    const std::string name = item_name(service, account);
    int32_t st = open_folder(false, dir);
    if (st == success)
        st = read_item(dir.fd, name, service, account, nullptr);
    if (st == success)
        st = write_temp(dir.fd, encode(service, account, data), temp);
    if (st != success)
        return st;
    if (renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) != 0) {
        unlinkat(dir.fd, temp.c_str(), 0);
        return write_permission;
    }
    return success;
}

int32_t delete_generic_password(const std::string& service, const std::string& account) {
    folder_handle dir;
    const int32_t st = open_for(service, account, dir);
    if (st != success)
        return st;
    if (unlinkat(dir.fd, item_name(service, account).c_str(), 0) == 0)
        return success;
    return errno == ENOENT ? item_not_found : write_permission;
}

}  // namespace

const store plaintext = {&find_generic_password, &add_generic_password, &modify_generic_password,
                         &delete_generic_password};

std::string plaintext_folder() { return data_home() + "/velmora/keychain"; }

int32_t list_plaintext(std::vector<plaintext_item>& items) {
    folder_handle dir;
    const int32_t st = open_folder(false, dir);
    if (st != success)
        return st;
    const int fd = dup(dir.fd);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        if (fd >= 0)
            close(fd);
        return io_error;
    }
    while (const dirent* e = readdir(d)) {
        // Temporary files start with a dot: an add or change still running.
        if (e->d_name[0] == '.')
            continue;
        plaintext_item it;
        it.file = e->d_name;
        std::string bytes;
        it.status = read_bytes(dir.fd, it.file, bytes);
        if (it.status == success && !decode(bytes, it.service, it.account, &it.data))
            it.status = io_error;
        items.push_back(std::move(it));
    }
    closedir(d);
    return success;
}

}  // namespace keychain
}  // namespace platform
