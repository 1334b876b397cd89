/* The floors the library is measured against: the least work that gives the
 * same answer, written plainly in C. */
#ifndef VEXO_BENCH_FLOOR_H
#define VEXO_BENCH_FLOOR_H

#include <stddef.h>
#include <stdint.h>

#include "vexopexa/vexopexa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One exchange on a new connection to path: the request frame (a native
 * 32-bit length, then request_size bytes) in two writes, the reply frame's
 * length in one read, its payload in reads of up to 1023 bytes, close. The
 * payload is stored NUL-terminated in reply. Returns the payload length or
 * -1. No JSON is parsed. */
long FloorExchange(const char *path, const void *request, uint32_t request_size, char *reply,
                   size_t reply_size);

/* The work the library's interface requires beyond the bare exchange, as
 * flags of FloorContractVersion. */
enum FloorStep {
    /* The debug flag looked up where the library traces: after the request
     * is written, after each payload read, after the reply is whole. */
    kFloorLookups = 1,
    /* The reply parsed with json-c and checked: "success" true, "data" an
     * object, the four members integers that fit in 32 bits. */
    kFloorParse = 2,
    /* SO_SNDTIMEO and SO_RCVTIMEO of 5 s on the new socket, which bound
     * every wait of the exchange. */
    kFloorTimeouts = 4,
};
enum { kFloorContract = kFloorLookups | kFloorParse, kFloorAll = kFloorContract | kFloorTimeouts };

/* The host version asked over path as FloorExchange does it, with the steps
 * in `steps` (FloorStep flags) done as well. Without kFloorParse *version is
 * left alone. Returns 0, or -1. */
int FloorContractVersion(const char *path, const void *request, uint32_t request_size, int steps,
                         HostVersionInfo *version);

/* Serves one fixed reply frame to every request on the listening socket
 * listen_fd, blocking, in the calling thread, until accept fails. */
void FloorServe(int listen_fd, const char *frame, size_t frame_size);

/* The same with an epoll set of the calling thread's own: listen_fd must be
 * non-blocking; accepted connections are, and one whose request has not
 * arrived waits in the set instead of the thread. */
void FloorServeEpoll(int listen_fd, const char *frame, size_t frame_size);

/* Whole seconds since process 1 started: sysinfo, then fopen/fgets/fclose of
 * /proc/1/stat and field 22 parsed by hand. */
int FloorUptime(int32_t *uptime);

/* The same with procps' libproc2. With a context made for one call (kept
 * NULL) or a context kept across calls. */
struct pids_info;
int Proc2Uptime(int32_t *uptime, struct pids_info **kept);
int Proc2ContextNew(struct pids_info **info);
void Proc2ContextFree(struct pids_info **info);

/* open, read of at most buf_size bytes, close. Returns the bytes read or -1. */
long FloorReadFile(const char *path, char *buf, size_t buf_size);

/* Returns 1; never inlined. */
int FloorEmptyCall(void);

#ifdef __cplusplus
}
#endif

#endif
