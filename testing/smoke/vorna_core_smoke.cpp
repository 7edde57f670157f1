// Loads the core library as an application does, opens its event log through the exported
// functions, writes a few entries, closes the log, says where the file went and whether every
// entry reached it (exit status 1 when one is missing).
//
//   vorna_core_smoke [--log-folder DIR] [--library PATH]
//
// Without --log-folder the log goes to "$TMPDIR/vorna_core_smoke/" (or /tmp when TMPDIR is
// not set).
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testing/support/built_file.h"

namespace {

struct CoreLibrary {
    void* handle = nullptr;
    int32_t (*logInit)(const char*, const char*, uint32_t) = nullptr;
    int32_t (*log)(uint32_t, int32_t, int32_t, const char*) = nullptr;
    int32_t (*setSessionLogId)(const char*) = nullptr;
    void (*logExit)() = nullptr;
    const char* (*logFilePath)() = nullptr;
    int32_t (*apiVersion)() = nullptr;

    ~CoreLibrary() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }

    template <typename F>
    bool bind(F& function, const char* name) {
        function = reinterpret_cast<F>(dlsym(handle, name));
        if (function == nullptr) {
            std::fprintf(stderr, "vorna_core_smoke: %s is not exported\n", name);
        }
        return function != nullptr;
    }

    bool load(const char* path) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "vorna_core_smoke: cannot load %s: %s\n", path, dlerror());
            return false;
        }
        return bind(logInit, "vorna_client_log_init") && bind(log, "vorna_client_log") &&
               bind(setSessionLogId, "vorna_client_log_set_session_log_id") &&
               bind(logExit, "vorna_client_log_exit") &&
               bind(logFilePath, "_Z30vorna_client_log_file_path_getv") &&
               bind(apiVersion, "vorna_core_api_version_get");
    }
};

std::string defaultFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder + "vorna_core_smoke/";
}

int countLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    int lines = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
    }
    return lines;
}

// How many of `texts` stand in the file at `path`, each on a line of its own.
int countEntries(const std::string& path, const std::vector<std::string>& texts) {
    std::ifstream in(path, std::ios::binary);
    std::vector<bool> found(texts.size(), false);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // lines end in CR LF
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::string& text = texts[i];
            if (line.size() >= text.size() &&
                line.compare(line.size() - text.size(), text.size(), text) == 0) {
                found[i] = true;
            }
        }
    }
    return static_cast<int>(std::count(found.begin(), found.end(), true));
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder = defaultFolder();
    // By default the library the build made (the define is its path relative to this program).
    const std::string built = vorna::testing::builtFile(VORNA_CORE_LIBRARY);
    const char* library = std::getenv("VORNA_CORE_LIBRARY");
    if (library == nullptr) {
        library = built.c_str();
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--log-folder") == 0) {
            folder = argv[i + 1];
        } else if (std::strcmp(argv[i], "--library") == 0) {
            library = argv[i + 1];
        }
    }

    CoreLibrary core;
    if (!core.load(library)) {
        return 1;
    }
    std::printf("Loaded %s (core API version %d)\n", library, core.apiVersion());

    int32_t result = core.logInit("vorna_core_smoke", folder.c_str(), 2);
    if (result != 0) {
        std::fprintf(stderr, "vorna_core_smoke: vorna_client_log_init failed with %d\n", result);
        return 1;
    }
    std::printf("Opened the event log in %s\n", folder.c_str());

    core.setSessionLogId("5a0e4c7b-0d1f-4a2e-9b3c-7d8e9f0a1b2c");
    const char* sources[] = {"client", "video", "audio", "USB", "keyboard/mouse", "broker"};
    // What each entry must read as in the file, its line break made a blank.
    std::vector<std::string> written;
    for (uint32_t source = 0; source < 6; ++source) {
        std::string text = "smoke entry from the " + std::string(sources[source]) + " source";
        core.log(source, 2, 0, text.c_str());
        written.push_back(":" + text);
    }
    core.log(0, 1, -504, "an error entry with a result code,\nand a line break made blank");
    written.push_back(":an error entry with a result code, and a line break made blank");
    std::printf("Wrote %zu entries through vorna_client_log\n", written.size());

    std::string path = core.logFilePath();
    core.logExit();
    std::printf("Closed the log; the file has %d lines:\n%s\n", countLines(path), path.c_str());
    const int found = countEntries(path, written);
    std::printf("Found %d of the %zu entries in the file\n", found, written.size());
    return found == static_cast<int>(written.size()) ? 0 : 1;
}
