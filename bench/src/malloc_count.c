/* Heap call counter. The executable defines the allocator's entry points, so
 * every shared library of the process (the guest bridge library, json-c,
 * libc's own fopen) calls these; each forwards to glibc's allocator and, while
 * the calling thread has counting switched on, counts the call. Other threads
 * are never counted. */
#include <stddef.h>

#include "malloc_count.h"

/* glibc's own names: the entry points are defined here under the C library's. */
extern void *__libc_malloc(size_t size);               /* NOLINT(readability-identifier-naming) */
extern void *__libc_calloc(size_t count, size_t size); /* NOLINT(readability-identifier-naming) */
extern void *__libc_realloc(void *ptr, size_t size);   /* NOLINT(readability-identifier-naming) */
extern void __libc_free(void *ptr);                    /* NOLINT(readability-identifier-naming) */

static __thread int t_counting;
static __thread struct HeapCounts t_counts;

void HeapCountStart(void)
{
    t_counts.allocations = 0;
    t_counts.frees = 0;
    t_counting = 1;
}

struct HeapCounts HeapCountStop(void)
{
    t_counting = 0;
    return t_counts;
}

void *malloc(size_t size) /* NOLINT(readability-identifier-naming) */
{
    if (t_counting) {
        ++t_counts.allocations;
    }
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) /* NOLINT(readability-identifier-naming) */
{
    if (t_counting) {
        ++t_counts.allocations;
    }
    return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size) /* NOLINT(readability-identifier-naming) */
{
    if (t_counting) {
        ++t_counts.allocations;
    }
    return __libc_realloc(ptr, size);
}

void free(void *ptr) /* NOLINT(readability-identifier-naming) */
{
    if (t_counting && ptr != NULL) {
        ++t_counts.frees;
    }
    __libc_free(ptr);
}
