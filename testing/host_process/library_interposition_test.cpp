// The shipped libraries loaded by an application that has functions of its own under names the
// libraries export and call themselves. This program is such an application: the functions
// below are in its dynamic symbol table (see CMakeLists.txt), as an application's are when it is
// linked with -rdynamic, or when a library it loaded earlier (another copy of ours, say)
// defines them. The libraries' calls to their own functions must still reach their own.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "broker/api/vorna_broker.h"
#include "core/api/display_buffers.h"
#include "core/api/vorna_client.h"
#include "core/runtime/event_log.h"
#include "testing/support/built_file.h"
#include "testing/support/loaded_library.h"

namespace {

// The application's functions, by what they stand in for; each counts its calls.
enum ApplicationFunction {
    kLogMessage,
    kAssert,
    kBufferSet,
    kBufferSet2,
    kBufferClear,
    kFindTypeExtended,
    kSetVariable,
    kApplicationFunctions
};
std::atomic<int> gCalls[kApplicationFunctions];

constexpr int32_t kApplicationAnswer = 4711;
constexpr int kApplicationAssertExit = 71;  // the application's quil_assert ends with it

int32_t counted(ApplicationFunction function) {
    gCalls[function].fetch_add(1);
    return kApplicationAnswer;
}

}  // namespace

// The application's functions, of the names and types the libraries declare: exported, like
// the libraries' own (VORNA_EXPORT).
int32_t mQUIL_EVENT_LOG_MESSAGE(int32_t, int32_t, int32_t, const char*, ...) {
    return counted(kLogMessage);
}
void quil_assert(int32_t, const char*, int32_t) {
    counted(kAssert);
    _exit(kApplicationAssertExit);
}
void vorna_client_display_buffer_set(int32_t, void*, int32_t, int32_t, int32_t,
                                     vorna_client_display_update_callback, void*) {
    counted(kBufferSet);
}
vorna_client_display_update_ex_callback vorna_client_display_buffer_set_2(
    int32_t, void*, int32_t, int32_t, int32_t, vorna_client_display_update_ex_callback, void*) {
    counted(kBufferSet2);
    return nullptr;
}
int32_t vorna_client_display_buffer_clear(int32_t) {
    return counted(kBufferClear);
}
int32_t vorna_broker_find_type_extended(vorna_broker_type_finder_t, const char*, const char*,
                                        uint32_t*, char*, int32_t, char*, int32_t) {
    return counted(kFindTypeExtended);
}
int32_t vorna_broker_set_variable(vorna_broker_variable_list_t, int32_t, const char*, const char*) {
    return counted(kSetVariable);
}

namespace {

using vorna::testing::LoadedLibrary;

const std::string kCoreLibrary = vorna::testing::builtFile(VORNA_CORE_LIBRARY);
const std::string kBrokerLibrary = vorna::testing::builtFile(BROKER_LINK_PATH);

// A call to an export of a library that, inside the library, calls another of its functions
// whose name the application has too. `call` returns the export's answer (0 for none).
struct InnerCall {
    const char* what;
    const std::string* library;
    const char* exportName;
    int64_t (*call)(void* function);
    int64_t libraryAnswer;                    // what the library's own function makes of it
    ApplicationFunction applicationFunction;  // the one the library must not call
    const char* applicationName;
};

template <typename F>
F as(void* function) {
    return reinterpret_cast<F>(function);
}

const InnerCall kInnerCalls[] = {
    {"a display out of range is logged", &kCoreLibrary, "vorna_client_display_buffer_set",
     [](void* f) -> int64_t {
         as<decltype(&vorna_client_display_buffer_set)>(f)(-1, nullptr, 0, 0, 0, nullptr, nullptr);
         return 0;
     },
     0, kLogMessage, "mQUIL_EVENT_LOG_MESSAGE"},
    {"a second-version buffer set sets the buffer", &kCoreLibrary,
     "vorna_client_display_buffer_set_2",
     [](void* f) -> int64_t {
         const auto replaced = as<decltype(&vorna_client_display_buffer_set_2)>(f)(
             -1, nullptr, 0, 0, 0, nullptr, nullptr);
         return replaced != nullptr ? 1 : 0;
     },
     0, kBufferSet, "vorna_client_display_buffer_set"},
    {"a third-version buffer set goes through the second", &kCoreLibrary,
     "vorna_client_display_buffer_set_3",
     [](void* f) -> int64_t {
         return as<decltype(&vorna_client_display_buffer_set_3)>(f)(
             -1, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
     },
     -500, kBufferSet2, "vorna_client_display_buffer_set_2"},
    {"a second-version clear clears the buffer", &kCoreLibrary,
     "vorna_client_display_buffer_clear_2",
     [](void* f) -> int64_t { return as<decltype(&vorna_client_display_buffer_clear_2)>(f)(0); }, 0,
     kBufferClear, "vorna_client_display_buffer_clear"},
    {"a type search without its buffers", &kBrokerLibrary, "vorna_broker_find_type",
     [](void* f) -> int64_t {
         uint32_t tag = 0;
         return as<decltype(&vorna_broker_find_type)>(f)(nullptr, "broker.example", nullptr, &tag);
     },
     VORNA_BROKER_ERROR_INVALID_PARAMS, kFindTypeExtended, "vorna_broker_find_type_extended"},
    {"an invitation is stored as a variable", &kBrokerLibrary,
     "vorna_broker_set_collaborator_invitation_in_variables",
     [](void* f) -> int64_t {
         return as<decltype(&vorna_broker_set_collaborator_invitation_in_variables)>(f)(nullptr,
                                                                                        "x", 1);
     },
     VORNA_BROKER_ERROR_INVALID_PARAMS, kSetVariable, "vorna_broker_set_variable"},
};

struct LoadMode {
    const char* name;
    int flags;
};
const LoadMode kLoadModes[] = {{"RTLD_LOCAL", RTLD_NOW | RTLD_LOCAL},
                               {"RTLD_GLOBAL", RTLD_NOW | RTLD_GLOBAL}};

TEST(LibraryInterposition, TheApplicationsFunctionsAreThereToBeFound) {
    for (const InnerCall& c : kInnerCalls) {
        EXPECT_NE(dlsym(RTLD_DEFAULT, c.applicationName), nullptr)
            << c.applicationName << " is not in this program's dynamic symbol table";
    }
}

TEST(LibraryInterposition, CallsInsideALibraryReachItsOwnFunctions) {
    for (const LoadMode& mode : kLoadModes) {
        for (const InnerCall& c : kInnerCalls) {
            SCOPED_TRACE(std::string(c.what) + ", loaded with " + mode.name);
            const LoadedLibrary library(*c.library, mode.flags);
            ASSERT_TRUE(library.loaded()) << library.error();
            void* function = library.bind<void*>(c.exportName);
            ASSERT_NE(function, nullptr) << c.exportName;
            const int before = gCalls[c.applicationFunction].load();
            EXPECT_EQ(c.call(function), c.libraryAnswer);
            EXPECT_EQ(gCalls[c.applicationFunction].load(), before)
                << c.exportName << " called the application's " << c.applicationName;
        }
    }
}

// An invariant break inside the core library (a start-up without its parameters) ends the
// process through the library's own quil_assert, which aborts, not through the application's.
TEST(LibraryInterposition, AnInvariantBreakEndsTheProcessThroughTheLibrarysOwnAssert) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const LoadMode& mode : kLoadModes) {
        EXPECT_EXIT(
            {
                const LoadedLibrary library(kCoreLibrary, mode.flags);
                auto init = library.bind<decltype(&vorna_client_init)>("vorna_client_init");
                if (init == nullptr) _exit(2);
                init(nullptr);
                _exit(3);
            },
            ::testing::KilledBySignal(SIGABRT), "")
            << mode.name;
    }
}

}  // namespace
