// Checks the built shared library: what it exports and that it works on its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "broker/api/vorna_broker.h"
#include "broker/transport/name_lookup.h"
#include "testing/support/built_file.h"
#include "testing/support/child_process.h"
#include "testing/support/library_symbols.h"
#include "testing/support/loaded_library.h"
#include "testing/support/loopback.h"
#include "testing/support/process_snapshot.h"
#include "testing/support/reaped_threads.h"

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

// Each function the library exports is one the broker's headers mark with VORNA_EXPORT, and
// each one they mark is exported: a name that reaches the export list by any other way fails
// here, as does a marked function the library lost.
TEST(BrokerLinkLibrary, ExportsExactlyTheFunctionsItsHeadersMark) {
#ifdef BROKER_SOURCES
    const std::string sources = vorna::testing::builtFile(BROKER_SOURCES);
#else
    const char* source = std::getenv("VORNA_SOURCE_DIR");
    if (source == nullptr) GTEST_SKIP() << "the source folder is not known";
    const std::string sources = std::string(source) + "/broker";
#endif
    const auto marked = vorna::testing::exportMarkedFunctions(sources);
    ASSERT_FALSE(marked.empty()) << "no VORNA_EXPORT found under " << sources;
    EXPECT_EQ(vorna::testing::exportDifferences(
                  vorna::testing::definedDynamicSymbols(libraryPath()), marked),
              "");
}

// A call from one export to another (vorna_broker_find_type to vorna_broker_find_type_extended)
// is bound inside the library when it is linked. Looked up at load, it would reach an
// application's function of the same name, or a copy of the library loaded first.
TEST(BrokerLinkLibrary, BindsTheCallsToItsOwnFunctionsWithinItself) {
    const std::string path = libraryPath();
    ASSERT_FALSE(vorna::testing::symbolsLookedUpAtLoad(path).empty())
        << "readelf gave nothing for " << path;
    for (const auto& name : vorna::testing::ownSymbolsLookedUpAtLoad(path)) {
        ADD_FAILURE() << name << " is looked up in the process at load";
    }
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

// ---- what a load, use and unload leave behind ------------------------------------------

using vorna::testing::leftBehind;
using vorna::testing::LoadedLibrary;
using vorna::testing::ProcessSnapshot;

struct BrokerExports {
    explicit BrokerExports(const LoadedLibrary& library)
        : setLog(library.bind<decltype(&vorna_broker_set_log_function)>(
              "vorna_broker_set_log_function")),
          create(library.bind<decltype(&vorna_broker_create)>("vorna_broker_create")),
          setClientInfo(library.bind<decltype(&vorna_broker_set_client_info)>(
              "vorna_broker_set_client_info")),
          setAddress(library.bind<decltype(&vorna_broker_set_broker_address)>(
              "vorna_broker_set_broker_address")),
          getAuthMethod(library.bind<decltype(&vorna_broker_get_auth_method)>(
              "vorna_broker_get_auth_method")),
          destroy(library.bind<decltype(&vorna_broker_free)>("vorna_broker_free")) {}
    bool complete() const {
        return setLog && create && setClientInfo && setAddress && getAuthMethod && destroy;
    }

    decltype(&vorna_broker_set_log_function) setLog;
    decltype(&vorna_broker_create) create;
    decltype(&vorna_broker_set_client_info) setClientInfo;
    decltype(&vorna_broker_set_broker_address) setAddress;
    decltype(&vorna_broker_get_auth_method) getAuthMethod;
    decltype(&vorna_broker_free) destroy;
};

// One round of an application: a handle made and freed, and, with `request`, a request to a
// broker address where nothing listens and a type finder's search there (their lookups,
// sockets and loops made and ended in full).
// Each round starts from a fresh load: no log function set yet.
void useTheLibrary(const LoadedLibrary& library, bool request) {
    const BrokerExports broker(library);
    ASSERT_TRUE(broker.complete());
    vorna_broker_handle_t handle = nullptr;
    EXPECT_EQ(broker.create(VORNA_BROKER_TYPE_VORN, &handle),
              VORNA_BROKER_ERROR_LOG_FUNCTION_NOT_SET)
        << "the load found the log function of an earlier one";
    broker.setLog(&quietLog);
    ASSERT_EQ(broker.create(VORNA_BROKER_TYPE_VORN, &handle), VORNA_BROKER_ERROR_NONE);
    if (request) {
        const vorna::testing::ClosedLoopbackPort nobody;
        const std::string port = std::to_string(nobody.port());
        EXPECT_EQ(broker.setClientInfo(handle, "Exports Test", "4.0", "linux"),
                  VORNA_BROKER_ERROR_NONE);
        EXPECT_EQ(broker.setAddress(handle, "127.0.0.1", port.c_str()), VORNA_BROKER_ERROR_NONE);
        int32_t method = 0;
        EXPECT_EQ(broker.getAuthMethod(handle, &method), VORNA_BROKER_ERROR_CONNECT_REFUSED);
    }
    broker.destroy(handle);
    if (request) {
        // The type finder's probes, answered by nobody.
        auto createFinder = library.bind<decltype(&vorna_broker_create_type_finder)>(
            "vorna_broker_create_type_finder");
        auto findType = library.bind<decltype(&vorna_broker_find_type)>("vorna_broker_find_type");
        auto freeFinder =
            library.bind<decltype(&vorna_broker_free_type_finder)>("vorna_broker_free_type_finder");
        ASSERT_TRUE(createFinder && findType && freeFinder);
        vorna_broker_type_finder_t finder = nullptr;
        ASSERT_EQ(createFinder(&finder), VORNA_BROKER_ERROR_NONE);
        const vorna::testing::ClosedLoopbackPort nobody;
        uint32_t tag = 0;
        EXPECT_NE(findType(finder, "127.0.0.1", std::to_string(nobody.port()).c_str(), &tag),
                  VORNA_BROKER_ERROR_NONE);
        freeFinder(finder);
    }
    // The lookup's thread ends on its own, a moment after its answer.
    EXPECT_TRUE(vorna::testing::waitUntilNoThreadNamed(broker_link::kNameLookupThreadName,
                                                       std::chrono::seconds(30)));
}

// What `now` holds that `start` did not must be nothing; what there is goes to standard error
// too, where a death test's child shows it.
void expectNothingLeft(const ProcessSnapshot& start, const ProcessSnapshot& now, int round) {
    const std::string left = leftBehind(start, now);
    if (!left.empty()) std::fprintf(stderr, "round %d left behind:\n%s", round, left.c_str());
    EXPECT_EQ(left, "") << "round " << round;
}

// Rounds of load, use and unload, each checked against what the process held before the first.
void loadUseAndUnload(bool request, int rounds) {
    const std::string name = std::filesystem::path(libraryPath()).filename().string();
    const ProcessSnapshot start = ProcessSnapshot::baseline();
    for (int round = 1; round <= rounds; ++round) {
        {
            const LoadedLibrary library(libraryPath());
            ASSERT_TRUE(library.loaded()) << library.error();
            useTheLibrary(library, request);
            expectNothingLeft(start, ProcessSnapshot::take(), round);
        }
        const ProcessSnapshot unloaded = ProcessSnapshot::take();
        expectNothingLeft(start, unloaded, round);
        // A request's lookup may outlive the library: from then on it keeps itself loaded.
        if (!request) {
            EXPECT_FALSE(unloaded.maps(name)) << "round " << round;
        }
    }
}

// Each freed handle gives back every thread, descriptor, timer and signal handler it took,
// the unload takes the library out of the process, and a load after it starts afresh.
TEST(BrokerLinkLibrary, EachRoundOfLoadUseAndUnloadGivesBackWhatItTook) {
    loadUseAndUnload(false, 2);
}

// The same with a request: its lookup, socket and loop go with the handle. The library then
// stays in the process, so this runs in a process of its own, which the other tests' loads
// would otherwise find.
TEST(BrokerLinkLibrary, AHandleThatMadeARequestGivesBackWhatItTook) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            loadUseAndUnload(true, 1);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
