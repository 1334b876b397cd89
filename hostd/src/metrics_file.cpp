/*
 * Writes the rendered metrics to the configured file on a thread of its own, once per interval and
 * at once when poked. Loop() asks for the configuration in each round, so a new path or interval
 * takes effect without a restart, and hands the text to WriteFileAtomically(), which replaces the
 * file as a whole. Stop() and Poke() only set flags under the mutex and wake the thread; the
 * destructor waits for it to end.
 */
#include "metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "vexo/unique_fd.h"

namespace vexo::hostd {
namespace {

// Takes the error as an argument, so that callers can save errno before their clean-up changes it.
std::string Problem(const char *what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::optional<std::string> WriteFileAtomically(const std::string &path, std::string_view text)
{
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // In the target's own directory, since rename cannot cross file systems: "/run/x/m.prom" in
    // process 42 is written as "/run/x/.m.prom.42.tmp".
    const std::string temporary = directory + "." + name + "." + std::to_string(::getpid()) + ".tmp";
    // O_TRUNC empties a leftover of the same name; O_NOFOLLOW makes the open fail if a symbolic
    // link stands there.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
        return Problem("cannot create the temporary file", errno);
    }
    // Readable by the exporter whatever the umask.
    (void)::fchmod(fd.Get(), 0644);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t now = ::write(fd.Get(), text.data() + written, text.size() - written);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes is treated as an I/O error, or the loop could spin for ever.
        if (now <= 0) {
            const int error = now < 0 ? errno : EIO;
            (void)::unlink(temporary.c_str());
            return Problem("cannot write the temporary file", error);
        }
        written += static_cast<std::size_t>(now);
    }
    // Synced before the rename, so that a crash does not leave the final name on a file whose data
    // never reached the disk. Errors of close count too, and Release() keeps the descriptor from
    // being closed twice.
    if (::fsync(fd.Get()) != 0 || ::close(fd.Release()) != 0) {
        const int error = errno;
        (void)::unlink(temporary.c_str());
        return Problem("cannot write the temporary file", error);
    }
    // Readers see either the old file or the complete new one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        (void)::unlink(temporary.c_str());
        return Problem("cannot rename the temporary file into place", error);
    }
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

void MetricsFileWriter::Loop()
{
    // Logged when it changes, not at every interval.
    std::string last_problem;
    std::string last_path;
    for (;;) {
        const std::shared_ptr<const Config> config = config_();
        if (!config->metrics_file.empty()) {
            std::optional<std::string> problem;
            try {
                problem = WriteFileAtomically(config->metrics_file, render_());
            } catch (const std::exception &error) {
                // An exception that left the thread's function would end the process; here it
                // becomes a problem to log, and the next round tries again.
                problem = error.what();
            }
            const std::string now = problem.value_or("");
            // The first failure is logged, the same one again is not, a different one is, and so
            // is the first success after it. A new path makes a lasting failure worth logging
            // again.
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
        // Locked only for the wait, so Stop() and Poke() are not held up by rendering or a slow
        // disk.
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, config->metrics_interval, [this] { return stopping_ || poked_; });
        if (stopping_) {
            return;
        }
        poked_ = false;
    }
}

}  // namespace vexo::hostd
