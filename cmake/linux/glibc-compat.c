/* Linked into the Linux VST3 module with -Wl,--wrap=hypot,--wrap=hypotf,--wrap=arc4random,
   --wrap=_dl_find_object: the calls of these functions in the module (in JUCE's drawing code,
   and in the statically linked C++ runtime and unwinder) land here, so that none of them
   alone raises the glibc version the module needs above the 2.34 that its thread and
   dynamic-loading calls need anyway.

   - hypot and hypotf go on to the first version that glibc gave them (GLIBC_2.2.5, in every
     x86-64 glibc), not to the rewrite of glibc 2.35 that a build on a newer system binds to
     by default. Both are accurate to within an ulp or so, far below anything drawn.
   - arc4random (glibc 2.36, used by std::random_device) is served from getentropy (glibc
     2.25), the kernel's random source that glibc's own arc4random reads; like glibc's, it
     never returns on failure.
   - _dl_find_object (glibc 2.35) is how the unwinder finds the exception-handling data of
     the object that a return address lies in, on every frame of a thrown exception. Where
     the running glibc has it, it is called (found once with dlsym); on an older glibc the
     same answer is worked out from the loaded objects' program headers, as the unwinder
     itself does on such systems. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

double quillory_hypot_compat (double, double);
float quillory_hypotf_compat (float, float);

__asm__ (".symver quillory_hypot_compat, hypot@GLIBC_2.2.5");
__asm__ (".symver quillory_hypotf_compat, hypotf@GLIBC_2.2.5");

double __wrap_hypot (double x, double y)
{
    return quillory_hypot_compat (x, y);
}

float __wrap_hypotf (float x, float y)
{
    return quillory_hypotf_compat (x, y);
}

uint32_t __wrap_arc4random (void)
{
    uint32_t value;

    if (getentropy (&value, sizeof value) != 0)
        abort();

    return value;
}

struct quillory_object_search
{
    uintptr_t address;
    struct dl_find_object* result;
};

static int quillory_search_object (struct dl_phdr_info* info, size_t size, void* data)
{
    struct quillory_object_search* search = data;
    uintptr_t low = UINTPTR_MAX, high = 0;
    const ElfW (Phdr)* eh_frame = NULL;
    int contains = 0;

    (void) size;

    for (ElfW (Half) i = 0; i < info->dlpi_phnum; ++i)
    {
        const ElfW (Phdr)* header = &info->dlpi_phdr[i];

        if (header->p_type == PT_LOAD)
        {
            uintptr_t start = info->dlpi_addr + header->p_vaddr;
            uintptr_t end = start + header->p_memsz;

            low = start < low ? start : low;
            high = end > high ? end : high;
            contains |= search->address >= start && search->address < end;
        }
        else if (header->p_type == PT_GNU_EH_FRAME)
        {
            eh_frame = header;
        }
    }

    if (! contains)
        return 0;

    search->result->dlfo_flags = 0;
    search->result->dlfo_map_start = (void*) low;
    search->result->dlfo_map_end = (void*) high;
    search->result->dlfo_link_map = NULL;
    search->result->dlfo_eh_frame = eh_frame != NULL ? (void*) (info->dlpi_addr + eh_frame->p_vaddr) : NULL;
    return 1;
}

/* The object holding address, from the program headers of the loaded objects: 0 and *result
   filled in (its mapping, its PT_GNU_EH_FRAME segment or NULL; no link map), or -1. */
__attribute__ ((visibility ("hidden")))
int quillory_find_object_by_headers (void* address, struct dl_find_object* result)
{
    struct quillory_object_search search = { (uintptr_t) address, result };
    return dl_iterate_phdr (quillory_search_object, &search) != 0 ? 0 : -1;
}

typedef int (*quillory_find_object_function) (void*, struct dl_find_object*);

int __wrap__dl_find_object (void* address, struct dl_find_object* result)
{
    static quillory_find_object_function find;

    quillory_find_object_function function = __atomic_load_n (&find, __ATOMIC_ACQUIRE);

    if (function == NULL)
    {
        function = (quillory_find_object_function) dlsym (RTLD_DEFAULT, "_dl_find_object");

        if (function == NULL)
            function = quillory_find_object_by_headers;

        __atomic_store_n (&find, function, __ATOMIC_RELEASE);
    }

    return function (address, result);
}
