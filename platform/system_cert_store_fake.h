// In-memory system certificate stores for tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/system_cert_store.h"

namespace vorna::platform {

class FakeSystemCertStore : public ISystemCertStore {
public:
    std::map<std::string, std::vector<std::string>, std::less<>> stores;
    // Stores with friendly names and keys; entries() prefers them, enumerate() ignores them.
    std::map<std::string, std::vector<SystemCertEntry>, std::less<>> entry_stores;

    bool entries(std::string_view store_name, std::vector<SystemCertEntry>& out) override {
        auto it = entry_stores.find(store_name);
        if (it == entry_stores.end()) return ISystemCertStore::entries(store_name, out);
        out.insert(out.end(), it->second.begin(), it->second.end());
        return true;
    }

    bool enumerate(std::string_view store_name,
                   std::vector<std::string>& pem_certificates) override {
        auto it = stores.find(store_name);
        if (it == stores.end()) {
            return false;
        }
        pem_certificates.insert(pem_certificates.end(), it->second.begin(), it->second.end());
        return true;
    }
};

}  // namespace vorna::platform
