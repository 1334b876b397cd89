/*
 * Holds the measured work in plain C: clients that exchange a version request over a Unix socket,
 * with optional extra steps, and two servers that answer a whole request with one ready-made
 * frame. Both sides put a native 32-bit length before the payload. The blocking server deals with
 * one connection at a time; the epoll one answers at once when it can and otherwise keeps the
 * half-read request on the heap until more arrives. Two uptime readers and small baselines for a
 * file read and an empty call stand beside them. A libproc2 context that is kept across calls
 * belongs to the caller.
 */
#define _GNU_SOURCE /* NOLINT(readability-identifier-naming) */
#include "floor.h"

#include <errno.h>
#include <fcntl.h>
#include <json.h>
#include <libproc2/pids.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

/* The debug flag the library traces under. */
static const char kDebugFlagPath[] = "/tmp/pexa_debug";

/* The bare exchange; with `steps` the look-ups and timeouts as well. The
 * look-ups' answers are kept only so that they cannot be left out. */
static long Exchange(const char *path, const void *request, uint32_t request_size, char *reply,
                     size_t reply_size, int steps, int *flag_seen)
{
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    /* The scan stops at the size of sun_path, so a path that fills the field or is longer is
       refused rather than cut. A reply_size of 0 is refused because the closing NUL alone needs a
       byte. */
    const size_t path_length = strnlen(path, sizeof address.sun_path);
    if (path_length >= sizeof address.sun_path || reply_size == 0) {
        return -1;
    }
    memcpy(address.sun_path, path, path_length);

    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    long result = -1;
    if (steps & kFloorTimeouts) {
        /* Both limits are set before connect, so they also cover a connect that has to wait for
           room in the server's queue. */
        const struct timeval limit = {5, 0};
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            goto done;
        }
    }
    uint32_t length = request_size;
    /* The address length counts only the bytes in use: with sun_path at offset 2, a path of 20
       characters gives 22. MSG_NOSIGNAL turns a vanished peer into a failed send; a SIGPIPE would
       end the process. */
    if (connect(fd, (const struct sockaddr *)&address,
                (socklen_t)(offsetof(struct sockaddr_un, sun_path) + path_length)) != 0 ||
        send(fd, &length, sizeof length, MSG_NOSIGNAL) != (ssize_t)sizeof length ||
        send(fd, request, request_size, MSG_NOSIGNAL) != (ssize_t)request_size) {
        goto done;
    }
    if (steps & kFloorLookups) {
        *flag_seen += access(kDebugFlagPath, F_OK) == 0;
    }
    /* length now takes the reply's length. It must stay below reply_size to leave room for the
       NUL, so a 1024-byte buffer accepts at most 1023 payload bytes. */
    if (read(fd, &length, sizeof length) != (ssize_t)sizeof length || length >= reply_size || length > 1023) {
        goto done;
    }
    size_t received = 0;
    while (received < length) {
        const ssize_t got = read(fd, reply + received, 1023);
        /* End of stream, an error, an expired timeout and more bytes than announced all end the
           exchange as a failure. */
        if (got <= 0 || received + (size_t)got > length) {
            goto done;
        }
        received += (size_t)got;
        if (steps & kFloorLookups) {
            *flag_seen += access(kDebugFlagPath, F_OK) == 0;
        }
    }
    reply[received] = '\0';
    if (steps & kFloorLookups) {
        *flag_seen += access(kDebugFlagPath, F_OK) == 0;
    }
    /* Until this point result is -1, so each jump to done closes the socket and reports failure. */
    result = (long)received;
done:
    (void)close(fd);
    return result;
}

long FloorExchange(const char *path, const void *request, uint32_t request_size, char *reply,
                   size_t reply_size)
{
    /* With no steps the look-up counter is not touched, so NULL will do for it. */
    return Exchange(path, request, request_size, reply, reply_size, 0, NULL);
}

/* An integer member of object that fits in 32 bits, or -1. */
static int32_t IntMember(struct json_object *object, const char *key)
{
    struct json_object *value = NULL;
    if (!json_object_object_get_ex(object, key, &value) || !json_object_is_type(value, json_type_int)) {
        return -1;
    }
    /* Read as 64 bits first, because json-c clamps a 32-bit read: 3000000000 would pass as
       2147483647. Here it exceeds INT32_MAX and gives -1, like a missing or negative member. */
    const int64_t wide = json_object_get_int64(value);
    return wide < 0 || wide > INT32_MAX ? -1 : (int32_t)wide;
}

int FloorContractVersion(const char *path, const void *request, uint32_t request_size, int steps,
                         HostVersionInfo *version)
{
    char reply[1024];
    int flag_seen = 0;
    /* With the look-ups on, a debug flag that exists makes the call fail, since one successful
       access already leaves flag_seen above 0. */
    if (Exchange(path, request, request_size, reply, sizeof reply, steps, &flag_seen) < 0 || flag_seen != 0) {
        return -1;
    }
    if (!(steps & kFloorParse)) {
        return 0;
    }
    struct json_object *document = json_tokener_parse(reply);
    struct json_object *success = NULL;
    struct json_object *data = NULL;
    int result = -1;
    /* success and data are borrowed from document, so the single json_object_put below releases
       everything; it accepts NULL too, which is what a reply that is no JSON leaves. */
    if (document != NULL && json_object_object_get_ex(document, "success", &success) &&
        json_object_is_type(success, json_type_boolean) && json_object_get_boolean(success) &&
        json_object_object_get_ex(document, "data", &data) && data != NULL) {
        /* The members are stored before they are judged, so *version is meaningful only after a
           return of 0. */
        version->nMajor = IntMember(data, "majorversion");
        version->nMinor = IntMember(data, "minorversion");
        version->nBuildNumber = IntMember(data, "buildnumber");
        version->nSmallfixNumber = IntMember(data, "smallfixnumber");
        result = version->nMajor < 0 || version->nMinor < 0 || version->nBuildNumber < 0 ||
                         version->nSmallfixNumber < 0
                     ? -1
                     : 0;
    }
    json_object_put(document);
    return result;
}

void FloorServe(int listen_fd, const char *frame, size_t frame_size)
{
    char request[4 + 4096];
    for (;;) {
        const int fd = accept4(listen_fd, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            /* These two errors concern a single wait or connection; other errors end the server. */
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        size_t received = 0;
        int complete = 0;
        while (received < sizeof request) {
            const ssize_t got = recv(fd, request + received, sizeof request - received, 0);
            if (got <= 0) {
                break;
            }
            received += (size_t)got;
            uint32_t length;
            if (received >= sizeof length) {
                memcpy(&length, request, sizeof length);
                if (length > 4096) {
                    break;
                }
                /* A request of 30 bytes is whole at 34 received bytes, the length field included.
                   The length is copied out with memcpy because request has no alignment guarantee
                   for a uint32_t. */
                if (received - sizeof length >= length) {
                    complete = 1;
                    break;
                }
            }
        }
        if (complete) {
            (void)send(fd, frame, frame_size, MSG_NOSIGNAL);
        }
        (void)close(fd);
    }
}

/* A connection whose request frame is not whole yet. */
struct Pending {
    int fd;
    size_t received;
    char request[4 + 4096];
};

/* Reads what has arrived on p->fd: 1 once the frame is whole, 0 while more
 * is to come, -1 when the peer is gone or the frame too long. */
static int ReadRequest(struct Pending *p)
{
    for (;;) {
        const ssize_t got = recv(p->fd, p->request + p->received, sizeof p->request - p->received, 0);
        if (got < 0 && errno == EAGAIN) {
            return 0;
        }
        if (got <= 0) {
            return -1;
        }
        p->received += (size_t)got;
        uint32_t length;
        if (p->received >= sizeof length) {
            memcpy(&length, p->request, sizeof length);
            if (length > 4096) {
                return -1;
            }
            if (p->received - sizeof length >= length) {
                return 1;
            }
        }
        if (p->received == sizeof p->request) {
            return -1;
        }
    }
}

static void Finish(int fd, int state, const char *frame, size_t frame_size)
{
    /* state is ReadRequest's result: 1 sends the frame, -1 only closes. Both callers hold back a
       0, whose connection must stay open. */
    if (state > 0) {
        (void)send(fd, frame, frame_size, MSG_NOSIGNAL);
    }
    (void)close(fd);
}

/* One accepted connection: answered at once when its request is there,
 * otherwise kept in the epoll set until it is. */
static void Accept(int epoll_fd, int listen_fd, const char *frame, size_t frame_size)
{
    struct Pending first;
    first.fd = accept4(listen_fd, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
    /* Several threads may watch the same listener, so another one can have taken the connection;
       the caller then simply waits again. */
    if (first.fd < 0) {
        return;
    }
    first.received = 0;
    const int state = ReadRequest(&first);
    if (state != 0) {
        Finish(first.fd, state, frame, frame_size);
        return;
    }
    struct Pending *kept = malloc(sizeof *kept);
    struct epoll_event event = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = kept};
    if (kept == NULL) {
        (void)close(first.fd);
        return;
    }
    /* Copies the header fields and only the request bytes received so far, not the whole 4 KiB
       buffer. From here the heap copy owns the descriptor. */
    memcpy(kept, &first, offsetof(struct Pending, request) + first.received);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, kept->fd, &event) != 0) {
        (void)close(kept->fd);
        free(kept);
    }
}

void FloorServeEpoll(int listen_fd, const char *frame, size_t frame_size)
{
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    /* One thread woken per new connection, however many wait. */
    struct epoll_event listener = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
    if (epoll_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &listener) != 0) {
        return;
    }
    struct epoll_event events[64];
    for (;;) {
        const int ready = epoll_wait(epoll_fd, events, 64, -1);
        /* After EINTR ready is -1, so the loop below runs no pass and the wait starts again. */
        if (ready < 0 && errno != EINTR) {
            return;
        }
        for (int i = 0; i < ready; ++i) {
            struct Pending *pending = events[i].data.ptr;
            /* The listener was registered with a NULL pointer; connections carry their Pending. */
            if (pending == NULL) {
                Accept(epoll_fd, listen_fd, frame, frame_size);
                continue;
            }
            const int state = ReadRequest(pending);
            if (state != 0) {
                /* Closing takes it out of the epoll set. */
                Finish(pending->fd, state, frame, frame_size);
                free(pending);
            }
        }
    }
}

int FloorUptime(int32_t *uptime)
{
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        return -1;
    }
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    char line[2048];
    FILE *file = fopen("/proc/1/stat", "r");
    if (file == NULL) {
        return -1;
    }
    const char *got = fgets(line, sizeof line, file);
    fclose(file);
    if (got == NULL || ticks_per_second <= 0) {
        return -1;
    }
    /* Field 3 follows the ")" closing the name; field k (k >= 3) follows the
     * (k - 2)th blank after it. */
    const char *p = strrchr(line, ')');
    /* The search runs from the end because the process name may itself contain blanks and
       parentheses. */
    if (p == NULL) {
        return -1;
    }
    /* Field 22, the start time, follows the 20th blank. The loop's ++p also steps over that blank,
       so p ends on the field's first digit. */
    for (int blanks = 0; blanks < 20; ++p) {
        if (*p == '\0') {
            return -1;
        }
        if (*p == ' ') {
            ++blanks;
        }
    }
    if (*p < '0' || *p > '9') {
        return -1;
    }
    unsigned long long ticks = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        ticks = ticks * 10 + (unsigned)(*p - '0');
    }
    /* At 100 ticks per second, 250 ticks give 2 whole seconds; with an uptime of 1000 the result
       is 998. */
    const unsigned long long start_seconds = ticks / (unsigned long long)ticks_per_second;
    if (info.uptime < 0 || start_seconds > (unsigned long long)info.uptime) {
        return -1;
    }
    *uptime = (int32_t)((unsigned long long)info.uptime - start_seconds);
    return 0;
}

/* The item's position here is the index PIDS_VAL is given in Proc2Uptime, so both change together. */
static enum pids_item g_proc2_items[] = {PIDS_TICS_BEGAN};

int Proc2ContextNew(struct pids_info **info)
{
    *info = NULL;
    return procps_pids_new(info, g_proc2_items, 1) < 0 ? -1 : 0;
}

void Proc2ContextFree(struct pids_info **info)
{
    procps_pids_unref(info);
}

int Proc2Uptime(int32_t *uptime, struct pids_info **kept)
{
    struct pids_info *info = NULL;
    if (kept != NULL) {
        info = *kept;
    } else if (Proc2ContextNew(&info) != 0) {
        return -1;
    }
    int result = -1;
    struct sysinfo sys;
    unsigned pid = 1;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    struct pids_fetch *fetched = procps_pids_select(info, &pid, 1, PIDS_SELECT_PID);
    /* The fetched data belongs to the context, so it is read before an own context is released
       below. Any failed check leaves result at -1 and *uptime unchanged. */
    if (fetched != NULL && fetched->counts->total == 1 && sysinfo(&sys) == 0 && ticks_per_second > 0) {
        const unsigned long long ticks = PIDS_VAL(0, ull_int, fetched->stacks[0], info);
        const unsigned long long start_seconds = ticks / (unsigned long long)ticks_per_second;
        if (sys.uptime >= 0 && start_seconds <= (unsigned long long)sys.uptime) {
            *uptime = (int32_t)((unsigned long long)sys.uptime - start_seconds);
            result = 0;
        }
    }
    /* Only a context made in this call is released; a kept one stays the caller's. */
    if (kept == NULL) {
        procps_pids_unref(&info);
    }
    return result;
}

long FloorReadFile(const char *path, char *buf, size_t buf_size)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    /* One read: a longer file is cut at buf_size, and no NUL is added. */
    const ssize_t got = read(fd, buf, buf_size);
    (void)close(fd);
    return got;
}

/* The empty asm counts as a side effect, so the compiler cannot drop calls whose result it already
   knows. */
__attribute__((noinline)) int FloorEmptyCall(void)
{
    __asm__ volatile("");
    return 1;
}
