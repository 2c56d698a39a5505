// A directory of the test's own under the system's temporary directory, removed with its contents.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

class temp_directory {
public:
    explicit temp_directory(const char *prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        root_ = mkdtemp(pattern.data());
    }
    ~temp_directory() { std::filesystem::remove_all(root_); }
    temp_directory(const temp_directory &) = delete;
    temp_directory &operator=(const temp_directory &) = delete;
    const std::filesystem::path &root() const { return root_; }

private:
    std::filesystem::path root_;
};
