// Memory map from /proc/self/smaps and fault-free reads: see vm_regions.h.
#include "platform/vm_regions.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

namespace {

bool hex_field(const char*& p, const char* end, uint64_t& out) {
    uint64_t v = 0;
    const char* start = p;
    for (; p < end; ++p) {
        const char c = *p;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            break;
        v = v << 4 | uint64_t(d);
    }
    out = v;
    return p > start;
}

bool starts_with(const char* p, const char* end, const char* prefix) {
    for (; *prefix; ++p, ++prefix)
        if (p >= end || *p != *prefix)
            return false;
    return true;
}

// "start-end perms ..." opens a region's block; false for any other line.
bool region_line(const char* p, const char* end, vm_region& r) {
    uint64_t start, stop;
    if (!hex_field(p, end, start) || p >= end || *p != '-')
        return false;
    ++p;
    if (!hex_field(p, end, stop) || p + 5 > end || *p != ' ')
        return false;
    ++p;
    r = vm_region();
    r.start = start;
    r.size = stop > start ? stop - start : 0;
    if (p[0] == 'r')
        r.protection |= vm_region::prot_read;
    if (p[1] == 'w')
        r.protection |= vm_region::prot_write;
    if (p[2] == 'x')
        r.protection |= vm_region::prot_execute;
    r.max_protection = r.protection;
    return true;
}

void vmflags_line(const char* p, const char* end, vm_region& r) {
    p += 8;   // "VmFlags:"
    uint32_t max = 0;
    while (p + 2 <= end) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        const char a = p[0], b = p + 1 < end ? p[1] : ' ';
        if (a == 'm' && b == 'r')
            max |= vm_region::prot_read;
        else if (a == 'm' && b == 'w')
            max |= vm_region::prot_write;
        else if (a == 'm' && b == 'e')
            max |= vm_region::prot_execute;
        else if ((a == 'd' && b == 'd') || (a == 'i' && b == 'o') || (a == 'p' && b == 'f'))
            r.flags |= vm_region::no_dump;
        while (p < end && *p != ' ')
            ++p;
    }
    r.max_protection = max | r.protection;
}

}  // namespace

int list_regions(vm_region* out, int capacity) {
    const int fd = open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    char buffer[8192];
    char line[512];
    size_t line_len = 0;
    int found = 0;
    vm_region current;
    bool open_region = false;
    auto finish = [&]() {
        if (open_region) {
            if (found < capacity)
                out[found] = current;
            ++found;
        }
        open_region = false;
    };
    auto take_line = [&]() {
        const char* p = line;
        const char* end = line + line_len;
        vm_region r;
        if (region_line(p, end, r)) {
            finish();
            current = r;
            open_region = true;
        } else if (open_region && starts_with(p, end, "VmFlags:")) {
            vmflags_line(p, end, current);
        }
    };
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            close(fd);
            return -err;
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                take_line();
                line_len = 0;
            } else if (line_len < sizeof line) {
                line[line_len++] = c;   // the tail of a long path is not needed
            }
        }
    }
    if (line_len)
        take_line();
    finish();
    close(fd);
    return found;
}

bool read_memory(uint64_t address, void* out, size_t length) {
    if (length == 0)
        return true;
    iovec local{out, length};
    iovec remote{reinterpret_cast<void*>(uintptr_t(address)), length};
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return n >= 0 && size_t(n) == length;
}

}  // namespace platform
