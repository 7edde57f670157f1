// Loads the built shared library the way an application does and checks what it exports.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/api/display_buffers.h"
#include "core/api/vorna_client.h"
#include "testing/support/built_file.h"
#include "testing/support/child_process.h"
#include "testing/support/library_symbols.h"
#include "testing/support/loaded_library.h"
#include "testing/support/private_home.h"
#include "testing/support/process_snapshot.h"
#include "testing/support/temp_folder.h"

namespace {

// vorna_client_init opens its log under the home folder.
const bool kPrivateHome = vorna::testing::installPrivateHomePerTest();

const std::string kLibrary = vorna::testing::builtFile(VORNA_CORE_LIBRARY);

const std::set<std::string> kLogExports = {
    "vorna_client_log_init",
    "vorna_client_log_exit",
    "vorna_client_log_level_get",
    "vorna_client_log_level_set",
    "vorna_client_log_set_session_log_id",
    "vorna_client_reset_session_log_id",
    "vorna_client_log",
    "vorna_client_log_error_exit",
    "vorna_core_api_version_get",
    "vorna_client_is_feature_enabled",
    "mQUIL_EVENT_LOG_MESSAGE",
    "quil_assert",
    "_Z30vorna_client_log_file_path_getv",
};

// The display, input, device and information exports.
const std::set<std::string> kSessionExports = {
    "vorna_client_display_buffer_set",
    "vorna_client_display_buffer_set_2",
    "vorna_client_display_buffer_set_3",
    "vorna_client_display_buffer_clear",
    "vorna_client_display_buffer_clear_2",
    "vorna_client_set_display_capabilities",
    "vorna_client_cursor_overlay_enable",
    "vorna_client_cursor_overlay_is_supported",
    "vorna_client_display_direct_render_activate",
    "vorna_client_display_direct_render_is_supported",
    "vorna_client_display_topology_request",
    "vorna_client_display_topology_callback_register",
    "vorna_client_display_screen_info_callback_register",
    "vorna_client_display_set_edid",
    "vorna_client_display_set_hotplug",
    "vorna_client_display_stats_ex_get",
    "vorna_client_mouse_send",
    "vorna_client_mouse_send_absolute",
    "vorna_client_mouse_send_relative",
    "vorna_client_touch_send",
    "vorna_client_touch_input_state_get",
    "vorna_client_usb_enable",
    "vorna_client_usb_is_available",
    "vorna_client_usb_protocol_is_activated",
    "vorna_client_usb_device_claim",
    "vorna_client_usb_device_release",
    "vorna_client_usb_configuration",
    "vorna_client_usb_set_blacklist",
    "vorna_client_usb_set_local_termination_blacklist",
    "vorna_client_usb_set_show_hid",
    "vorna_client_usb_get_show_hid",
    "vorna_client_usb_autofwd_smartcard",
    "vorna_client_audio_enable_device",
    "vorna_client_audio_disable_device",
    "vorna_client_audio_get_enabled_device_list",
    "vorna_client_audio_set_initial_device_list",
    "vorna_client_audio_is_av_lock_available",
    "vorna_client_audio_max_number_input_devices",
    "vorna_client_audio_max_number_output_devices",
    "vorna_client_audio_timestamp_get",
    "vorna_client_scard_establish_context",
    "vorna_client_scard_release_context",
    "vorna_client_scard_is_valid_context",
    "vorna_client_scard_cancel",
    "vorna_client_scard_list_readers",
    "vorna_client_scard_get_status_change",
    "vorna_client_scard_connect",
    "vorna_client_scard_reconnect",
    "vorna_client_scard_disconnect",
    "vorna_client_scard_status",
    "vorna_client_scard_csp_get_certificate_count",
    "vorna_client_scard_csp_get_certificate",
    "vorna_client_scard_csp_verify",
    "vorna_client_scard_csp_sign_data",
    "vorna_client_config_get_bool",
    "vorna_client_config_set_bool",
    "vorna_client_session_info_get",
    "vorna_client_session_stats_get",
    "vorna_client_session_stats_ex_get",
    "vorna_client_performance_status_get",
    "vorna_client_encoder_type_get",
    "vorna_client_pause",
    "vorna_client_resume",
    "vorna_client_reconnection_cancel",
    "vorna_client_collaboration_show_ui",
    "vorna_client_local_ip_address_get",
    "vorna_client_vchan_plugin_path_set",
    "vorna_client_vchan_plugin_path_get",
};

const char* const kCreateConnection =
    "_ZN5vorna3rtc16createConnectionENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt10"
    "unique_ptrINS_7logging10LoggerBaseESt14default_deleteIS9_EE";
const char* const kIsWebRtcSupported = "_ZN5vorna3rtc25isWebRTCProtocolSupportedEv";

// The C++ symbols the library's interface names.
const std::set<std::string> kCxxExports = {"_Z30vorna_client_log_file_path_getv", kCreateConnection,
                                           kIsWebRtcSupported};

std::set<std::string> definedDynamicSymbols() {
    return vorna::testing::definedDynamicSymbols(kLibrary);
}

TEST(VornaCoreExportsTest, LoadsAndResolvesEveryLogExport) {
    const vorna::testing::LoadedLibrary library(kLibrary);
    ASSERT_TRUE(library.loaded()) << library.error();
    for (const auto& name : kLogExports) {
        EXPECT_NE(library.bind<void*>(name.c_str()), nullptr) << name;
    }
    auto version = library.bind<int32_t (*)()>("vorna_core_api_version_get");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 13);
}

TEST(VornaCoreExportsTest, ExportsOnlyItsCFunctionsAndTheNamedCxxOne) {
    auto names = definedDynamicSymbols();
    ASSERT_FALSE(names.empty()) << "nm gave nothing for " << kLibrary;
    for (const auto& name : kLogExports) {
        EXPECT_TRUE(names.count(name)) << name << " is not exported";
    }
    for (const auto& name : kSessionExports) {
        EXPECT_TRUE(names.count(name)) << name << " is not exported";
    }
    for (const auto& name : kCxxExports) {
        EXPECT_TRUE(names.count(name)) << name << " is not exported";
    }
    for (const auto& name : names) {
        bool cxx = name.rfind("_Z", 0) == 0;
        if (cxx) {
            EXPECT_TRUE(kCxxExports.count(name)) << "C++ symbol exported: " << name;
            continue;
        }
        bool ours = name.rfind("vorna_", 0) == 0 || name == "quil_assert" ||
                    name == "mQUIL_EVENT_LOG_MESSAGE";
        EXPECT_TRUE(ours) << "unexpected export: " << name;
    }
}

// Each C function the library exports is one its headers mark with VORNA_EXPORT, and each one
// they mark is exported: a name that reaches the export list by any other way (a default
// visibility in a source file, code linked in from elsewhere) fails here, as does a marked
// function the library lost.
TEST(VornaCoreExportsTest, ExportsExactlyTheCFunctionsItsHeadersMark) {
    std::set<std::string> exported;
    for (const auto& name : definedDynamicSymbols()) {
        if (name.rfind("_Z", 0) != 0) exported.insert(name);
    }
    const auto marked =
        vorna::testing::exportMarkedFunctions(vorna::testing::builtFile(VORNA_CORE_SOURCES));
    ASSERT_FALSE(marked.empty()) << "no VORNA_EXPORT found under " << VORNA_CORE_SOURCES;
    EXPECT_EQ(vorna::testing::exportDifferences(exported, marked), "");
}

// A call from one of the library's functions to another of its exported ones (a log line to
// mQUIL_EVENT_LOG_MESSAGE, quil_assert, one display export through another) is bound inside the
// library when it is linked. Looked up at load, it would reach an application's function of the
// same name, or a copy of the library another part of the process loaded first.
TEST(VornaCoreExportsTest, BindsTheCallsToItsOwnFunctionsWithinItself) {
    ASSERT_FALSE(vorna::testing::symbolsLookedUpAtLoad(kLibrary).empty())
        << "readelf gave nothing for " << kLibrary;
    for (const auto& name : vorna::testing::ownSymbolsLookedUpAtLoad(kLibrary)) {
        ADD_FAILURE() << name << " is looked up in the process at load";
    }
}

TEST(VornaCoreExportsTest, LoadsAndResolvesEveryDisplayInputDeviceAndInformationExport) {
    const vorna::testing::LoadedLibrary library(kLibrary);
    ASSERT_TRUE(library.loaded()) << library.error();
    for (const auto& name : kSessionExports) {
        EXPECT_NE(library.bind<void*>(name.c_str()), nullptr) << name;
    }
    for (const auto& name : kCxxExports) {
        EXPECT_NE(library.bind<void*>(name.c_str()), nullptr) << name;
    }
    // Answers that need no session.
    auto overlay = library.bind<int32_t (*)()>("vorna_client_cursor_overlay_is_supported");
    auto stats = library.bind<int32_t (*)(uint32_t, uint32_t, uint64_t*)>(
        "vorna_client_display_stats_ex_get");
    auto webRtc = library.bind<bool (*)()>(kIsWebRtcSupported);
    ASSERT_TRUE(overlay && stats && webRtc);
    EXPECT_EQ(overlay(), 1);
    EXPECT_EQ(stats(3, 0, nullptr), 3);
    EXPECT_FALSE(webRtc());
}

TEST(VornaCoreExportsTest, WritesALogThroughTheExports) {
    const vorna::testing::LoadedLibrary library(kLibrary);
    ASSERT_TRUE(library.loaded()) << library.error();
    auto init =
        library.bind<int32_t (*)(const char*, const char*, uint32_t)>("vorna_client_log_init");
    auto log =
        library.bind<int32_t (*)(uint32_t, int32_t, int32_t, const char*)>("vorna_client_log");
    auto exit = library.bind<void (*)()>("vorna_client_log_exit");
    auto path = library.bind<const char* (*)()>("_Z30vorna_client_log_file_path_getv");
    ASSERT_TRUE(init && log && exit && path);

    vorna::testing::TempFolder folder("vorna_core_exports");
    std::string dir = folder.path().string() + "/";
    ASSERT_EQ(init("exports_test", dir.c_str(), 2), 0);
    EXPECT_EQ(log(0, 2, 0, "through dlopen"), 0);
    std::string file = path();
    exit();
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), ::testing::HasSubstr("CLIENT :through dlopen\r\n"));
}

TEST(VornaCoreExportsTest, GivesDisconnectCauseTexts) {
    const vorna::testing::LoadedLibrary library(kLibrary);
    ASSERT_TRUE(library.loaded()) << library.error();
    auto text = library.bind<const char* (*)(uint32_t)>("vorna_disconnect_cause_get_debug_str");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text(1027), "device:internal: Vorna lost");
    EXPECT_STREQ(text(4711), "unknown");
}

// ---- what a load, init, exit and unload leave behind ---------------------------------------

using vorna::testing::leftBehind;
using vorna::testing::LoadedLibrary;
using vorna::testing::ProcessSnapshot;

void quietLog(const vorna_client_log_record*, void*) {}

// The start-up an application asks for, its log lines handed to a callback that drops them.
int32_t initialise(const LoadedLibrary& library) {
    auto init = library.bind<decltype(&vorna_client_init)>("vorna_client_init");
    if (init == nullptr) return -1;
    vorna_client_init_params params{};
    params.flags = VORNA_CLIENT_INIT_LOG_FIELDS;
    params.app_name = "exports_test";
    params.filter_mode = 3;
    params.log_callback = quietLog;
    return init(&params);
}

void exitLibrary(const LoadedLibrary& library) {
    auto exit = library.bind<decltype(&vorna_client_exit)>("vorna_client_exit");
    ASSERT_NE(exit, nullptr);
    exit();
}

// The library's own file name: what /proc/self/maps shows while it is loaded.
std::string libraryFileName() {
    return std::filesystem::path(kLibrary).filename().string();
}

// An application that signs out and in again, with or without unloading the library between:
// each exit gives back every thread, descriptor, timer and signal handler its init took, and
// each unload takes the library out of the process, so that the next load starts it afresh.
TEST(VornaCoreLifecycle, EachExitAndEachUnloadGiveBackWhatTheRoundTook) {
    const ProcessSnapshot start = ProcessSnapshot::baseline();
    for (int round = 1; round <= 2; ++round) {
        {
            const LoadedLibrary library(kLibrary);
            ASSERT_TRUE(library.loaded()) << library.error();
            const ProcessSnapshot loaded = ProcessSnapshot::take();
            for (int init = 1; init <= 2; ++init) {
                ASSERT_EQ(initialise(library), 0) << "round " << round << ", init " << init;
                EXPECT_NE(leftBehind(loaded, ProcessSnapshot::take()), "") << "nothing started";
                exitLibrary(library);
                EXPECT_EQ(leftBehind(loaded, ProcessSnapshot::take()), "")
                    << "round " << round << ", exit " << init;
            }
        }
        const ProcessSnapshot unloaded = ProcessSnapshot::take();
        EXPECT_FALSE(unloaded.maps(libraryFileName())) << "round " << round;
        EXPECT_EQ(leftBehind(start, unloaded), "") << "round " << round;
    }
}

// A call an application makes from one of its own threads between its init and its exit.
struct ApplicationCall {
    const char* name;
    void (*call)(const LoadedLibrary& library);
};

template <typename F>
F bound(const LoadedLibrary& library, const char* name) {
    const F function = library.bind<F>(name);
    EXPECT_NE(function, nullptr) << name;
    return function;
}

const ApplicationCall kApplicationCalls[] = {
    {"vorna_client_vchan_plugin_path_set and _get",
     [](const LoadedLibrary& library) {
         auto set = bound<int32_t (*)(const char*)>(library, "vorna_client_vchan_plugin_path_set");
         auto get = bound<const char* (*)()>(library, "vorna_client_vchan_plugin_path_get");
         if (set == nullptr || get == nullptr) return;
         EXPECT_EQ(set("/opt/plugins/"), 0);
         EXPECT_STREQ(get(), "/opt/plugins/");
     }},
    {"vorna_client_session_info_get",
     [](const LoadedLibrary& library) {
         auto get = bound<int32_t (*)(uint32_t, char*, uint32_t*)>(library,
                                                                   "vorna_client_session_info_get");
         char text[256] = "";
         uint32_t length = sizeof text;
         if (get != nullptr) {
             EXPECT_EQ(get(0, text, &length), 0);
         }
     }},
    {"vorna_client_local_ip_address_get",
     [](const LoadedLibrary& library) {
         auto get = bound<int32_t (*)(char*)>(library, "vorna_client_local_ip_address_get");
         char address[256] = "";
         if (get != nullptr) {
             EXPECT_EQ(get(address), 0);
         }
     }},
    {"vorna_client_log",
     [](const LoadedLibrary& library) {
         auto log = bound<int32_t (*)(uint32_t, int32_t, int32_t, const char*)>(library,
                                                                                "vorna_client_log");
         if (log != nullptr) {
             EXPECT_EQ(log(0, 2, 0, "from the application"), 0);
         }
     }},
};

// What an application's thread calls must not keep the library in the process after its
// unload: a per-thread object the library made for that thread, with a destructor, would hold
// it there until the thread ends (for the application's main thread: for good), and the next
// load would then find the old library, with the state of its last run. Each call runs on a
// thread of its own that outlives the unload, as the application's main thread does.
TEST(VornaCoreLifecycle, CallsFromTheApplicationsThreadDoNotKeepTheLibraryLoaded) {
    for (const ApplicationCall& c : kApplicationCalls) {
        bool unmapped = false;
        std::thread application([&] {
            {
                const LoadedLibrary library(kLibrary);
                ASSERT_TRUE(library.loaded()) << library.error();
                ASSERT_EQ(initialise(library), 0);
                c.call(library);
                exitLibrary(library);
            }
            unmapped = !ProcessSnapshot::take().maps(libraryFileName());
        });
        application.join();
        EXPECT_TRUE(unmapped) << c.name << " kept the library loaded after its unload";
    }
}

// ---- the library under a second name ---------------------------------------------------

// The log lines a start-up's callback received, delivered by the library's log writer.
struct ReceivedLines {
    std::mutex lock;
    std::vector<std::string> messages;

    static void receive(const vorna_client_log_record* record, void* context) {
        auto* lines = static_cast<ReceivedLines*>(context);
        const std::lock_guard<std::mutex> hold(lines->lock);
        lines->messages.emplace_back(record->message != nullptr ? record->message : "");
    }
    bool has(const std::string& text) {
        const std::lock_guard<std::mutex> hold(lock);
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.find(text) != std::string::npos; });
    }
};

int32_t initialiseInto(const LoadedLibrary& library, ReceivedLines& lines) {
    auto init = library.bind<decltype(&vorna_client_init)>("vorna_client_init");
    if (init == nullptr) return -1;
    vorna_client_init_params params{};
    params.flags = VORNA_CLIENT_INIT_LOG_FIELDS;
    params.app_name = "exports_test";
    params.filter_mode = 3;
    params.log_callback = ReceivedLines::receive;
    params.log_callback_context = &lines;
    return init(&params);
}

// An application that opens the library by a second path to the same file (a symbolic link)
// gets the one library it has open already; one that loads a copy of it under another name
// (two plugins that each ship it, say) gets a second library with state of its own, even after
// the first was opened for the whole process (RTLD_GLOBAL): the copy's plugin path is its own,
// and its log lines, and its display exports' calls to one another, stay in the copy.
TEST(VornaCoreLifecycle, ASecondPathIsTheSameLibraryAndACopyIsALibraryOfItsOwn) {
    vorna::testing::TempFolder folder("vorna_core_second_name");
    const std::filesystem::path link = folder.path() / "libvorna_core_link.so";
    const std::filesystem::path copy = folder.path() / "libvorna_core_copy.so";
    std::filesystem::create_symlink(kLibrary, link);
    std::filesystem::copy_file(kLibrary, copy);

    const LoadedLibrary first(kLibrary, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_TRUE(first.loaded()) << first.error();
    auto setPath = bound<int32_t (*)(const char*)>(first, "vorna_client_vchan_plugin_path_set");
    ASSERT_NE(setPath, nullptr);
    ASSERT_EQ(setPath("/opt/first/"), 0);
    {
        const LoadedLibrary linked(link.string());
        ASSERT_TRUE(linked.loaded()) << linked.error();
        EXPECT_EQ(linked.handle(), first.handle());
    }

    const LoadedLibrary second(copy.string());
    ASSERT_TRUE(second.loaded()) << second.error();
    ASSERT_NE(second.handle(), first.handle());
    auto getPath = bound<const char* (*)()>(second, "vorna_client_vchan_plugin_path_get");
    auto setBuffer = bound<decltype(&vorna_client_display_buffer_set_2)>(
        second, "vorna_client_display_buffer_set_2");
    ASSERT_TRUE(getPath && setBuffer);
    EXPECT_STRNE(getPath(), "/opt/first/");

    ReceivedLines lines;
    ASSERT_EQ(initialiseInto(second, lines), 0);
    EXPECT_EQ(setBuffer(4, nullptr, 0, 0, 0, nullptr, nullptr), nullptr);
    exitLibrary(second);  // delivers every line first
    EXPECT_TRUE(lines.has("vorna_client_display_buffer_set: display ID (4) out of range"))
        << "the copy's line went elsewhere";
}

// What the process does after the library's unload, as an application goes on without it.
struct AfterTheUnload {
    const char* name;
    void (*end)();  // ends the process with 0 when all went well
};

const AfterTheUnload kAfterTheUnload[] = {
    // Handlers the library registered for the process's end would run into unmapped code.
    {"exit", [] { std::exit(0); }},
    {"quick_exit", [] { std::quick_exit(0); }},
    // Handlers it registered for fork would run in the parent and the child.
    {"fork",
     [] {
         const pid_t child = fork();
         if (child == 0) _exit(0);
         int status = 0;
         const bool childEnded = child > 0 && waitpid(child, &status, 0) == child &&
                                 WIFEXITED(status) && WEXITSTATUS(status) == 0;
         _exit(childEnded ? 0 : 1);
     }},
};

// The application goes on after it unloaded the library: nothing the library registered with
// the process (for its end, for fork) is left to call code that is gone.
TEST(VornaCoreLifecycle, AProcessGoesOnAndEndsAfterTheUnload) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const AfterTheUnload& c : kAfterTheUnload) {
        EXPECT_EXIT(
            {
                {
                    const LoadedLibrary library(kLibrary);
                    if (!library.loaded() || initialise(library) != 0) _exit(2);
                    exitLibrary(library);
                }
                if (ProcessSnapshot::take().maps(libraryFileName())) _exit(3);
                c.end();
            },
            ::testing::ExitedWithCode(0), "")
            << c.name;
    }
}

}  // namespace
