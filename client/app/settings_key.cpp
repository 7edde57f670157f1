#include "client/app/settings_key.h"

#include <stdexcept>

namespace vorna::app {

SettingsKey::SettingsKey(std::vector<std::string_view> groups, std::string_view name)
    : groups_(std::move(groups)), name_(name) {
    checkNotEmpty(name_);
    if (groups_.size() == 1 && groups_.front().empty()) {
        groups_.clear();
    }
    // An empty outer group is allowed: it is skipped when the groups are entered.
    if (!groups_.empty()) {
        checkNoSlash(groups_.front());
    }
    for (size_t i = 1; i < groups_.size(); ++i) {
        checkName(groups_[i]);
    }
}

SettingsKey SettingsKey::parent() const {
    SettingsKey key;
    key.groups_ = groups_;
    key.name_ = name_;
    if (!key.groups_.empty()) {
        key.groups_.pop_back();
    }
    return key;
}

void SettingsKey::checkName(std::string_view name) {
    checkNotEmpty(name);
    checkNoSlash(name);
}

void SettingsKey::checkNotEmpty(std::string_view name) {
    if (name.empty()) {
        throw std::runtime_error("String should not be empty");
    }
}

void SettingsKey::checkNoSlash(std::string_view name) {
    if (name.find('/') != std::string_view::npos) {
        throw std::runtime_error("String should not have a slash");
    }
}

}  // namespace vorna::app
