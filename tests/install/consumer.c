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
    int (*host_serial_fn)(char *, size_t) = VEXOPEXAGetHostSerial;
    int (*host_version_fn)(HostVersionInfo *) = VEXOPEXAGetHostVersion;
    int (*hibernation_fn)(int32_t *) = VEXOPEXAIsHostHibernation;
    int (*uptime_fn)(int32_t *) = VEXOPEXAGetUptime;
    int (*serial_fn)(char *, int32_t) = VEXOPEXAGetSerialNumber;
    int (*hostname_fn)(const char *) = VEXOPEXASetHostname;
    char reply[16] = "";
    HostVersionInfo version = {1, 2, 3, 4};
    if (connect_fn == NULL || write_fn == NULL || read_fn == NULL || send_fn == NULL ||
        host_serial_fn == NULL || host_version_fn == NULL || hibernation_fn == NULL || uptime_fn == NULL ||
        serial_fn == NULL || hostname_fn == NULL || sizeof version != 16) {
        return 1;
    }
    if (VEXOPEXAIsPrivilegedMode() != 1 || VEXOIsDockerQOR() != 0) {
        return 3;
    }
    if (VEXOPEXASetHostname("guest") != 0) {
        return 4;
    }
    if (SendDataToHost(NULL, reply, sizeof reply) != -1) {
        return 2;
    }
    puts("consumer ok");
    return 0;
}
