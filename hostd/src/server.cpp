#include "server.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>

#include "tuning.h"

namespace vexo::hostd {
namespace {

// Descriptors this process has open; 0 when that cannot be told.
std::size_t CountOpenDescriptors() noexcept
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    while (const dirent *entry = ::readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return count > 0 ? count - 1 : 0;  // less the directory's own
}

}  // namespace

unsigned UsableCpus() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

Server::Server(unsigned threads) : responder_(admission_, generation_), waits_(admission_, responder_)
{
    responder_.SetWaitRoom(waits_);
    for (unsigned i = 0; i < std::max(threads, 1U); ++i) {
        threads_.push_back(std::make_unique<ServingThread>(responder_, admission_, reserve_, acks_));
    }
}

Server::~Server()
{
    StopAccepting();
    Drain();
}

void Server::Start(std::vector<Binding> bindings, std::uint64_t generation)
{
    generation_.store(generation, std::memory_order_release);
    waits_.Start();
    started_ = true;
    // Whatever is open once the threads have their own stays open; each
    // thread holds one more while it answers a connection inline, and a
    // few silent ones in their grace, from a quarter of what is left.
    admission_.SetBaseDescriptors(CountOpenDescriptors() + 2 * threads_.size(), threads_.size());
    const std::size_t grace = std::clamp<std::size_t>(admission_.DescriptorRoomNow() / 4 / threads_.size(), 1,
                                                      tuning::kMaxSilentGrace);
    admission_.SetBaseDescriptors(CountOpenDescriptors() + 2 * threads_.size(),
                                  threads_.size() * (1 + grace));
    for (const auto &thread : threads_) {
        thread->Start(grace);
    }
    OrderAll(bindings, false);
}

void Server::Rebind(std::vector<Binding> bindings, std::uint64_t generation)
{
    std::vector<GuestRecordPtr> records;
    records.reserve(bindings.size());
    for (const Binding &binding : bindings) {
        records.push_back(binding.record);
    }
    generation_.store(generation, std::memory_order_release);
    OrderAll(bindings, false);
    waits_.Reconfigure(records);
    if (!records.empty()) {
        admission_.ApplyLimits(records.front()->limits);
    }
}

void Server::StopAccepting()
{
    if (started_) {
        OrderAll({}, true);
    }
}

void Server::Drain()
{
    for (const auto &thread : threads_) {
        thread->Join();
    }
    waits_.Stop();
    started_ = false;
}

void Server::OrderAll(const std::vector<Binding> &bindings, bool stopping)
{
    const std::uint64_t version = ++order_version_;
    for (const auto &thread : threads_) {
        thread->Order(bindings, stopping, version);
    }
    std::unique_lock lock(acks_.mutex);
    acks_.taken.wait(lock, [&] {
        return std::all_of(threads_.begin(), threads_.end(),
                           [&](const auto &thread) { return thread->Taken() >= version; });
    });
}

void Server::FlushLogs()
{
    responder_.FlushLogs();
    admission_.FlushLogs();
}

}  // namespace vexo::hostd
