// A fresh temporary folder for one test, fuzz target or benchmark, removed with everything in it
// when it goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vorna::testing {

// A folder made under the temporary folder (TMPDIR when set) with a unique name that starts
// with `prefix`. A folder that cannot be made throws, so no test runs against a missing one.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "vorna_test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder like " + pattern);
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

    // The path of `name` inside the folder (nothing is made).
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

    // Writes `bytes` (anything with data() and size()) to `name` inside the folder.
    template <class Bytes>
    std::filesystem::path write(const std::string& name, const Bytes& bytes) const {
        std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return file(name);
    }

private:
    std::filesystem::path path_;
};

}  // namespace vorna::testing
