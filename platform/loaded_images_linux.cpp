// Loaded images from the loader's debugger interface: see loaded_images.h.
#include "platform/loaded_images.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstring>

#include "platform/vm_regions.h"

namespace platform {

namespace {

const uint64_t page = 4096;

// Copies the zero-ended text at address into names (at most room - 1
// bytes); reads never cross a page they do not need.
size_t read_text(uint64_t address, char* names, size_t room) {
    if (room == 0)
        return 0;
    size_t n = 0;
    while (n + 1 < room) {
        const uint64_t at = address + n;
        size_t piece = size_t(page - at % page);
        if (piece > room - 1 - n)
            piece = room - 1 - n;
        if (!read_memory(at, names + n, piece))
            break;
        const void* nul = memchr(names + n, 0, piece);
        if (nul)
            return size_t(static_cast<const char*>(nul) - names);
        n += piece;
    }
    names[n] = 0;
    return n;
}

}  // namespace

int list_images(loaded_image* out, int capacity, char* names, size_t names_size,
                loaded_image* failed, uint32_t* detail) {
    r_debug dbg;
    if (!read_memory(uint64_t(uintptr_t(&_r_debug)), &dbg, sizeof dbg)) {
        if (failed)
            *failed = loaded_image();
        return -image_unreadable;
    }
    size_t used = 0;
    int count = 0;
    uint64_t next = uint64_t(uintptr_t(dbg.r_map));
    for (int guard = 0; next && count < capacity && guard < 65536; ++guard) {
        link_map lm;
        loaded_image img;
        if (!read_memory(next, &lm, sizeof lm)) {
            if (failed)
                *failed = img;
            return -image_unreadable;
        }
        next = uint64_t(uintptr_t(lm.l_next));

        char* name = names + used;
        size_t len = read_text(uint64_t(uintptr_t(lm.l_name)), name, names_size - used);
        const bool main_program = count == 0 && len == 0;
        if (main_program) {
            ssize_t r = readlink("/proc/self/exe", name, names_size - used > 0 ? names_size - used - 1 : 0);
            len = r > 0 ? size_t(r) : 0;
            if (names_size > used)
                name[len] = 0;
        }
        img.path = names_size > used ? name : "";
        used += len + 1 < names_size - used ? len + 1 : names_size - used;

        // Program headers: the main program's from the auxiliary vector (it
        // need not be loaded at its file's addresses), others after their
        // ELF header at the load bias.
        uint64_t phdr_at = 0, phnum = 0;
        img.bias = uint64_t(lm.l_addr);
        if (main_program) {
            phdr_at = getauxval(AT_PHDR);
            phnum = getauxval(AT_PHNUM);
        } else {
            Elf64_Ehdr eh;
            if (!read_memory(img.bias, &eh, sizeof eh)) {
                if (failed)
                    *failed = img;
                return -image_unreadable;
            }
            if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
                eh.e_machine != EM_X86_64) {
                if (failed)
                    *failed = img;
                if (detail)
                    memcpy(detail, eh.e_ident, 4);
                return -image_bad_magic;
            }
            phdr_at = img.bias + eh.e_phoff;
            phnum = eh.e_phnum;
        }
        uint64_t lowest = ~uint64_t(0), first_end = 0, text_end = 0;
        bool have_load = false;
        for (uint64_t i = 0; i < phnum; ++i) {
            Elf64_Phdr ph;
            if (!read_memory(phdr_at + i * sizeof ph, &ph, sizeof ph)) {
                if (failed)
                    *failed = img;
                return -image_unreadable;
            }
            if (main_program && ph.p_type == PT_PHDR)
                img.bias = phdr_at - ph.p_vaddr;
            if (ph.p_type != PT_LOAD)
                continue;
            const uint64_t from = ph.p_vaddr & ~(page - 1);
            if (from < lowest)
                lowest = from;
            if (!have_load)
                first_end = ph.p_vaddr + ph.p_memsz;
            have_load = true;
            if (ph.p_flags & PF_X)
                text_end = ph.p_vaddr + ph.p_memsz;
        }
        img.segments = uint32_t(phnum);
        if (!have_load) {
            if (failed)
                *failed = img;
            if (detail)
                *detail = uint32_t(phnum);
            return -image_no_text;
        }
        img.start = img.bias + lowest;
        img.text_end = img.bias + (text_end ? text_end : first_end);
        out[count++] = img;
    }
    return count;
}

const loaded_image* image_for_address(const loaded_image* images, int count, uint64_t address) {
    for (int i = 0; i < count; ++i)
        if (address >= images[i].start && address < images[i].text_end)
            return &images[i];
    return nullptr;
}

}  // namespace platform
