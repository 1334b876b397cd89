#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "admission.h"
#include "guest_record.h"
#include "protocol.h"
#include "vexo/unique_fd.h"
#include "wakeup.h"

namespace vexo::hostd {

class Responder;

// The parked "wait" requests: each is answered once its guest's hibernation
// state (or the generation) differs from what the caller knows, or when its
// time is up. A thread of its own waits in its epoll set on inotify for the
// flag files' directories, with the earliest deadline as the timeout.
//
// A parked wait holds its descriptor and a small record: its guest's
// record (shared with every exchange of that guest), peer and query. It is
// counted apart from the connection table, within max_waits in all,
// max_waits_per_guest per guest and max_waits_per_uid per uid, and within
// the descriptors the table leaves.
class WaitRoom {
public:
    using Clock = std::chrono::steady_clock;

    WaitRoom(Admission &admission, Responder &responder) noexcept
        : admission_(admission), responder_(responder)
    {
    }
    WaitRoom(const WaitRoom &) = delete;
    WaitRoom &operator=(const WaitRoom &) = delete;
    ~WaitRoom();

    // Throws std::system_error.
    void Start();
    // Answers every wait still parked with the state now, and ends the thread.
    void Stop() noexcept;

    enum class Parked { kParked, kOverNow, kFull };
    // Takes `fd` (then kParked) unless the wait is over already (kOverNow:
    // answer it now) or a cap is reached (kFull: refuse it as busy).
    Parked Park(UniqueFd &fd, const GuestRecordPtr &record, const PeerCredentials &peer,
                const WaitQuery &query, Clock::time_point accepted);
    // After a reload: each wait takes up its guest's new record, and is
    // answered now when its rules refuse it (300, or the withheld code), its
    // guest is gone, or the new generation is news to its caller.
    void Reconfigure(const std::vector<GuestRecordPtr> &records);

    std::size_t Count() const;

private:
    struct Wait {
        UniqueFd fd;
        GuestRecordPtr record;
        PeerCredentials peer;
        WaitQuery query;
        Clock::time_point accepted;
        // Set when it is to be answered with this refusal.
        std::optional<ErrorCode> refusal;
        // Its guest is gone: answered at once with its last state.
        bool answer_now = false;
    };
    using Queue = std::multimap<Clock::time_point, Wait>;

    void Run();
    int Timeout() const;
    void ReadInotify();
    void Watch(const std::string &flag_file);
    void UnwatchUnused();
    // Takes out (under mutex_) the waits that are over: all of them when
    // stopping, else those due by now or whose state changed.
    std::vector<Wait> TakeOver(bool check_state, bool everything);
    void Send(Wait &wait);
    void Forget(const Wait &wait);

    Admission &admission_;
    Responder &responder_;
    mutable std::mutex mutex_;
    Queue queue_;
    std::unordered_map<uid_t, std::size_t> per_uid_;
    std::unordered_map<std::string, std::size_t> per_guest_;
    // Watched directories of flag files.
    std::unordered_map<std::string, int> watched_;
    // A watch was dropped: the parked waits' directories are watched anew.
    bool rewatch_ = false;
    UniqueFd inotify_;
    Wakeup wake_;
    UniqueFd epoll_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vexo::hostd
