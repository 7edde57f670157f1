// Checks the built shared library: what it exports and that it works on its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "broker/api/vorna_broker.h"
#include "testing/support/built_file.h"
#include "testing/support/child_process.h"

namespace {

std::string libraryPath() {
#ifdef BROKER_LINK_PATH
    return vorna::testing::builtFile(BROKER_LINK_PATH);
#else
    const char* binary = std::getenv("VORNA_BINARY_DIR");
    return binary != nullptr ? std::string(binary) + "/broker/libbroker_link.so" : std::string{};
#endif
}

std::vector<std::string> run(const std::string& command) {
    return vorna::testing::runCommand(command).lines();
}

TEST(BrokerLinkLibrary, ExportsOnlyTheBrokerInterface) {
    const std::string path = libraryPath();
    ASSERT_FALSE(path.empty()) << "the library's path is not known";
    // "nm -D --defined-only" lines read "<address> <type> <name>".
    const auto lines = run("nm -D --defined-only '" + path + "' 2>/dev/null");
    ASSERT_FALSE(lines.empty()) << "nm found no symbols in " << path;
    size_t exported = 0;
    for (const auto& line : lines) {
        const size_t space = line.rfind(' ');
        const std::string name = line.substr(space + 1);
        EXPECT_EQ(name.rfind("vorna_broker_", 0), 0u) << "unexpected export: " << line;
        ++exported;
    }
    EXPECT_GE(exported, 12u);
}

TEST(BrokerLinkLibrary, NeedsNothingOfTheCoreLibrary) {
    const auto needed = run("readelf -d '" + libraryPath() + "' 2>/dev/null");
    ASSERT_FALSE(needed.empty());
    for (const auto& line : needed) {
        EXPECT_EQ(line.find("vorna_core"), std::string::npos) << line;
    }
}

int32_t quietLog(uint64_t, int32_t, int32_t, const char*, va_list) {
    return 0;
}

TEST(BrokerLinkLibrary, LoadsAndCreatesAHandle) {
    struct Closer {
        void operator()(void* library) const { dlclose(library); }
    };
    std::unique_ptr<void, Closer> library(dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL));
    ASSERT_TRUE(library) << dlerror();
    auto setLog = reinterpret_cast<decltype(&vorna_broker_set_log_function)>(
        dlsym(library.get(), "vorna_broker_set_log_function"));
    auto create = reinterpret_cast<decltype(&vorna_broker_create)>(
        dlsym(library.get(), "vorna_broker_create"));
    auto getType = reinterpret_cast<decltype(&vorna_broker_get_type)>(
        dlsym(library.get(), "vorna_broker_get_type"));
    auto destroy =
        reinterpret_cast<decltype(&vorna_broker_free)>(dlsym(library.get(), "vorna_broker_free"));
    ASSERT_TRUE(setLog && create && getType && destroy);

    vorna_broker_handle_t handle = nullptr;
    EXPECT_EQ(create(VORNA_BROKER_TYPE_VIEW, &handle), VORNA_BROKER_ERROR_LOG_FUNCTION_NOT_SET);
    setLog(&quietLog);
    ASSERT_EQ(create(VORNA_BROKER_TYPE_VIEW, &handle), VORNA_BROKER_ERROR_NONE);
    uint32_t type = 0;
    EXPECT_EQ(getType(handle, &type), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(type, VORNA_BROKER_TYPE_VIEW);
    destroy(handle);
}

}  // namespace
