/* Guest bridge library: facts about the machine a container guest runs on.
 *
 * Every function returns 0 on success and -1 on failure unless stated
 * otherwise, writes only to the caller's storage and the system log, and may
 * be called from any thread. Failures are described in the system log. */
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
 * szBuf, NUL-terminated; at most cbBuf - 1 payload bytes are accepted. */
VEXOPEXA_API int ReadDataFromSocket(int fd, char *szBuf, size_t cbBuf);

/* Puts szRequest to the host service on a connection of its own and stores
 * the reply text in szReply (cbReply bytes). */
VEXOPEXA_API int SendDataToHost(const char *szRequest, char *szReply, size_t cbReply);

#ifdef __cplusplus
}
#endif

#endif /* VEXOPEXA_VEXOPEXA_H */
