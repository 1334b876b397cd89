/* Guest bridge library: facts about the machine a container guest runs on.
 *
 * Every function returns 0 on success and -1 on failure unless stated
 * otherwise, writes only to the caller's storage and the system log, and may
 * be called from any thread. Failures are described in the system log.
 *
 * Rules a caller may notice:
 * - A socket path of 108 bytes or more is refused, never cut to fit.
 * - A reply cut short (the peer closes, a read fails or time runs out before
 *   the announced length) is a failure, never a shorter reply.
 * - A host serial that does not fit the caller's buffer is refused, not cut.
 * - A version number outside 32 bits (or negative) is refused.
 * - Every wait is bounded: each connect, write and read on a socket made by
 *   SocketConnectByPath gives up after 5 seconds, ReadDataFromSocket ends
 *   within 5 seconds, SendDataToHost and the host facts within 6. A
 *   descriptor the caller made itself keeps its own send limit: on one
 *   without, WriteDataToSocket waits as write(2) does.
 * - The library's sockets and files are opened without close-on-exec, as the
 *   interface has always done. A program that forks and execs while another
 *   thread is inside a call may pass that call's descriptor on to the new
 *   program; the descriptor from SocketConnectByPath is the caller's own to
 *   mark FD_CLOEXEC. */
#ifndef VEXOPEXA_VEXOPEXA_H
#define VEXOPEXA_VEXOPEXA_H

#include <stddef.h>
#include <stdint.h>

#if defined(VEXOPEXA_BUILDING)
#define VEXOPEXA_API __attribute__((visibility("default")))
#else
#define VEXOPEXA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The names below are the interface's documented ABI, older than the
 * project's naming scheme; they stay as they are. */
/* NOLINTBEGIN(readability-identifier-naming) */

/* ---- Host channel ---------------------------------------------------- */

/* Creates a Unix-domain stream socket and connects it to szPath (at most 107
 * bytes). *pFd receives the new descriptor, or -1 when none was made; after a
 * failed connect the descriptor stays open and closing it is the caller's
 * duty. Waits of the socket are bounded. */
VEXOPEXA_API int SocketConnectByPath(const char *szPath, int *pFd);

/* Sends szData as one request frame: a native-order 32-bit length (the
 * text's length plus 1), then the text with its NUL. */
VEXOPEXA_API int WriteDataToSocket(int fd, const char *szData);

/* Receives one reply frame (a length of at most 1023, then the payload) into
 * szBuf and NUL-terminates it; at most cbBuf - 1 payload bytes are accepted.
 * szBuf must hold a NUL-terminated text on entry (usually an empty one): a
 * reply of length 0 leaves it as it was. Ends within 5 seconds of its start
 * however the reply arrives (sooner where fd's own receive limit is shorter);
 * a reply cut short fails, with the part received stored. */
VEXOPEXA_API int ReadDataFromSocket(int fd, char *szBuf, size_t cbBuf);

/* Puts szRequest to the host service on a connection of its own and stores
 * the reply text in szReply (cbReply bytes). Ends within 6 seconds of its
 * start, whatever the host service does; so do the host facts below. */
VEXOPEXA_API int SendDataToHost(const char *szRequest, char *szReply, size_t cbReply);

/* ---- Host facts (asked of the host service) ------------------------- */

/* The host's version. */
typedef struct HostVersionInfo {
    int32_t nMajor;
    int32_t nMinor;
    int32_t nBuildNumber;
    int32_t nSmallfixNumber;
} HostVersionInfo;

/* The host's serial number as a NUL-terminated text in szHostSerial, a buffer
 * of cbHostSerial bytes. A serial that does not fit fails, leaving an empty
 * text (nothing is written when cbHostSerial is 0). */
VEXOPEXA_API int VEXOPEXAGetHostSerial(char *szHostSerial, size_t cbHostSerial);

/* Fills *pVersion. On failure the fields read before the failing one hold
 * this reply's values, the failing one a negative value, the rest are left
 * as they were. */
VEXOPEXA_API int VEXOPEXAGetHostVersion(HostVersionInfo *pVersion);

/* *pIsHibernation becomes 1 while the host hibernates, 0 otherwise. */
VEXOPEXA_API int VEXOPEXAIsHostHibernation(int32_t *pIsHibernation);

/* ---- Guest facts (answered inside the guest) ------------------------ */

/* Whole seconds since the guest's process 1 started. On failure the
 * library's core error record may tell why. Anything but a regular file at
 * "/proc/1/stat" fails as a failed open does, without waiting. */
VEXOPEXA_API int VEXOPEXAGetUptime(int32_t *pUptime);

/* The guest's serial number (at most 35 bytes) into szSerial, a buffer of
 * cbSize bytes. A serial that does not fit fails with the buffer cleared.
 * The core error record tells why a call failed: 0x0D00 bad parameter or
 * buffer too small, 0x0900 open failed (also for anything but a regular file
 * at the path, refused without waiting), 0x0A00 read failed. */
VEXOPEXA_API int VEXOPEXAGetSerialNumber(char *szSerial, int32_t cbSize);

/* Accepts a host name for the guest; changes nothing. -1 for NULL. */
VEXOPEXA_API int VEXOPEXASetHostname(const char *szHostname);

/* 1: the guest runs in privileged mode. Always 1. */
VEXOPEXA_API int VEXOPEXAIsPrivilegedMode(void);

/* Always 0 (no), on every call and in any environment; looks at nothing. */
VEXOPEXA_API int VEXOIsDockerQOR(void);

/* NOLINTEND(readability-identifier-naming) */

#ifdef __cplusplus
}
#endif

#endif /* VEXOPEXA_VEXOPEXA_H */
