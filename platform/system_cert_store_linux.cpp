#include <fstream>
#include <sstream>

#include "platform/system_cert_store.h"

namespace vorna::platform {
namespace {

constexpr std::string_view kDefaultBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

class BundleCertStore final : public ISystemCertStore {
public:
    explicit BundleCertStore(std::string bundle_path)
        : bundle_path_(bundle_path.empty() ? std::string(kDefaultBundle) : std::move(bundle_path)) {
    }

    bool enumerate(std::string_view store_name,
                   std::vector<std::string>& pem_certificates) override {
        if (store_name == "CA") {
            return true;  // Debian keeps no separate store of intermediates
        }
        if (store_name != "ROOT") {
            return false;
        }
        std::ifstream in(bundle_path_, std::ios::binary);
        if (!in) {
            return false;
        }
        std::ostringstream text;
        text << in.rdbuf();
        split_blocks(text.str(), pem_certificates);
        return true;
    }

private:
    static void split_blocks(const std::string& bundle, std::vector<std::string>& out) {
        size_t pos = 0;
        while ((pos = bundle.find(kBegin, pos)) != std::string::npos) {
            size_t end = bundle.find(kEnd, pos);
            if (end == std::string::npos) {
                break;
            }
            end += kEnd.size();
            out.emplace_back(bundle, pos, end - pos);
            pos = end;
        }
    }

    std::string bundle_path_;
};

}  // namespace

std::unique_ptr<ISystemCertStore> make_system_cert_store(std::string bundle_path) {
    return std::make_unique<BundleCertStore>(std::move(bundle_path));
}

}  // namespace vorna::platform
