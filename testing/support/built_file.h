// The running program, and the files the build puts at known places beside it. Test programs
// are told where such a file is by its path relative to their own folder, never by an
// absolute path compiled in: that would make their objects differ in every clone of the tree,
// so no clone could reuse what another compiled (cmake/VornaModule.cmake, vorna_path_define).
#pragma once

#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

namespace vorna::testing {

// The path of the running program, for a test that runs some of its own tests again in
// another setting (a private namespace, another environment).
inline std::string thisProgram() {
    std::array<char, 4096> path{};
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<size_t>(n)) : std::string();
}

// `relative` resolved against the running program's folder, without "." or ".." parts; an
// absolute path stays as it is.
inline std::string builtFile(const std::string& relative) {
    const std::filesystem::path folder = std::filesystem::path(thisProgram()).parent_path();
    return (folder / relative).lexically_normal().string();
}

}  // namespace vorna::testing
