// The process-wide settings an application makes for itself, which the shipped libraries must
// leave as they found them: its locale, umask, environment, current folder, signal handlers and
// its thread's signal mask, the buffering of its standard output, its terminate and new
// handlers, and its OpenSSL state (the providers it loaded, its thread's default library
// context and error queue). Each library is loaded, used and unloaded in a process of its own
// that made those settings first.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <locale>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/api/vorna_broker.h"
#include "core/api/vorna_client.h"
#include "testing/support/built_file.h"
#include "testing/support/loaded_library.h"
#include "testing/support/loopback.h"
#include "testing/support/private_home.h"
#include "testing/support/temp_folder.h"

namespace {

using vorna::testing::LoadedLibrary;

const bool kPrivateHome = vorna::testing::installPrivateHomePerTest();

const std::string kCoreLibrary = vorna::testing::builtFile(VORNA_CORE_LIBRARY);
const std::string kBrokerLibrary = vorna::testing::builtFile(BROKER_LINK_PATH);

// ---- the application's own settings ------------------------------------------------------

void applicationSignalHandler(int) {}
void applicationTerminate() {
    std::_Exit(90);
}
void applicationNewHandler() {
    throw std::bad_alloc();
}
char gApplicationOutputBuffer[12288];

// The signals whose handling an application sets for itself.
const int kHandledSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGALRM, SIGWINCH};

struct Setting {
    const char* name;
    void (*makeApplicationsOwn)();
    std::string (*read)();
};

std::string statusField(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    }
    return "?";
}

std::string signalHandling() {
    std::string text;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0) continue;
        const void* handler = reinterpret_cast<const void*>(current.sa_handler);
        if (current.sa_handler == SIG_DFL) continue;
        char line[96];
        std::snprintf(line, sizeof line, "%d:%p/%x ", signal, handler,
                      static_cast<unsigned>(current.sa_flags));
        text += line;
    }
    return text;
}

std::string blockedSignals() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    std::string text;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&mask, signal) == 1) text += std::to_string(signal) + " ";
    }
    return text;
}

std::string environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const std::string& entry : entries) text += entry + "\n";
    return text;
}

std::string outputBuffering(FILE* stream) {
    return std::string(__flbf(stream) ? "line" : "not line") + " buffered, " +
           std::to_string(__fbufsize(stream)) + " bytes";
}

int listProvider(OSSL_PROVIDER* provider, void* names) {
    *static_cast<std::string*>(names) += std::string(OSSL_PROVIDER_get0_name(provider)) + " ";
    return 1;
}

OSSL_LIB_CTX* gApplicationContext = nullptr;

const Setting kSettings[] = {
    {"locale", [] { std::locale::global(std::locale("C.UTF-8")); },
     [] { return std::string(std::setlocale(LC_ALL, nullptr)) + " / " + std::locale().name(); }},
    {"umask", [] { umask(027); }, [] { return statusField("Umask"); }},
    {"environment", [] { setenv("APPLICATION_SETTING", "its own", 1); }, environment},
    {"current folder",
     [] {
         static const vorna::testing::TempFolder folder("host_state_cwd");
         if (chdir(folder.path().c_str()) != 0) std::perror("chdir");
     },
     [] {
         char path[4096] = "";
         return std::string(getcwd(path, sizeof path) != nullptr ? path : "?");
     }},
    {"signal handlers",
     [] {
         for (int signal : kHandledSignals) {
             struct sigaction handling {};
             handling.sa_handler = applicationSignalHandler;
             handling.sa_flags = SA_RESTART;
             sigaction(signal, &handling, nullptr);
         }
         ::signal(SIGHUP, SIG_IGN);
     },
     signalHandling},
    {"the thread's signal mask",
     [] {
         sigset_t mask;
         sigemptyset(&mask);
         sigaddset(&mask, SIGUSR2);
         pthread_sigmask(SIG_BLOCK, &mask, nullptr);
     },
     blockedSignals},
    {"standard output's buffering",
     [] { setvbuf(stdout, gApplicationOutputBuffer, _IOFBF, sizeof gApplicationOutputBuffer); },
     [] { return outputBuffering(stdout); }},
    {"terminate handler", [] { std::set_terminate(applicationTerminate); },
     [] {
         char text[32];
         std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(std::get_terminate()));
         return std::string(text);
     }},
    {"new handler", [] { std::set_new_handler(applicationNewHandler); },
     [] {
         char text[32];
         std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(std::get_new_handler()));
         return std::string(text);
     }},
    {"OpenSSL providers",
     [] {
         // The legacy provider beside the default one, as an application that reads old keys
         // loads them.
         OSSL_PROVIDER_load(OSSL_LIB_CTX_get0_global_default(), "default");
         OSSL_PROVIDER_load(OSSL_LIB_CTX_get0_global_default(), "legacy");
     },
     [] {
         std::string names;
         OSSL_PROVIDER_do_all(OSSL_LIB_CTX_get0_global_default(), listProvider, &names);
         return names;
     }},
    {"the thread's OpenSSL library context",
     [] {
         gApplicationContext = OSSL_LIB_CTX_new();
         OSSL_LIB_CTX_set0_default(gApplicationContext);
     },
     [] {
         char text[32];
         std::snprintf(text, sizeof text, "%p",
                       static_cast<void*>(OSSL_LIB_CTX_set0_default(nullptr)));
         return std::string(text);
     }},
    {"the thread's OpenSSL error queue", [] { ERR_clear_error(); },
     [] {
         const char* file = nullptr;
         int line = 0;
         const unsigned long error = ERR_peek_error_line(&file, &line);
         if (error == 0) return std::string("empty");
         char reason[256];
         ERR_error_string_n(error, reason, sizeof reason);
         return std::string(reason) + " (" + (file != nullptr ? file : "?") + ":" +
                std::to_string(line) + ")";
     }},
};

// ---- what the application does with each library -----------------------------------------

void quietCoreLog(const vorna_client_log_record*, void*) {}
int32_t quietBrokerLog(uint64_t, int32_t, int32_t, const char*, va_list) {
    return 0;
}

// Whether every export the application uses was found.
template <typename... F>
bool allBound(const F... functions) {
    if ((... && (functions != nullptr))) return true;
    std::fprintf(stderr, "an export is missing\n");
    return false;
}

// The core library: a start-up, calls that need no session, and its exit.
bool useTheCoreLibrary() {
    const LoadedLibrary library(kCoreLibrary);
    if (!library.loaded()) return std::fprintf(stderr, "%s\n", library.error().c_str()), false;
    auto init = library.bind<decltype(&vorna_client_init)>("vorna_client_init");
    auto log =
        library.bind<int32_t (*)(uint32_t, int32_t, int32_t, const char*)>("vorna_client_log");
    auto info =
        library.bind<int32_t (*)(uint32_t, char*, uint32_t*)>("vorna_client_session_info_get");
    auto address = library.bind<int32_t (*)(char*)>("vorna_client_local_ip_address_get");
    auto exit = library.bind<decltype(&vorna_client_exit)>("vorna_client_exit");
    if (!allBound(init, log, info, address, exit)) return false;
    static vorna_client_init_params params{};
    params.flags = VORNA_CLIENT_INIT_LOG_FIELDS;
    params.app_name = "host_state_test";
    params.filter_mode = 3;
    params.log_callback = quietCoreLog;
    if (init(&params) != 0) return std::fprintf(stderr, "vorna_client_init failed\n"), false;
    log(0, 2, 0, "from the application");
    char text[256] = "";
    uint32_t length = sizeof text;
    info(0, text, &length);
    char ip[256] = "";
    address(ip);
    exit();
    return true;
}

// The broker library: a handle, a request to an address where nothing listens, and its end.
bool useTheBrokerLibrary() {
    const LoadedLibrary library(kBrokerLibrary);
    if (!library.loaded()) return std::fprintf(stderr, "%s\n", library.error().c_str()), false;
    auto setLog =
        library.bind<decltype(&vorna_broker_set_log_function)>("vorna_broker_set_log_function");
    auto create = library.bind<decltype(&vorna_broker_create)>("vorna_broker_create");
    auto setInfo =
        library.bind<decltype(&vorna_broker_set_client_info)>("vorna_broker_set_client_info");
    auto setAddress =
        library.bind<decltype(&vorna_broker_set_broker_address)>("vorna_broker_set_broker_address");
    auto authMethod =
        library.bind<decltype(&vorna_broker_get_auth_method)>("vorna_broker_get_auth_method");
    auto destroy = library.bind<decltype(&vorna_broker_free)>("vorna_broker_free");
    if (!allBound(setLog, create, setInfo, setAddress, authMethod, destroy)) return false;
    setLog(quietBrokerLog);
    vorna_broker_handle_t handle = nullptr;
    if (create(VORNA_BROKER_TYPE_VORN, &handle) != VORNA_BROKER_ERROR_NONE) {
        return std::fprintf(stderr, "vorna_broker_create failed\n"), false;
    }
    const vorna::testing::ClosedLoopbackPort nobody;
    setInfo(handle, "Host State Test", "1.0", "linux");
    setAddress(handle, "127.0.0.1", std::to_string(nobody.port()).c_str());
    int32_t method = 0;
    const int32_t refused = authMethod(handle, &method);
    destroy(handle);
    if (refused != VORNA_BROKER_ERROR_CONNECT_REFUSED) {
        return std::fprintf(stderr, "the request gave %d\n", refused), false;
    }
    return true;
}

// The lines of `text` that `other` does not have: of a reading of several lines (the
// environment), what changed; of a one-line reading, itself.
std::string onlyIn(const std::string& text, const std::string& other) {
    if (text.find('\n') == std::string::npos) return text;
    std::string lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (other.find(line + "\n") == std::string::npos) lines += line + "; ";
    }
    return lines;
}

// In a process of its own: the application's settings made, the library used, and every
// setting read again. Ends with 0 when each reads as it did before.
[[noreturn]] void settingsAroundALibrary(bool (*use)()) {
    for (const Setting& setting : kSettings) setting.makeApplicationsOwn();
    std::vector<std::string> before;
    for (const Setting& setting : kSettings) before.push_back(setting.read());
    const bool used = use();
    int changed = 0;
    for (size_t i = 0; i < std::size(kSettings); ++i) {
        const std::string after = kSettings[i].read();
        if (after == before[i]) continue;
        std::fprintf(stderr, "%s: was \"%s\", is \"%s\"\n", kSettings[i].name,
                     onlyIn(before[i], after).c_str(), onlyIn(after, before[i]).c_str());
        ++changed;
    }
    std::fflush(stderr);
    std::_Exit(!used ? 2 : changed != 0 ? 1 : 0);
}

TEST(HostProcessState, TheCoreLibraryLeavesTheApplicationsSettingsAsTheyWere) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(settingsAroundALibrary(useTheCoreLibrary), ::testing::ExitedWithCode(0), "");
}

TEST(HostProcessState, TheBrokerLibraryLeavesTheApplicationsSettingsAsTheyWere) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(settingsAroundALibrary(useTheBrokerLibrary), ::testing::ExitedWithCode(0), "");
}

}  // namespace
