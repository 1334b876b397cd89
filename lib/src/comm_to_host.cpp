#include "channel_limits.h"
#include "log.h"
#include "vexo/unique_fd.h"
#include "vexopexa/vexopexa.h"

extern "C" int SendDataToHost(const char *szRequest, char *szReply, size_t cbReply)
{
    if (szRequest == nullptr || szReply == nullptr || cbReply == 0) {
        return -1;
    }

    // Closed on every path; after a failed connect it still holds the socket.
    vexo::UniqueFd connection;
    if (SocketConnectByPath(vexopexa::kHostSocketPath, connection.Out()) < 0) {
        VEXO_LOG("error on HostSockConnect");
        return -1;
    }
    if (WriteDataToSocket(connection.Get(), szRequest) < 0) {
        VEXO_LOG("Failed to write data to socket");
        return -1;
    }
    if (ReadDataFromSocket(connection.Get(), szReply, cbReply) < 0) {
        VEXO_LOG("Failed to read data from socket");
        return -1;
    }
    return 0;
}
