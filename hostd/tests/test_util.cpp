/*
 * Scratch directories, whole-file helpers and a polling reader for the tests; failing to create or
 * write throws, while a failed read just yields what was got so far.
 */
#include "test_util.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vexo::hostd::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "pexa-hostd-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp fills in the X's in place, so it needs a writable, null-terminated copy.
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buffer.data();
}

TempDir::~TempDir()
{
    // With an error code, a failed removal is reported here instead of thrown out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string &path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

void ReplaceFile(const std::string &path, std::string_view content)
{
    // Same directory, hence same file system, which rename needs to replace the file atomically.
    const std::string temporary = path + ".new";
    WriteFile(temporary, content);
    std::filesystem::rename(temporary, path);
}

std::string ReadFile(const std::string &path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool Exists(const std::string &path)
{
    // lstat does not follow links, so a dangling symbolic link exists too.
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> Lines(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        lines.emplace_back(text.substr(0, newline));
        // "a\n\nb\n" gives "a", "", "b": the final newline adds no empty line.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    }
    return lines;
}

std::string ReadUntil(int fd, const std::function<bool(const std::string &)> &done,
                      std::chrono::milliseconds quiet)
{
    std::string text;
    char chunk[4096];
    while (!done(text)) {
        pollfd ready{fd, POLLIN, 0};
        // The timeout starts afresh for each chunk, so a steady trickle can outlast `quiet`.
        if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) {
            break;
        }
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        // May take in bytes beyond what `done` needed; they are gone from `fd`.
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace vexo::hostd::test
