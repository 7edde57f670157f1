#include <map>

#include "broker/transport/cert_validator_state.h"
#include "broker/transport/tls_handles.h"

namespace broker_link::cert_validation {
namespace {

class MemoryThumbprintStore final : public ICertThumbprintStore {
public:
    void add(const std::string& host, X509* certificate, uint8_t flag) override {
        if (entries_.count(host) != 0) {
            return;  // the first certificate met for a host stays
        }
        std::string thumbprint = tls::sha1_thumbprint(certificate);
        if (!thumbprint.empty()) {
            entries_.emplace(host, Entry{flag, std::move(thumbprint)});
        }
    }

    int check(const std::string& host, X509* certificate) const override {
        auto it = entries_.find(host);
        if (it == entries_.end()) {
            return THUMBPRINT_UNKNOWN_HOST;
        }
        if (it->second.thumbprint == tls::sha1_thumbprint(certificate)) {
            return THUMBPRINT_SAME;
        }
        return it->second.flag != 0 ? THUMBPRINT_OTHER_FLAGGED : THUMBPRINT_OTHER;
    }

    bool load() override { return true; }
    bool save() override { return true; }

private:
    struct Entry {
        uint32_t flag;
        std::string thumbprint;
    };
    std::map<std::string, Entry> entries_;
};

}  // namespace

std::shared_ptr<ICertThumbprintStore> make_memory_thumbprint_store() {
    return std::make_shared<MemoryThumbprintStore>();
}

}  // namespace broker_link::cert_validation
