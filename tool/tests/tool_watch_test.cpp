// "vexopexa watch": a change is printed as soon as the host service's "wait"
// answers, or within one interval where the service is older and is polled.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tool_fixture.h"

namespace vexo::tool::test {
namespace {

using Clock = std::chrono::steady_clock;

// The tool answers within 100 ms of a change; the rest is slack for a loaded
// machine, a sanitizer build and the process's exit. Far below the interval
// the wait tests use (60 s), so only "wait" can explain a pass.
constexpr long kWakeSlackMs = 2000;

const std::string kHelloWithWait =
    R"({"success":true,"data":{"version":"1.1.0","protocol":2,"guest":"g","generation":3,)"
    R"("supported":[{"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"hibernation"}]}})";
const std::string kUnknownMethod = R"({"success":false,"error":{"code":201,"message":"unknown method"}})";

// A host whose hibernation state the test flips; "wait" is parked until the
// state differs from the one the caller sent.
class FlippingHost {
public:
    explicit FlippingHost(bool offers_wait)
        : host_({vexo::test::HostStep::ReadRequest(),
                 vexo::test::HostStep::Answer(
                     [this, offers_wait](const std::string &frame) { return Answer(frame, offers_wait); })})
    {
    }

    void Flip()
    {
        const std::lock_guard lock(mutex_);
        hibernating_ = !hibernating_;
        ++generation_;
        flipped_ = Clock::now();
        changed_.notify_all();
    }
    // A new configuration on the host: the generation moves, the state stays.
    void Reload()
    {
        const std::lock_guard lock(mutex_);
        ++generation_;
        flipped_ = Clock::now();
        changed_.notify_all();
    }
    // Waits until count requests with this method came; false after 20 s.
    bool WaitFor(const std::string &method, int count = 1)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return seen_.count(method) != 0 && seen_[method] >= count; });
    }
    // The answer to "hello" from now on.
    void SetHello(std::string hello)
    {
        const std::lock_guard lock(mutex_);
        hello_ = std::move(hello);
    }
    Clock::time_point Flipped()
    {
        const std::lock_guard lock(mutex_);
        return flipped_;
    }
    int Count(const std::string &method)
    {
        const std::lock_guard lock(mutex_);
        return seen_.count(method) != 0 ? seen_[method] : 0;
    }
    std::string LastWait()
    {
        const std::lock_guard lock(mutex_);
        return last_wait_;
    }
    // A service that answers nothing (closes every connection) until it is
    // back.
    void SetAway(bool away)
    {
        const std::lock_guard lock(mutex_);
        away_ = away;
    }
    ~FlippingHost()
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

private:
    std::string Status() const
    {
        return std::string(R"({"success":true,"data":{"is_hibernation":)") +
               (hibernating_ ? "true" : "false") + ",\"generation\":" + std::to_string(generation_) + "}}";
    }

    std::optional<std::string> Answer(const std::string &frame, bool offers_wait)
    {
        const std::string method = RequestMethod(frame);
        std::unique_lock lock(mutex_);
        ++seen_[method];
        changed_.notify_all();
        if (away_) {
            return std::nullopt;
        }
        if (method == "hello") {
            return offers_wait ? hello_ : kUnknownMethod;
        }
        if (method == "wait") {
            if (!offers_wait) {
                return kUnknownMethod;
            }
            last_wait_ = frame.substr(sizeof(std::uint32_t));
            const bool sent = last_wait_.find("\"is_hibernation\":true") != std::string::npos;
            const std::size_t at = last_wait_.find("\"generation\":");
            const int since = at == std::string::npos ? -1 : std::stoi(last_wait_.substr(at + 13));
            changed_.wait_for(lock, std::chrono::seconds(4),
                              [&] { return stopping_ || hibernating_ != sent || generation_ != since; });
            return Status();
        }
        return Status();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool hibernating_ = false;
    int generation_ = 3;
    bool stopping_ = false;
    bool away_ = false;
    Clock::time_point flipped_;
    std::map<std::string, int> seen_;
    std::string last_wait_;
    std::string hello_ = kHelloWithWait;
    vexo::test::FakeHost host_;
};

std::chrono::milliseconds Since(Clock::time_point then)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then);
}

TEST_F(ToolTest, WatchWakesAtOnceWhenTheHostCanWait)
{
    FlippingHost host(true);
    // An interval far longer than the bound: only "wait" can wake the tool.
    auto run = std::async(std::launch::async, [] {
        return RunTool({"watch", "--once", "--interval", "60"});
    });
    ASSERT_TRUE(host.WaitFor("wait"));
    host.Flip();
    const ToolRun done = run.get();
    const auto late = Since(host.Flipped());
    EXPECT_LT(late.count(), kWakeSlackMs) << late.count() << " ms";
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_NE(host.LastWait().find("\"is_hibernation\":false,\"generation\":3"), std::string::npos)
        << host.LastWait();
    Json line = ParseStrictJson(done.out);
    ASSERT_NE(line, nullptr) << done.out;
    EXPECT_TRUE(json_object_get_boolean(Member(line.get(), "hibernating")));
    EXPECT_FALSE(json_object_get_boolean(Member(line.get(), "was_hibernating")));
    EXPECT_EQ(json_object_get_int(Member(line.get(), "generation")), 4);
    EXPECT_NE(Member(line.get(), "time"), nullptr);
}

TEST_F(ToolTest, WatchReportsANewGenerationOfTheService)
{
    FlippingHost host(true);
    auto run = std::async(std::launch::async, [] {
        return RunTool({"watch", "--once", "--interval", "60"});
    });
    ASSERT_TRUE(host.WaitFor("wait"));
    host.Reload();
    const ToolRun done = run.get();
    EXPECT_LT(Since(host.Flipped()).count(), kWakeSlackMs);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    Json line = ParseStrictJson(done.out);
    ASSERT_NE(line, nullptr) << done.out;
    EXPECT_FALSE(json_object_get_boolean(Member(line.get(), "hibernating")));
    EXPECT_FALSE(json_object_get_boolean(Member(line.get(), "was_hibernating")));
    EXPECT_EQ(json_object_get_int(Member(line.get(), "generation")), 4);
}

TEST_F(ToolTest, WatchPollsAnOlderHostAtTheInterval)
{
    FlippingHost host(false);
    auto run = std::async(std::launch::async, [] {
        return RunTool({"watch", "--once", "--interval", "0.2"});
    });
    ASSERT_TRUE(host.WaitFor("status"));
    host.Flip();
    const ToolRun done = run.get();
    const auto late = Since(host.Flipped());
    EXPECT_LT(late.count(), 200 + kWakeSlackMs) << late.count() << " ms";
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(host.Count("wait"), 0);
    Json line = ParseStrictJson(done.out);
    ASSERT_NE(line, nullptr) << done.out;
    EXPECT_TRUE(json_object_get_boolean(Member(line.get(), "hibernating")));
}

// A "hello" without a generation: the one the first "wait" answers with is
// learned, not reported as a change; the flip that follows is the change.
TEST_F(ToolTest, WatchLearnsAGenerationThatHelloDidNotGiveWithoutReportingIt)
{
    FlippingHost host(true);
    host.SetHello(R"({"success":true,"data":{"version":"1.1.0","protocol":2,"guest":"g",)"
                  R"("supported":[{"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"hibernation"}]}})");
    auto run = std::async(std::launch::async, [] {
        return RunTool({"watch", "--once", "--interval", "60"});
    });
    // The second wait is parked: it carries the generation the first answered.
    ASSERT_TRUE(host.WaitFor("wait", 2)) << "the watch ended after the first wait";
    EXPECT_NE(host.LastWait().find("\"is_hibernation\":false,\"generation\":3"), std::string::npos)
        << host.LastWait();
    host.Flip();
    const ToolRun done = run.get();
    EXPECT_EQ(done.exit_code, 0) << done.err;
    Json line = ParseStrictJson(done.out);
    ASSERT_NE(line, nullptr) << done.out;
    EXPECT_TRUE(json_object_get_boolean(Member(line.get(), "hibernating")));
    EXPECT_FALSE(json_object_get_boolean(Member(line.get(), "was_hibernating")));
    EXPECT_EQ(json_object_get_int(Member(line.get(), "generation")), 4);
}

// Started while the host service answers nothing, the watch polls; once the
// service is back it is asked "hello" again and, as it can, waited on.
TEST_F(ToolTest, WatchWaitsOnAServiceThatCameBackAbleToWait)
{
    FlippingHost host(true);
    host.SetAway(true);
    auto run = std::async(std::launch::async, [] {
        return RunTool({"watch", "--once", "--interval", "0.2"});
    });
    ASSERT_TRUE(host.WaitFor("status"));
    host.SetAway(false);
    ASSERT_TRUE(host.WaitFor("wait")) << "still polling";
    host.Flip();
    const ToolRun done = run.get();
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_GE(host.Count("hello"), 2);
    Json line = ParseStrictJson(done.out);
    ASSERT_NE(line, nullptr) << done.out;
    EXPECT_TRUE(json_object_get_boolean(Member(line.get(), "hibernating")));
}

// A stop request ends the watch at once, even while "wait" is parked, with
// exit 0 and nothing half written.
TEST_F(ToolTest, WatchEndsCleanlyOnSigtermAndSigint)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        FlippingHost host(true);
        std::atomic<pid_t> child{-1};
        RunOptions options;
        options.started = [&](pid_t pid) { child = pid; };
        auto run = std::async(std::launch::async, [&] { return RunTool({"watch"}, options); });
        ASSERT_TRUE(host.WaitFor("wait"));
        const auto sent = Clock::now();
        (void)kill(child, signal);
        const ToolRun done = run.get();
        EXPECT_LT(Since(sent).count(), 2000);
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_EQ(done.out, "");
    }
}

// A host whose "wait" the test steers: answered at once without a change or
// at once with a new generation each time, failing (a closed connection and an answer that is not JSON in
// turn), or working again (the first wait answered at once with a new generation, the next parked until the
// mode changes).
class SteeredHost {
public:
    enum class Mode { kAtOnce, kNewAtOnce, kDown, kUp };

    explicit SteeredHost(Mode mode, bool sends_generation = true)
        : mode_(mode),
          sends_generation_(sends_generation),
          host_({vexo::test::HostStep::ReadRequest(),
                 vexo::test::HostStep::Answer([this](const std::string &frame) { return Answer(frame); })})
    {
    }
    ~SteeredHost() { SetMode(Mode::kDown); }

    void SetMode(Mode mode)
    {
        const std::lock_guard lock(mutex_);
        mode_ = mode;
        in_mode_ = 0;
        changed_.notify_all();
    }
    // Waits until count waits came in the current mode; false after 30 s.
    bool WaitForWaits(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return in_mode_ >= count; });
    }
    std::vector<Clock::time_point> WaitTimes()
    {
        const std::lock_guard lock(mutex_);
        return wait_times_;
    }

private:
    std::string Status() const
    {
        const std::string generation =
            sends_generation_ ? ",\"generation\":" + std::to_string(generation_) : std::string();
        return R"({"success":true,"data":{"is_hibernation":false)" + generation + "}}";
    }

    std::optional<std::string> Answer(const std::string &frame)
    {
        const std::string method = RequestMethod(frame);
        std::unique_lock lock(mutex_);
        if (method == "hello") {
            return kHelloWithWait;
        }
        if (method != "wait") {
            return Status();
        }
        wait_times_.push_back(Clock::now());
        ++in_mode_;
        changed_.notify_all();
        switch (mode_) {
            case Mode::kAtOnce:
                return Status();
            case Mode::kNewAtOnce:
                ++generation_;
                return Status();
            case Mode::kDown:
                if (++failures_ % 2 == 0) {
                    return std::string("not json");
                }
                return std::nullopt;
            case Mode::kUp:
                if (in_mode_ == 1) {
                    ++generation_;
                    return Status();
                }
                changed_.wait(lock, [&] { return mode_ != Mode::kUp; });
                return std::nullopt;
        }
        return std::nullopt;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Mode mode_;
    const bool sends_generation_;
    int in_mode_ = 0;
    int failures_ = 0;
    int generation_ = 3;
    std::vector<Clock::time_point> wait_times_;
    vexo::test::FakeHost host_;
};

std::vector<std::string> LinesOf(const std::string &err)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = err.find('\n'); end != std::string::npos; end = err.find('\n', start)) {
        lines.push_back(err.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Runs "vexopexa watch args" until steps() returns, then stops it with SIGTERM.
ToolRun WatchWhile(const std::vector<std::string> &args, const std::function<void()> &steps)
{
    std::atomic<pid_t> child{-1};
    std::promise<void> running;
    RunOptions options;
    options.started = [&](pid_t pid) {
        child = pid;
        running.set_value();
    };
    std::vector<std::string> command = {"watch"};
    command.insert(command.end(), args.begin(), args.end());
    auto run = std::async(std::launch::async, [&] { return RunTool(command, options); });
    running.get_future().wait();
    steps();
    (void)kill(child, SIGTERM);
    return run.get();
}

// Early answers without a change are followed by pauses that double: each gap
// between two waits is at least its pause, however busy the machine.
TEST_F(ToolTest, WatchBacksOffAHostThatAnswersWaitAtOnce)
{
    // An answer without a generation keeps the one the tool knows.
    for (const bool sends_generation : {true, false}) {
        SCOPED_TRACE(sends_generation ? "with a generation" : "without a generation");
        SteeredHost host(SteeredHost::Mode::kAtOnce, sends_generation);
        const ToolRun done = WatchWhile({}, [&] { EXPECT_TRUE(host.WaitForWaits(6)); });
        EXPECT_EQ(done.exit_code, 0) << done.err;
        const std::vector<Clock::time_point> times = host.WaitTimes();
        ASSERT_GE(times.size(), 6u);
        for (std::size_t i = 0; i + 1 < 6; ++i) {
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]);
            EXPECT_GE(gap.count(), (100L << i) - 1) << "gap " << i;
        }
        const std::vector<std::string> lines = LinesOf(done.err);
        ASSERT_EQ(lines.size(), 1u) << done.err;
        EXPECT_NE(lines[0].find("answers \"wait\" early without a change"), std::string::npos) << lines[0];
    }
}

// A host that reports a new generation at every wait, at once, still gets
// no more than ten waits a second, and each change is printed.
TEST_F(ToolTest, WatchAsksAtMostTenWaitsASecondOfAHostThatChangesAtOnce)
{
    SteeredHost host(SteeredHost::Mode::kNewAtOnce);
    const ToolRun done = WatchWhile({}, [&] { EXPECT_TRUE(host.WaitForWaits(6)); });
    EXPECT_EQ(done.exit_code, 0) << done.err;
    const std::vector<Clock::time_point> times = host.WaitTimes();
    ASSERT_GE(times.size(), 6u);
    // The tool spaces the waits it sends by 100 ms; the host sees each one
    // after its connect and send, which a busy machine delays by a few
    // milliseconds more or less. A spinning tool leaves no gap at all.
    for (std::size_t i = 0; i + 1 < times.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]);
        EXPECT_GE(gap.count(), 50L) << "gap " << i;
    }
    // Every answer but the one the tool was stopped in has been printed.
    EXPECT_GE(LinesOf(done.out).size() + 1, times.size()) << done.out;
}

// Each outage, however many failures of whatever kind it holds, is one line.
TEST_F(ToolTest, WatchSaysOneLinePerOutage)
{
    SteeredHost host(SteeredHost::Mode::kUp);
    const ToolRun done = WatchWhile({"--interval", "0.1"}, [&] {
        ASSERT_TRUE(host.WaitForWaits(2));
        for (int outage = 0; outage < 2; ++outage) {
            host.SetMode(SteeredHost::Mode::kDown);
            ASSERT_TRUE(host.WaitForWaits(5));
            host.SetMode(SteeredHost::Mode::kUp);
            ASSERT_TRUE(host.WaitForWaits(2));
        }
    });
    EXPECT_EQ(done.exit_code, 0) << done.err;
    const std::vector<std::string> lines = LinesOf(done.err);
    EXPECT_EQ(lines.size(), 2u) << done.err;
    for (const std::string &line : lines) {
        EXPECT_EQ(line.rfind("vexopexa: watch: ", 0), 0u) << line;
    }
}

// Polling without a socket at the path: the outage's line names what is
// missing, as a failed wait's would, and points to the system log only
// (--verbose copies the library's lines for the facts, not for a watch).
TEST_F(ToolTest, WatchNamesWhatIsMissingAtTheSocketPath)
{
    // Up until the watch is stopped, so that no second outage begins.
    std::optional<FlippingHost> host;
    const ToolRun done = WatchWhile({"--interval", "0.1"}, [&] {
        // The library logs its failed connect: the first question is over.
        const auto give_up = Clock::now() + std::chrono::seconds(20);
        while (vexo::test::SystemLog()->Take().empty() && Clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The service comes up and ends the outage.
        host.emplace(false);
        EXPECT_TRUE(host->WaitFor("status"));
    });
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.err,
              "vexopexa: watch: no usable answer from the host service: no such file: "
              "/usr/vexo/pexa/pexa_host.sock (see the system log)\n");
}

}  // namespace
}  // namespace vexo::tool::test
