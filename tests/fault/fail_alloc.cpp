// SPDX-License-Identifier: MIT
// Preload library for the tests: in a process of the program FAIL_ALLOC_PROGRAM
// (its short name), every malloc of FAIL_ALLOC_SIZE bytes or more fails with
// ENOMEM, as under an address-space limit. Other programs are left alone, so that
// the command a tested tool runs does not fail too.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

extern "C" void* __libc_malloc(size_t size);
extern char* program_invocation_short_name;

extern "C" void* malloc(size_t size)
{
    static const char* program = getenv("FAIL_ALLOC_PROGRAM");
    static const size_t limit = getenv("FAIL_ALLOC_SIZE") ? strtoul(getenv("FAIL_ALLOC_SIZE"), nullptr, 10) : 0;
    if (program != nullptr && limit > 0 && size >= limit && strcmp(program, program_invocation_short_name) == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
