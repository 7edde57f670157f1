// A session through the core library as an application drives it: the library loaded with
// dlopen, only its exported functions called. The library is the test build whose managers
// are the scriptable fakes, each answering like a healthy manager.
#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/vorna_client.h"
#include "testing/support/built_file.h"
#include "testing/support/eventually.h"
#include "testing/support/private_home.h"

namespace {

// The library's configuration stores, registry and folders live in each test's own home.
const bool privateHome = vorna::testing::installPrivateHomePerTest();

struct Report {
    uint32_t state;
    uint32_t cause;
};

std::mutex gLock;
std::condition_variable gChanged;
std::vector<Report> gReports;

void onConnectionState(uint32_t state, uint32_t cause, uint32_t, void*) {
    std::lock_guard lock(gLock);
    gReports.push_back({state, cause});
    gChanged.notify_all();
}

// Waits until the latest report is of this state.
bool waitForState(uint32_t state) {
    std::unique_lock lock(gLock);
    return gChanged.wait_for(lock, std::chrono::seconds(20),
                             [&] { return !gReports.empty() && gReports.back().state == state; });
}

class VornaCoreSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = dlopen(vorna::testing::builtFile(VORNA_CORE_WITH_FAKES_LIBRARY).c_str(),
                         RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }

    void TearDown() override {
        if (handle_ != nullptr) dlclose(handle_);
    }

    template <typename F>
    F bind(const char* name) {
        auto function = reinterpret_cast<F>(dlsym(handle_, name));
        EXPECT_NE(function, nullptr) << name;
        return function;
    }

    void* handle_ = nullptr;
};

TEST_F(VornaCoreSessionTest, ConnectsByConnectXmlReportsTheStateAndDisconnects) {
    auto logInit = bind<int32_t (*)(const char*, const char*, uint32_t)>("vorna_client_log_init");
    auto logExit = bind<void (*)()>("vorna_client_log_exit");
    auto init = bind<int32_t (*)(const vorna_client_init_params*)>("vorna_client_init");
    auto exit = bind<void (*)()>("vorna_client_exit");
    auto registerState = bind<void (*)(vorna_client_connection_state_callback, void*)>(
        "vorna_client_connection_state_callback_register");
    auto connect = bind<void (*)(const char*, uint32_t, uint32_t)>("vorna_client_connect_v2");
    auto disconnect = bind<void (*)()>("vorna_client_disconnect");
    ASSERT_TRUE(logInit && logExit && init && exit && registerState && connect && disconnect);

    const std::string logDir = std::string(std::getenv("HOME")) + "/logs/";
    ASSERT_EQ(logInit("vorna_core_session_test", logDir.c_str(), 2), 0);
    vorna_client_init_params params{};
    ASSERT_EQ(init(&params), 0);
    registerState(onConnectionState, nullptr);

    const std::string text =
        "\xEF\xBB\xBF<target><ip-address>127.0.0.1</ip-address><port>4172</port>"
        "<sni>desk.example</sni><connect-tag>session-tag</connect-tag></target>";
    auto logFile = bind<const char* (*)()>("_Z30vorna_client_log_file_path_getv");
    ASSERT_NE(logFile, nullptr);
    const std::string path = logFile();
    auto readLog = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    connect(text.data(), static_cast<uint32_t>(text.size()), 0);
    EXPECT_TRUE(waitForState(VORNA_CLIENT_CONNECTED));
    // The application hears of the connection from the session's report, which the management
    // thread handles a moment later: a disconnect before that ends the activation instead.
    // (The log's own callback cannot tell: the log is open before init, so init installs none.)
    EXPECT_TRUE(vorna::testing::eventually(
        [&] { return readLog().find("SESSION ACTIVE") != std::string::npos; },
        std::chrono::seconds(20), std::chrono::milliseconds(5)));

    disconnect();
    EXPECT_TRUE(waitForState(VORNA_CLIENT_UNCONNECTED));
    exit();
    logExit();

    const std::string log = readLog();
    for (const char* line :
         {"Boot-up complete", "SESSION ACTIVE", "Session teardown completed.", "Vorna exit"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

// An application that ends with exit() while its session is connected, without the library's
// exit: the library stops its client at the process's end, before the session managers that
// client uses are gone, and the process ends with the application's code.
[[noreturn]] void exitWithTheSessionConnected(void* handle) {
    auto bindIn = [handle](const char* name) { return dlsym(handle, name); };
    auto logInit = reinterpret_cast<int32_t (*)(const char*, const char*, uint32_t)>(
        bindIn("vorna_client_log_init"));
    auto init =
        reinterpret_cast<int32_t (*)(const vorna_client_init_params*)>(bindIn("vorna_client_init"));
    auto registerState = reinterpret_cast<void (*)(vorna_client_connection_state_callback, void*)>(
        bindIn("vorna_client_connection_state_callback_register"));
    auto connect = reinterpret_cast<void (*)(const char*, uint32_t, uint32_t)>(
        bindIn("vorna_client_connect_v2"));
    if (!(logInit && init && registerState && connect)) std::exit(2);
    const std::string logDir = std::string(std::getenv("HOME")) + "/logs/";
    vorna_client_init_params params{};
    if (logInit("vorna_core_session_test", logDir.c_str(), 2) != 0 || init(&params) != 0) {
        std::exit(2);
    }
    registerState(onConnectionState, nullptr);
    const std::string text =
        "<target><ip-address>127.0.0.1</ip-address><port>4172</port><sni>desk.example</sni>"
        "<connect-tag>session-tag</connect-tag></target>";
    connect(text.data(), static_cast<uint32_t>(text.size()), 0);
    std::exit(waitForState(VORNA_CLIENT_CONNECTED) ? 3 : 2);
}

TEST_F(VornaCoreSessionTest, AnApplicationEndingWithItsSessionConnectedKeepsItsExitCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithTheSessionConnected(handle_), ::testing::ExitedWithCode(3), "");
}

}  // namespace
