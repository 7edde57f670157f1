// The built settings tool run to its end as the tests of its disk and folder handling run it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/support/child_process.h"

namespace vorna::config_testing {

// Runs `argv` (the tool, or a program that starts it, and the arguments) with the settings under
// `home` ("user" and "system") and the tool's log under home/data. What it prints goes to files
// in `output` named by `tag`, which tells the runs of one test apart.
inline vorna::testing::FinishedRun runTool(const std::vector<std::string>& argv,
                                           const std::filesystem::path& home,
                                           const std::filesystem::path& output,
                                           const std::string& tag) {
    vorna::testing::ChildProcess::Options options;
    options.environment = {"VORNA_SETTINGS_USER_DIR=" + (home / "user").string(),
                           "VORNA_SETTINGS_SYSTEM_DIR=" + (home / "system").string(),
                           "XDG_DATA_HOME=" + (home / "data").string()};
    options.outputFile = output / ("out" + tag);
    options.errorFile = output / ("err" + tag);
    return vorna::testing::runToEnd(argv, options);
}

}  // namespace vorna::config_testing
