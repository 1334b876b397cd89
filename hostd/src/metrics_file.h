#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "guest.h"

namespace vexo::hostd {

struct Config;

// Replaces `path` with `text` in one step: written to a temporary file in
// the same directory, synced and renamed over it, so a reader sees the old
// file or the new one, never a part. The directory must be one nobody else
// can swap entries in (as the guests' socket directory), and the temporary
// file is made new under a random name, never opened through a link or as a
// FIFO, and checked to be a plain file of ours. Its name starts with a dot
// and does not end in ".prom", so the textfile collector skips it. Returns
// the problem, if any.
std::optional<std::string> WriteFileAtomically(const std::string &path, std::string_view text);

// Rewrites the configured metrics_file every metrics_interval on a thread of
// its own; both are taken anew from the configuration in force each time,
// so a reload changes them.
class MetricsFileWriter {
public:
    // `config` gives the configuration in force, `render` the file's text;
    // both run on the writer's thread.
    MetricsFileWriter(std::function<std::shared_ptr<const Config>()> config,
                      std::function<std::string()> render);
    MetricsFileWriter(const MetricsFileWriter &) = delete;
    MetricsFileWriter &operator=(const MetricsFileWriter &) = delete;
    ~MetricsFileWriter();

    void Start();
    void Stop() noexcept;
    // Writes the file now, without waiting for the interval (after a reload).
    void Poke() noexcept;

private:
    void Loop();

    const std::function<std::shared_ptr<const Config>()> config_;
    const std::function<std::string()> render_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool poked_ = false;
    std::thread thread_;
};

}  // namespace vexo::hostd
