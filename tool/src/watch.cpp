#include "watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "facts.h"
#include "hello.h"
#include "host_diagnosis.h"
#include "render.h"
#include "text_safety.h"
#include "vexo/unique_fd.h"
#include "vexopexa/vexopexa.h"

namespace vexo::tool {
namespace {

constexpr const char kTirsaApi[] = "PEXA.CONTAINER.TIRSA";

struct Observation {
    std::optional<bool> hibernating;  // nothing when it could not be had
    std::optional<std::int64_t> generation;
    std::string error;
    bool wait_refused = false;  // the service does not know "wait"
    bool can_wait = false;      // "hello" lists "wait"
    bool greeted = false;       // "hello" was answered, offered or refused
};

Observation AskLibrary()
{
    Observation seen;
    std::int32_t hibernating = 0;
    if (VEXOPEXAIsHostHibernation(&hibernating) == 0) {
        seen.hibernating = hibernating != 0;
    } else {
        // What stands at the socket's path is named as a wait's failure names
        // it; the library's own reasons are in the system log (--verbose
        // copies them only for the listing and the facts' commands).
        const std::optional<std::string> problem = SocketPathProblem(kHostSocketPath);
        seen.error = "no usable answer from the host service" + (problem ? ": " + *problem : std::string()) +
                     " (see the system log)";
    }
    return seen;
}

// Tells the service the state and generation last seen. An unknown state would be sent as false,
// but RunWatch asks this only once a state is known.
Observation AskWait(const Observation &last)
{
    Observation seen;
    HostAnswer answer =
        AskHost(kHostSocketPath, WaitRequest(last.hibernating.value_or(false), last.generation, kWaitMaxMs),
                kWaitMaxMs + kDiagnosisWaitMs);
    if (!answer.reply) {
        // Only the unknown-method code counts as a refusal; after any other failure the loop goes
        // on using wait.
        seen.wait_refused = answer.host_code == kUnknownMethodCode;
        seen.error = answer.problem;
        return seen;
    }
    json_object *data = ObjectMember(answer.reply.get(), "data");
    seen.hibernating = BoolMember(data, "is_hibernation");
    seen.generation = IntMember(data, "generation");
    if (!seen.hibernating) {
        seen.error = "the host service's answer to \"wait\" has no boolean \"is_hibernation\"";
    }
    return seen;
}

std::string Timestamp()
{
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // The text takes five characters and a terminator: 7000000 ns gives ".007Z".
    char millis[8];
    (void)std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(now.tv_nsec / 1000000 % 1000));
    return std::string(text, length) + millis;
}

// Needs seen.hibernating to be set, as it is read unchecked. An unknown earlier state becomes a
// JSON null, while an unknown generation is left out. Each added value belongs to the line object,
// so releasing that frees them all.
std::string ChangeLine(const Observation &seen, const Observation &last)
{
    const JsonDocument line(json_object_new_object());
    (void)json_object_object_add(line.get(), "time", json_object_new_string(Timestamp().c_str()));
    (void)json_object_object_add(line.get(), "hibernating",
                                 json_object_new_boolean(*seen.hibernating ? 1 : 0));
    if (last.hibernating) {
        (void)json_object_object_add(line.get(), "was_hibernating",
                                     json_object_new_boolean(*last.hibernating ? 1 : 0));
    } else {
        (void)json_object_object_add(line.get(), "was_hibernating", nullptr);
    }
    if (seen.generation) {
        (void)json_object_object_add(line.get(), "generation", json_object_new_int64(*seen.generation));
    }
    return JsonOutput(line.get(), false);
}

// One question at a time on a thread of its own, so that a signal ends the
// watch at once even while the host service holds an answer back.
class Asker {
public:
    // The descriptor is borrowed: it must stay open as long as the Asker is used, and is not
    // closed here.
    explicit Asker(int signals) : signals_(signals) {}

    // Nothing when a signal came first.
    template <typename Question>
    std::optional<Observation> Ask(Question question)
    {
        // Owned jointly with the detached thread, which may still be asking after a signal has
        // made Ask return. The pipe and the result go when the last of the two lets go.
        const auto shared = std::make_shared<Shared>();
        // Without a pipe the thread could not report back, so the question runs on the calling
        // thread.
        if (pipe2(shared->done, O_CLOEXEC) != 0) {
            return question();
        }
        std::thread([shared, question] {
            Observation seen = question();
            {
                // The result is stored before the byte is written to the pipe, so whoever wakes on
                // the pipe finds it there.
                const std::lock_guard lock(shared->mutex);
                shared->result = std::move(seen);
            }
            (void)!write(shared->done[1], "", 1);
        }).detach();
        if (!Sleep(-1, shared->done[0])) {
            return std::nullopt;
        }
        const std::lock_guard lock(shared->mutex);
        return shared->result;
    }

    // Waits ms (or until readable becomes readable); false when a signal came.
    bool Sleep(int ms, int readable = -1)
    {
        // The signal is only polled for, never read, so it stays pending and later calls return
        // false at once too. It also wins when the answer is ready at the same moment.
        pollfd ready[2] = {{signals_, POLLIN, 0}, {readable, POLLIN, 0}};
        for (;;) {
            const int polled = poll(ready, readable >= 0 ? 2 : 1, ms);
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            return polled <= 0 || (ready[0].revents & POLLIN) == 0;
        }
    }

private:
    struct Shared {
        std::mutex mutex;
        std::optional<Observation> result;
        int done[2] = {-1, -1};
        ~Shared()
        {
            for (int fd : done) {
                if (fd >= 0) {
                    (void)close(fd);
                }
            }
        }
    };
    int signals_;
};

bool Print(const std::string &line)
{
    // Flushed for each line, because stdout into a pipe or file is buffered and a reader would
    // otherwise see changes late.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        (void)std::fprintf(stderr, "vexopexa: cannot write the output: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

// The pause after a "wait" that came back early without a change: a service
// that answers at once would otherwise be asked thousands of times a second.
// It doubles from the first to the last and starts again once a wait is held
// or a change comes.
class BackOff {
public:
    static constexpr int kFirstMs = 100;
    static constexpr int kLastMs = 5000;

    // The pause before the next wait.
    int After(bool early)
    {
        pause_ms_ = !early ? 0 : pause_ms_ == 0 ? kFirstMs : std::min(pause_ms_ * 2, kLastMs);
        return pause_ms_;
    }

private:
    int pause_ms_ = 0;
};

// An unchanged answer sooner than this after the question was not held.
constexpr auto kEarlyAnswer = std::chrono::milliseconds(kWaitMaxMs / 2);
// The least time between two waits: a service that reports a change at
// every answer, at once, is not asked more than ten times a second either.
constexpr auto kLeastBetweenWaits = std::chrono::milliseconds(BackOff::kFirstMs);

class Watcher {
public:
    Watcher(const WatchOptions &options, int signals)
        : options_(options), asker_(signals), interval_ms_(static_cast<int>(options.interval_seconds * 1000))
    {
    }

    int Run()
    {
        const auto greeted = Greet();
        if (!greeted) {
            return 0;
        }
        auto first = asker_.Ask(AskLibrary);
        if (!first) {
            return 0;
        }
        last_ = *first;
        last_.generation = greeted->generation;
        NoteOutage(last_);
        for (;;) {
            std::optional<Observation> next = AskNext();
            if (!next) {
                return 0;
            }
            NoteOutage(*next);
            if (!next->hibernating) {
                continue;
            }
            if (!next->generation) {
                next->generation = last_.generation;
            }
            // A generation first learned from an answer ("hello" gave none)
            // is no change of one.
            const bool changed = next->hibernating != last_.hibernating ||
                                 (last_.generation && next->generation != last_.generation);
            if (changed && last_.hibernating) {
                if (!Print(ChangeLine(*next, last_))) {
                    return 1;
                }
                if (options_.once) {
                    return 0;
                }
            }
            last_ = *next;
        }
    }

private:
    // Asks "hello" whether the service can wait; nothing when a signal came.
    std::optional<Observation> Greet()
    {
        auto greeted = asker_.Ask([] {
            Observation seen;
            const HelloOutcome hello = AskHello();
            seen.greeted = hello.answer.reply != nullptr;
            seen.can_wait = hello.offered && hello.info.Supports(kTirsaApi, "wait");
            seen.generation = hello.offered ? hello.info.generation : std::nullopt;
            return seen;
        });
        if (greeted) {
            use_wait_ = greeted->can_wait;
            greeted_ = greeted->greeted;
        }
        return greeted;
    }

    // The next observation, after whatever pause is due; nothing when a
    // signal came.
    std::optional<Observation> AskNext()
    {
        if (!use_wait_ || !last_.hibernating) {
            if (!asker_.Sleep(interval_ms_)) {
                return std::nullopt;
            }
            std::optional<Observation> next = asker_.Ask(AskLibrary);
            // A service that was away, or never said whether it can wait,
            // may be a newer one now: asked again, and waited on if it can.
            if (next && next->hibernating && (in_outage_ || !greeted_)) {
                const auto greeted = Greet();
                if (!greeted) {
                    return std::nullopt;
                }
                last_.generation = greeted->generation;
            }
            return next;
        }
        if (const auto since = Clock::now() - last_wait_asked_; since < kLeastBetweenWaits) {
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(kLeastBetweenWaits - since);
            if (!asker_.Sleep(static_cast<int>(rest.count()))) {
                return std::nullopt;
            }
        }
        const auto asked = Clock::now();
        last_wait_asked_ = asked;
        std::optional<Observation> next = asker_.Ask([last = last_] { return AskWait(last); });
        if (!next) {
            return next;
        }
        if (next->wait_refused) {
            use_wait_ = false;
        }
        // A failed wait is not retried at once: the service may be gone.
        int pause_ms = next->hibernating ? 0 : interval_ms_;
        if (next->hibernating) {
            // An answer without a generation keeps the last one.
            const bool unchanged = next->hibernating == last_.hibernating &&
                                   (!next->generation || next->generation == last_.generation);
            pause_ms = back_off_.After(unchanged && Clock::now() - asked < kEarlyAnswer);
            if (pause_ms > 0 && !said_back_off_) {
                said_back_off_ = true;
                (void)std::fprintf(stderr,
                                   "vexopexa: watch: the host service answers \"wait\" early without a "
                                   "change; asking again after a pause that grows to %d s\n",
                                   BackOff::kLastMs / 1000);
            }
        }
        if (pause_ms > 0 && !asker_.Sleep(pause_ms)) {
            return std::nullopt;
        }
        return next;
    }

    // One stderr line per outage: its first failure; the next answer ends it.
    void NoteOutage(const Observation &seen)
    {
        if (seen.hibernating) {
            in_outage_ = false;
            return;
        }
        if (!in_outage_) {
            (void)std::fprintf(stderr, "vexopexa: watch: %s\n", TerminalSafe(seen.error).c_str());
        }
        in_outage_ = true;
    }

    const WatchOptions &options_;
    Asker asker_;
    const int interval_ms_;
    bool use_wait_ = false;
    bool greeted_ = false;
    Observation last_;
    BackOff back_off_;
    Clock::time_point last_wait_asked_{};
    bool said_back_off_ = false;
    bool in_outage_ = false;
};

}  // namespace

std::optional<double> ParseIntervalSeconds(std::string_view text)
{
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    const auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.size() + fraction.size() == 0 || !digits(whole) || !digits(fraction)) {
        return std::nullopt;
    }
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || seconds < kMinIntervalSeconds ||
        seconds > kMaxIntervalSeconds) {
        return std::nullopt;
    }
    return seconds;
}

int RunWatch(const WatchOptions &options)
{
    // Blocked before any thread starts, so only the signal descriptor sees them.
    sigset_t stops;
    (void)sigemptyset(&stops);
    (void)sigaddset(&stops, SIGINT);
    (void)sigaddset(&stops, SIGTERM);
    (void)pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const vexo::UniqueFd signals(signalfd(-1, &stops, SFD_CLOEXEC));
    if (!signals) {
        (void)std::fprintf(stderr, "vexopexa: cannot watch for signals: %s\n", std::strerror(errno));
        return 1;
    }
    Watcher watcher(options, signals.Get());
    return watcher.Run();
}

}  // namespace vexo::tool
