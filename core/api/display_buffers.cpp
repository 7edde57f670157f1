// The per-display frame-buffer table, its registration exports and the frame hand-over.
#include "core/api/display_buffers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/api/front_managers.h"
#include "core/api/sdk_client.h"
#include "core/api/soft_cursor.h"
#include "core/runtime/event_log.h"
#include "core/runtime/export_guard.h"
#include "core/runtime/quil_result.h"

namespace {

#define CLIENT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, level, code, __VA_ARGS__)

constexpr int32_t kDisplays = 4;
constexpr uint8_t kNoLinkedDisplay = 255;
constexpr size_t kPixelBytes = 4;

// Negative indexes are out of range too: they would address memory before the tables.
bool validDisplay(int32_t display) {
    return display >= 0 && display <= kVornaClientMaxDisplay;
}

// The per-display callbacks of the client object: imaging threads read them while the
// application registers. Each display's set is read and written whole under its own lock, so a
// reader never sees half of a change (the old plain callback with the new extended one); the
// callbacks are called after the lock is released.
struct DisplayCallbacks {
    std::mutex mutex;
    vorna_client_display_update_callback update = nullptr;
    vorna_client_display_update_ex_callback updateEx = nullptr;
    void* userData = nullptr;
    vorna_client_frame_stamp_callback stamp = nullptr;
    void* stampContext = nullptr;
};
std::array<DisplayCallbacks, kDisplays> gCallbacks;

// Calls of a display's application callbacks that have not returned yet. A caller counts itself
// in while it still holds the lock it read the callback under, so a clear that took the callback
// away and then waits sees every call that could still use the old context.
class CallsInFlight {
public:
    void enter(int32_t display) {
        std::lock_guard lock(mutex_);
        ++calls_[display];
        ++tOwnCalls[display];
    }
    void leave(int32_t display) {
        std::lock_guard lock(mutex_);
        --calls_[display];
        --tOwnCalls[display];
        ended_.notify_all();
    }
    // Returns when only the calling thread's own calls are left: a clear from inside one of
    // the display's callbacks cannot wait for itself.
    void waitForOthers(int32_t display) {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return calls_[display] == tOwnCalls[display]; });
    }

private:
    static thread_local std::array<int, kDisplays> tOwnCalls;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::array<int, kDisplays> calls_{};
};
thread_local std::array<int, kDisplays> CallsInFlight::tOwnCalls{};
CallsInFlight gCallsInFlight;

// One call counted from enter() to the end of the scope.
class InFlightCall {
public:
    explicit InFlightCall(int32_t display) : display_(display) { gCallsInFlight.enter(display); }
    ~InFlightCall() { gCallsInFlight.leave(display_); }
    InFlightCall(const InFlightCall&) = delete;
    InFlightCall& operator=(const InFlightCall&) = delete;

private:
    int32_t display_;
};

struct FrameBufferEntry {
    vorna_client_frame_provider_callback provider = nullptr;
    void* providerContext = nullptr;
    vorna_client_frame_queue_callback queue = nullptr;
    void* queueContext = nullptr;
    void* buffer = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t rotation = 0;
    uint32_t linkedDisplay = kNoLinkedDisplay;

    bool hasProvider() const { return provider != nullptr && providerContext != nullptr; }
    bool hasQueue() const { return queue != nullptr && queueContext != nullptr; }
};

// Held from a successful get to its release, so it is locked and unlocked by hand.
std::mutex gFrameBufferMutex;
std::array<FrameBufferEntry, kDisplays> gTable;
// Per display, changed under the frame-buffer mutex; read by its holder without taking it again.
std::array<std::atomic<uint64_t>, kDisplays> gGenerations{};

void newPicture(int32_t display) {
    gGenerations[display].fetch_add(1);
}

std::mutex gMappingMutex;
std::map<std::pair<uint32_t, uint32_t>, int32_t> gMapping;

std::mutex gCapabilitiesMutex;
std::array<std::shared_ptr<DisplayCapabilitiesHandler>, kDisplays> gCapabilities;

// Calls of the application's frame provider under way on this thread. The provider runs with
// the frame-buffer mutex held (and the cursor mutex, when the cursor draws), neither of them
// recursive: a frame-buffer export it calls is refused, not left waiting for its own thread.
thread_local int tProviderCalls = 0;

class ProviderCall {
public:
    ProviderCall() { ++tProviderCalls; }
    ~ProviderCall() { --tProviderCalls; }
    ProviderCall(const ProviderCall&) = delete;
    ProviderCall& operator=(const ProviderCall&) = delete;
};

bool calledFromProvider(const char* function) {
    if (tProviderCalls == 0) return false;
    CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_BUSY, "%s refused: called from the frame provider",
               function);
    return true;
}

void logDisplayOutOfRange(const char* function, int32_t display) {
    CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
               "%s: display ID (%d) out of range (0-%d)", function, display,
               kVornaClientMaxDisplay);
}

bool tearingDown() {
    vorna::api::SdkVornaClient* client = vorna::api::globalClient();
    return client == nullptr || client->isTearingDown();
}

void setProvider(int32_t display, vorna_client_frame_provider_callback provider, void* context) {
    std::lock_guard lock(gFrameBufferMutex);
    if (gTable[display].provider != provider || gTable[display].providerContext != context)
        newPicture(display);
    gTable[display].provider = provider;
    gTable[display].providerContext = context;
}

void setFrameQueue(int32_t display, vorna_client_frame_queue_callback queue, void* context) {
    std::lock_guard lock(gFrameBufferMutex);
    gTable[display].queue = queue;
    gTable[display].queueContext = context;
}

void setUpdateCallbacks(int32_t display, vorna_client_display_update_callback update,
                        void* userData) {
    DisplayCallbacks& callbacks = gCallbacks[display];
    std::lock_guard lock(callbacks.mutex);
    callbacks.update = update;
    callbacks.updateEx = nullptr;
    callbacks.userData = userData;
}

// The extended callback replaces the one before it; the replaced one is returned. The plain one
// goes too: another thread's plain registration may have come in since the plain form cleared it.
vorna_client_display_update_ex_callback exchangeUpdateEx(
    int32_t display, vorna_client_display_update_ex_callback updateEx, void* userData) {
    DisplayCallbacks& callbacks = gCallbacks[display];
    std::lock_guard lock(callbacks.mutex);
    callbacks.update = nullptr;
    callbacks.userData = userData;
    return std::exchange(callbacks.updateEx, updateEx);
}

void setStampCallback(int32_t display, vorna_client_frame_stamp_callback stamp, void* context) {
    DisplayCallbacks& callbacks = gCallbacks[display];
    std::lock_guard lock(callbacks.mutex);
    callbacks.stamp = stamp;
    callbacks.stampContext = context;
}

// The display's update callbacks, provider and buffer, as a clear drops them.
void releaseDisplay(int32_t display) {
    setUpdateCallbacks(display, nullptr, nullptr);
    setProvider(display, nullptr, nullptr);
    (void)quil_vorna_client_set_frame_buffer_v2(display, nullptr, 0, 0, 0);
}

// One memcpy when both sides are contiguous rows of the same length, else row by row.
void copyPixels(uint8_t* to, int32_t toStride, const DecodedFrameView& from, int32_t width,
                int32_t height) {
    const size_t rowBytes = static_cast<size_t>(width) * kPixelBytes;
    if (toStride == from.stride && from.stride == width) {
        std::memcpy(to, from.pixels, rowBytes * static_cast<size_t>(height));
        return;
    }
    const size_t toPitch = static_cast<size_t>(toStride) * kPixelBytes;
    const size_t fromPitch = static_cast<size_t>(from.stride) * kPixelBytes;
    for (int32_t row = 0; row < height; ++row) {
        std::memcpy(to + toPitch * row, from.pixels + fromPitch * row, rowBytes);
    }
}

}  // namespace

// ---- exports -----------------------------------------------------------------------------------

void vorna_client_display_buffer_set(int32_t display, void* buffer, int32_t width, int32_t height,
                                     int32_t rotation,
                                     vorna_client_display_update_callback callback,
                                     void* user_data) {
    vorna::runtime::guardExport(__func__, [&] {
        if (calledFromProvider("vorna_client_display_buffer_set")) return;
        if (!validDisplay(display)) {
            logDisplayOutOfRange("vorna_client_display_buffer_set", display);
            return;
        }
        if (tearingDown()) {
            CLIENT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                       "%s: session is tearing down, reseting image pointers",
                       "vorna_client_display_buffer_set");
            if (vorna::api::globalClient() != nullptr)
                setUpdateCallbacks(display, nullptr, nullptr);
            setProvider(display, nullptr, nullptr);
            return;
        }
        setUpdateCallbacks(display, callback, user_data);
        (void)quil_vorna_client_set_frame_buffer_v2(display, buffer, width, height, rotation);
    });
}

vorna_client_display_update_ex_callback vorna_client_display_buffer_set_2(
    int32_t display, void* buffer, int32_t width, int32_t height, int32_t rotation,
    vorna_client_display_update_ex_callback callback, void* user_data) {
    return vorna::runtime::guardExport(
        __func__, nullptr, [&]() -> vorna_client_display_update_ex_callback {
            if (calledFromProvider("vorna_client_display_buffer_set_2")) return nullptr;
            vorna_client_display_buffer_set(display, buffer, width, height, rotation, nullptr,
                                            nullptr);
            if (!validDisplay(display)) return nullptr;
            return exchangeUpdateEx(display, callback, user_data);
        });
}

int32_t vorna_client_display_buffer_set_3(int32_t display, void* buffer, int32_t width,
                                          int32_t height, int32_t rotation,
                                          vorna_client_display_update_ex_callback callback,
                                          vorna_client_frame_stamp_callback stamp,
                                          vorna_client_frame_provider_callback provider,
                                          vorna_client_frame_queue_callback frame_queue,
                                          void* context) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (calledFromProvider("vorna_client_display_buffer_set_3")) return QUIL_ERR_BUSY;
        (void)vorna_client_display_buffer_set_2(display, buffer, width, height, rotation, callback,
                                                context);
        if (!validDisplay(display)) return QUIL_ERR_FAILURE;
        setStampCallback(display, stamp, context);
        setProvider(display, provider, context);
        setFrameQueue(display, frame_queue, context);
        return frame_queue == nullptr ? QUIL_ERR_FAILURE : QUIL_OK;
    });
}

int32_t vorna_client_display_buffer_clear(int32_t display) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (calledFromProvider("vorna_client_display_buffer_clear")) return QUIL_ERR_BUSY;
        if (!validDisplay(display)) {
            logDisplayOutOfRange("vorna_client_display_buffer_set", display);
            return QUIL_ERR_FAILURE;
        }
        if (vorna::api::globalClient() == nullptr) {
            CLIENT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                       "%s: session is tearing down, reseting image pointers",
                       "vorna_client_display_buffer_set");
            return QUIL_ERR_FAILURE;
        }
        vorna_client_display_buffer_set(display, nullptr, 0, 0, 0, nullptr, nullptr);
        (void)exchangeUpdateEx(display, nullptr, nullptr);
        setProvider(display, nullptr, nullptr);
        return QUIL_OK;
    });
}

int32_t vorna_client_display_buffer_clear_2(int32_t display) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        if (calledFromProvider("vorna_client_display_buffer_clear_2")) return QUIL_ERR_BUSY;
        if (!validDisplay(display)) {
            logDisplayOutOfRange("vorna_client_display_buffer_set", display);
            return QUIL_ERR_FAILURE;
        }
        // Without a client object the first clear does nothing, but this one reports the
        // display released all the same: the application may free its buffer and context once
        // it returns, so nothing that holds them may stay.
        if (vorna_client_display_buffer_clear(display) != QUIL_OK) releaseDisplay(display);
        setFrameQueue(display, nullptr, nullptr);
        // The frame-stamp callback holds the same context: a buffer set later must not call it.
        setStampCallback(display, nullptr, nullptr);
        gCallsInFlight.waitForOthers(display);
        return QUIL_OK;
    });
}

void vorna_client_set_display_capabilities(int32_t display, const char* text) {
    vorna::runtime::guardExport(__func__, [&] {
        const std::string copy = text != nullptr ? text : "";
        if (!validDisplay(display)) return;
        std::shared_ptr<DisplayCapabilitiesHandler> handler;
        {
            std::lock_guard lock(gCapabilitiesMutex);
            handler = gCapabilities[display];
        }
        if (handler == nullptr || !handler->callable) return;
        CLIENT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                   "Triggering display capabilities callback. Display %d : %s", display,
                   copy.c_str());
        handler->callable(copy);
    });
}

int32_t vorna_client_cursor_overlay_enable(int32_t enable) {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t {
        // The cursor draws with its mutex held, the provider's call inside it.
        if (calledFromProvider("vorna_client_cursor_overlay_enable")) return QUIL_ERR_BUSY;
        if (enable != 0) {
            quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
        } else {
            quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_OVERLAY_ENABLED);
        }
        return QUIL_OK;
    });
}

int32_t vorna_client_cursor_overlay_is_supported() {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t { return 1; });
}

int32_t vorna_client_display_direct_render_activate(int32_t, void*, void*) {
    return vorna::runtime::guardExport(__func__,
                                       [&]() -> int32_t { return QUIL_ERR_NOT_SUPPORTED; });
}

int32_t vorna_client_display_direct_render_is_supported() {
    return vorna::runtime::guardExport(__func__, [&]() -> int32_t { return 0; });
}

// ---- frame-buffer table
// --------------------------------------------------------------------------

int32_t quil_vorna_client_set_frame_buffer_v2(int32_t display, void* buffer, int32_t width,
                                              int32_t height, int32_t rotation) {
    CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK,
               "quil_vorna_client_set_frame_buffer_v2(): display %d buffer %8.8x (width = %d "
               "height = %d rotation = %d)",
               display, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)), width, height,
               rotation);
    if (!validDisplay(display)) return QUIL_ERR_FAILURE;
    {
        std::lock_guard lock(gFrameBufferMutex);
        FrameBufferEntry& entry = gTable[display];
        if (entry.buffer != buffer || entry.width != width || entry.height != height ||
            entry.rotation != rotation)
            newPicture(display);
        entry.buffer = buffer;
        entry.width = width;
        entry.stride = width;
        entry.height = height;
        entry.rotation = rotation;
    }
    vorna::api::imagingManager().frameBufferChanged(static_cast<uint32_t>(display), buffer, width,
                                                    height, rotation);
    return QUIL_OK;
}

int32_t quil_vorna_client_get_frame_buffer(int32_t display, void** buffer, int32_t* width,
                                           int32_t* height, int32_t* stride, int32_t* rotation) {
    CLIENT_LOG(QUIL_EVENT_LEVEL_PROMISCUOUS, QUIL_OK,
               "quil_vorna_client_get_frame_buffer(): display %d", display);
    *buffer = nullptr;
    if (!validDisplay(display)) return QUIL_ERR_FAILURE;
    gFrameBufferMutex.lock();
    const FrameBufferEntry& entry = gTable[display];
    if (entry.hasProvider()) {
        const ProviderCall call;
        *buffer = entry.provider(entry.providerContext, width, height, stride, rotation);
    } else {
        *buffer = entry.buffer;
        *width = entry.width;
        *height = entry.height;
        *stride = entry.stride;
        *rotation = entry.rotation;
    }
    if (*buffer == nullptr) {
        gFrameBufferMutex.unlock();
        return QUIL_ERR_FAILURE;
    }
    return QUIL_OK;
}

int32_t quil_vorna_client_release_frame_buffer() {
    gFrameBufferMutex.unlock();
    return QUIL_OK;
}

uint64_t quil_vorna_client_frame_buffer_generation(int32_t display) {
    return validDisplay(display) ? gGenerations[display].load() : 0;
}

bool quil_vorna_client_uses_frame_queue(int32_t display) {
    if (!validDisplay(display)) return false;
    std::lock_guard lock(gFrameBufferMutex);
    return gTable[display].hasQueue() && !gTable[display].hasProvider();
}

void quil_vorna_client_queue_decoded_frame(int32_t display, vorna_decoded_frame frame) {
    if (!frame) {
        CLIENT_LOG(QUIL_EVENT_LEVEL_PROMISCUOUS, QUIL_OK,
                   "quil_vorna_client_get_frame_buffer(): Null frame provided");
        return;
    }
    vorna_client_frame_queue_callback queue = nullptr;
    void* context = nullptr;
    std::optional<InFlightCall> call;
    if (validDisplay(display)) {
        std::lock_guard lock(gFrameBufferMutex);
        queue = gTable[display].queue;
        context = gTable[display].queueContext;
        call.emplace(display);
    }
    CLIENT_LOG(QUIL_EVENT_LEVEL_PROMISCUOUS, QUIL_OK,
               "quil_vorna_client_get_frame_buffer(): Adding new decoded frame to queue");
    if (queue != nullptr) {
        vorna_decoded_frame handed = std::move(frame);
        queue(&handed, context);
    }
    CLIENT_LOG(QUIL_EVENT_LEVEL_PROMISCUOUS, QUIL_OK,
               "quil_vorna_client_get_frame_buffer(): Added new decoded frame to queue");
}

int32_t quil_vorna_client_update_display(int32_t display, uint32_t x, uint32_t y, uint32_t width,
                                         uint32_t height, int32_t frame_number, uint32_t flag) {
    if (!validDisplay(display)) {
        logDisplayOutOfRange("quil_vorna_client_update_display", display);
        return QUIL_ERR_INVALID_ARG;
    }
    DisplayCallbacks& callbacks = gCallbacks[display];
    vorna_client_display_update_callback update = nullptr;
    vorna_client_display_update_ex_callback updateEx = nullptr;
    void* userData = nullptr;
    std::optional<InFlightCall> call;
    {
        std::lock_guard lock(callbacks.mutex);
        update = callbacks.update;
        updateEx = callbacks.updateEx;
        userData = callbacks.userData;
        call.emplace(display);
    }
    if (update != nullptr && updateEx != nullptr) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_vorna_client_update_display", __LINE__);
    }
    if (updateEx != nullptr) {
        updateEx(static_cast<uint32_t>(display), x, y, width, height, frame_number, flag, userData);
    } else if (update != nullptr) {
        update(static_cast<uint32_t>(display), x, y, width, height, userData);
    }
    return QUIL_OK;
}

void quil_vorna_client_report_frame_stamp(int32_t display, int32_t frame_number, uint16_t stamp16,
                                          uint32_t stamp32) {
    if (!validDisplay(display)) return;
    vorna_client_frame_stamp_callback stamp = nullptr;
    void* context = nullptr;
    std::optional<InFlightCall> call;
    {
        std::lock_guard lock(gCallbacks[display].mutex);
        stamp = gCallbacks[display].stamp;
        context = gCallbacks[display].stampContext;
        call.emplace(display);
    }
    if (stamp != nullptr)
        stamp(static_cast<uint32_t>(display), frame_number, stamp16, stamp32, context);
}

void quil_vorna_client_set_display_capabilities_handler(
    int32_t display, std::shared_ptr<DisplayCapabilitiesHandler> handler) {
    if (!validDisplay(display)) return;
    std::shared_ptr<DisplayCapabilitiesHandler> previous;
    std::lock_guard lock(gCapabilitiesMutex);
    previous = std::exchange(gCapabilities[display], std::move(handler));
}

void quil_vorna_client_reset_frame_buffers() {
    CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK,
               "quil_vorna_client_reset_frame_buffers(): reset display(s) %d..%d", 0,
               kVornaClientMaxDisplay);
    {
        std::lock_guard lock(gFrameBufferMutex);
        for (FrameBufferEntry& entry : gTable) entry = FrameBufferEntry{};
        for (int32_t display = 0; display < kDisplays; ++display) newPicture(display);
    }
    quil_vorna_client_soft_cursor_ready();
}

// The buffers, providers and frame queues go as a clear drops them: after the exit a clear finds
// no client and keeps them, yet the application frees them, and the cursor overlay export can
// still draw. The exit has stopped the threads that call them, so nothing is waited for.
void quil_vorna_client_clear_display_callbacks() {
    for (int32_t display = 0; display < kDisplays; ++display) {
        releaseDisplay(display);
        setFrameQueue(display, nullptr, nullptr);
        setStampCallback(display, nullptr, nullptr);
    }
}

// ---- frame hand-over
// -----------------------------------------------------------------------------

int32_t quil_vorna_client_hand_over_frame(int32_t display, const DecodedFrameView& view,
                                          vorna_decoded_frame frame) {
    if (quil_vorna_client_uses_frame_queue(display)) {
        quil_vorna_client_queue_decoded_frame(display, std::move(frame));
        return QUIL_OK;
    }
    if (view.pixels == nullptr || view.width <= 0 || view.height <= 0 || view.stride < view.width)
        return QUIL_ERR_FAILURE;
    // The cursor is taken out of the picture while the frame replaces it, then drawn again.
    quil_vorna_client_soft_cursor_hide(QUIL_SOFT_CURSOR_NO_DECODER_WRITE);
    void* buffer = nullptr;
    int32_t width = 0, height = 0, stride = 0, rotation = 0;
    int32_t result =
        quil_vorna_client_get_frame_buffer(display, &buffer, &width, &height, &stride, &rotation);
    if (result == QUIL_OK) {
        // A frame larger than the buffer is cut to it; the update names what was written.
        const int32_t copyWidth = std::min(view.width, width);
        const int32_t copyHeight = std::min(view.height, height);
        const bool copied = copyWidth > 0 && copyHeight > 0 && stride >= copyWidth;
        if (copied) copyPixels(static_cast<uint8_t*>(buffer), stride, view, copyWidth, copyHeight);
        (void)quil_vorna_client_release_frame_buffer();
        if (!copied) {
            result = QUIL_ERR_FAILURE;  // a buffer nothing of the frame fits into drops it
        } else {
            (void)quil_vorna_client_update_display(display, 0, 0, static_cast<uint32_t>(copyWidth),
                                                   static_cast<uint32_t>(copyHeight),
                                                   view.frameNumber, 1);
            if (view.stamp) {
                quil_vorna_client_report_frame_stamp(display, view.frameNumber, view.stamp->stamp16,
                                                     view.stamp->stamp32);
            }
        }
    }
    quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_NO_DECODER_WRITE);
    return result;
}

// ---- topology mapping
// ------------------------------------------------------------------------------

void quil_vorna_client_create_topology_mapping_v2(uint32_t count,
                                                  const TopologyMappingEntry* entries) {
    if (count > static_cast<uint32_t>(kDisplays)) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, "quil_vorna_client_create_topology_mapping_v2",
                    __LINE__);
    }
    std::lock_guard lock(gMappingMutex);
    gMapping.clear();
    for (uint32_t i = 0; i < count; ++i) {
        const TopologyMappingEntry& entry = entries[i];
        const auto origin =
            std::make_pair(static_cast<uint32_t>(entry.x), static_cast<uint32_t>(entry.y));
        if (!gMapping.emplace(origin, static_cast<int32_t>(i)).second) {
            CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                       "Duplicate origin coordinates detected. Removing the mapping.");
            gMapping.clear();
            return;
        }
        CLIENT_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                   "quil_vorna_client_create_topology_mapping_v2(): Map (%d,%d)-> client display "
                   "%d w:%d x h:%d rotation=%d",
                   entry.x, entry.y, static_cast<int32_t>(i), entry.width, entry.height,
                   entry.rotation);
    }
}

int32_t quil_vorna_client_get_display_id(uint8_t default_id, int32_t origin_x, int32_t origin_y) {
    std::lock_guard lock(gMappingMutex);
    if (gMapping.empty()) return default_id;
    const auto found = gMapping.find(
        std::make_pair(static_cast<uint32_t>(origin_x), static_cast<uint32_t>(origin_y)));
    if (found != gMapping.end()) return found->second;
    CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_OK,
               "quil_vorna_client_get_display_id(): No matching display found for offset %d,%d",
               origin_x, origin_y);
    return -1;
}

int32_t quil_vorna_client_get_linked_display_id(uint8_t default_id, int32_t origin_x,
                                                int32_t origin_y) {
    int32_t display = quil_vorna_client_get_display_id(default_id, origin_x, origin_y);
    if (display < 0) display = kNoLinkedDisplay;
    if (!validDisplay(display)) return kNoLinkedDisplay;
    std::lock_guard lock(gFrameBufferMutex);
    return static_cast<int32_t>(gTable[display].linkedDisplay);
}
