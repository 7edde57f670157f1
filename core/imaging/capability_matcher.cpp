#include "core/imaging/capability_matcher.h"

#include <array>
#include <set>
#include <stdexcept>
#include <string_view>

#include "core/imaging/json_utils.h"
#include "core/runtime/quil_result.h"

namespace vorna::imaging {
namespace {

// Values that say nothing about what a side can actually do.
constexpr std::array<std::string_view, 4> kNeverMatched{"", "*", "Supported", "Unsupported"};

// [this side has groups][peer has groups]
constexpr const char* kGroupMessages[2][2] = {
    {"Capability match: this and peer codecs do not have distinct capability groups",
     "Capability match: peer codec has distinct capability groups, this codec does not"},
    {"Capability match: this codec has distinct capability groups, peer codec does not",
     "Capability match: this and peer codecs have distinct capability groups"},
};

constexpr int32_t kParseFailure = QUIL_ERR_FAILURE;

bool hasMember(const Json::Value& v, const std::string& key) {
    return v.isObject() && v.isMember(key);
}

// String elements of an array, or string member values of an object; nothing otherwise.
std::set<std::string> valuesOf(const Json::Value& v) {
    std::set<std::string> values;
    if (!v.isArray() && !v.isObject()) return values;
    for (const auto& element : v) {
        if (element.isString()) values.insert(element.asString());
    }
    return values;
}

}  // namespace

CapabilityMatcher::CapabilityMatcher(ImagingLoggerPtr logger,
                                     std::vector<std::string> capabilityKeys,
                                     std::vector<std::string> groupKeys)
    : logger_(std::move(logger)),
      capabilityKeys_(std::move(capabilityKeys)),
      groupKeys_(std::move(groupKeys)) {
    if (!logger_) throw std::invalid_argument("Capability Matcher requires a logger");
}

void CapabilityMatcher::setLocalCapabilities(const Json::Value& document) {
    std::lock_guard lock(mutex_);
    localDocument_ = document;
    negotiated_ = false;
    negotiatedDocument_ = Json::Value();
}

void CapabilityMatcher::setLocalCapabilities(const std::string& text) {
    std::lock_guard lock(mutex_);
    negotiated_ = false;
    if (!parseJson(text, localDocument_)) {
        logError(*logger_, kParseFailure, "Parsing local capabilities failed");
        localDocument_ = Json::Value();
    }
    negotiatedDocument_ = Json::Value();
}

std::string CapabilityMatcher::getLocalCapabilities() const {
    std::lock_guard lock(mutex_);
    return styledJson(localDocument_);
}

std::vector<const Json::Value*> CapabilityMatcher::groupsOf(const Json::Value& document) const {
    std::vector<const Json::Value*> groups;
    for (const auto& key : groupKeys_) {
        if (hasMember(document, key)) groups.push_back(&document[key]);
    }
    if (groups.empty()) groups.push_back(&document);
    return groups;
}

bool CapabilityMatcher::candidateOf(const Json::Value& a, const Json::Value& b,
                                    Json::Value& result) const {
    result = Json::Value(Json::objectValue);
    for (const auto& key : capabilityKeys_) {
        if (!hasMember(a, key) || !hasMember(b, key)) continue;
        const std::set<std::string> ours = valuesOf(a[key]);
        const std::set<std::string> theirs = valuesOf(b[key]);
        Json::Value common(Json::arrayValue);
        for (const auto& value : ours) {  // ascending byte order
            if (!theirs.count(value)) continue;
            bool meaningless = false;
            for (auto never : kNeverMatched) meaningless = meaningless || value == never;
            if (!meaningless) common.append(value);
        }
        if (!common.empty()) result[key] = common;
    }
    for (const auto& key : capabilityKeys_) {
        if (!result.isMember(key)) return false;
    }
    return true;
}

std::vector<Json::Value> CapabilityMatcher::candidates(const Json::Value& mine,
                                                       const Json::Value& theirs) const {
    const auto ourGroups = groupsOf(mine);
    const auto theirGroups = groupsOf(theirs);
    const bool weHaveGroups = ourGroups.front() != &mine;
    const bool theyHaveGroups = theirGroups.front() != &theirs;
    logAt(*logger_, kLogDebug, kGroupMessages[weHaveGroups][theyHaveGroups]);

    std::vector<Json::Value> found;
    for (const auto* ours : ourGroups) {
        for (const auto* other : theirGroups) {
            Json::Value candidate;
            if (candidateOf(*ours, *other, candidate)) found.push_back(std::move(candidate));
        }
    }
    return found;
}

bool CapabilityMatcher::match(const std::string& peerText) {
    Json::Value peer;
    if (!parseJson(peerText, peer)) {
        logError(*logger_, kParseFailure, "Parsing peer capabilities failed");
        return false;
    }
    logAt(*logger_, kLogDebug, "Performing capability match");
    std::lock_guard lock(mutex_);
    negotiated_ = false;
    negotiatedDocument_ = Json::Value();

    std::vector<Json::Value> found = candidates(localDocument_, peer);
    if (found.empty()) {
        logAt(*logger_, kLogInfo,
              "vorna::imaging::CapabilityMatcher::match Failed to match capabilities");
        if (admits(*logger_, kLogDebug)) {
            logAt(*logger_, kLogDebug, "#### Local capabilities:");
            logAt(*logger_, kLogDebug, styledJson(localDocument_));
            logAt(*logger_, kLogDebug, "#### Peer capabilities:");
            logAt(*logger_, kLogDebug, styledJson(peer));
        }
        return false;
    }
    logAt(*logger_, kLogDebug,
          "vorna::imaging::CapabilityMatcher::match Successfully matched capabilities");
    negotiated_ = true;
    negotiatedDocument_ = std::move(found.front());  // most preferred local, then peer group
    return true;
}

bool CapabilityMatcher::checkPeerCompatibility(const std::string& peerText) {
    std::lock_guard lock(mutex_);
    Json::Value peer;
    if (!negotiated_ || !parseJson(peerText, peer)) {
        logError(*logger_, kParseFailure, "Parsing peer capabilities failed");
        return false;
    }
    logAt(*logger_, kLogDebug, "Checking peer codec capabilities for compatibility");
    bool compatible = false;
    for (const auto& candidate : candidates(negotiatedDocument_, peer)) {
        compatible = compatible || candidate == negotiatedDocument_;
    }
    logAt(*logger_, kLogDebug,
          compatible ? "Peer codec is compatible" : "Peer codec is not compatible");
    return compatible;
}

bool CapabilityMatcher::isNegotiated() const {
    std::lock_guard lock(mutex_);
    return negotiated_;
}

std::string CapabilityMatcher::getNegotiatedCapabilities() const {
    std::lock_guard lock(mutex_);
    return negotiated_ ? styledJson(negotiatedDocument_) : "{}";
}

bool CapabilityMatcher::hasNegotiatedValue(const std::string& key, const std::string& value) const {
    std::lock_guard lock(mutex_);
    if (!negotiated_ || !hasMember(negotiatedDocument_, key)) return false;
    const Json::Value& values = negotiatedDocument_[key];
    if (!values.isArray()) return false;
    for (const auto& element : values) {
        if (element.isString() && element.asString() == value) return true;
    }
    return false;
}

void CapabilityMatcher::resetNegotiation() {
    std::lock_guard lock(mutex_);
    negotiated_ = false;
    negotiatedDocument_ = Json::Value();
}

}  // namespace vorna::imaging
