#include "daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <system_error>

#include "listener.h"
#include "log.h"
#include "server.h"

namespace pexa::hostd {
namespace {

// Tells whoever started us (a test, a wrapper script) about state changes.
class ReadyChannel {
public:
    explicit ReadyChannel(int fd) : fd_(fd)
    {
        if (fd_) {
            ::fcntl(fd_.Get(), F_SETFD, FD_CLOEXEC);
        }
    }

    void Send(std::string_view line)
    {
        if (!fd_) {
            return;
        }
        std::string text(line);
        text += '\n';
        ssize_t written;
        do {
            written = ::write(fd_.Get(), text.data(), text.size());
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(text.size())) {
            fd_.Reset();  // the reader is gone; SIGPIPE is ignored
        }
    }

private:
    UniqueFd fd_;
};

// Enough descriptors for the connection limit plus our own handful; the
// usual soft limit of 1024 would make accept fail first.
void RaiseDescriptorLimit(std::size_t max_connections)
{
    constexpr rlim_t kReserve = 64;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    const rlim_t wanted = static_cast<rlim_t>(max_connections) + kReserve;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < wanted) {
            LogFormat("warning: descriptor limit %llu is below the %zu connections allowed",
                      static_cast<unsigned long long>(limit.rlim_cur), max_connections);
        }
    }
}

void LogNotes(const Config &config)
{
    for (const std::string &note : config.notes) {
        LogLine(note);
    }
}

// Settings the running service cannot change without a restart.
void WarnAboutFixedSettings(const Config &running, const Config &next)
{
    if (running.socket_path != next.socket_path || running.socket_mode != next.socket_mode ||
        running.socket_group != next.socket_group || running.threads != next.threads) {
        LogLine("note: changes to socket, socket_mode, socket_group and threads take effect at the next start");
    }
}

void NotifyReloading()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long usec =
        static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
    sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", usec);
}

sigset_t ServiceSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

UniqueFd OpenSignalFd()
{
    const sigset_t set = ServiceSignals();
    return UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

// The service signals, read by the loop from a signalfd. They stay blocked
// in every thread, so none is ever taken by a handler on some thread at some
// moment; one that came before the loop runs is still pending and read then.
class SignalReader {
public:
    // `fd` from OpenSignalFd().
    SignalReader(asio::io_context &io, UniqueFd fd) : descriptor_(io, fd.Release()) {}

    // Calls `handler(error, signal number)` once for the next signal.
    template <typename Handler>
    void AsyncWait(Handler handler)
    {
        descriptor_.async_read_some(asio::buffer(&info_, sizeof info_),
                                    [this, handler](asio::error_code error, std::size_t size) {
                                        // A signalfd hands out whole records only.
                                        if (!error && size != sizeof info_) {
                                            error = asio::error::message_size;
                                        }
                                        handler(error, error ? 0 : static_cast<int>(info_.ssi_signo));
                                    });
    }

    void Cancel()
    {
        asio::error_code ignored;
        descriptor_.cancel(ignored);
    }

private:
    asio::posix::stream_descriptor descriptor_;
    signalfd_siginfo info_{};
};

}  // namespace

void BlockServiceSignals()
{
    const sigset_t set = ServiceSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunDaemon(const CommandLine &command_line)
{
    // main() did so already; the signalfd depends on it.
    BlockServiceSignals();
    // Writes to a vanished guest must fail with EPIPE, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    ReadyChannel ready(command_line.ready_fd);
    UniqueFd signal_fd = OpenSignalFd();
    if (!signal_fd) {
        LogFormat("cannot read signals: %s", std::strerror(errno));
        return 1;
    }

    std::shared_ptr<const Config> config;
    try {
        config = LoadConfig(command_line.load);
    } catch (const ConfigError &error) {
        LogFormat("%s", error.what());
        return 1;
    }
    LogNotes(*config);
    RaiseDescriptorLimit(config->max_connections);

    Listener listener;
    try {
        listener = OpenListener(*config);
    } catch (const StartupError &error) {
        LogFormat("%s", error.what());
        return 1;
    }

    ConfigStore store(config);
    // Run by this thread alone: it only sees signals and the slow guests the
    // accepting threads hand over.
    asio::io_context io(1);
    Server server(io, std::move(listener.fd), store, config->threads);
    SignalReader signals(io, std::move(signal_fd));

    // One wait is pending at a time, so the handler never runs twice at once.
    std::function<void(const asio::error_code &, int)> on_signal = [&](const asio::error_code &error, int number) {
        if (error) {
            return;
        }
        if (number == SIGHUP) {
            NotifyReloading();
            try {
                auto next = LoadConfig(command_line.load);
                WarnAboutFixedSettings(*store.Get(), *next);
                LogNotes(*next);
                RaiseDescriptorLimit(next->max_connections);
                store.Set(std::move(next));
                LogLine("configuration reloaded");
                ready.Send("RELOADED");
            } catch (const std::exception &failure) {
                LogFormat("reload failed, the previous configuration stays in force: %s", failure.what());
                ready.Send("RELOAD-FAILED");
            }
            sd_notify(0, "READY=1");
            signals.AsyncWait(on_signal);
            return;
        }
        sd_notify(0, "STOPPING=1");
        LogFormat("stopping on signal %d", number);
        server.Stop();
        // Gone from the file system at once, so new guests fail fast instead
        // of waiting on a socket nobody accepts on.
        RemoveSocketFile(listener);
        signals.Cancel();
    };
    signals.AsyncWait(on_signal);

    LogFormat("serving on %s (%s, %u accepting threads, %lld ms deadline, at most %zu connections)",
              listener.activated ? "the socket passed by the service manager" : config->socket_path.c_str(),
              config->source_file.empty() ? "no configuration file" : config->source_file.c_str(), config->threads,
              static_cast<long long>(config->timeout.count()), config->max_connections);
    try {
        server.Start();
    } catch (const std::system_error &error) {
        LogFormat("cannot start accepting: %s", error.what());
        server.Stop();
        server.Join();
        RemoveSocketFile(listener);
        return 1;
    }
    sd_notify(0, "READY=1");
    ready.Send("READY");

    for (;;) {
        try {
            io.run();
            break;
        } catch (const std::exception &error) {
            // One failed exchange must not take the service down.
            LogFormat("unexpected error: %s", error.what());
        }
    }
    server.Join();
    RemoveSocketFile(listener);
    server.FlushLogs();
    LogLine("stopped");
    return 0;
}

}  // namespace pexa::hostd
