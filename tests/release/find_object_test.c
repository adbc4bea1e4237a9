/* The Linux module's own lookup of the object that an address lies in (used by the unwinder
   when the running glibc is older than 2.35, cmake/linux/glibc-compat.c) against glibc's
   _dl_find_object, for addresses in this program, in the C library, in a library opened
   with dlopen, and in none (the stack, NULL): the same answer, the same exception-handling
   data. Prints one line per address; exits 1 on any difference. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

int quillory_find_object_by_headers (void* address, struct dl_find_object* result);

static int compare (const char* what, void* address)
{
    struct dl_find_object expected, found;
    int expected_status = _dl_find_object (address, &expected);
    int found_status = quillory_find_object_by_headers (address, &found);
    int same = expected_status == found_status;

    if (same && expected_status == 0)
        same = found.dlfo_eh_frame == expected.dlfo_eh_frame
            && (char*) address >= (char*) found.dlfo_map_start
            && (char*) address < (char*) found.dlfo_map_end;

    printf ("%s %s: glibc %d (eh_frame %p), ours %d (eh_frame %p)\n", same ? "ok    " : "FAILED", what,
            expected_status, expected_status == 0 ? expected.dlfo_eh_frame : NULL,
            found_status, found_status == 0 ? found.dlfo_eh_frame : NULL);
    return same ? 0 : 1;
}

int main (void)
{
    int local = 0;
    int failures = 0;
    void* library = dlopen ("libm.so.6", RTLD_NOW | RTLD_LOCAL);

    failures += compare ("this program", (void*) main);
    failures += compare ("the C library", (void*) printf);
    failures += compare ("a library opened with dlopen", library != NULL ? dlsym (library, "cos") : NULL);
    failures += compare ("the stack", &local);
    failures += compare ("NULL", NULL);
    return failures == 0 ? 0 : 1;
}
