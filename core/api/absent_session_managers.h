// Stand-ins for the session's managers whose subsystems are not in this build yet. Each one
// logs once, when the session starts it, that its subsystem is absent, and answers the
// session's open, activate and reset at once with its own event bits, so a session runs with
// the channels that exist. A subsystem that lands replaces its stand-in in the library's
// manager table (library_managers.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/api/session_managers.h"

namespace vorna::session {

// Logs "<name>: not in this build" once per start of the stand-in.
void logAbsentManager(const char* name);

// The bits one manager reports its open, activation and reset with.
struct AbsentManagerBits {
    uint32_t open;
    uint32_t active;
    uint32_t reset;
};

// open/activate/reset answered at once through the callback the session opened it with.
template <typename Interface>
class AbsentMediaManager : public Interface {
public:
    AbsentMediaManager(const char* name, AbsentManagerBits bits) : name_(name), bits_(bits) {}

    int32_t open(ManagerCallback callback, void* context) override {
        {
            std::lock_guard<std::mutex> lock(lock_);
            callback_ = callback;
            context_ = context;
        }
        report(bits_.open);
        return 0;
    }
    int32_t activate() override {
        report(bits_.active);
        return 0;
    }
    int32_t reset() override {
        report(bits_.reset);
        return 0;
    }

protected:
    void announce() const { logAbsentManager(name_); }

private:
    void report(uint32_t flags) {
        ManagerCallback callback;
        void* context;
        {
            std::lock_guard<std::mutex> lock(lock_);
            callback = callback_;
            context = context_;
        }
        if (callback != nullptr) callback(context, flags, nullptr);
    }

    const char* name_;
    AbsentManagerBits bits_;
    std::mutex lock_;
    ManagerCallback callback_ = nullptr;
    void* context_ = nullptr;
};

class AbsentUsbManager final : public AbsentMediaManager<IUsbManager> {
public:
    AbsentUsbManager() : AbsentMediaManager("USB manager", {0x2, 0x8, 0x1}) {}
    int32_t sessionInit() override {
        announce();
        return 0;
    }
    void sessionShutdown() override {}
    void setHoipController(HoipControllerPtr) override {}
    void clearHoipController() override {}
};

class AbsentKmpManager final : public AbsentMediaManager<IKmpManager> {
public:
    AbsentKmpManager() : AbsentMediaManager("keyboard/mouse manager", {0x2, 0x10, 0x1}) {}
    int32_t init() override {
        announce();
        return 0;
    }
    void exit() override {}
    void setSessionTeardown() override {}
    HoipControllerPtr getHoipController() override { return nullptr; }
};

class AbsentImagingManager final : public AbsentMediaManager<IImagingManager> {
public:
    AbsentImagingManager() : AbsentMediaManager("imaging manager", {0x2, 0x8, 0x1}) {}
    void init() override { announce(); }
    void deinit() override {}
    void registerEventCallback(ImagingEventCallback, void*) override {}
    int32_t sendStandbyRequest(bool) override { return kNotNegotiated; }

private:
    static constexpr int32_t kNotNegotiated = -511;
};

class AbsentAudioManager final : public AbsentMediaManager<IAudioManager> {
public:
    AbsentAudioManager() : AbsentMediaManager("audio manager", {0x2, 0x10, 0x1}) {}
    int32_t init(const AudioStartup&) override {
        announce();
        return 0;
    }
    void exit() override {}
    int32_t processStandbyRequest(bool) override { return kNotNegotiated; }

private:
    static constexpr int32_t kNotNegotiated = -511;
};

class AbsentDdcManager final : public AbsentMediaManager<IDdcManager> {
public:
    AbsentDdcManager() : AbsentMediaManager("DDC manager", {0x2, 0x8, 0x1}) {}
    int32_t init() override {
        announce();
        return 0;
    }
    void exit() override {}
};

class AbsentDesktopManager final : public AbsentMediaManager<IDesktopManager> {
public:
    AbsentDesktopManager() : AbsentMediaManager("desktop manager", {0x1, 0x2, 0x4}) {}
    int32_t init() override {
        announce();
        return 0;
    }
    void exit() override {}
    void profileApply() override {}
};

class AbsentVchanManager final : public AbsentMediaManager<IVchanManager> {
public:
    AbsentVchanManager() : AbsentMediaManager("virtual channel manager", {0x2, 0x10, 0x1}) {}
    int32_t init(const std::string&) override {
        announce();
        return 0;
    }
    void exit() override {}
};

// Collaboration: events are values (1 open, 2 activate, 4 reset), answered at once.
class AbsentCollaboration final : public IMgmtCollaboration {
public:
    AbsentCollaboration();
    void open(std::function<void(uint32_t event)> events) override;
    bool isOpen() override { return open_.load(); }
    void activate() override;
    bool isActive() override { return active_.load(); }
    void reset() override;
    void setCollaborationInfoCallback(CollaborationInfoCallback) override {}
    void showUi(uint32_t, uint32_t, uint32_t) override {}

private:
    void report(uint32_t event);

    std::mutex lock_;
    std::function<void(uint32_t)> events_;
    std::atomic<bool> open_{false};
    std::atomic<bool> active_{false};
};

}  // namespace vorna::session
