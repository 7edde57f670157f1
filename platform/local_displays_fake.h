// In-memory displays for tests: the test sets the displays, the EDIDs by monitor name and
// the outcome of a mode change, and reads back the modes that were asked for.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/local_displays.h"

namespace vorna::platform {

class FakeLocalDisplays final : public ILocalDisplays {
public:
    std::vector<LocalDisplay> displayList;
    std::map<std::string, std::vector<uint8_t>> edids;   // a monitor without one has no EDID
    std::map<std::string, EdidReadStatus> edidFailures;  // forced outcomes by monitor
    ModeChangeResult modeChange{ModeChangeStatus::Applied, 0};
    std::vector<std::pair<uint32_t, uint32_t>> requestedModes;

    std::vector<LocalDisplay> displays() override {
        std::lock_guard lock(mutex_);
        return displayList;
    }

    EdidReadStatus readEdid(const std::string& monitor, std::vector<uint8_t>& bytes) override {
        std::lock_guard lock(mutex_);
        bytes.clear();
        if (auto failure = edidFailures.find(monitor); failure != edidFailures.end()) {
            return failure->second;
        }
        if (!knowsMonitor(monitor)) return EdidReadStatus::NoMonitor;
        auto edid = edids.find(monitor);
        if (edid == edids.end()) return EdidReadStatus::NoEdid;
        bytes = edid->second;
        return EdidReadStatus::Read;
    }

    ModeChangeResult setPrimaryMode(uint32_t width, uint32_t height) override {
        std::lock_guard lock(mutex_);
        requestedModes.emplace_back(width, height);
        return modeChange;
    }

    // A display with one monitor of the same name, attached and lit.
    static LocalDisplay display(const std::string& name, int32_t x, int32_t y, uint32_t width,
                                uint32_t height, bool primary = false) {
        LocalDisplay d;
        d.name = name;
        d.attachedToDesktop = true;
        d.primary = primary;
        d.geometry = DisplayGeometry{x, y, width, height};
        d.monitors.push_back(LocalMonitor{name, true, true});
        return d;
    }

private:
    bool knowsMonitor(const std::string& name) const {
        for (const LocalDisplay& d : displayList) {
            for (const LocalMonitor& m : d.monitors) {
                if (m.name == name) return true;
            }
        }
        return false;
    }

    std::mutex mutex_;
};

}  // namespace vorna::platform
