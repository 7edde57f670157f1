// The software cursor: drawn into a display buffer with its pixels saved, erased by writing them
// back. The cursor mutex is always taken before the frame-buffer mutex, and both are released
// before the redrawn rectangles are reported.
#include "core/api/soft_cursor.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/api/display_buffers.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"

namespace {

// Lines on the pointer's own state and shape (off every display, already erased, a shape that
// cannot be taken) go to the keyboard/mouse manager's category, the others to the client's.
#define KMP_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_KMP, level, code, __VA_ARGS__)
#define CLIENT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, level, code, __VA_ARGS__)

constexpr int32_t kSide = kSoftCursorMaxSize;
constexpr uint8_t kNoDisplay = 255;
constexpr int32_t kCursorFrameNumber = -1;
constexpr int kDrawn = 2;
constexpr int kErased = 1;

using Plane = std::array<uint32_t, kSide * kSide>;

struct CursorState {
    std::array<uint8_t, 3> show{0, 1, 0};
    // Hand-overs writing into a buffer: condition 1 holds again only when the last one ended.
    int decoderWrites = 0;
    bool onDisplay = false;
    int state = kErased;
    // Where the saved pixels come from: a display, the picture it held then and the buffer's
    // pixels and shape (a provider may hand back another buffer, stride, size or rotation
    // without a new registration).
    int32_t drawnDisplay = -1;
    uint64_t drawnGeneration = 0;
    const uint32_t* drawnPixels = nullptr;
    int32_t drawnStride = 0;
    int32_t drawnWidth = 0;
    int32_t drawnHeight = 0;
    int32_t drawnRotation = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t originX = 0;
    int32_t originY = 0;
    int32_t hotX = 0;
    int32_t hotY = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t kind = 0;
    Plane colour{};
    Plane mask{};
    Plane saved{};

    bool allShown() const { return show[0] == 1 && show[1] == 1 && show[2] == 1; }
};

std::mutex gCursorMutex;
CursorState gCursor;

// The cursor rectangle on a display, clipped: cursor pixels [cx0, cx1) x [cy0, cy1).
struct Clip {
    int32_t left;  // display position of cursor column 0
    int32_t top;
    int32_t cx0, cx1, cy0, cy1;
};

struct Target {
    uint32_t* pixels;
    int32_t width;  // buffer
    int32_t height;
    int32_t stride;
    int32_t rotation;
};

Clip clipToDisplay(const CursorState& c, int32_t displayWidth, int32_t displayHeight) {
    Clip clip{c.x - c.hotX, c.y - c.hotY, 0, c.width, 0, c.height};
    clip.cx0 = std::max(0, -clip.left);
    clip.cy0 = std::max(0, -clip.top);
    clip.cx1 = std::clamp(displayWidth - clip.left, 0, c.width);
    clip.cy1 = std::clamp(displayHeight - clip.top, 0, c.height);
    return clip;
}

// The buffer pixel of display position (X, Y) for the buffer's rotation.
uint32_t& bufferPixel(const Target& t, int32_t X, int32_t Y) {
    int32_t column = X, row = Y;
    switch (t.rotation) {
        case 1:
            column = t.width - 1 - Y;
            row = X;
            break;
        case 2:
            column = t.width - 1 - X;
            row = t.height - 1 - Y;
            break;
        case 3:
            column = Y;
            row = t.height - 1 - X;
            break;
        default:
            break;
    }
    return t.pixels[static_cast<size_t>(row) * static_cast<size_t>(t.stride) + column];
}

uint32_t blend(uint32_t cursor, uint32_t under) {
    const uint32_t alpha = cursor >> 24;
    if (alpha == 255) return cursor;
    if (alpha == 0) return under;
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t c = (cursor >> shift) & 0xFF;
        const uint32_t b = (under >> shift) & 0xFF;
        out |= ((c * alpha + b * (255 - alpha)) / 255) << shift;
    }
    return out;
}

// Rectangles redrawn under the cursor and frame-buffer locks, reported once both are released:
// the application's update callback may call back into the display exports, which take them.
class Redraws {
public:
    void add(int32_t display, int32_t x, int32_t y, int32_t width, int32_t height) {
        if (count_ < rects_.size()) rects_[count_++] = {display, x, y, width, height};
    }
    void report() const {
        for (size_t i = 0; i < count_; ++i) {
            const Rect& r = rects_[i];
            (void)quil_vorna_client_update_display(
                r.display, static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y),
                static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height), kCursorFrameNumber,
                1);
        }
    }

private:
    struct Rect {
        int32_t display, x, y, width, height;
    };
    // An erase and a draw on two displays at most.
    std::array<Rect, 4> rects_{};
    size_t count_ = 0;
};

// The buffer rectangle covering display rectangle [x0, x1) x [y0, y1) under the rotation.
void addRectangle(Redraws& redraws, int32_t display, const Target& t, const Clip& clip) {
    const int32_t x0 = clip.left + clip.cx0, x1 = clip.left + clip.cx1;
    const int32_t y0 = clip.top + clip.cy0, y1 = clip.top + clip.cy1;
    int32_t bx0 = x0, bx1 = x1, by0 = y0, by1 = y1;
    switch (t.rotation) {
        case 1:
            bx0 = t.width - y1;
            bx1 = t.width - y0;
            by0 = x0;
            by1 = x1;
            break;
        case 2:
            bx0 = t.width - x1;
            bx1 = t.width - x0;
            by0 = t.height - y1;
            by1 = t.height - y0;
            break;
        case 3:
            bx0 = y0;
            bx1 = y1;
            by0 = t.height - x1;
            by1 = t.height - x0;
            break;
        default:
            break;
    }
    redraws.add(display, bx0, by0, bx1 - bx0, by1 - by0);
}

// False, with the buffer released, when it has none or its rows are narrower than its width (a
// provider's stride): a row's last pixels would lie in the next row, the last row's past the end.
bool takeBuffer(int32_t display, Target* target) {
    void* pixels = nullptr;
    if (quil_vorna_client_get_frame_buffer(display, &pixels, &target->width, &target->height,
                                           &target->stride, &target->rotation) != QUIL_OK)
        return false;
    if (target->stride < target->width || target->stride < 0) {
        (void)quil_vorna_client_release_frame_buffer();
        return false;
    }
    target->pixels = static_cast<uint32_t*>(pixels);
    target->rotation &= 3;
    return true;
}

Clip clipFor(const CursorState& c, const Target& t) {
    const bool quarter = t.rotation == 1 || t.rotation == 3;
    return clipToDisplay(c, quarter ? t.height : t.width, quarter ? t.width : t.height);
}

// The client display of the cursor's host display; logs and answers -1 when none matches.
int32_t cursorDisplay(const CursorState& c, const char* function) {
    const int32_t display = quil_vorna_client_get_display_id(kNoDisplay, c.originX, c.originY);
    if (display == -1) {
        CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT,
                   "%s: client_display_id == QUIL_INVALID_CLIENT_DISPLAY_ID", function);
    }
    return display;
}

// False when the display has no buffer: nothing was drawn or saved.
bool drawOn(CursorState& c, int32_t display, bool save, Redraws& redraws) {
    Target t{};
    if (!takeBuffer(display, &t)) return false;
    const Clip clip = clipFor(c, t);
    if (save && c.kind > 1) {
        c.drawnDisplay = -1;  // nothing saved: an erase has nothing to write back
    } else if (save) {
        c.drawnDisplay = display;
        c.drawnGeneration = quil_vorna_client_frame_buffer_generation(display);
        c.drawnPixels = t.pixels;
        c.drawnStride = t.stride;
        c.drawnWidth = t.width;
        c.drawnHeight = t.height;
        c.drawnRotation = t.rotation;
    }
    if (c.kind > 1) {
        CLIENT_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_SUPPORTED,
                   "%s: unsupported cursor bitmap!!!", "draw_mouse_cursor");
    } else {
        for (int32_t cy = clip.cy0; cy < clip.cy1; ++cy) {
            for (int32_t cx = clip.cx0; cx < clip.cx1; ++cx) {
                uint32_t& pixel = bufferPixel(t, clip.left + cx, clip.top + cy);
                const size_t at = static_cast<size_t>(cy) * kSide + cx;
                if (save) c.saved[at] = pixel;
                pixel =
                    c.kind == 1 ? (pixel & c.mask[at]) ^ c.colour[at] : blend(c.colour[at], pixel);
            }
        }
    }
    (void)quil_vorna_client_release_frame_buffer();
    if (clip.cx1 > clip.cx0 && clip.cy1 > clip.cy0) addRectangle(redraws, display, t, clip);
    return true;
}

// Drawn only once the pixels under it are saved: an erase writes them back into the picture.
void drawMouseCursor(CursorState& c, Redraws& redraws) {
    if (!c.onDisplay) {
        KMP_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "%s: mouse_cursor_on_display = 0, exiting",
                "draw_mouse_cursor");
        return;
    }
    const int32_t display = cursorDisplay(c, "draw_mouse_cursor");
    const bool drawn = display != -1 && drawOn(c, display, true, redraws);
    c.state = drawn ? kDrawn : kErased;
    if (!drawn) return;
    const int32_t linked =
        quil_vorna_client_get_linked_display_id(kNoDisplay, c.originX, c.originY);
    if (linked != kNoDisplay && linked != display) drawOn(c, linked, false, redraws);
}

// With the display's buffer held: whether it is the picture the cursor was drawn into. Other
// pixels are another picture, and so is a buffer of another stride, size or rotation: the
// rectangle clipped to it would take in saved pixels the draw never filled, or put them at
// other places.
bool holdsDrawnPicture(const CursorState& c, int32_t display, const Target& t) {
    return display == c.drawnDisplay &&
           quil_vorna_client_frame_buffer_generation(display) == c.drawnGeneration &&
           t.pixels == c.drawnPixels && t.stride == c.drawnStride && t.width == c.drawnWidth &&
           t.height == c.drawnHeight && t.rotation == c.drawnRotation;
}

// Writes the saved pixels back, unless the display holds another picture by now: the cursor
// went with the one it was drawn into, and the saved pixels fit no other.
void restoreSavedPixels(CursorState& c, int32_t display, Redraws& redraws) {
    Target t{};
    if (!takeBuffer(display, &t)) return;
    if (!holdsDrawnPicture(c, display, t)) {
        (void)quil_vorna_client_release_frame_buffer();
        return;
    }
    CLIENT_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "%s: update display", "erase_mouse_cursor");
    const Clip clip = clipFor(c, t);
    for (int32_t cy = clip.cy0; cy < clip.cy1; ++cy) {
        for (int32_t cx = clip.cx0; cx < clip.cx1; ++cx) {
            bufferPixel(t, clip.left + cx, clip.top + cy) =
                c.saved[static_cast<size_t>(cy) * kSide + cx];
        }
    }
    (void)quil_vorna_client_release_frame_buffer();
    if (clip.cx1 > clip.cx0 && clip.cy1 > clip.cy0) addRectangle(redraws, display, t, clip);
}

void eraseMouseCursor(CursorState& c, Redraws& redraws) {
    if (!c.onDisplay || c.state != kDrawn) {
        KMP_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                "%s: mouse_cursor_on_display %d mouse_cursor_state %d", "erase_mouse_cursor",
                c.onDisplay ? 1 : 0, c.state);
        return;
    }
    const int32_t display = cursorDisplay(c, "erase_mouse_cursor");
    if (display == -1) return;
    restoreSavedPixels(c, display, redraws);
    c.state = kErased;
}

void checkCondition(uint32_t condition, const char* function) {
    if (condition > QUIL_SOFT_CURSOR_OVERLAY_ENABLED)
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, function, __LINE__);
}

// A 1-bit plane: most significant bit leftmost, a set bit all ones.
void expandBits(const uint8_t* plane, size_t rowBytes, int32_t width, int32_t height, Plane& out) {
    for (int32_t row = 0; row < height; ++row) {
        for (int32_t column = 0; column < width; ++column) {
            const uint8_t byte = plane[row * rowBytes + static_cast<size_t>(column / 8)];
            const bool set = (byte >> (7 - column % 8)) & 1;
            out[static_cast<size_t>(row) * kSide + column] = set ? 0xFFFFFFFFu : 0;
        }
    }
}

void copyColour(const uint8_t* plane, int32_t width, int32_t height, Plane& out) {
    for (int32_t row = 0; row < height; ++row) {
        for (int32_t column = 0; column < width; ++column) {
            const uint8_t* p = plane + (static_cast<size_t>(row) * width + column) * 4;
            out[static_cast<size_t>(row) * kSide + column] =
                uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        }
    }
}

size_t planeRowBytes(uint32_t bitsPerPixel, int32_t width) {
    return (static_cast<size_t>(bitsPerPixel) * width + 31) / 32 * 4;
}

// Bytes the record's planes take; 0 for a colour depth that has no plane here.
bool shapeFits(const vorna_client_pointer_shape& s) {
    if (s.width < 1 || s.width > kSide || s.height < 1 || s.height > kSide) return false;
    if (s.data == nullptr) return false;
    size_t needed = 0;
    if (s.kind == 0) {
        needed = size_t(s.width) * s.height * 4;
    } else if (s.kind == 1) {
        needed = planeRowBytes(s.mask_bpp, s.width) * s.height;
        if (s.color_bpp == 32 || s.color_bpp == 1)
            needed += planeRowBytes(s.color_bpp, s.width) * s.height;
    }
    return s.length >= needed;
}

void storeShape(CursorState& c, const vorna_client_pointer_shape& s) {
    c.kind = s.kind;
    c.hotX = s.hot_x;
    c.hotY = s.hot_y;
    c.width = s.width;
    c.height = s.height;
    if (s.kind == 0) {
        copyColour(s.data, s.width, s.height, c.colour);
        return;
    }
    const size_t maskBytes = planeRowBytes(s.mask_bpp, s.width) * s.height;
    // A plane the record holds in no depth read here is empty: the last shape's must not show
    // through as part of this one.
    if (s.mask_bpp == 1) {
        expandBits(s.data, planeRowBytes(1, s.width), s.width, s.height, c.mask);
    } else {
        c.mask.fill(0);
    }
    const uint8_t* colour = s.data + maskBytes;
    if (s.color_bpp == 32) {
        copyColour(colour, s.width, s.height, c.colour);
    } else if (s.color_bpp == 1) {
        expandBits(colour, planeRowBytes(1, s.width), s.width, s.height, c.colour);
    } else {
        c.colour.fill(0);
    }
}

// Runs `change` on the cursor under its mutex, then reports what it redrew.
template <typename Change>
void changeCursor(Change change) {
    Redraws redraws;
    {
        std::lock_guard lock(gCursorMutex);
        change(gCursor, redraws);
    }
    redraws.report();
}

}  // namespace

void quil_vorna_client_soft_cursor_show(uint32_t condition) {
    checkCondition(condition, "quil_vorna_client_soft_cursor_show");
    changeCursor([&](CursorState& c, Redraws& redraws) {
        // A write still in progress keeps the cursor out of the picture.
        if (condition == QUIL_SOFT_CURSOR_NO_DECODER_WRITE && c.decoderWrites > 0 &&
            --c.decoderWrites > 0)
            return;
        if (c.allShown()) return;  // the condition is 1 already
        c.show[condition] = 1;
        if (c.allShown()) drawMouseCursor(c, redraws);
    });
}

void quil_vorna_client_soft_cursor_hide(uint32_t condition) {
    checkCondition(condition, "quil_vorna_client_soft_cursor_hide");
    changeCursor([&](CursorState& c, Redraws& redraws) {
        if (c.allShown()) eraseMouseCursor(c, redraws);
        c.show[condition] = 0;
        if (condition == QUIL_SOFT_CURSOR_NO_DECODER_WRITE) ++c.decoderWrites;
    });
}

void quil_vorna_client_soft_cursor_set_position(bool on_display, int32_t origin_x, int32_t origin_y,
                                                int32_t x, int32_t y) {
    changeCursor([&](CursorState& c, Redraws& redraws) {
        const bool wasOnDisplay = c.onDisplay;
        // Leaving every display takes the cursor out of the picture; staying put keeps it drawn.
        if (c.allShown() && wasOnDisplay && !on_display) eraseMouseCursor(c, redraws);
        c.onDisplay = on_display;
        if (!on_display) return;
        const bool moved =
            !wasOnDisplay || x != c.x || y != c.y || origin_x != c.originX || origin_y != c.originY;
        if (!moved) return;
        const bool redraw = c.allShown();
        if (redraw && wasOnDisplay) eraseMouseCursor(c, redraws);
        c.x = x;
        c.y = y;
        c.originX = origin_x;
        c.originY = origin_y;
        if (redraw) drawMouseCursor(c, redraws);
    });
}

int32_t quil_vorna_client_soft_cursor_shape(const vorna_client_pointer_shape* shape) {
    if (shape == nullptr) return QUIL_ERR_NULL_PTR;
    if (shape->kind > 1) {
        KMP_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_SUPPORTED, "%s: unsupported bitmap",
                "quil_vorna_client_soft_cursor_shape");
        // The host's pointer is no longer the old shape: that one leaves the picture, and the
        // cursor stays out of it until a shape it can draw comes. No planes are read.
        changeCursor([&](CursorState& c, Redraws& redraws) {
            const bool redraw = c.allShown() && c.state == kDrawn;
            if (redraw) eraseMouseCursor(c, redraws);
            c.kind = shape->kind;
            c.hotX = shape->hot_x;
            c.hotY = shape->hot_y;
            c.width = std::min<int32_t>(shape->width, kSide);
            c.height = std::min<int32_t>(shape->height, kSide);
            if (redraw) drawMouseCursor(c, redraws);
        });
        return QUIL_ERR_NOT_SUPPORTED;
    }
    if (!shapeFits(*shape)) {
        KMP_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                "%s: pointer shape %ux%u with %u bytes of pixel data refused",
                "quil_vorna_client_soft_cursor_shape", shape->width, shape->height, shape->length);
        return QUIL_ERR_INVALID_ARG;
    }
    changeCursor([&](CursorState& c, Redraws& redraws) {
        const bool redraw = c.allShown() && c.state == kDrawn;
        if (redraw) eraseMouseCursor(c, redraws);
        storeShape(c, *shape);
        if (redraw) drawMouseCursor(c, redraws);
    });
    return QUIL_OK;
}

void quil_vorna_client_soft_cursor_ready() {
    std::lock_guard lock(gCursorMutex);
    gCursor.show = {0, 1, 0};
    gCursor.decoderWrites = 0;
    gCursor.onDisplay = false;
    gCursor.state = kErased;
    gCursor.width = 0;
    gCursor.height = 0;
}
