#include "channel_limits.h"
#include "log.h"
#include "socket_io.h"
#include "vexo/unique_fd.h"
#include "vexopexa/vexopexa.h"

extern "C" int SendDataToHost(const char *sz_request, char *sz_reply, size_t cb_reply)
{
    // One deadline for the whole exchange: a host that answers slowly, or a
    // byte at a time, never keeps the caller longer.
    const vexo::lib::Clock::time_point deadline = vexo::lib::Clock::now() + vexo::lib::kExchangeBudget;
    if (sz_request == nullptr || sz_reply == nullptr || cb_reply == 0) {
        return -1;
    }

    // Closed on every path; after a failed connect it still holds the socket.
    vexo::UniqueFd connection;
    vexo::lib::WaitLimits limits;
    if (vexo::lib::ConnectToPath(vexo::lib::kHostSocketPath, connection.Out(), &limits) < 0) {
        VEXO_LOG("error on HostSockConnect");
        return -1;
    }
    if (vexo::lib::WriteFrame(connection.Get(), sz_request, deadline, &limits) < 0) {
        VEXO_LOG("Failed to write data to socket");
        return -1;
    }
    if (vexo::lib::ReadFrame(connection.Get(), sz_reply, cb_reply, deadline, limits) < 0) {
        VEXO_LOG("Failed to read data from socket");
        return -1;
    }
    return 0;
}
