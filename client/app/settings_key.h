#pragma once
// Names one setting: a path of groups (outermost first) and a key name inside the innermost.

#include <string_view>
#include <vector>

namespace vorna::app {

class SettingsKey {
public:
    // Throws std::runtime_error for an empty name, an empty inner group or a group with '/'.
    SettingsKey(std::vector<std::string_view> groups, std::string_view name);
    explicit SettingsKey(std::string_view name) : SettingsKey({}, name) {}

    const std::vector<std::string_view>& groups() const { return groups_; }
    std::string_view name() const { return name_; }

    SettingsKey parent() const;
    bool isTopLevel() const { return groups_.empty(); }

    static void checkName(std::string_view name);
    static void checkNotEmpty(std::string_view name);
    static void checkNoSlash(std::string_view name);

    bool operator==(const SettingsKey& other) const = default;

private:
    SettingsKey() = default;
    std::vector<std::string_view> groups_;
    std::string_view name_;
};

}  // namespace vorna::app
