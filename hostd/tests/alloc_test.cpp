// Answering a guest and counting the reply allocate nothing once a thread
// has answered its first request: counted at the allocator, which this test
// executable replaces with a counting wrapper of glibc's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "config.h"
#include "metrics.h"
#include "protocol.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXO_COUNTS_ALLOCATIONS 0
#else
#define VEXO_COUNTS_ALLOCATIONS 1
#endif

#if VEXO_COUNTS_ALLOCATIONS
extern "C" {
// glibc's own entry points, by glibc's names.
void *__libc_malloc(std::size_t size);                     // NOLINT(readability-identifier-naming)
void *__libc_calloc(std::size_t count, std::size_t size);  // NOLINT(readability-identifier-naming)
void *__libc_realloc(void *pointer, std::size_t size);     // NOLINT(readability-identifier-naming)

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
}  // namespace

void *malloc(std::size_t size)
{
    t_allocations += t_counting ? 1 : 0;
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
    t_allocations += t_counting ? 1 : 0;
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size)
{
    t_allocations += t_counting ? 1 : 0;
    return __libc_realloc(pointer, size);
}
}
#endif

namespace vexo::hostd {
namespace {

TEST(AllocationTest, AnsweringAndCountingAllocateNothingPerExchange)
{
#if !VEXO_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the sanitizers own the allocator";
#else
    auto config = std::make_shared<Config>();
    config->serial = "SN-ALLOC";
    config->withheld[static_cast<std::size_t>(Fact::kVersion)] = true;
    const Snapshot snapshot(config, 1,
                            [](std::string_view name) { return Metrics::Process().GuestIndex(name); });
    const std::string_view requests[] = {kCanonicalSerialRequest, kCanonicalVersionRequest,
                                         kCanonicalHibernationRequest};
    const PeerCredentials peer{1, 0, 0};
    const auto exchange = [&](std::string_view request) {
        ReplyBuffer reply;
        AnswerRequest(request, *config, snapshot.replies[0], peer, reply);
        Metrics::Process().Record(snapshot.metric_guests[0], reply.Method(), reply.Error(),
                                  std::chrono::microseconds(20));
    };
    // A thread's first exchange makes room for its counters.
    exchange(requests[0]);
    for (const std::string_view request : requests) {
        t_allocations = 0;
        t_counting = true;
        for (int i = 0; i < 1000; ++i) {
            exchange(request);
        }
        t_counting = false;
        EXPECT_EQ(t_allocations, 0) << request;
    }
    // The counting itself is live: a thread's first exchange allocates.
    std::thread([&] {
        t_counting = true;
        exchange(requests[0]);
        t_counting = false;
        EXPECT_GT(t_allocations, 0);
    }).join();
    const MetricsReport report = Metrics::Process().Read();
    EXPECT_GE(report.guests.at(snapshot.metric_guests[0]).Count(), 3002U);
#endif
}

}  // namespace
}  // namespace vexo::hostd
