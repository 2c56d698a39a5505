// Helpers shared by the tool's tests: the kit image under test, a scratch directory that writes files,
// and the exit code of a failure an action throws.
#pragma once

#include "errors.h"
#include "temp_directory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

inline std::filesystem::path kit_image() {
    return std::filesystem::path(std::getenv("TORVEX_BIN")).parent_path().parent_path() / "lib" / "torvex" / "launcher.exe";
}

class scratch : public temp_directory {
public:
    scratch() : temp_directory("torvex-tool-test") {}
    std::filesystem::path write(const std::string &name, const std::vector<unsigned char> &data) const {
        std::ofstream(root() / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
        return root() / name;
    }
    std::filesystem::path path(const std::string &name) const { return root() / name; }
};

// An application directory inside a scratch folder of its own, filled by relative path.
class app_directory : public temp_directory {
public:
    app_directory(const char *prefix, const char *folder) : temp_directory(prefix), app_(root() / folder) {}
    const std::filesystem::path &app() const { return app_; }
    void file(const std::string &relative, const std::string &content = "x") const {
        std::filesystem::create_directories((app_ / relative).parent_path());
        std::ofstream(app_ / relative, std::ios::binary) << content;
    }

private:
    std::filesystem::path app_;
};

// The code of the failure `action` throws (its message into *message), or exit_ok when it throws none.
inline torvex::exit_code failure_code(const std::function<void()> &action, std::string *message = nullptr) {
    try {
        action();
    } catch (const torvex::failure &f) {
        if (message) *message = f.what();
        return f.code();
    }
    return torvex::exit_ok;
}
