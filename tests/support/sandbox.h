#pragma once

#include <string>

namespace vexo::test {

// The library works on fixed paths. Tests run it inside a private mount
// namespace in which "/usr/vexo", "/tmp" and "/dev" are the test's own, so
// nothing of the machine is read or changed.
struct SandboxState {
    bool ready = false;
    std::string reason;  // why it could not be made, when not ready
};

// Builds the sandbox for this process. Must run before any thread starts.
const SandboxState &EnterSandbox();
const SandboxState &Sandbox();
// A private directory on the sandbox's own tmpfs, for what a run makes
// (sockets, logs); valid once the sandbox is ready.
std::string ScratchDirectory();

// Makes the parent directories of path, like `mkdir -p $(dirname path)`.
void MakeParents(const std::string &path);
// Writes a whole file (creating parents), replacing what was there.
void WriteFile(const std::string &path, const std::string &content);
// Bind-mounts source over target until the object is destroyed.
class BindMount {
public:
    BindMount(const std::string &source, const std::string &target);
    ~BindMount();
    BindMount(const BindMount &) = delete;
    BindMount &operator=(const BindMount &) = delete;
    bool Ok() const { return ok_; }

private:
    std::string target_;
    bool ok_ = false;
};

}  // namespace vexo::test

// Skips the current test, with the reason, when the sandbox is not there.
#define REQUIRE_SANDBOX()                                                              \
    do {                                                                               \
        if (!::vexo::test::Sandbox().ready) {                                          \
            GTEST_SKIP() << "sandbox unavailable: " << ::vexo::test::Sandbox().reason; \
        }                                                                              \
    } while (0)

// Kept until hostd/tests and bench/ name vexo::test themselves.
namespace vexotest = vexo::test;
