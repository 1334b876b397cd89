#include "metrics_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "config.h"
#include "guarded_directory.h"
#include "log.h"
#include "vexo/unique_fd.h"

namespace vexo::hostd {
namespace {

// Takes the error as an argument, so that callers can save errno before their clean-up changes it.
std::string Problem(const char *what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// Where the file goes: its directory as given and its name there.
std::pair<std::string, std::string> SplitPath(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A fresh name for each write, that nobody can take ahead of us: what
// somebody put at a fixed one (a FIFO, a file of theirs) stalled or took
// the write.
std::string TemporaryName(const std::string &name)
{
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // No entropy yet this early at boot: still unique, if guessable; the
        // checks on the file keep it ours.
        random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 static_cast<std::uint64_t>(::getpid());
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
    return "." + name + "." + hex + ".tmp";
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    TemporaryFile(int directory, std::string name) : directory_(directory), name_(std::move(name)) {}
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    ~TemporaryFile()
    {
        if (!placed_) {
            (void)::unlinkat(directory_, name_.c_str(), 0);
        }
    }
    const char *Name() const { return name_.c_str(); }
    void Placed() { placed_ = true; }

private:
    const int directory_;
    const std::string name_;
    bool placed_ = false;
};

// 0, or the errno of the failure.
int WriteAll(int fd, std::string_view text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t now = ::write(fd, text.data() + written, text.size() - written);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now <= 0) {
            return now < 0 ? errno : EIO;
        }
        written += static_cast<std::size_t>(now);
    }
    return 0;
}

}  // namespace

std::optional<std::string> WriteFileAtomically(const std::string &path, std::string_view text)
{
    const auto [directory_path, name] = SplitPath(path);
    std::string problem;
    const UniqueFd directory =
        OpenGuardedDirectory(directory_path, "the metrics file", problem, DirectoryLink::kRefuse);
    if (!directory) {
        return problem;
    }
    TemporaryFile temporary(directory.Get(), TemporaryName(name));
    // New, never through a link, never waiting on a FIFO.
    UniqueFd fd(::openat(directory.Get(), temporary.Name(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd) {
        const int error = errno;
        temporary.Placed();  // not ours to remove
        return Problem("cannot create the temporary file", error);
    }
    struct stat info;
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        info.st_nlink != 1) {
        return "the temporary file " + EscapeText(temporary.Name()) + " is not a new plain file of ours";
    }
    // Readable by the exporter whatever the umask.
    (void)::fchmod(fd.Get(), 0644);
    if (const int error = WriteAll(fd.Get(), text); error != 0) {
        return Problem("cannot write the temporary file", error);
    }
    if (::fsync(fd.Get()) != 0 || ::close(fd.Release()) != 0) {
        return Problem("cannot write the temporary file", errno);
    }
    if (::renameat(directory.Get(), temporary.Name(), directory.Get(), name.c_str()) != 0) {
        return Problem("cannot rename the temporary file into place", errno);
    }
    temporary.Placed();
    return std::nullopt;
}

MetricsFileWriter::MetricsFileWriter(std::function<std::shared_ptr<const Config>()> config,
                                     std::function<std::string()> render)
    : config_(std::move(config)), render_(std::move(render))
{
}

MetricsFileWriter::~MetricsFileWriter()
{
    // Without this the join would never return. The thread is not joinable if Start() was not
    // called.
    Stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// To be called once: assigning to a std::thread that is still joinable ends the process.
void MetricsFileWriter::Start()
{
    thread_ = std::thread([this] { Loop(); });
}

void MetricsFileWriter::Stop() noexcept
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

// The flag stays set until the loop sees it, so a poke during a write leads to another round
// straight after. Several pokes in that time make one round.
void MetricsFileWriter::Poke() noexcept
{
    {
        const std::lock_guard lock(mutex_);
        poked_ = true;
    }
    wake_.notify_all();
}

// Written at every interval, at each poke, and once more at a stop, after
// the last exchange, so that the file ends with every answer counted.
void MetricsFileWriter::Loop()
{
    // Logged when it changes, not at every interval.
    std::string last_problem;
    std::string last_path;
    for (bool last = false;;) {
        const std::shared_ptr<const Config> config = config_();
        if (!config->metrics_file.empty()) {
            std::optional<std::string> problem;
            try {
                problem = WriteFileAtomically(config->metrics_file, render_());
            } catch (const std::exception &error) {
                problem = error.what();
            }
            const std::string now = problem.value_or("");
            if (now != last_problem || config->metrics_file != last_path) {
                if (problem) {
                    LogFormat(Severity::kError, "cannot write the metrics file %s: %s",
                              EscapeText(config->metrics_file).c_str(), problem->c_str());
                } else if (!last_problem.empty()) {
                    LogFormat(Severity::kNotice, "metrics file %s written again",
                              EscapeText(config->metrics_file).c_str());
                }
            }
            last_problem = now;
            last_path = config->metrics_file;
        }
        if (last) {
            return;
        }
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, config->metrics_interval, [this] { return stopping_ || poked_; });
        last = stopping_;
        poked_ = false;
    }
}

}  // namespace vexo::hostd
