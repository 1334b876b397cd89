#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::hostd::test {

// A fresh private directory (mkdtemp), removed with everything in it.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();

    const std::string &Path() const { return path_; }
    std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

void WriteFile(const std::string &path, std::string_view content);
// Replaces the file in one step, so a reader never sees half of it.
void ReplaceFile(const std::string &path, std::string_view content);
std::string ReadFile(const std::string &path);
bool Exists(const std::string &path);

// The lines of `text`, without their newlines.
std::vector<std::string> Lines(std::string_view text);
// Reads from `fd` until `done` holds for what was read, or no byte came for
// `quiet`.
std::string ReadUntil(int fd, const std::function<bool(const std::string &)> &done,
                      std::chrono::milliseconds quiet = std::chrono::seconds(10));

}  // namespace vexo::hostd::test
