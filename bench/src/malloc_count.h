/* Counts heap calls made by the calling thread between start and stop. */
#ifndef VEXO_BENCH_MALLOC_COUNT_H
#define VEXO_BENCH_MALLOC_COUNT_H

#ifdef __cplusplus
extern "C" {
#endif

struct HeapCounts {
    long allocations; /* malloc, calloc and realloc calls */
    long frees;       /* free calls with a non-null pointer */
};

void HeapCountStart(void);
struct HeapCounts HeapCountStop(void);

#ifdef __cplusplus
}
#endif

#endif
