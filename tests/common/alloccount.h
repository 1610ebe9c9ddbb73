// Counts every allocation of a test program: glibc lets a program replace
// malloc and kin, and these forward to glibc's own. Included by one source
// of a program of its own, so no other test runs with them; `counting`
// turns the count on, `allocs` holds it. Under AddressSanitizer, which owns
// malloc, nothing is replaced and SANITIZED is defined.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <gtest/gtest.h>

#include "sanitized.h"

#ifndef SANITIZED
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

static volatile int counting;
static volatile long allocs;

static void count()
{
    if (counting)
        allocs = allocs + 1;
}

void *malloc(size_t n)
{
    count();
    return __libc_malloc(n);
}
void *calloc(size_t m, size_t n)
{
    count();
    return __libc_calloc(m, n);
}
void *realloc(void *p, size_t n)
{
    count();
    return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n)
{
    count();
    return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n)
{
    count();
    return __libc_memalign(a, n);
}
int posix_memalign(void **p, size_t a, size_t n)
{
    count();
    void *q = __libc_memalign(a, n);
    if (q == nullptr)
        return ENOMEM;
    *p = q;
    return 0;
}
void free(void *p)
{
    __libc_free(p);
}
}

// The counter counts (a check that cannot fail proves nothing); the count
// is left at 0. Under ASSERT_NO_FATAL_FAILURE.
static void check_counter(void)
{
    counting = 1;
    void *volatile probe = malloc(32);
    counting = 0;
    free(probe);
    ASSERT_EQ(allocs, 1);
    allocs = 0;
}
#endif
