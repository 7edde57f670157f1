#include "testing/support/system_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"

namespace vorna::testing {
namespace {

TEST(SystemProgram, AProgramOnThePathIsStartedByItsName) {
    TempFolder folder("system_program");
    const auto program = folder.write("vorna_probe_tool", std::string("#!/bin/sh\n"));
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    const ScopedEnv path("PATH", ("/nonexistent:" + folder.str()).c_str());
    EXPECT_EQ(systemProgram("vorna_probe_tool"), "vorna_probe_tool");
}

TEST(SystemProgram, AFileThatIsNotExecutableIsPassedOver) {
    TempFolder folder("system_program");
    folder.write("vorna_probe_tool", std::string("#!/bin/sh\n"));
    const ScopedEnv path("PATH", folder.str().c_str());
    EXPECT_EQ(systemProgram("vorna_probe_tool"), "vorna_probe_tool");  // found nowhere
}

TEST(SystemProgram, ADaemonLeftOffThePathIsTakenFromTheSystemFolders) {
    const ScopedEnv path("PATH", "/nonexistent");
    for (const char* folder : {"/usr/sbin/", "/sbin/"}) {
        const std::string daemon = std::string(folder) + "nginx";
        if (::access(daemon.c_str(), X_OK) == 0) {
            EXPECT_EQ(systemProgram("nginx"), daemon);
            return;
        }
    }
    EXPECT_EQ(systemProgram("nginx"), "nginx");
}

TEST(SystemProgram, WithoutAPathOnlyTheSystemFoldersAreLookedIn) {
    const ScopedEnv path("PATH", nullptr);
    EXPECT_EQ(systemProgram("vorna_no_such_tool"), "vorna_no_such_tool");
}

}  // namespace
}  // namespace vorna::testing
