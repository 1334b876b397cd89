/* A guest program built against the installed library. It touches no path
 * and logs nothing: it only refuses bad arguments. */
#include <stdio.h>
#include <vexopexa/vexopexa.h>

int main(void)
{
    /* Every declared function links, with the declared type. */
    int (*connect_fn)(const char *, int *) = SocketConnectByPath;
    int (*write_fn)(int, const char *) = WriteDataToSocket;
    int (*read_fn)(int, char *, size_t) = ReadDataFromSocket;
    int (*send_fn)(const char *, char *, size_t) = SendDataToHost;
    char reply[16] = "";
    if (connect_fn == NULL || write_fn == NULL || read_fn == NULL || send_fn == NULL) {
        return 1;
    }
    if (SendDataToHost(NULL, reply, sizeof reply) != -1) {
        return 2;
    }
    puts("consumer ok");
    return 0;
}
