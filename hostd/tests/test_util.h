#pragma once

#include <string>
#include <string_view>

namespace pexa::hostd::testing {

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

}  // namespace pexa::hostd::testing
