#include "daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "admin.h"
#include "config.h"
#include "guest_record.h"
#include "listener.h"
#include "listener_set.h"
#include "log.h"
#include "metrics.h"
#include "metrics_file.h"
#include "server.h"
#include "tuning.h"
#include "wakeup.h"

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

// Enough descriptors for the connections, waits and threads allowed plus
// our own handful; the usual soft limit of 1024 would make accept fail first.
void RaiseDescriptorLimit(std::size_t allowed, RateLimitedLog *limit_log)
{
    constexpr rlim_t kReserve = 64;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    const rlim_t wanted = static_cast<rlim_t>(allowed) + kReserve;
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
             "warning: descriptor limit %llu is below the %zu descriptors that the connections, waits and "
             "threads allowed may take; past it newcomers are closed and waits answered 429",
             static_cast<unsigned long long>(limit.rlim_cur), allowed);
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
        : serving_("serving on " + where + " with " + std::to_string(threads) + " serving threads")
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

// Reads the service signals pending on the signalfd: the stop signal if one
// came, else SIGHUP, else 0. A stop signal pending beside SIGHUP wins, so a
// stream of reload requests cannot keep SIGTERM waiting.
int ReadSignals(int fd) noexcept
{
    // Standard signals are not queued: the three service signals fit.
    std::array<signalfd_siginfo, 3> info{};
    int number = 0;
    for (;;) {
        const ssize_t got = ::read(fd, info.data(), sizeof info);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return number;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(signalfd_siginfo); ++i) {
            const int signal_number = static_cast<int>(info[i].ssi_signo);
            if (number == 0 || number == SIGHUP) {
                number = signal_number;
            }
        }
    }
}

// Reload requests from the admin socket: the admin thread waits for the
// end of a reload that began after it asked; the main thread runs them.
class ReloadRequests {
public:
    ReloadRequests() { (void)wake_.Open(); }

    int Fd() const noexcept { return wake_.Fd(); }

    // Admin thread: "" once a reload succeeded, else the reason.
    std::string AskAndWait()
    {
        std::unique_lock lock(mutex_);
        if (closed_) {
            return "the daemon is stopping";
        }
        const std::uint64_t ticket = ++asked_;
        wake_.Poke();
        done_.wait(lock, [&] { return closed_ || answered_ >= ticket; });
        return answered_ >= ticket ? result_ : "the daemon is stopping";
    }

    // Main thread, before a reload starts: the requests it answers.
    std::uint64_t Take() noexcept
    {
        wake_.Drain();
        const std::lock_guard lock(mutex_);
        return asked_;
    }

    void Answer(std::uint64_t upto, std::string result)
    {
        {
            const std::lock_guard lock(mutex_);
            answered_ = std::max(answered_, upto);
            result_ = std::move(result);
        }
        done_.notify_all();
    }

    // At a stop: whoever waits is told so.
    void Close() noexcept
    {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
        }
        done_.notify_all();
    }

private:
    Wakeup wake_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::uint64_t asked_ = 0;
    std::uint64_t answered_ = 0;
    std::string result_;
    bool closed_ = false;
};

std::vector<Binding> BindingsFor(const std::vector<std::shared_ptr<Endpoint>> &endpoints,
                                 const std::vector<GuestRecordPtr> &records)
{
    std::vector<Binding> bindings;
    for (std::size_t i = 0; i < endpoints.size() && i < records.size(); ++i) {
        bindings.push_back(Binding{endpoints[i]->Fd(), records[i]});
    }
    return bindings;
}

// What the serving threads hold besides the table and the waits: each its
// epoll set, its eventfd, the connection it answers inline and those of
// silent peers in their grace.
std::size_t ThreadsDescriptors(unsigned threads) noexcept
{
    return std::size_t{threads} * (3 + tuning::kMaxSilentGrace) + tuning::kDescriptorMargin;
}

// The configuration that cannot be used at start: the service manager does
// not restart a daemon that exits so (RestartPreventExitStatus=).
constexpr int kExitConfig = 78;  // EX_CONFIG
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

namespace {

// The daemon's life: start, serve until a stop signal, stop. Every member
// that needs undoing is undone by the one cleanup path, the destructor, in
// the right order whatever step start-up reached.
class Daemon {
public:
    explicit Daemon(const CommandLine &command_line)
        : command_line_(command_line), ready_(command_line.ready_fd), signal_fd_(OpenSignalFd())
    {
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    ~Daemon();

    // 0 once serving; otherwise the exit code, the reason logged.
    int Start();
    // Serves until a stop signal; the exit code.
    int Run();

private:
    int LoadConfiguration();
    int OpenSockets();
    int StartServing();
    MetricsReport Collect() const;
    void HandleSignal(int number);
    void ServeReloadRequests();
    // "" after a good reload, else the reason; the old configuration stays
    // in force then.
    std::string Reload();
    void ReportReload(const char *failure);

    const CommandLine &command_line_;
    ReadyChannel ready_;
    UniqueFd signal_fd_;
    UniqueFd epoll_;
    ReloadRequests reloads_;
    std::unique_ptr<ConfigStore> config_;
    std::unique_ptr<ListenerSet> listeners_;
    Listener admin_listener_;
    std::string where_;
    std::vector<GuestRecordPtr> records_;
    std::atomic<std::uint64_t> generation_{1};
    std::unique_ptr<Server> server_;
    std::unique_ptr<AdminServer> admin_;
    std::unique_ptr<MetricsFileWriter> metrics_file_;
    std::unique_ptr<ServiceStatus> status_;
    RateLimitedLog reload_log_{20, "reloads", Severity::kInfo};
    bool stopping_ = false;
};

// Stop accepting first, so that the sockets (stored ones stay for the next
// start) can go; then every exchange accepted finishes; then the rest.
Daemon::~Daemon()
{
    reloads_.Close();
    if (server_) {
        server_->StopAccepting();
    }
    if (admin_) {
        admin_->Stop();
    }
    if (listeners_) {
        listeners_->CloseForStop();
    }
    RemoveSocketFile(admin_listener_);
    if (server_) {
        server_->Drain();
        server_->FlushLogs();
    }
    if (metrics_file_) {
        metrics_file_->Stop();
    }
    if (admin_) {
        admin_->FlushLogs();
    }
    reload_log_.Flush();
}

int Daemon::Start()
{
    if (!signal_fd_) {
        LogFormat(Severity::kError, "cannot read signals: %s", std::strerror(errno));
        return 1;
    }
    if (const int failed = LoadConfiguration(); failed != 0) {
        return failed;
    }
    if (const int failed = OpenSockets(); failed != 0) {
        return failed;
    }
    return StartServing();
}

int Daemon::LoadConfiguration()
{
    try {
        config_ = std::make_unique<ConfigStore>(LoadConfig(command_line_.load));
    } catch (const ConfigError &error) {
        LogFormat(Severity::kError, "%s", error.what());
        return kExitConfig;
    }
    const Config &config = *config_->Get();
    LogNotes(config, nullptr);
    RaiseDescriptorLimit(config.max_connections + config.max_waits + ThreadsDescriptors(config.threads),
                         nullptr);
    records_ = MakeGuestRecords(config);
    return 0;
}

int Daemon::OpenSockets()
{
    const std::shared_ptr<const Config> config = config_->Get();
    try {
        listeners_ = std::make_unique<ListenerSet>(*config);
    } catch (const StartupError &error) {
        LogFormat(Severity::kError, "%s", error.what());
        return 1;
    }
    where_ = listeners_->Endpoints()[0]->Activated() ? "the socket passed by the service manager"
                                                     : EscapeText(config->socket_path);
    if (config->GuestCount() > 1) {
        const std::size_t more = config->GuestCount() - 1;
        where_ += more == 1 ? " and the socket of 1 more guest"
                            : " and the sockets of " + std::to_string(more) + " more guests";
    }
    // Optional where it was not asked for: without the default directory
    // (a host set up by hand, a test) there is none, and nothing to say.
    try {
        if (config->admin_socket_configured || DirectoryExists(config->admin_socket)) {
            admin_listener_ = OpenAdminListener(*config);
        }
    } catch (const StartupError &error) {
        if (config->admin_socket_configured) {
            LogFormat(Severity::kError, "%s", error.what());
            return 1;
        }
        LogFormat(Severity::kNotice, "no admin socket, pexa-hostd status cannot ask: %s", error.what());
    }
    return 0;
}

MetricsReport Daemon::Collect() const
{
    MetricsReport report = Metrics::Process().Read();
    report.connections_open = server_->LiveConnections();
    report.connections_parked = server_->ParkedWaits();
    report.generation = generation_.load(std::memory_order_relaxed);
    return report;
}

int Daemon::StartServing()
{
    const std::shared_ptr<const Config> config = config_->Get();
    server_ = std::make_unique<Server>(config->threads);
    status_ = std::make_unique<ServiceStatus>(where_, config->threads);
    const bool has_admin = static_cast<bool>(admin_listener_.fd);
    admin_ = std::make_unique<AdminServer>(
        std::move(admin_listener_.fd), config->admin_group, [this] { return RenderStatusJson(Collect()); },
        [this] { return reloads_.AskAndWait(); });
    metrics_file_ = std::make_unique<MetricsFileWriter>([this] { return config_->Get(); },
                                                        [this] { return RenderPrometheus(Collect()); });
    LogFormat(Severity::kInfo,
              "serving on %s (%s, %u serving threads, %lld ms deadline, at most %zu connections)",
              where_.c_str(),
              config->source_file.empty() ? "no configuration file" : EscapeText(config->source_file).c_str(),
              config->threads, static_cast<long long>(config->timeout.count()), config->max_connections);
    try {
        epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
        for (const int fd : {signal_fd_.Get(), reloads_.Fd()}) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            if (!epoll_ || fd < 0 || ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
                throw std::system_error(errno, std::generic_category(), "cannot wait for signals");
            }
        }
        server_->Start(BindingsFor(listeners_->Endpoints(), records_), generation_.load());
        if (has_admin) {
            admin_->Start();
        }
        metrics_file_->Start();
    } catch (const std::system_error &error) {
        LogFormat(Severity::kError, "cannot start serving: %s", error.what());
        return 1;
    }
    status_->Ready();
    ready_.Send("READY");
    return 0;
}

// The main thread's loop: it waits in its own epoll set for the service
// signals (through a signalfd) and for reload requests from the admin socket.
int Daemon::Run()
{
    while (!stopping_) {
        std::array<epoll_event, 2> events;
        const int ready = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), -1);
        if (ready < 0 && errno != EINTR) {
            LogFormat(Severity::kError, "waiting for signals failed: %s", std::strerror(errno));
            return 1;
        }
        for (int i = 0; i < ready && !stopping_; ++i) {
            if (events[static_cast<std::size_t>(i)].data.fd == signal_fd_.Get()) {
                HandleSignal(ReadSignals(signal_fd_.Get()));
            } else {
                ServeReloadRequests();
            }
        }
    }
    return 0;
}

void Daemon::HandleSignal(int number)
{
    if (number == 0) {
        return;
    }
    if (number == SIGHUP) {
        return ServeReloadRequests();
    }
    ServiceStatus::Stopping(number);
    LogFormat(Severity::kInfo, "stopping on signal %d", number);
    stopping_ = true;
}

// One reload answers every request made before it began.
void Daemon::ServeReloadRequests()
{
    const std::uint64_t asked = reloads_.Take();
    reloads_.Answer(asked, Reload());
}

std::string Daemon::Reload()
{
    status_->Reloading();
    try {
        std::shared_ptr<const Config> next = LoadConfig(command_line_.load);
        const std::shared_ptr<const Config> running = config_->Get();
        WarnAboutFixedSettings(*running, *next, reload_log_);
        // Bound and listening before anything changes; a failure leaves the
        // running configuration alone.
        auto planned = listeners_->Plan(*running, *next);
        LogNotes(*next, &reload_log_);
        RaiseDescriptorLimit(next->max_connections + next->max_waits + ThreadsDescriptors(running->threads),
                             &reload_log_);
        std::vector<GuestRecordPtr> records = MakeGuestRecords(*next);
        const std::uint64_t generation = generation_.load() + 1;
        // Once it returns no thread accepts on a removed guest's socket, which
        // is then closed and its file removed; exchanges in flight go on.
        server_->Rebind(BindingsFor(planned, records), generation);
        generation_.store(generation);
        listeners_->Commit(std::move(planned), *next);
        records_ = std::move(records);
        config_->Set(std::move(next));
    } catch (const std::exception &failure) {
        reload_log_.Format(Severity::kError, "reload failed, the previous configuration stays in force: %s",
                           failure.what());
        ReportReload(failure.what());
        return failure.what();
    }
    reload_log_.Format("configuration reloaded");
    ReportReload(nullptr);
    return "";
}

void Daemon::ReportReload(const char *failure)
{
    Metrics::Process().RecordReload(failure == nullptr);
    metrics_file_->Poke();
    status_->Reloaded(failure);
    ready_.Send(failure == nullptr ? "RELOADED" : "RELOAD-FAILED");
}

}  // namespace

int RunDaemon(const CommandLine &command_line)
{
    // main() did so already; the signalfd depends on it.
    BlockServiceSignals();
    // Writes to a vanished guest must fail with EPIPE, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    int status;
    {
        Daemon daemon(command_line);
        status = daemon.Start();
        if (status == 0) {
            status = daemon.Run();
        }
    }
    if (status == 0) {
        LogLine(Severity::kInfo, "stopped");
    }
    return status;
}

}  // namespace vexo::hostd
