// Loads the built shared library the way an application does and checks what it exports.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

const char* const kLibrary = VORNA_CORE_LIBRARY;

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

// The only C++ symbol the library's interface names.
const std::set<std::string> kCxxExports = {"_Z30vorna_client_log_file_path_getv"};

std::set<std::string> definedDynamicSymbols() {
    std::string command = std::string("nm -D --defined-only ") + kLibrary;
    FILE* pipe = popen(command.c_str(), "r");
    std::set<std::string> names;
    char line[1024];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) {
            names.insert(name.substr(0, name.find('@')));
        }
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    return names;
}

struct Library {
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    template <typename F>
    F symbol(const char* name) {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
};

TEST(VornaCoreExportsTest, LoadsAndResolvesEveryLogExport) {
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    for (const auto& name : kLogExports) {
        EXPECT_NE(dlsym(library.handle, name.c_str()), nullptr) << name;
    }
    auto version = library.symbol<int32_t (*)()>("vorna_core_api_version_get");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 13);
}

TEST(VornaCoreExportsTest, ExportsOnlyItsCFunctionsAndTheNamedCxxOne) {
    auto names = definedDynamicSymbols();
    ASSERT_FALSE(names.empty()) << "nm gave nothing for " << kLibrary;
    for (const auto& name : kLogExports) {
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

TEST(VornaCoreExportsTest, WritesALogThroughTheExports) {
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    auto init =
        library.symbol<int32_t (*)(const char*, const char*, uint32_t)>("vorna_client_log_init");
    auto log =
        library.symbol<int32_t (*)(uint32_t, int32_t, int32_t, const char*)>("vorna_client_log");
    auto exit = library.symbol<void (*)()>("vorna_client_log_exit");
    auto path = library.symbol<const char* (*)()>("_Z30vorna_client_log_file_path_getv");
    ASSERT_TRUE(init && log && exit && path);

    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorna_core_exports_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    std::string dir = pattern + "/";
    ASSERT_EQ(init("exports_test", dir.c_str(), 2), 0);
    EXPECT_EQ(log(0, 2, 0, "through dlopen"), 0);
    std::string file = path();
    exit();
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), ::testing::HasSubstr("CLIENT :through dlopen\r\n"));
    std::filesystem::remove_all(dir);
}

TEST(VornaCoreExportsTest, GivesDisconnectCauseTexts) {
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    auto text = library.symbol<const char* (*)(uint32_t)>("vorna_disconnect_cause_get_debug_str");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text(1027), "device:internal: Vorna lost");
    EXPECT_STREQ(text(4711), "unknown");
}

}  // namespace
