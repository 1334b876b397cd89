#include "daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <system_error>

#include "admin.h"
#include "listener.h"
#include "log.h"
#include "metrics.h"
#include "metrics_file.h"
#include "server.h"

namespace vexo::hostd {
namespace {

// Tells whoever started us (a test, a wrapper script) about state changes.
class ReadyChannel {
public:
    explicit ReadyChannel(int fd) : fd_(fd)
    {
        if (fd_) {
            (void)::fcntl(fd_.Get(), F_SETFD, FD_CLOEXEC);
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

// Start-up lines go out as they come (`limit` null); reload lines share one
// budget, so a storm of SIGHUPs cannot flood the log.
void Emit(RateLimitedLog *limit, Severity severity, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void Emit(RateLimitedLog *limit, Severity severity, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (limit != nullptr) {
        limit->FormatV(severity, format, args);
    } else {
        LogFormatV(severity, format, args);
    }
    va_end(args);
}

// Enough descriptors for the connection limit plus our own handful; the
// usual soft limit of 1024 would make accept fail first.
void RaiseDescriptorLimit(std::size_t max_connections, RateLimitedLog *limit_log)
{
    constexpr rlim_t kReserve = 64;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    const rlim_t wanted = static_cast<rlim_t>(max_connections) + kReserve;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
        return;
    }
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    const bool set = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    const int set_error = errno;
    // Whatever is in force now, which is the old limit if raising it failed.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        limit = set ? raised : limit;
    }
    if (!set) {
        Emit(limit_log, Severity::kWarning, "warning: cannot raise the descriptor limit to %llu: %s",
             static_cast<unsigned long long>(raised.rlim_cur), std::strerror(set_error));
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        Emit(limit_log, Severity::kWarning,
             "warning: descriptor limit %llu is below the %zu connections allowed",
             static_cast<unsigned long long>(limit.rlim_cur), max_connections);
    }
}

void LogNotes(const Config &config, RateLimitedLog *limit)
{
    for (const std::string &note : config.notes) {
        Emit(limit, Severity::kWarning, "%s", note.c_str());
    }
}

// Settings the running service cannot change without a restart.
void WarnAboutFixedSettings(const Config &running, const Config &next, RateLimitedLog &log)
{
    if (running.socket_path != next.socket_path || running.socket_mode != next.socket_mode ||
        running.socket_group != next.socket_group || running.threads != next.threads) {
        log.Format(
            Severity::kNotice,
            "note: changes to socket, socket_mode, socket_group and threads take effect at the next start");
    }
    if (running.admin_socket != next.admin_socket || running.admin_group != next.admin_group) {
        log.Format(Severity::kNotice,
                   "note: changes to admin_socket and admin_group take effect at the next start");
    }
}

// What the service manager shows as the daemon's status: where it serves,
// with how many threads, and how the last reload went.
class ServiceStatus {
public:
    ServiceStatus(const std::string &where, unsigned threads)
        : serving_("serving on " + where + " with " + std::to_string(threads) + " accepting threads")
    {
    }

    void Ready() const { sd_notifyf(0, "READY=1\nSTATUS=%s%s", serving_.c_str(), last_reload_.c_str()); }

    void Reloading() const
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const unsigned long long usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                                        static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
        sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu\nSTATUS=reloading the configuration", usec);
    }

    // Null after a good reload. A failure may quote operator text: it is made
    // one line, so that it cannot add assignments to the notification.
    void Reloaded(const char *failure) noexcept
    {
        try {
            std::string text = "; last reload: ";
            text += failure == nullptr ? "ok" : "failed";
            text += " at " + LocalTime();
            if (failure != nullptr) {
                text += ": " + SanitizeLine(failure, kMaxReason);
            }
            last_reload_ = std::move(text);
        } catch (const std::bad_alloc &) {
            last_reload_.clear();  // better no word than a wrong one
        }
        Ready();
    }

    static void Stopping(int signal_number)
    {
        sd_notifyf(0, "STOPPING=1\nSTATUS=stopping on signal %d", signal_number);
    }

private:
    static constexpr std::size_t kMaxReason = 300;

    static std::string LocalTime()
    {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        char text[32] = "";
        if (::localtime_r(&now, &local) != nullptr) {
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        }
        return text;
    }

    const std::string serving_;
    std::string last_reload_;
};

// Whether the directory that would hold `path` exists.
bool DirectoryExists(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info;
    return ::stat(directory.c_str(), &info) == 0 || errno != ENOENT;
}

// The endpoints of `next`: those of `running` for guests that keep their
// name and socket (the default guest's always: its socket changes only at
// the next start), new ones bound and listening for the others. Throws,
// leaving nothing behind, when one cannot be made.
std::vector<std::shared_ptr<Endpoint>> EndpointsFor(const Serving &running, const Config &next)
{
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    endpoints.reserve(next.GuestCount());
    endpoints.push_back(running.endpoints[0]);
    for (std::size_t k = 1; k < next.GuestCount(); ++k) {
        const Guest &guest = next.GuestAt(k);
        std::shared_ptr<Endpoint> kept;
        for (std::size_t i = 1; i < running.config->GuestCount(); ++i) {
            const Guest &old = running.config->GuestAt(i);
            if (old.name == guest.name &&
                (old.socket_path == guest.socket_path || running.endpoints[i]->Activated())) {
                kept = running.endpoints[i];
            }
        }
        endpoints.push_back(kept ? kept : std::make_shared<Endpoint>(CreateGuestListener(next, guest)));
    }
    return endpoints;
}

void RemoveSocketFiles(const Serving &serving)
{
    for (const auto &endpoint : serving.endpoints) {
        endpoint->RemoveFile();
    }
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

    // Calls `handler(error, signal number)` once for the next signal. A stop
    // signal pending beside SIGHUP wins: the kernel hands out the lowest
    // number first, so under a stream of reload requests one record at a
    // time would keep SIGTERM waiting for as long as the stream lasts.
    template <typename Handler>
    void AsyncWait(Handler handler)
    {
        descriptor_.async_read_some(
            asio::buffer(info_), [this, handler](asio::error_code error, std::size_t size) {
                // A signalfd hands out whole records only.
                if (!error && (size == 0 || size % sizeof(signalfd_siginfo) != 0)) {
                    error = asio::error::message_size;
                }
                int number = 0;
                if (!error) {
                    for (std::size_t i = 0; i < size / sizeof(signalfd_siginfo); ++i) {
                        const int got = static_cast<int>(info_[i].ssi_signo);
                        if (number == 0 || number == SIGHUP) {
                            number = got;
                        }
                    }
                }
                handler(error, number);
            });
    }

    void Cancel()
    {
        asio::error_code ignored;
        descriptor_.cancel(ignored);
    }

private:
    asio::posix::stream_descriptor descriptor_;
    // Standard signals are not queued: the three service signals fit.
    std::array<signalfd_siginfo, 3> info_{};
};

}  // namespace

void OpenStandardDescriptors() noexcept
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number is this one; a failure leaves it closed,
        // which is no worse than before.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            (void)::close(opened);
        }
    }
}

void BlockServiceSignals()
{
    const sigset_t set = ServiceSignals();
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
        LogFormat(Severity::kError, "cannot read signals: %s", std::strerror(errno));
        return 1;
    }

    std::shared_ptr<const Config> config;
    try {
        config = LoadConfig(command_line.load);
    } catch (const ConfigError &error) {
        LogFormat(Severity::kError, "%s", error.what());
        return 1;
    }
    LogNotes(*config, nullptr);
    RaiseDescriptorLimit(config->max_connections + config->max_waits, nullptr);

    std::vector<std::shared_ptr<Endpoint>> endpoints;
    try {
        for (Listener &listener : OpenListeners(*config)) {
            endpoints.push_back(std::make_shared<Endpoint>(std::move(listener)));
        }
    } catch (const StartupError &error) {
        LogFormat(Severity::kError, "%s", error.what());
        return 1;
    }
    std::string where = endpoints[0]->Activated() ? "the socket passed by the service manager"
                                                  : EscapeText(config->socket_path);
    if (config->GuestCount() > 1) {
        const std::size_t more = config->GuestCount() - 1;
        where += more == 1 ? " and the socket of 1 more guest"
                           : " and the sockets of " + std::to_string(more) + " more guests";
    }

    // Optional where it was not asked for: without the default directory
    // (a host set up by hand, a test) there is none, and nothing to say.
    Listener admin_listener;
    try {
        if (config->admin_socket_configured || DirectoryExists(config->admin_socket)) {
            admin_listener = OpenAdminListener(*config);
        }
    } catch (const StartupError &error) {
        if (config->admin_socket_configured) {
            LogFormat(Severity::kError, "%s", error.what());
            for (const auto &endpoint : endpoints) {
                endpoint->RemoveFile();
            }
            return 1;
        }
        LogFormat(Severity::kNotice, "no admin socket, pexa-hostd status cannot ask: %s", error.what());
    }

    // Told to guests; one more at each successful reload.
    std::uint64_t generation = 1;
    SnapshotStore<Serving> store(std::make_shared<const Serving>(config, generation, std::move(endpoints)));
    // Run by this thread alone: it only sees signals and the slow guests the
    // accepting threads hand over.
    asio::io_context io(1);
    Server server(io, store, config->threads);
    SignalReader signals(io, std::move(signal_fd));
    ServiceStatus status(where, config->threads);
    RateLimitedLog reload_log{20, "reloads", Severity::kInfo};
    const auto collect = [&server, &store] {
        MetricsReport report = Metrics::Process().Read();
        report.connections_open = server.LiveConnections();
        report.connections_parked = server.ParkedWaits();
        report.generation = store.Get()->generation;
        return report;
    };
    const bool has_admin = static_cast<bool>(admin_listener.fd);
    AdminServer admin(std::move(admin_listener.fd), config->admin_group,
                      [&collect] { return RenderStatusJson(collect()); });
    MetricsFileWriter metrics_file([&store] { return store.Get()->config; },
                                   [&collect] { return RenderPrometheus(collect()); });

    // One wait is pending at a time, so the handler never runs twice at once.
    std::function<void(const asio::error_code &, int)> on_signal = [&](const asio::error_code &error,
                                                                       int number) {
        if (error) {
            return;
        }
        if (number == SIGHUP) {
            status.Reloading();
            try {
                auto next = LoadConfig(command_line.load);
                const ServingPtr running = store.Get();
                WarnAboutFixedSettings(*running->config, *next, reload_log);
                // Bound and listening before the swap; a failure leaves the
                // running configuration alone.
                auto next_endpoints = EndpointsFor(*running, *next);
                LogNotes(*next, &reload_log);
                RaiseDescriptorLimit(next->max_connections + next->max_waits, &reload_log);
                store.Set(std::make_shared<const Serving>(std::move(next), generation + 1,
                                                          std::move(next_endpoints)));
                ++generation;
                // The accepting threads let go of removed guests' sockets;
                // each is closed and its file removed once the last exchange
                // that started with it has ended.
                server.Reconfigure();
                Metrics::Process().RecordReload(true);
                metrics_file.Poke();
                reload_log.Format("configuration reloaded");
                status.Reloaded(nullptr);
                ready.Send("RELOADED");
            } catch (const std::exception &failure) {
                reload_log.Format(Severity::kError,
                                  "reload failed, the previous configuration stays in force: %s",
                                  failure.what());
                Metrics::Process().RecordReload(false);
                metrics_file.Poke();
                status.Reloaded(failure.what());
                ready.Send("RELOAD-FAILED");
            }
            signals.AsyncWait(on_signal);
            return;
        }
        ServiceStatus::Stopping(number);
        LogFormat(Severity::kInfo, "stopping on signal %d", number);
        server.Stop();
        admin.Stop();
        metrics_file.Stop();
        // Gone from the file system at once, so new guests fail fast instead
        // of waiting on a socket nobody accepts on.
        RemoveSocketFiles(*store.Get());
        RemoveSocketFile(admin_listener);
        signals.Cancel();
    };
    signals.AsyncWait(on_signal);

    LogFormat(Severity::kInfo,
              "serving on %s (%s, %u accepting threads, %lld ms deadline, at most %zu connections)",
              where.c_str(),
              config->source_file.empty() ? "no configuration file" : EscapeText(config->source_file).c_str(),
              config->threads, static_cast<long long>(config->timeout.count()), config->max_connections);
    try {
        server.Start();
    } catch (const std::system_error &error) {
        LogFormat(Severity::kError, "cannot start accepting: %s", error.what());
        server.Stop();
        server.Join();
        RemoveSocketFiles(*store.Get());
        RemoveSocketFile(admin_listener);
        return 1;
    }
    try {
        if (has_admin) {
            admin.Start();
        }
        metrics_file.Start();
    } catch (const std::system_error &error) {
        LogFormat(Severity::kError, "cannot start the admin socket or the metrics file: %s", error.what());
        server.Stop();
        server.Join();
        RemoveSocketFiles(*store.Get());
        RemoveSocketFile(admin_listener);
        return 1;
    }
    status.Ready();
    ready.Send("READY");

    for (;;) {
        try {
            io.run();
            break;
        } catch (const std::exception &error) {
            // One failed exchange must not take the service down.
            LogFormat(Severity::kError, "unexpected error: %s", error.what());
        }
    }
    server.Join();
    RemoveSocketFiles(*store.Get());
    RemoveSocketFile(admin_listener);
    server.FlushLogs();
    admin.FlushLogs();
    reload_log.Flush();
    LogLine(Severity::kInfo, "stopped");
    return 0;
}

}  // namespace vexo::hostd
