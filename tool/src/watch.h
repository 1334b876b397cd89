// "vexopexa watch": one JSON line per change of the host's hibernation state.
#pragma once

namespace vexo::tool {

struct WatchOptions {
    // Seconds between two questions when the host service cannot wait.
    double interval_seconds = 2.0;
    // Ends after the first change.
    bool once = false;
};

// Runs until SIGINT or SIGTERM (exit 0), or after the first change with
// once; 1 when the output cannot be written.
int RunWatch(const WatchOptions &options);

}  // namespace vexo::tool
