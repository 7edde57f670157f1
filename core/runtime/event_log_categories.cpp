// Names of the event-log categories, in number order.
#include <stdexcept>

#include "core/runtime/event_log.h"

namespace {

// 163 is reserved: no module writes in it.
constexpr const char* kCategoryNames[QUIL_EVENT_CAT_MAX] = {
    "UNKNOWN",            // 0
    "RTOS",               // 1
    "MEM_UTIL",           // 2
    "SOCK_UTIL",          // 3
    "PKT_UTIL",           // 4
    "ASSERT",             // 5
    "RINGBUF",            // 6
    "USB",                // 7
    "USBR",               // 8
    "USBA",               // 9
    "PEG",                // 10
    "TRECK",              // 11
    "GSOAP",              // 12
    "TRECK_TIMER",        // 13
    "TIMER",              // 14
    "WDT",                // 15
    "ICTL",               // 16
    "INTC",               // 17
    "GPIO",               // 18
    "UART",               // 19
    "DMAC",               // 20
    "DESC",               // 21
    "RDMA",               // 22
    "WDMA",               // 23
    "GMAC",               // 24
    "I2C",                // 25
    "DDC",                // 26
    "ETHER_PHY",          // 27
    "USBOIP",             // 28
    "HDAOIP",             // 29
    "IMG_ENCODER",        // 30
    "IMG_DECODER",        // 31
    "IMG_COMMON",         // 32
    "IMG_FRONTEND",       // 33
    "IPC",                // 34
    "TSIP_IPC",           // 35
    "IXMM",               // 36
    "VIC",                // 37
    "IFEP",               // 38
    "IPOD",               // 39
    "ITSQ",               // 40
    "IECPM",              // 41
    "IDC",                // 42
    "PCI",                // 43
    "FLASH",              // 44
    "PFLASH",             // 45
    "PROMMER",            // 46
    "BMC_I2C",            // 47
    "DSI",                // 48
    "VTIMER",             // 49
    "TEST_UTIL",          // 50
    "HEARTBEAT",          // 51
    "MGMT_SYS",           // 52
    "MGMT_CMI",           // 53
    "MGMT_SESS",          // 54
    "MGMT_MEDIA_X",       // 55
    "MGMT_UI",            // 56
    "MGMT_NET",           // 57
    "MGMT_ENV",           // 58
    "MGMT_VORNA_DATA",    // 59
    "MGMT_PCI",           // 60
    "MGMT_USB",           // 61
    "MGMT_HDA",           // 62
    "MGMT_IMG",           // 63
    "MGMT_UFCC",          // 64
    "MGMT_SEC_CHAN",      // 65
    "MGMT_ENC_KEY",       // 66
    "MGMT_SNMP",          // 67
    "MGMT_DISC",          // 68
    "MGMT_DDC",           // 69
    "MGMT_HEALTH",        // 70
    "MGMT_FW_PROV",       // 71
    "MGMT_BMC",           // 72
    "MGMT_RDP",           // 73
    "MGMT_PWR",           // 74
    "MGMT_TOD",           // 75
    "MGMT_SYS_STRESS",    // 76
    "RSI",                // 77
    "RWDMA_LB",           // 78
    "CERTIFICATE",        // 79
    "AUDIO_CMPRS",        // 80
    "PLOG",               // 81
    "DEBUG_UTIL",         // 82
    "PROTOTYPING",        // 83
    "STRESS",             // 84
    "MGMT_SDC",           // 85
    "VRDMA",              // 86
    "VWDMA",              // 87
    "MGMT_SCHAN",         // 88
    "MGMT_SSIG",          // 89
    "MGMT_FCC",           // 90
    "CRYPT_RAND",         // 91
    "MGMT_DISC_DNS",      // 92
    "MGMT_MFG_TEST",      // 93
    "GFUN",               // 94
    "VGFUN",              // 95
    "VGMAC",              // 96
    "MGMT_PCC",           // 97
    "MGMT_HMI",           // 98
    "SAR",                // 99
    "COMMON",             // 100
    "MGMT_VCHAN",         // 101
    "MGMT_KMP",           // 102
    "VCHAN_PLUGIN",       // 103
    "PLUGIN_TST_OC",      // 104
    "PLUGIN_TST_STRM",    // 105
    "SCP",                // 106
    "MGMT_HDC",           // 107
    "AGENT",              // 108
    "SERVER",             // 109
    "CLIENT",             // 110
    "SCNET",              // 111
    "SOFT_USB",           // 112
    "PERF_PROVIDER_DLL",  // 113
    "VSDP",               // 114
    "TLV",                // 115
    "PRI",                // 116
    "CRYPTO",             // 117
    "MGMT_STAT",          // 118
    "MAILBOX",            // 119
    "EDID",               // 120
    "DMT",                // 121
    "EXTERN",             // 122
    "IMAGE_UPDATE",       // 123
    "MODEL",              // 124
    "NETWORK",            // 125
    "TESTIO",             // 126
    "IPC",                // 127
    "IPOD",               // 128
    "RISC",               // 129
    "VERIF",              // 130
    "MGMT_PERF_MON",      // 131
    "IMAGE_CACHE",        // 132
    "URBOIP",             // 133
    "MGMT_DSP",           // 134
    "L2MEMCACHE",         // 135
    "ICCRM",              // 136
    "MGMT_VDM",           // 137
    "BROKER",             // 138
    "PTH_FILTER",         // 139
    "ARBITER",            // 140
    "QUERYBROKER",        // 141
    "H264_ENCODER",       // 142
    "H264_DECODER",       // 143
    "MGMT_DESKTOP",       // 144
    "MGMT_VH",            // 145
    "COMPOSITOR",         // 146
    "BLENDER",            // 147
    "MGMT_DEBUG",         // 148
    "WEBSOCKET",          // 149
    "MGMT_SQLITE",        // 150
    "MGMT_EMT",           // 151
    "MGMT_PEM",           // 152
    "RAPIDXML",           // 153
    "AWI",                // 154
    "MGMT_PRSTN",         // 155
    "HAM_UTIL",           // 156
    "MGMT_USB_INV",       // 157
    "MGMT_CERT",          // 158
    "MGMT_SCREEN",        // 159
    "LOCAL_KEYS",         // 160
    "CONFIG_PROVIDER",    // 161
    "HOIP",               // 162
    "RESERVED_163",       // 163
    "APP_VIDEO",          // 164
    "APP_AUDIO",          // 165
    "APP_USB",            // 166
    "APP_KBMOUSE",        // 167
    "MGMT_COLLAB",        // 168
    "MGMT_DEV_INFO",      // 169
    "MGMT_UHDC",          // 170
};

}  // namespace

const char* quil_event_category_name(int32_t category) {
    if (category == QUIL_EVENT_CAT_MAX) {
        throw std::invalid_argument("Should not use QUIL_EVENT_CAT_MAX");
    }
    if (category < 0 || category > QUIL_EVENT_CAT_MAX) {
        throw std::invalid_argument(
            "Passed in a value which is not in the event category map - should not happen");
    }
    return kCategoryNames[category];
}
