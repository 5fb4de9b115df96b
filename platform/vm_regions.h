// The own process's memory map and reads of its memory that cannot fault:
// what vm_region_recurse_64 and mach_vm_read give on a Mach system.
//
// Regions come from /proc/self/smaps; memory is read with process_vm_readv,
// so an unmapped or unreadable address gives a failed read, never a signal.
// Async-signal-safe, allocation-free: the crash handler uses both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct vm_region {
    enum : uint32_t { prot_read = 1, prot_write = 2, prot_execute = 4 };
    enum : uint32_t {
        // The kernel leaves it out of its own core dumps (madvise
        // MADV_DONTDUMP, sanitizer shadow memory) or it is device memory.
        no_dump = 1,
    };
    uint64_t start = 0;
    uint64_t size = 0;
    uint32_t protection = 0;       // prot_* bits as mapped now
    uint32_t max_protection = 0;   // prot_* bits the mapping may ever get
    uint32_t flags = 0;
};

// Fills out with the regions in address order; returns how many were found
// (more than capacity means the rest did not fit), or -errno.
int list_regions(vm_region* out, int capacity);

// Copies length bytes at address into out; false unless all were read.
bool read_memory(uint64_t address, void* out, size_t length);

}  // namespace platform
