#define _GNU_SOURCE
#include "floor.h"

#include <errno.h>
#include <fcntl.h>
#include <libproc2/pids.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <unistd.h>

long FloorExchange(const char *szPath, const void *pRequest, uint32_t cbRequest, char *szReply, size_t cbReply)
{
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    const size_t pathLength = strnlen(szPath, sizeof address.sun_path);
    if (pathLength >= sizeof address.sun_path || cbReply == 0) {
        return -1;
    }
    memcpy(address.sun_path, szPath, pathLength);

    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    long result = -1;
    uint32_t length = cbRequest;
    if (connect(fd, (const struct sockaddr *)&address, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + pathLength)) != 0 ||
        send(fd, &length, sizeof length, MSG_NOSIGNAL) != (ssize_t)sizeof length ||
        send(fd, pRequest, cbRequest, MSG_NOSIGNAL) != (ssize_t)cbRequest ||
        read(fd, &length, sizeof length) != (ssize_t)sizeof length || length >= cbReply || length > 1023) {
        goto done;
    }
    size_t received = 0;
    while (received < length) {
        const ssize_t got = read(fd, szReply + received, 1023);
        if (got <= 0 || received + (size_t)got > length) {
            goto done;
        }
        received += (size_t)got;
    }
    szReply[received] = '\0';
    result = (long)received;
done:
    close(fd);
    return result;
}

void FloorServe(int listenFd, const char *pFrame, size_t cbFrame)
{
    char request[4 + 4096];
    for (;;) {
        const int fd = accept4(listenFd, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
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
                if (received - sizeof length >= length) {
                    complete = 1;
                    break;
                }
            }
        }
        if (complete) {
            (void)send(fd, pFrame, cbFrame, MSG_NOSIGNAL);
        }
        close(fd);
    }
}

int FloorUptime(int32_t *pUptime)
{
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        return -1;
    }
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    char line[2048];
    FILE *file = fopen("/proc/1/stat", "r");
    if (file == NULL) {
        return -1;
    }
    const char *got = fgets(line, sizeof line, file);
    fclose(file);
    if (got == NULL || ticksPerSecond <= 0) {
        return -1;
    }
    /* Field 3 follows the ")" closing the name; field k (k >= 3) follows the
     * (k - 2)th blank after it. */
    const char *p = strrchr(line, ')');
    if (p == NULL) {
        return -1;
    }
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
    const unsigned long long startSeconds = ticks / (unsigned long long)ticksPerSecond;
    if (info.uptime < 0 || startSeconds > (unsigned long long)info.uptime) {
        return -1;
    }
    *pUptime = (int32_t)((unsigned long long)info.uptime - startSeconds);
    return 0;
}

static enum pids_item g_proc2Items[] = {PIDS_TICS_BEGAN};

int Proc2ContextNew(struct pids_info **ppInfo)
{
    *ppInfo = NULL;
    return procps_pids_new(ppInfo, g_proc2Items, 1) < 0 ? -1 : 0;
}

void Proc2ContextFree(struct pids_info **ppInfo) { procps_pids_unref(ppInfo); }

int Proc2Uptime(int32_t *pUptime, struct pids_info **ppKept)
{
    struct pids_info *info = NULL;
    if (ppKept != NULL) {
        info = *ppKept;
    } else if (Proc2ContextNew(&info) != 0) {
        return -1;
    }
    int result = -1;
    struct sysinfo sys;
    unsigned pid = 1;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    struct pids_fetch *fetched = procps_pids_select(info, &pid, 1, PIDS_SELECT_PID);
    if (fetched != NULL && fetched->counts->total == 1 && sysinfo(&sys) == 0 && ticksPerSecond > 0) {
        const unsigned long long ticks = PIDS_VAL(0, ull_int, fetched->stacks[0], info);
        const unsigned long long startSeconds = ticks / (unsigned long long)ticksPerSecond;
        if (sys.uptime >= 0 && startSeconds <= (unsigned long long)sys.uptime) {
            *pUptime = (int32_t)((unsigned long long)sys.uptime - startSeconds);
            result = 0;
        }
    }
    if (ppKept == NULL) {
        procps_pids_unref(&info);
    }
    return result;
}

long FloorReadFile(const char *szPath, char *pBuf, size_t cbBuf)
{
    const int fd = open(szPath, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = read(fd, pBuf, cbBuf);
    close(fd);
    return got;
}

__attribute__((noinline)) int FloorEmptyCall(void)
{
    __asm__ volatile("");
    return 1;
}
