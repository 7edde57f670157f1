// Local displays through XRandR: the displays are the server's active RandR monitors (or,
// before RandR 1.5, the outputs that drive a CRTC), their monitors the outputs behind them.
// Our header first: Xlib's macros (None, Status, Success, ...) must not reach it.
#include "platform/local_displays.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "platform/local_displays_testing.h"

namespace vorna::platform {

namespace {

// Xlib reports protocol errors through one process-wide handler that ends the process by
// default; ours records the last error of our connection while a request of this file runs.
// Errors of the process's other connections, which other threads may raise meanwhile, are
// theirs: they go on to the handler the process had.
std::mutex& xMutex() {
    static std::mutex mutex;
    return mutex;
}
int lastXError = 0;
std::function<void()> modeChangeHook;  // under xMutex
std::atomic<Display*> sessionDisplay{nullptr};
std::atomic<XErrorHandler> processErrorHandler{nullptr};
std::atomic<XIOErrorHandler> processIoErrorHandler{nullptr};
int recordError(Display* display, XErrorEvent* event) {
    if (display != sessionDisplay.load()) {
        const XErrorHandler previous = processErrorHandler.load();
        return previous != nullptr ? previous(display, event) : 0;
    }
    lastXError = event->error_code;
    return 0;
}
// A connection lost mid-request (the server ended or went away) ends the process by default.
// Here our connection is only marked: its requests fail from then on and the call that was
// asking sees no answer. Another connection's loss goes to the handler the process had.
int onConnectionLost(Display* display) {
    if (display != sessionDisplay.load()) {
        const XIOErrorHandler previous = processIoErrorHandler.load();
        return previous != nullptr ? previous(display) : 0;
    }
    return 0;
}
void keepRunning(Display*, void*) {}

class XSession {
public:
    explicit XSession(const std::string& name)
        : lock_(xMutex()),
          display_(XOpenDisplay(name.empty() ? nullptr : name.c_str())),
          previousHandler_(XSetErrorHandler(recordError)),
          previousIoHandler_(XSetIOErrorHandler(onConnectionLost)) {
        processErrorHandler.store(previousHandler_);
        processIoErrorHandler.store(previousIoHandler_);
        sessionDisplay.store(display_);
        lastXError = 0;
        if (display_ == nullptr) return;
        XSetIOErrorExitHandler(display_, keepRunning, nullptr);
        int event = 0;
        int error = 0;
        if (!XRRQueryExtension(display_, &event, &error)) return;
        root_ = DefaultRootWindow(display_);
        resources_ = XRRGetScreenResourcesCurrent(display_, root_);
    }
    ~XSession() {
        if (resources_ != nullptr) XRRFreeScreenResources(resources_);
        if (display_ != nullptr) XCloseDisplay(display_);
        XSetIOErrorHandler(previousIoHandler_);
        XSetErrorHandler(previousHandler_);
        sessionDisplay.store(nullptr);
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool ok() const { return resources_ != nullptr; }
    Display* display() const { return display_; }
    Window root() const { return root_; }
    XRRScreenResources* resources() const { return resources_; }

    // Errors of the requests so far, after the server answered them all.
    int sync() {
        XSync(display_, False);
        return lastXError;
    }

private:
    std::lock_guard<std::mutex> lock_;
    Display* display_;
    int (*previousHandler_)(Display*, XErrorEvent*);
    int (*previousIoHandler_)(Display*);
    Window root_ = 0;
    XRRScreenResources* resources_ = nullptr;
};

struct OutputState {
    std::string name;
    bool connected = false;
    RRCrtc crtc = 0;
};

OutputState outputState(XSession& x, RROutput output) {
    OutputState state;
    XRROutputInfo* info = XRRGetOutputInfo(x.display(), x.resources(), output);
    if (info == nullptr) return state;
    state.name.assign(info->name, static_cast<size_t>(info->nameLen));
    state.connected = info->connection == RR_Connected;
    state.crtc = info->crtc;
    XRRFreeOutputInfo(info);
    return state;
}

std::optional<DisplayGeometry> crtcGeometry(XSession& x, RRCrtc crtc) {
    if (crtc == 0) return std::nullopt;
    XRRCrtcInfo* info = XRRGetCrtcInfo(x.display(), x.resources(), crtc);
    if (info == nullptr) return std::nullopt;
    DisplayGeometry g{info->x, info->y, info->width, info->height};
    XRRFreeCrtcInfo(info);
    return g;
}

// One display per output or per monitor; a display whose CRTC an earlier one uses mirrors it.
// Cloned outputs of one display share its CRTC: that alone makes it no mirror.
LocalDisplay displayOf(XSession& x, const std::vector<RROutput>& outputs,
                       std::set<RRCrtc>& seenCrtcs) {
    LocalDisplay display;
    display.attachedToDesktop = true;
    std::set<RRCrtc> ownCrtcs;
    for (RROutput output : outputs) {
        const OutputState state = outputState(x, output);
        display.monitors.push_back({state.name, state.connected, state.crtc != 0});
        if (state.crtc == 0) continue;
        if (seenCrtcs.count(state.crtc) != 0) display.mirroring = true;
        ownCrtcs.insert(state.crtc);
    }
    seenCrtcs.insert(ownCrtcs.begin(), ownCrtcs.end());
    return display;
}

std::vector<LocalDisplay> monitorDisplays(XSession& x) {
    std::vector<LocalDisplay> displays;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x.display(), x.root(), True, &count);
    if (monitors == nullptr) return displays;
    std::set<RRCrtc> seenCrtcs;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        LocalDisplay display = displayOf(
            x, std::vector<RROutput>(m.outputs, m.outputs + std::max(m.noutput, 0)), seenCrtcs);
        char* name = XGetAtomName(x.display(), m.name);
        if (name != nullptr) {
            display.name = name;
            XFree(name);
        }
        display.primary = m.primary != 0;
        display.geometry = DisplayGeometry{m.x, m.y, static_cast<uint32_t>(std::max(m.width, 0)),
                                           static_cast<uint32_t>(std::max(m.height, 0))};
        displays.push_back(std::move(display));
    }
    XRRFreeMonitors(monitors);
    return displays;
}

// Before RandR 1.5: every output that drives a CRTC is a display.
std::vector<LocalDisplay> outputDisplays(XSession& x) {
    std::vector<LocalDisplay> displays;
    std::set<RRCrtc> seenCrtcs;
    const RROutput primary = XRRGetOutputPrimary(x.display(), x.root());
    for (int i = 0; i < x.resources()->noutput; ++i) {
        const RROutput output = x.resources()->outputs[i];
        const OutputState state = outputState(x, output);
        if (state.crtc == 0) continue;
        LocalDisplay display = displayOf(x, {output}, seenCrtcs);
        display.name = state.name;
        display.primary = output == primary;
        display.geometry = crtcGeometry(x, state.crtc);
        displays.push_back(std::move(display));
    }
    return displays;
}

RROutput findOutput(XSession& x, const std::string& name) {
    for (int i = 0; i < x.resources()->noutput; ++i) {
        if (outputState(x, x.resources()->outputs[i]).name == name) {
            return x.resources()->outputs[i];
        }
    }
    return 0;
}

std::optional<std::vector<uint8_t>> edidProperty(XSession& x, RROutput output) {
    const Atom edidAtom = XInternAtom(x.display(), "EDID", True);
    if (edidAtom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const long maxLongs = static_cast<long>(kMaxEdidBytes / 4);
    if (XRRGetOutputProperty(x.display(), output, edidAtom, 0, maxLongs, False, False,
                             AnyPropertyType, &type, &format, &items, &remaining,
                             &data) != Success) {
        return std::nullopt;
    }
    auto bytes = edidFromProperty(format, type == XA_INTEGER, data, items);
    if (data != nullptr) XFree(data);
    return bytes;
}

// The primary output: RandR's primary, else the first output of the primary monitor.
RROutput primaryOutput(XSession& x) {
    RROutput primary = XRRGetOutputPrimary(x.display(), x.root());
    if (primary != 0) return primary;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x.display(), x.root(), True, &count);
    for (int i = 0; monitors != nullptr && i < count && primary == 0; ++i) {
        if (monitors[i].primary && monitors[i].noutput > 0) primary = monitors[i].outputs[0];
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    return primary;
}

// A mode of the output with that size, the current refresh preferred. Clones of the output
// are not asked: the server refuses the change when one of them cannot show the mode.
RRMode findMode(XSession& x, RROutput output, uint32_t width, uint32_t height, RRMode current) {
    XRROutputInfo* info = XRRGetOutputInfo(x.display(), x.resources(), output);
    if (info == nullptr) return 0;
    RRMode found = 0;
    for (int i = 0; i < info->nmode && found != current; ++i) {
        for (int j = 0; j < x.resources()->nmode; ++j) {
            const XRRModeInfo& mode = x.resources()->modes[j];
            if (mode.id == info->modes[i] && mode.width == width && mode.height == height &&
                (found == 0 || mode.id == current)) {
                found = mode.id;
            }
        }
    }
    XRRFreeOutputInfo(info);
    return found;
}

// Sets the screen's size in pixels, keeping its size in millimetres.
void setScreenSize(XSession& x, int width, int height) {
    const int screen = DefaultScreen(x.display());
    XRRSetScreenSize(x.display(), x.root(), width, height, DisplayWidthMM(x.display(), screen),
                     DisplayHeightMM(x.display(), screen));
}

// The screen shrinks to the displays it shows, as a desktop does: a screen larger than every
// display would let the pointer and windows leave them all.
void shrinkScreenToCrtcs(XSession& x, int screenWidth, int screenHeight) {
    int right = 0;
    int bottom = 0;
    for (int i = 0; i < x.resources()->ncrtc; ++i) {
        XRRCrtcInfo* info = XRRGetCrtcInfo(x.display(), x.resources(), x.resources()->crtcs[i]);
        if (info == nullptr) return;  // a display of unknown extent: keep the screen
        if (info->mode != 0) {
            right = std::max(right, info->x + static_cast<int>(info->width));
            bottom = std::max(bottom, info->y + static_cast<int>(info->height));
        }
        XRRFreeCrtcInfo(info);
    }
    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = 0;
    int maxHeight = 0;
    if (!XRRGetScreenSizeRange(x.display(), x.root(), &minWidth, &minHeight, &maxWidth,
                               &maxHeight)) {
        return;
    }
    right = std::max(right, minWidth);
    bottom = std::max(bottom, minHeight);
    if (right >= screenWidth && bottom >= screenHeight) return;
    setScreenSize(x, std::min(right, screenWidth), std::min(bottom, screenHeight));
}

class XRandrDisplays final : public ILocalDisplays {
public:
    XRandrDisplays(std::string displayName, std::filesystem::path drmRoot)
        : displayName_(std::move(displayName)), drmRoot_(std::move(drmRoot)) {}

    std::vector<LocalDisplay> displays() override {
        XSession x(displayName_);
        if (!x.ok()) return {};
        std::vector<LocalDisplay> displays = monitorDisplays(x);
        return displays.empty() ? outputDisplays(x) : displays;
    }

    EdidReadStatus readEdid(const std::string& monitor, std::vector<uint8_t>& bytes) override {
        bytes.clear();
        {
            XSession x(displayName_);
            if (!x.ok()) return EdidReadStatus::Failed;
            const RROutput output = findOutput(x, monitor);
            if (output == 0) return EdidReadStatus::NoMonitor;
            if (auto property = edidProperty(x, output)) {
                bytes = std::move(*property);
                return EdidReadStatus::Read;
            }
        }
        if (auto stored = readDrmEdid(drmRoot_, monitor)) {
            bytes = std::move(*stored);
            return EdidReadStatus::Read;
        }
        return EdidReadStatus::NoEdid;
    }

    ModeChangeResult setPrimaryMode(uint32_t width, uint32_t height) override {
        XSession x(displayName_);
        if (!x.ok()) return {ModeChangeStatus::NoPrimary, 0};
        const RROutput output = primaryOutput(x);
        if (output == 0) return {ModeChangeStatus::NoPrimary, 0};
        const RRCrtc crtc = outputState(x, output).crtc;
        XRRCrtcInfo* info = crtc != 0 ? XRRGetCrtcInfo(x.display(), x.resources(), crtc) : nullptr;
        if (info == nullptr) return {ModeChangeStatus::CurrentModeUnreadable, x.sync()};
        ModeChangeResult result = apply(x, output, crtc, *info, width, height);
        XRRFreeCrtcInfo(info);
        return result;
    }

private:
    ModeChangeResult apply(XSession& x, RROutput output, RRCrtc crtc, const XRRCrtcInfo& info,
                           uint32_t width, uint32_t height) {
        const RRMode mode = findMode(x, output, width, height, info.mode);
        if (mode == 0) return {ModeChangeStatus::ModeRefused, 0};
        // The screen must hold the display at its position in its new size.
        const int screen = DefaultScreen(x.display());
        const int earlierWidth = DisplayWidth(x.display(), screen);
        const int earlierHeight = DisplayHeight(x.display(), screen);
        const int neededWidth = std::max(earlierWidth, info.x + static_cast<int>(width));
        const int neededHeight = std::max(earlierHeight, info.y + static_cast<int>(height));
        const bool grows = neededWidth != earlierWidth || neededHeight != earlierHeight;
        if (grows) setScreenSize(x, neededWidth, neededHeight);
        if (modeChangeHook) {
            x.sync();  // the hook sees the grown screen
            modeChangeHook();
        }
        std::vector<RROutput> outputs = crtcOutputsForMode(output, info);
        const Status status =
            XRRSetCrtcConfig(x.display(), x.resources(), crtc, CurrentTime, info.x, info.y, mode,
                             info.rotation, outputs.data(), static_cast<int>(outputs.size()));
        const int error = x.sync();
        if (status != RRSetConfigSuccess || error != 0) {
            // A screen left grown would let the pointer and windows leave every display.
            if (grows) setScreenSize(x, earlierWidth, earlierHeight);
            return {ModeChangeStatus::ApplyFailed, error != 0 ? error : status};
        }
        shrinkScreenToCrtcs(x, neededWidth, neededHeight);
        return {ModeChangeStatus::Applied, 0};
    }

    std::string displayName_;
    std::filesystem::path drmRoot_;
};

}  // namespace

void setModeChangeHookForTesting(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(xMutex());
    modeChangeHook = std::move(hook);
}

// Every output the CRTC showed keeps it: a cloned output left out would go dark.
std::vector<RROutput> crtcOutputsForMode(RROutput primary, const XRRCrtcInfo& info) {
    std::vector<RROutput> outputs = {primary};
    for (int i = 0; i < info.noutput; ++i) {
        if (info.outputs[i] != primary) outputs.push_back(info.outputs[i]);
    }
    return outputs;
}

std::unique_ptr<ILocalDisplays> makeXRandrDisplays(std::string displayName,
                                                   std::filesystem::path drmRoot) {
    return std::make_unique<XRandrDisplays>(std::move(displayName), std::move(drmRoot));
}

template <>
ILocalDisplays& Provider<ILocalDisplays>::system() {
    static const std::unique_ptr<ILocalDisplays> displays = makeXRandrDisplays();
    return *displays;
}

}  // namespace vorna::platform
