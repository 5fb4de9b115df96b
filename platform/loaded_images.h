// The images (executable and shared objects) loaded in the own process, in
// the dynamic loader's order: what _dyld_image_count, _dyld_get_image_name
// and _dyld_get_image_header give on a Mach system.
//
// The list is read from the loader's debugger interface (_r_debug) and the
// images' program headers in memory, through fault-free reads, without the
// loader's lock: a crashed thread may hold that lock for ever.
// Async-signal-safe and allocation-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct loaded_image {
    // Load bias: an address minus the bias is the address the image's file
    // gives (what addr2line reads).
    uint64_t bias = 0;
    // Lowest mapped address of the image, where its headers are.
    uint64_t start = 0;
    // End of the image's code: of its last executable segment, or of its
    // first segment when none is executable.
    uint64_t text_end = 0;
    uint32_t segments = 0;   // program headers read
    const char* path = "";   // inside the caller's name buffer
};

enum : int {
    image_unreadable = 1,   // an image's headers could not be read
    image_bad_magic = 2,    // not an ELF image of this machine; *detail = its magic
    image_no_text = 3,      // no loadable segment; *detail = its program header count
};

// Fills out; returns the count of images (at most capacity), or minus one
// of the image_ codes, with *failed pointing at the image in question
// (its path set) and *detail as described.
int list_images(loaded_image* out, int capacity, char* names, size_t names_size,
                loaded_image* failed, uint32_t* detail);

// The image whose [start, text_end) holds address, or null.
const loaded_image* image_for_address(const loaded_image* images, int count, uint64_t address);

}  // namespace platform
