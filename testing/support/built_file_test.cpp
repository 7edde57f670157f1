#include "testing/support/built_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vorna::testing {
namespace {

namespace fs = std::filesystem;

TEST(BuiltFile, ResolvesAgainstTheProgramsFolder) {
    const fs::path program = thisProgram();
    ASSERT_TRUE(program.is_absolute()) << program;
    const fs::path folder = program.parent_path();
    const struct {
        std::string relative;
        fs::path expected;
    } cases[] = {
        {program.filename().string(), program},
        {"beside.so", folder / "beside.so"},
        {"./a/../b/c", folder / "b" / "c"},
        {"../../x/y.cmake", folder.parent_path().parent_path() / "x" / "y.cmake"},
        {"/etc/hostname", "/etc/hostname"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(builtFile(c.relative), c.expected.string());
    }
}

}  // namespace
}  // namespace vorna::testing
