/* The floors the library is measured against: the least work that gives the
 * same answer, written plainly in C. */
#ifndef VEXO_BENCH_FLOOR_H
#define VEXO_BENCH_FLOOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One exchange on a new connection to szPath: the request frame (a native
 * 32-bit length, then cbRequest bytes) in two writes, the reply frame's
 * length in one read, its payload in reads of up to 1023 bytes, close. The
 * payload is stored NUL-terminated in szReply. Returns the payload length or
 * -1. No JSON is parsed. */
long FloorExchange(const char *szPath, const void *pRequest, uint32_t cbRequest, char *szReply, size_t cbReply);

/* Serves one fixed reply frame to every request on the listening socket
 * listenFd, blocking, in the calling thread, until accept fails. */
void FloorServe(int listenFd, const char *pFrame, size_t cbFrame);

/* Whole seconds since process 1 started: sysinfo, then fopen/fgets/fclose of
 * /proc/1/stat and field 22 parsed by hand. */
int FloorUptime(int32_t *pUptime);

/* The same with procps' libproc2. With a context made for one call (pInfo
 * NULL) or a context kept across calls. */
struct pids_info;
int Proc2Uptime(int32_t *pUptime, struct pids_info **ppKept);
int Proc2ContextNew(struct pids_info **ppInfo);
void Proc2ContextFree(struct pids_info **ppInfo);

/* open, read of at most 35 bytes, close. Returns the bytes read or -1. */
long FloorReadFile(const char *szPath, char *pBuf, size_t cbBuf);

/* Returns 1; never inlined. */
int FloorEmptyCall(void);

#ifdef __cplusplus
}
#endif

#endif
