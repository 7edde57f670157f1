// A shared library opened as an application opens it (dlopen, RTLD_NOW | RTLD_LOCAL unless told
// another mode, such as RTLD_GLOBAL for an application that lends its symbols to the libraries it
// loads later) and closed when this goes. bind() finds an exported function by name: null when
// the library has none.
#pragma once

#include <dlfcn.h>

#include <string>

namespace vorna::testing {

class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::string& path, int mode = RTLD_NOW | RTLD_LOCAL)
        : handle_(dlopen(path.c_str(), mode)) {
        if (handle_ == nullptr) {
            const char* error = dlerror();
            error_ = error != nullptr ? error : "dlopen failed";
        }
    }
    ~LoadedLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // dlerror()'s text when the open failed.
    const std::string& error() const { return error_; }
    void* handle() const { return handle_; }

    template <typename F>
    F bind(const char* name) const {
        return handle_ != nullptr ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
    }

private:
    void* handle_;
    std::string error_;
};

}  // namespace vorna::testing
