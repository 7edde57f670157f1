// A fresh temporary folder for one test, fuzz target or benchmark, removed with everything in it
// when it goes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vorna::testing {

// The folder a program's temporary folders go in while TMPDIR is what it was when the program
// made its first one. A process that ends without running destructors (a death test's child,
// which ends through _exit, or one started afresh for the "threadsafe" style, which builds its
// own fixture) leaves its folders behind; in here they go when the program that made this
// folder ends normally. A child started by it finds the folder through VORNA_TEMP_ROOT and
// makes its folders in it too. Anyone may make a folder in it, as in /tmp itself: a child that
// has given up root still can.
class TempRoot {
public:
    static constexpr const char* kVariable = "VORNA_TEMP_ROOT";

    static const TempRoot& get() {
        static const TempRoot root;
        return root;
    }

    // Where a folder meant for `base` (the temporary folder now) is made.
    std::filesystem::path folderFor(const std::filesystem::path& base) const {
        std::error_code ignored;
        if (!path_.empty() && std::filesystem::equivalent(base, path_.parent_path(), ignored)) {
            return path_;
        }
        return base;
    }

    ~TempRoot() {
        if (owner_ != getpid()) return;  // not made here, or a forked child's copy
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

private:
    TempRoot() {
        std::error_code ignored;
        if (const char* inherited = getenv(kVariable);
            inherited != nullptr && std::filesystem::is_directory(inherited, ignored)) {
            path_ = inherited;
            return;
        }
        const std::filesystem::path base = std::filesystem::temp_directory_path(ignored);
        if (base.empty()) return;
        std::string pattern = (base / "vorna_program_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;  // folders then go where they went
        chmod(pattern.c_str(), 01777);
        path_ = pattern;
        owner_ = getpid();
        setenv(kVariable, pattern.c_str(), 1);
    }

    std::filesystem::path path_;
    pid_t owner_ = -1;
};

// Made as the program starts, so a death test's child finds it even where the test itself
// made no folder before the child started.
inline const bool tempRootMadeAtStart = (TempRoot::get(), true);

// A folder made under the temporary folder (TMPDIR when set; in the program's TempRoot while
// TMPDIR is what it was when that was made) with a unique name that starts with `prefix`. A folder
// that cannot be made throws, so no test runs against a missing one.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "vorna_test") {
        std::string pattern = (TempRoot::get().folderFor(std::filesystem::temp_directory_path()) /
                               (prefix + "_XXXXXX"))
                                  .string();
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
