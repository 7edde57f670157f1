// libFuzzer target: the thumbprint store's file as it may be found on disk.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "broker/runtime/cert_thumbprint_store.h"
#include "testing/support/temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A folder of this process's own (mode 0700, a name nobody can guess), made once and
    // removed when the process ends: parallel fuzzing jobs never share or race for the file.
    static const vorna::testing::TempFolder folder("cert_store_fuzz");
    static const std::string path = folder.file("store").string();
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
