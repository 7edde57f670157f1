// Negotiates the values of named capabilities that this codec and its peer both support.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "core/imaging/imaging_log.h"

namespace vorna::imaging {

class CapabilityMatcher {
public:
    // capabilityKeys: keys whose values must match, in matching order; groupKeys: names of
    // alternative capability groups, most preferred first.
    CapabilityMatcher(ImagingLoggerPtr logger, std::vector<std::string> capabilityKeys,
                      std::vector<std::string> groupKeys);

    void setLocalCapabilities(const Json::Value& document);
    void setLocalCapabilities(const std::string& text);
    std::string getLocalCapabilities() const;

    // Matches the local document against the peer's; true when every key has a common value.
    bool match(const std::string& peerText);
    // After a match: whether one peer group still offers every negotiated value.
    bool checkPeerCompatibility(const std::string& peerText);

    bool isNegotiated() const;
    std::string getNegotiatedCapabilities() const;
    bool hasNegotiatedValue(const std::string& key, const std::string& value) const;
    void resetNegotiation();

private:
    std::vector<Json::Value> candidates(const Json::Value& mine, const Json::Value& theirs) const;
    std::vector<const Json::Value*> groupsOf(const Json::Value& document) const;
    bool candidateOf(const Json::Value& a, const Json::Value& b, Json::Value& result) const;

    ImagingLoggerPtr logger_;
    const std::vector<std::string> capabilityKeys_;
    const std::vector<std::string> groupKeys_;
    mutable std::mutex mutex_;
    bool negotiated_ = false;
    Json::Value localDocument_;
    Json::Value negotiatedDocument_;
};

}  // namespace vorna::imaging
