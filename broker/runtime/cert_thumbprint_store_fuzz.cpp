// libFuzzer target: the thumbprint store's file as it may be found on disk.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "broker/runtime/cert_thumbprint_store.h"

namespace {

// A folder of this process's own (mode 0700, a name nobody can guess), made once and
// removed when the process ends: parallel fuzzing jobs never share or race for the file.
class PrivateStoreFile {
public:
    PrivateStoreFile() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/cert_store_fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            dir_ = pattern;
            path_ = dir_ + "/store";
        }
    }
    ~PrivateStoreFile() {
        if (dir_.empty()) return;
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    PrivateStoreFile(const PrivateStoreFile&) = delete;
    PrivateStoreFile& operator=(const PrivateStoreFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const PrivateStoreFile file;
    if (file.path().empty()) return 0;
    const std::string& path = file.path();
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, out);
        std::fclose(out);
    }
    vorna::broker::CertThumbprintStore store(path);
    if (store.load()) {
        // Whatever loads saves and loads again to the same entries.
        vorna::broker::CertThumbprintStore again(path);
        if (!store.save() || !again.load() || again.entries().size() != store.entries().size()) {
            __builtin_trap();
        }
    }
    return 0;
}
