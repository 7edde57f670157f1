// In-memory code signatures for tests: libraries are entries with a fixed verdict and symbols.
#pragma once

#include <map>
#include <string>

#include "platform/code_signature.h"

namespace vorna::platform {

class FakeCodeSignature : public ICodeSignature {
public:
    struct Library {
        std::string path;
        SignatureReport report;
        std::map<std::string, void*> symbols;
        uint32_t load_error = 0;  // non-zero makes loading fail with it
    };
    std::map<std::string, Library> libraries;  // by name
    int loads = 0;

    std::unique_ptr<ILibraryFile> open(const std::string& name, bool, uint32_t& error) override {
        auto it = libraries.find(name);
        if (it == libraries.end()) {
            error = kModuleNotFound;
            return nullptr;
        }
        error = 0;
        return std::make_unique<File>(*this, it->second);
    }

private:
    class File : public ILibraryFile {
    public:
        File(FakeCodeSignature& owner, const Library& library) : owner_(owner), library_(library) {}
        const std::string& path() const override { return library_.path; }
        SignatureReport verify() override { return library_.report; }
        bool load(uint32_t& error) override {
            if (loaded_) {
                return true;
            }
            error = library_.load_error;
            loaded_ = error == 0;
            owner_.loads += loaded_ ? 1 : 0;
            return loaded_;
        }
        bool loaded() const override { return loaded_; }
        void* symbol(const std::string& name) override {
            auto it = library_.symbols.find(name);
            return loaded_ && it != library_.symbols.end() ? it->second : nullptr;
        }

    private:
        FakeCodeSignature& owner_;
        Library library_;
        bool loaded_ = false;
    };
};

}  // namespace vorna::platform
