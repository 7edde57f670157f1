// The media section: one group per media type ("mtyp", "menb", then encodings "menc" each
// followed by its capabilities). The capabilities of every encoding come from one table, in
// offer order, with the length rule and the error text of each.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/transport/vsdp_internal.h"

namespace vorna::vsdp {
namespace {

enum class Kind : uint8_t {
    U32,    // 32-bit value
    List,   // byte list of at most 100 bytes
    Cache,  // image cache: 32-bit size then option bytes, 4 to 100 bytes
};

// How a wrong length is reported.
enum class Form : uint8_t {
    NotEqual,      // "%s: %d != %d"
    NotEqualLong,  // "%s: %d != %lu"
    AtLeast,       // "%s: %d >= %d"
    Greater,       // "%s: %d > %d"
    Exceeds,       // "%s (%d) exceeds maximum allowed length (%d)"
    ExpectedLong,  // "%s: %u (expected: %lu)", rejects with -509
};

struct CapRow {
    uint8_t media;
    uint8_t encoding;
    uint32_t tag;
    Kind kind;
    bool extended;  // offered only in an extended offer
    Form form;
    const char* text;
};

constexpr uint8_t USB = QUIL_VSDP_MEDIA_USB, AUD = QUIL_VSDP_MEDIA_AUDIO,
                  VID = QUIL_VSDP_MEDIA_VIDEO, DDC = QUIL_VSDP_MEDIA_DDC, KMP = QUIL_VSDP_MEDIA_KMP,
                  VCH = QUIL_VSDP_MEDIA_VCHAN, UVC = QUIL_VSDP_MEDIA_UVCHAN,
                  COL = QUIL_VSDP_MEDIA_COLLABORATION, SCD = QUIL_VSDP_MEDIA_SMARTCARD;
constexpr Kind U = Kind::U32, L = Kind::List, C = Kind::Cache;
constexpr Form NE = Form::NotEqual, NL = Form::NotEqualLong, GE = Form::AtLeast, GT = Form::Greater,
               EX = Form::Exceeds, XL = Form::ExpectedLong;

#define AUDIO_PCM(enc, inputExt)                                                        \
    {AUD, enc, fourcc("audf"), L, false, GE, "Number of FEC modes"},                    \
        {AUD, enc, fourcc("audi"), U, inputExt, NL, "Unexpected audio input enable"}, { \
        AUD, enc, fourcc("audy"), U, true, NL, "Unexpected audio standby mode enable"   \
    }
#define VIDEO_HEAD(enc)                                                                            \
    {VID, enc, fourcc("vidt"), U, false, NE, "Unexpected topology caching enable"},                \
        {VID, enc, fourcc("vidn"), U, true, NE, "Unexpected max displays Length"},                 \
        {VID, enc, fourcc("vidv"), U, true, NE, "Unexpected vertical extended motion enable"},     \
        {VID, enc, fourcc("vidh"), U, true, NE, "Unexpected horizontal extended motion enable"}, { \
        VID, enc, fourcc("vidp"), U, true, NE, "Unexpected SACK enable"                            \
    }
#define VIDEO_ROW(enc, tag, text) \
    { VID, enc, fourcc(tag), U, true, NE, text }

constexpr CapRow kCaps[] = {
    {USB, 3, fourcc("usbc"), U, false, NE, "Unexpected num channels Length"},
    {USB, 3, fourcc("usbs"), U, false, NL, "Unexpected compact iso Length"},
    {USB, 3, fourcc("usba"), U, false, NL, "Unexpected authorized list Length"},
    {USB, 3, fourcc("usbp"), U, true, NE, "Unexpected plugin version Length"},
    {USB, 3, fourcc("usbb"), U, true, NE, "Unexpected client parameter version Length"},
    {USB, 4, fourcc("usbm"), U, false, NE, "Unexpected mass storage opt level Length"},

    {AUD, 0, fourcc("audi"), U, false, NL, "Unexpected audio input enable"},
    {AUD, 0, fourcc("audy"), U, true, NL, "Unexpected standby mode length"},
    AUDIO_PCM(1, true),
    AUDIO_PCM(2, false),
    AUDIO_PCM(3, false),
    AUDIO_PCM(4, true),
    AUDIO_PCM(5, false),
    AUDIO_PCM(6, false),
    {AUD, 6, fourcc("audm"), U, true, NL, "Unexpected audio channel mode"},
    {AUD, 6, fourcc("audv"), U, true, NL, "Unexpected audio vbr nable"},
    {AUD, 7, fourcc("audf"), U, false, NL,
     "Unexpected multiple audio device max input value length"},
    {AUD, 7, fourcc("audi"), U, false, NL,
     "Unexpected multiple audio device max output value length"},

    VIDEO_HEAD(0),
    VIDEO_ROW(0, "vidm", "Unexpected monitor pwr saving enable"),
    VIDEO_ROW(0, "vidl", "Unexpected display lossless detect mode Length"),
    VIDEO_ROW(0, "vicb", "Unexpected image caching Length"),
    VIDEO_ROW(0, "vidu", "Unexpected user config Length"),
    VIDEO_ROW(0, "vidy", "Unexpected standby mode Length"),

    VIDEO_HEAD(1),
    VIDEO_ROW(1, "vidl", "Unexpected lossless detect mode Length"),
    VIDEO_ROW(1, "vicb", "Unexpected image caching Length"),
    VIDEO_ROW(1, "vidu", "Unexpected user config Length"),
    VIDEO_ROW(1, "vidy", "Unexpected standby mode Length"),
    {VID, 1, fourcc("vidC"), L, true, EX, "Color coding length"},
    {VID, 1, fourcc("vidd"), L, true, EX, "Video Decimation length"},

    VIDEO_HEAD(2),
    {VID, 2, fourcc("vidC"), L, true, GT, "Unexpected color coding length"},
    VIDEO_ROW(2, "vidl", "Unexpected lossless detect mode Length"),
    VIDEO_ROW(2, "vicb", "Unexpected image caching Length"),
    {VID, 2, fourcc("viCA"), C, true, GT, "Unexpected image cache length"},
    VIDEO_ROW(2, "vidu", "Unexpected user config Length"),
    VIDEO_ROW(2, "vidy", "Unexpected standby mode Length"),
    VIDEO_ROW(2, "vicf", "Unexpected framebuffer rotation Length"),
    {VID, 2, fourcc("vidd"), L, true, EX, "Video Decimation length"},

    {DDC, 0, fourcc("ddce"), U, true, NE, "Unexpected asynchronous EDID update length"},

    {KMP, 0, fourcc("kmpa"), L, false, GE, "Number of auto repeat modes"},
    {KMP, 0, fourcc("kmpb"), L, false, GE, "Number of pointer shape bitmap types"},
    {KMP, 0, fourcc("kmpc"), U, false, NE, "Unexpected pointer shape caches Length"},
    {KMP, 0, fourcc("kmpx"), U, false, NE, "Unexpected pointer shape cache size Length"},
    {KMP, 0, fourcc("kmps"), U, false, NE, "Unexpected pointer shape max size Length"},
    {KMP, 0, fourcc("kmpf"), U, false, NE, "Unexpected pointer shape fadeout enable"},
    {KMP, 0, fourcc("kmpm"), U, false, NE, "Unexpected mouse speed update enable"},
    {KMP, 0, fourcc("kmpl"), U, true, NE, "Unexpected multiple locale enable"},
    {KMP, 0, fourcc("kmpu"), U, true, NE, "Unexpected unicode keys enable"},
    {KMP, 0, fourcc("kmpr"), U, true, NE, "Unexpected relative mouse enable"},
    {KMP, 0, fourcc("kmpt"), U, true, NE, "Unexpected touch input enable"},
    {KMP, 0, fourcc("kmph"), U, true, NE, "Unexpected horizontal mouse scroll enable"},
    {KMP, 0, fourcc("kmpd"), U, true, NE, "Unexpected unified input APDU enable"},
    {KMP, 0, fourcc("kmpi"), U, true, NE, "Size of HoIP Enable is wrong"},
    {KMP, 0, fourcc("kmpo"), U, true, NE, "Size of Floor Control Enable is wrong"},
    {KMP, 0, fourcc("kmpn"), U, true, NE, "Size of numpad keyboard flag Enable is wrong"},

    {VCH, 0, fourcc("vchs"), U, false, NE, "Unexpected buffer size Length"},
    {VCH, 0, fourcc("vchc"), U, false, NE, "Unexpected num channels Length"},
    {VCH, 0, fourcc("vchx"), U, false, NE, "Unexpected compression types Length"},
    {VCH, 0, fourcc("vcpp"), U, false, NE, "Unexpected probe_peer types Length"},
    {UVC, 0, fourcc("uvcc"), U, false, NE, "Unexpected num channels Length"},
    {COL, 0, fourcc("cdis"), U, false, XL, "Invalid length for collaboration discoverability tlv"},
    {SCD, 0, fourcc("scrd"), U, false, XL, "Invalid length for smart card discoverability tlv"},
};
static_assert(std::size(kCaps) <= QUIL_VSDP_CAP_COUNT);

constexpr const char* kMediaNames[] = {"USB",   "audio",  "video",         "DDC",  "KMP",
                                       "VCHAN", "UVCHAN", "COLLABORATION", "UHDC", "Smart Card"};
// The media's name inside the length messages of "menb" and "menc".
constexpr const char* kMediaShortNames[] = {"USB",  "audio",     "video",  "DDC",
                                            "KMP",  "VCHAN",     "UVCHAN", "collaboration",
                                            "UHDC", "smart card"};
constexpr const char* kEncodingNames[QUIL_VSDP_MEDIA_TYPES][QUIL_VSDP_ENCODINGS] = {
    {"vorna_usb_ohci", "vorna_usb_ehci", nullptr, "vorna_usb_urb_1", "mass_storage_opt_level"},
    {"vorna_audio_1", "vorna_audio_adpcm_48k_stereo", "vorna_audio_adpcm_8k_mono",
     "vorna_audio_adpcm_16k_mono", "vorna_audio_L16_48k_stereo", "vorna_audio_L16_48k_mono",
     "vorna_audio_opus_48k", "multipleAudioDevices"},
    {"vorna_video_1", "vorna_video_2", "vorna_video_3", "vorna_video_4"},
    {"vorna_ddc_1"},
    {"vorna_kmp_1"},
    {"vorna_vchan_1"},
    {"vorna_uvchan_1"},
    {"vorna_collaboration"},
    {},
    {"vorna_smartcard"},
};

constexpr uint32_t kMtyp = fourcc("mtyp"), kMenb = fourcc("menb"), kMenc = fourcc("menc");
constexpr uint32_t kTicl = fourcc("ticl"), kIcif = fourcc("icif"), kTicc = fourcc("ticc");
constexpr uint32_t kIcp0 = fourcc("icp0"), kKmpr = fourcc("kmpr"), kKmpR = fourcc("kmpR");
constexpr uint8_t kVideo4 = 3, kMultipleAudioDevices = 7;
constexpr int32_t kCodecParamsTooLong = -521;

bool isCodecParamsTag(uint32_t tag) {
    return (tag & 0xFFFFFF00u) == (kIcp0 & 0xFFFFFF00u) && (tag & 0xFFu) >= '0' &&
           (tag & 0xFFu) < '0' + QUIL_VSDP_CODEC_SLOTS;
}

// ---- writing ------------------------------------------------------------------------------

void writeCap(Writer& w, const CapRow& row, const quil_vsdp_cap& cap) {
    switch (row.kind) {
        case Kind::U32:
            if (row.tag == kKmpr) {  // relative mouse travels twice, and only when enabled
                if (cap.value == 0) return;
                w.u32(kKmpr, cap.value);
                w.u32(kKmpR, cap.value);
                return;
            }
            return w.u32(row.tag, cap.value);
        case Kind::List:
            return w.bytes(row.tag, cap.bytes, cap.length);
        case Kind::Cache: {
            uint8_t value[5] = {
                static_cast<uint8_t>(cap.value >> 24), static_cast<uint8_t>(cap.value >> 16),
                static_cast<uint8_t>(cap.value >> 8), static_cast<uint8_t>(cap.value), 1};
            return w.bytes(row.tag, value, cap.flag != 0 ? 5 : 4);
        }
    }
}

void writeCodecList(Writer& w, const quil_interop_ctxt& local) {
    VSDP_LOG(QUIL_EVENT_LEVEL_INFO, 0, "vorna_video_4: vorna image codec list is supported");
    uint8_t names[QUIL_VSDP_CODEC_SLOTS * 4];
    uint32_t count = 0;
    for (const quil_vsdp_codec_slot& slot : local.codecs) {
        if (slot.present == 0) continue;
        std::memcpy(names + 4 * count++, slot.name, 4);
    }
    if (count > 0) w.bytes(kTicl, names, 4 * count);
    uint32_t position = 0;
    for (const quil_vsdp_codec_slot& slot : local.codecs) {
        if (slot.present == 0) continue;
        if (slot.params_length > QUIL_VSDP_CODEC_PARAMS) {
            VSDP_LOG(QUIL_EVENT_LEVEL_INFO, kCodecParamsTooLong,
                     "vorna_video_4 codec parameter length exceeds limit");
            return;  // ends the group; the offer goes on with the next media
        }
        if (slot.params_present != 0) {
            w.bytes(kIcp0 + position, slot.params, static_cast<uint32_t>(slot.params_length));
        }
        ++position;
    }
    if (local.codec_use_id_present != 0) w.u8(kIcif, local.codec_use_id);
    if (local.max_codecs_present != 0) w.u8(kTicc, local.max_codecs);
}

void writeEncoding(Writer& w, const quil_interop_ctxt& local, uint32_t media, uint32_t encoding,
                   bool extended) {
    w.u32(kMenc, encoding);
    if (media == QUIL_VSDP_MEDIA_VIDEO && encoding == kVideo4) return writeCodecList(w, local);
    for (size_t i = 0; i < std::size(kCaps); ++i) {
        const CapRow& row = kCaps[i];
        if (row.media != media || row.encoding != encoding) continue;
        if (row.extended && !extended) continue;
        // The device limits are the encoding itself: they travel whenever it does.
        const bool always = media == QUIL_VSDP_MEDIA_AUDIO && encoding == kMultipleAudioDevices;
        if (local.caps[i].present == 0 && !always) continue;
        writeCap(w, row, local.caps[i]);
    }
}

bool encodingOffered(const quil_vsdp_media& part, uint32_t media, uint32_t encoding,
                     bool extended) {
    if (part.encoding[encoding] == 0) return false;
    if (media == QUIL_VSDP_MEDIA_USB && encoding == 1) return extended && part.ehci_second != 0;
    return true;
}

}  // namespace

void writeMedia(Writer& w, const quil_interop_ctxt& local, bool extended) {
    static constexpr uint8_t kUsbOrder[] = {0, 3, 4, 1};
    static constexpr uint8_t kPlainOrder[] = {0, 1, 2, 3, 4, 5, 6, 7};
    for (uint32_t media = 0; media < QUIL_VSDP_MEDIA_TYPES; ++media) {
        const quil_vsdp_media& part = local.media[media];
        if (part.present == 0) continue;
        w.u32(kMtyp, media);
        w.u32(kMenb, part.enable);
        if (part.enable == 0 || part.encodings_present == 0) continue;
        if (media == QUIL_VSDP_MEDIA_UHDC) continue;  // no encodings
        const bool usb = media == QUIL_VSDP_MEDIA_USB;
        const uint8_t* order = usb ? kUsbOrder : kPlainOrder;
        const size_t count = usb ? std::size(kUsbOrder) : std::size(kPlainOrder);
        for (size_t i = 0; i < count; ++i) {
            if (encodingOffered(part, media, order[i], extended)) {
                writeEncoding(w, local, media, order[i], extended);
            }
        }
    }
}

// ---- reading ------------------------------------------------------------------------------

namespace {

int32_t rejectLength(const CapRow& row, uint32_t length, uint32_t limit) {
    const int n = static_cast<int>(length), e = static_cast<int>(limit);
    switch (row.form) {
        case Form::NotEqual:
            VSDP_REJECT(-500, "%s: %d != %d", row.text, n, e);
            return -500;
        case Form::NotEqualLong:
            VSDP_REJECT(-500, "%s: %d != %lu", row.text, n, static_cast<unsigned long>(e));
            return -500;
        case Form::AtLeast:
            VSDP_REJECT(-500, "%s: %d >= %d", row.text, n, e);
            return -500;
        case Form::Greater:
            VSDP_REJECT(-500, "%s: %d > %d", row.text, n, e);
            return -500;
        case Form::Exceeds:
            VSDP_REJECT(-500, "%s (%d) exceeds maximum allowed length (%d)", row.text, n, e);
            return -500;
        case Form::ExpectedLong:
            VSDP_REJECT(-509, "%s: %u (expected: %lu)", row.text, length,
                        static_cast<unsigned long>(e));
            return -509;
    }
    return -500;
}

// The bit a list code sets in the capability's value; 0 for a code without meaning (logged
// where the list names its codes). Codes 5 (video_2 only) and 8 of "vidC" carry a value byte,
// which is skipped here and read by whoever uses it.
uint32_t listCodeBit(const CapRow& row, uint8_t code, bool* hasValueByte) {
    switch (row.tag) {
        case fourcc("kmpb"):
            if (code <= 5) return 1u << code;
            VSDP_TRACE("[6]Unknown pointer shape bitmap type: 0x%x", code);
            return 0;
        case fourcc("kmpa"):
            if (code == 0) return 1u;
            VSDP_TRACE("[6]Unknown auto repeat mode: 0x%x", code);
            return 0;
        case fourcc("audf"):
            if (code == 0) {
                VSDP_TRACE("[6]Found FEC mode: FEC mode 1");
                return 1u;
            }
            VSDP_TRACE("[6]Unknown FEC mode: 0x%x", code);
            return 0;
        case fourcc("vidd"):
            return code == 1 || code == 2 ? 1u << code : 0;
        case fourcc("vidC"): {
            // video_2 knows 1, 3, 4, 5, 7 and 8; video_3 knows 1, 2, 3, 6, 7 and 8.
            const uint32_t known = row.encoding == 1 ? 0x1BAu : 0x1CEu;
            *hasValueByte = code == 8 || (code == 5 && row.encoding == 1);
            return code < 32 ? (1u << code) & known : 0;
        }
        default:
            return 0;
    }
}

// What a list's codes mean beyond being kept: a bit per known code, logs for the others.
void interpretList(const CapRow& row, quil_vsdp_cap& cap) {
    cap.value = 0;
    cap.flag = 0;
    for (uint32_t i = 0; i < cap.length; ++i) {
        bool hasValueByte = false;
        cap.value |= listCodeBit(row, cap.bytes[i], &hasValueByte);
        if (hasValueByte) ++i;  // a list that ends before it gives no value
    }
    if (row.tag == fourcc("vidd")) cap.flag = cap.value != 0;
}

// The values kept as their low byte are logged with what they mean.
void traceLowByteValue(const CapRow& row, uint32_t value) {
    const char* state = value != 0 ? "enabled" : "disabled";
    if (row.tag == fourcc("cdis")) {
        VSDP_TRACE("[6]Found collaboration discoverability: %s", state);
    } else if (row.tag == fourcc("scrd")) {
        VSDP_TRACE("[6]Found smart card SCard API remoting: %s", state);
    } else if (row.media == QUIL_VSDP_MEDIA_AUDIO && row.encoding == kMultipleAudioDevices) {
        VSDP_TRACE(row.tag == fourcc("audf") ? "[6]Multiple Audio Device Max Input: %d"
                                             : "[6]Multiple Audio Device Max Output: %d",
                   static_cast<int>(value));
    }
}

// The bits of a 32-bit value its field keeps: enables, flags and the audio and KMP options
// are bytes; the USB counts and versions, "kmpc" and the channel counts 16 bits; the video
// capabilities, "audm", "kmpx", "kmps", "usbm", "ddce" and the rest of VCHAN whole.
uint32_t keptBits(const CapRow& row) {
    switch (row.tag) {
        case fourcc("usbc"):
        case fourcc("usba"):
        case fourcc("usbp"):
        case fourcc("usbb"):
        case fourcc("kmpc"):
        case fourcc("vchc"):
        case fourcc("uvcc"):
            return 0xFFFFu;
        case fourcc("usbs"):
            return 0xFFu;
        case fourcc("audm"):
        case fourcc("kmpx"):
        case fourcc("kmps"):
            return 0xFFFFFFFFu;
        default:
            return row.media == AUD || row.media == KMP ? 0xFFu : 0xFFFFFFFFu;
    }
}

int32_t readCap(const CapRow& row, quil_vsdp_cap& cap, const Tlv& tlv) {
    switch (row.kind) {
        case Kind::U32: {
            if (tlv.length != 4) return rejectLength(row, tlv.length, 4);
            const uint32_t value = readU32(tlv.value);
            if (row.tag == kKmpr) {  // "kmpr" and "kmpR" both enable relative mouse
                cap.value = (cap.present != 0 && cap.value != 0) || (value & 0xFFu) != 0;
            } else if (row.media == QUIL_VSDP_MEDIA_COLLABORATION ||
                       row.media == QUIL_VSDP_MEDIA_SMARTCARD ||
                       (row.media == QUIL_VSDP_MEDIA_AUDIO &&
                        row.encoding == kMultipleAudioDevices)) {
                cap.value = value & 0xFFu;
            } else {
                cap.value = value & keptBits(row);
            }
            if (row.tag == fourcc("kmps")) {
                VSDP_TRACE("[6]Pointer shape max size x,y: %d,%d", static_cast<int>(value >> 16),
                           static_cast<int>(value & 0xFFFFu));
            }
            traceLowByteValue(row, cap.value);
            cap.present = 1;
            return 0;
        }
        case Kind::List:
            if (tlv.length > QUIL_VSDP_LIST_MAX) {
                return rejectLength(row, tlv.length, QUIL_VSDP_LIST_MAX);
            }
            break;
        case Kind::Cache:
            if (tlv.length > QUIL_VSDP_LIST_MAX || tlv.length < 4) {
                return rejectLength(row, tlv.length, QUIL_VSDP_LIST_MAX);
            }
            break;
    }
    cap.present = 1;
    cap.length = static_cast<uint8_t>(tlv.length);
    std::memcpy(cap.bytes, tlv.value, tlv.length);
    if (row.kind == Kind::Cache) {
        cap.value = readU32(tlv.value);
        cap.flag = std::memchr(tlv.value + 4, 1, tlv.length - 4) != nullptr;
        return 0;
    }
    interpretList(row, cap);
    return 0;
}

int32_t readCodecTlv(quil_interop_ctxt& ctxt, const Tlv& tlv) {
    if (tlv.type == kTicl) {
        if (tlv.length % 4 != 0) {
            VSDP_REJECT(-500,
                        "Unexpected value length for QUIL_VSDP_IMAGE_CODEC_LIST: %d is not "
                        "multiple of %d",
                        static_cast<int>(tlv.length), 4);
            return -500;
        }
        // A list longer than the slots fills the slots and no more.
        for (uint32_t slot = 0; slot < tlv.length / 4 && slot < QUIL_VSDP_CODEC_SLOTS; ++slot) {
            quil_vsdp_codec_slot& codec = ctxt.codecs[slot];
            codec.present = 1;
            std::memcpy(codec.name, tlv.value + 4 * slot, 4);
            VSDP_TRACE("[6]Vorna Image Codec found: %.4s", codec.name);
        }
        return 0;
    }
    if (isCodecParamsTag(tlv.type)) {
        if (tlv.length > QUIL_VSDP_CODEC_PARAMS) {
            VSDP_REJECT(-500,
                        "Unexpected value length for QUIL_VSDP_IMAGE_CODEC_PARAMETERS_x: %d > %d",
                        static_cast<int>(tlv.length), static_cast<int>(QUIL_VSDP_CODEC_PARAMS));
            return -500;
        }
        quil_vsdp_codec_slot& codec = ctxt.codecs[(tlv.type & 0xFFu) - '0'];
        std::memcpy(codec.params, tlv.value, tlv.length);
        codec.params_length = tlv.length;
        codec.params_present = 1;
        VSDP_TRACE("[6]Vorna Image Codec Caps String found: %.*s", static_cast<int>(tlv.length),
                   reinterpret_cast<const char*>(tlv.value));
        return 0;
    }
    const bool useId = tlv.type == kIcif;
    if (tlv.length != 1) {
        VSDP_REJECT(
            -500, "%s: %d != %lu",
            useId ? "Unexpected Codec ID Field length" : "Unexpected max codec count length",
            static_cast<int>(tlv.length), 1ul);
        return -500;
    }
    (useId ? ctxt.codec_use_id_present : ctxt.max_codecs_present) = 1;
    (useId ? ctxt.codec_use_id : ctxt.max_codecs) = tlv.value[0];
    return 0;
}

bool isCodecTlv(const Tlv& tlv) {
    return tlv.type == kTicl || tlv.type == kIcif || tlv.type == kTicc ||
           isCodecParamsTag(tlv.type);
}

int32_t readCapability(quil_interop_ctxt& ctxt, uint32_t media, uint32_t encoding, const Tlv& tlv) {
    if (media == QUIL_VSDP_MEDIA_VIDEO && encoding == kVideo4 && isCodecTlv(tlv)) {
        return readCodecTlv(ctxt, tlv);
    }
    const uint32_t tag = tlv.type == kKmpR ? kKmpr : tlv.type;
    const int32_t index = quil_vsdp_cap_index(media, encoding, tag);
    if (index < 0) {
        VSDP_TRACE("[6]Unknown Type %s", fourChars(tlv.type).text);
        return 0;
    }
    return readCap(kCaps[index], ctxt.caps[index], tlv);
}

int32_t checkFourBytes(const Tlv& tlv, uint32_t media, const char* what) {
    if (tlv.length == 4) return 0;
    const char* name = kMediaShortNames[media];
    if (media == QUIL_VSDP_MEDIA_COLLABORATION || media == QUIL_VSDP_MEDIA_SMARTCARD ||
        (media == QUIL_VSDP_MEDIA_AUDIO && what[0] == 'e' && what[1] == 'n' && what[2] == 'c')) {
        VSDP_REJECT(-500, "Unexpected %s %s Length: %d != %lu", name, what,
                    static_cast<int>(tlv.length), 4ul);
    } else {
        VSDP_REJECT(-500, "Unexpected %s %s Length: %d != %d", name, what,
                    static_cast<int>(tlv.length), 4);
    }
    return -500;
}

constexpr int32_t kNoEncoding = -1;       // no "menc" read yet
constexpr int32_t kUnknownEncoding = -2;  // its capabilities are skipped

// "menb": whether the media is enabled; USB keeps the value's low byte.
int32_t readMediaEnable(quil_vsdp_media& part, uint32_t media, const Tlv& tlv) {
    if (int32_t rc = checkFourBytes(tlv, media, "media enable"); rc != 0) return rc;
    const uint32_t value = readU32(tlv.value);
    part.enable = media == QUIL_VSDP_MEDIA_USB ? static_cast<uint8_t>(value & 0xFFu)
                                               : static_cast<uint8_t>(value != 0);
    VSDP_TRACE("Media enable: %d", part.enable);
    return 0;
}

// "menc": the encoding whose capabilities follow, or kUnknownEncoding.
int32_t readEncoding(quil_vsdp_media& part, uint32_t media, const Tlv& tlv, int32_t* encoding) {
    if (int32_t rc = checkFourBytes(tlv, media, "encoding type"); rc != 0) return rc;
    const uint32_t code = readU32(tlv.value);
    const char* name = code < QUIL_VSDP_ENCODINGS ? kEncodingNames[media][code] : nullptr;
    if (name == nullptr) {
        VSDP_TRACE("[4]Unknown %s encoding: 0x%x", kMediaShortNames[media], code);
        *encoding = kUnknownEncoding;
        return 0;
    }
    VSDP_LOG(
        media == QUIL_VSDP_MEDIA_USB && code == 4 ? QUIL_EVENT_LEVEL_INFO : QUIL_EVENT_LEVEL_DEBUG,
        0, "[4]Found %s encoding: %s", kMediaShortNames[media], name);
    part.encodings_present = 1;
    part.encoding[code] = 1;
    if (media == QUIL_VSDP_MEDIA_USB && code == 1) part.ehci_second = 1;
    if (media == QUIL_VSDP_MEDIA_COLLABORATION || media == QUIL_VSDP_MEDIA_SMARTCARD) {
        part.present = 1;
        part.enable = 1;
    }
    *encoding = static_cast<int32_t>(code);
    return 0;
}

// Reads one media group after its "mtyp" up to the next "mtyp".
int32_t readGroup(Reader& r, quil_interop_ctxt& ctxt, uint32_t media) {
    quil_vsdp_media& part = ctxt.media[media];
    const bool known = media < QUIL_VSDP_MEDIA_TYPES;
    int32_t encoding = kNoEncoding;
    uint32_t type = 0;
    while (r.peek(&type) && type != kMtyp) {
        Tlv tlv{};
        (void)r.next(&tlv);
        int32_t rc = 0;
        if (tlv.type == kMenb && encoding == kNoEncoding) {
            rc = readMediaEnable(part, media, tlv);
        } else if (tlv.type == kMenc && media != QUIL_VSDP_MEDIA_UHDC) {
            rc = readEncoding(part, media, tlv, &encoding);
        } else if (encoding < 0 || !known) {
            VSDP_TRACE("[2]Unknown Type %s", fourChars(tlv.type).text);
        } else {
            rc = readCapability(ctxt, media, static_cast<uint32_t>(encoding), tlv);
        }
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace

int32_t readMedia(Reader& r, quil_interop_ctxt& ctxt) {
    while (!r.atEnd()) {
        Tlv tlv{};
        if (!r.next(&tlv)) break;
        if (tlv.type != kMtyp) {
            VSDP_TRACE("[2]Unknown Type");
            continue;
        }
        if (tlv.length != 4) {
            VSDP_REJECT(-500, "Unexpected media type Length: %d != %d",
                        static_cast<int>(tlv.length), 4);
            return -500;
        }
        const uint32_t media = readU32(tlv.value);
        if (media >= QUIL_VSDP_MEDIA_TYPES) {
            VSDP_TRACE("[2]Unknown media type: 0x%x", media);
            uint32_t type = 0;
            while (r.peek(&type) && type != kMtyp) (void)r.next(&tlv);
            continue;
        }
        VSDP_TRACE("[2]Found media type: %s", kMediaNames[media]);
        ctxt.media[media].present = 1;
        const int32_t rc = readGroup(r, ctxt, media);
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace vorna::vsdp

int32_t quil_vsdp_cap_index(uint32_t media, uint32_t encoding, uint32_t tag) {
    using vorna::vsdp::kCaps;
    for (size_t i = 0; i < std::size(kCaps); ++i) {
        if (kCaps[i].media == media && kCaps[i].encoding == encoding && kCaps[i].tag == tag) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

quil_vsdp_cap* quil_vsdp_cap_of(quil_interop_ctxt* ctxt, uint32_t media, uint32_t encoding,
                                uint32_t tag) {
    const int32_t index = quil_vsdp_cap_index(media, encoding, tag);
    return ctxt != nullptr && index >= 0 ? &ctxt->caps[index] : nullptr;
}
