// "vexopexa watch": one JSON line per change of the host's hibernation state.
#pragma once

#include <optional>
#include <string_view>

namespace vexo::tool {

inline constexpr double kMinIntervalSeconds = 0.1;
inline constexpr double kMaxIntervalSeconds = 3600.0;

struct WatchOptions {
    // Seconds between two questions when the host service cannot wait.
    double interval_seconds = 2.0;
    // Ends after the first change.
    bool once = false;
};

// The seconds of "--interval TEXT": a plain decimal number ("2", "0.5",
// "1."), within kMinIntervalSeconds to kMaxIntervalSeconds. Nothing for any
// other text: a sign, spaces, an exponent, hex, "nan", "inf".
std::optional<double> ParseIntervalSeconds(std::string_view text);

// Runs until SIGINT or SIGTERM (exit 0), or after the first change with
// once; 1 when the output cannot be written.
int RunWatch(const WatchOptions &options);

}  // namespace vexo::tool
