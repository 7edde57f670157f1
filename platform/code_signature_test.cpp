// Code signatures over files: how a library's bare name is looked up. The signature checks
// themselves are tried with real signed libraries in core/runtime/dynamic_library_test.cpp.
#include "platform/code_signature.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// This test program: a file that lies in the application's folder only.
std::string thisProgram() {
    return fs::read_symlink("/proc/self/exe").string();
}

// A library that lies in the system's folders and not beside this program.
constexpr const char* kSystemLibrary = "libc.so.6";

std::string realPath(const std::string& path) {
    std::array<char, PATH_MAX> full{};
    return ::realpath(path.c_str(), full.data()) != nullptr ? std::string(full.data()) : path;
}

// Limited to the application's folder, a name found only in the system's folders is not found:
// the caller asked for nothing from outside its own installation.
TEST(CodeSignatureSearch, BareNamesLookInTheApplicationFolderThenTheSystemFolders) {
    ASSERT_FALSE(fs::exists(fs::path(thisProgram()).parent_path() / kSystemLibrary));
    const auto signatures = vorna::platform::make_code_signature(std::string());
    struct Case {
        std::string name;
        bool applicationDirectoryOnly;
        bool found;
        std::string path;
    };
    const std::string program = thisProgram();
    const std::string programName = fs::path(program).filename().string();
    const Case cases[] = {
        {programName, true, true, realPath(program)},
        {programName, false, true, realPath(program)},
        {kSystemLibrary, false, true,
         realPath(std::string("/usr/lib/x86_64-linux-gnu/") + kSystemLibrary)},
        {kSystemLibrary, true, false, ""},
        {"vorna-absent-library.so", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.applicationDirectoryOnly ? " (application folder only)" : ""));
        uint32_t error = 0xFFFFFFFFu;
        const auto file = signatures->open(c.name, c.applicationDirectoryOnly, error);
        if (!c.found) {
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(error, vorna::platform::kModuleNotFound);
            continue;
        }
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(file->path(), c.path);
    }
}

}  // namespace
