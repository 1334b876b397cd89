#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "protocol.h"
#include "vexo/unique_fd.h"

namespace vexo::hostd {

struct Serving;

// The parked "wait" requests: each is answered once its guest's hibernation
// state (or the generation) differs from what the caller knows, or when its
// time is up. A thread of its own waits on inotify for the flag files'
// directories and on a timer for the earliest deadline; nothing polls.
//
// A parked wait holds its descriptor and a small fixed record (no buffer):
// it is counted apart from the connection table, within max_waits in all,
// max_waits_per_guest per guest and max_waits_per_uid per uid.
class WaitRoom {
public:
    using Clock = std::chrono::steady_clock;
    // Told of every answered wait, as the server is of every reply.
    using Reporter = std::function<void(const Serving &, std::size_t, const PeerCredentials &,
                                        const ReplyBuffer &, Clock::time_point)>;

    // `current` gives the serving in force, whose generation is told.
    WaitRoom(std::function<std::shared_ptr<const Serving>()> current, Reporter report);
    WaitRoom(const WaitRoom &) = delete;
    WaitRoom &operator=(const WaitRoom &) = delete;
    // Stops; the waits still parked are closed unanswered.
    ~WaitRoom();

    // Throws std::system_error.
    void Start();
    void Stop() noexcept;

    enum class Parked { kParked, kOverNow, kFull };
    // Takes `fd` (then kParked) unless the wait is over already (kOverNow:
    // answer it now) or a cap is reached (kFull: refuse it as busy).
    Parked Park(UniqueFd &fd, const std::shared_ptr<const Serving> &serving, std::size_t guest,
                const PeerCredentials &peer, const WaitQuery &query, Clock::time_point accepted);
    // Looks at every parked wait again: after a reload, whose generation
    // the callers may know.
    void Recheck() noexcept;

    std::size_t Count() const;

private:
    struct Wait {
        UniqueFd fd;
        std::shared_ptr<const Serving> serving;
        std::size_t guest = 0;
        PeerCredentials peer;
        WaitQuery query;
        Clock::time_point accepted;
    };
    using Queue = std::multimap<Clock::time_point, Wait>;

    void Run();
    void Watch(const std::string &flag_file);
    void ArmTimer();
    // Answers (outside the lock) the waits that are over; all of them when
    // `everything`, else those due by now or whose state changed.
    void Answer(bool check_state);
    void Send(Wait &wait, const Serving &current);
    void Forget(const Wait &wait);

    const std::function<std::shared_ptr<const Serving>()> current_;
    const Reporter report_;
    mutable std::mutex mutex_;
    Queue queue_;
    std::unordered_map<uid_t, std::size_t> per_uid_;
    std::unordered_map<std::string, std::size_t> per_guest_;
    // Watched directories of flag files.
    std::unordered_map<std::string, int> watched_;
    // A watch was dropped: the parked waits' directories are watched anew.
    bool rewatch_ = false;
    UniqueFd inotify_;
    UniqueFd timer_;
    UniqueFd wake_;
    UniqueFd epoll_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vexo::hostd
