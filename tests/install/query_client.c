/* Puts one request to the host service and prints its reply:
 *   query_client SOCKET TEXT
 * The frame is what the guest library sends: a native 4-byte length, then
 * the text and its NUL. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int ReadAll(int fd, char *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, buffer + done, size - done);
        if (got <= 0) {
            return -1;
        }
        done += (size_t)got;
    }
    return 0;
}

int main(int argc, char **argv)
{
    struct sockaddr_un address;
    char frame[4096 + 4];
    char reply[1024];
    uint32_t length;
    int fd;

    if (argc != 3 || strlen(argv[1]) >= sizeof address.sun_path || strlen(argv[2]) + 1 > 4096) {
        fprintf(stderr, "usage: %s SOCKET TEXT\n", argv[0]);
        return 2;
    }
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, argv[1]);
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr *)&address, sizeof address) != 0) {
        perror("connect");
        return 1;
    }
    length = (uint32_t)strlen(argv[2]) + 1;
    memcpy(frame, &length, sizeof length);
    memcpy(frame + sizeof length, argv[2], length);
    if (write(fd, frame, sizeof length + length) != (ssize_t)(sizeof length + length) ||
        ReadAll(fd, (char *)&length, sizeof length) != 0 || length >= sizeof reply ||
        ReadAll(fd, reply, length) != 0) {
        fprintf(stderr, "no reply\n");
        (void)close(fd);
        return 1;
    }
    (void)close(fd);
    printf("%.*s\n", (int)length, reply);
    return 0;
}
