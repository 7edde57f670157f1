#include "core/transport/endpoint_advert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/runtime/build_info.h"
#include "core/runtime/event_log.h"
#include "core/runtime/system_info.h"
#include "endpoint_advert.pb-c.h"
#include "platform/system_info.h"

#ifndef VORNA_EA_BUILD_TIME
#define VORNA_EA_BUILD_TIME "1970-01-01T00:00:00Z"
#endif

#define EA_CHECK(condition, function)                                               \
    do {                                                                            \
        if (!(condition)) quil_assert(0, function, static_cast<int32_t>(__LINE__)); \
    } while (0)

namespace {

using Endpoint = VornaEa__EaVornaEndpointParam;
using Version = VornaEa__EaVersionParam;
using Component = VornaEa__EaComponentParam;

constexpr int32_t kCategory = QUIL_EVENT_CAT_PRI;
constexpr size_t kHeader = 16;  // keeps the size of each allocation in front of it

struct Module {
    bool initialized = false;
    uint32_t live = 0;
    uint32_t bytesInUse = 0;
    ProtobufCAllocator allocator{};
};
Module g_module;

void* poolAlloc(void* data, size_t size) {
    EA_CHECK(data == &g_module, "vorna_ea_protobuf_c_alloc");
    if (size > QUIL_EA_POOL_BYTES || g_module.bytesInUse + size > QUIL_EA_POOL_BYTES) {
        mQUIL_EVENT_LOG_MESSAGE(kCategory, QUIL_EVENT_LEVEL_INFO, QUIL_ERR_NO_MEMORY,
                                "(vorna_ea_util_mem_alloc): immediate quil_rtos_byte_pool_get() "
                                "failed for %u bytes",
                                static_cast<unsigned>(size));
        mQUIL_EVENT_LOG_MESSAGE(kCategory, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NO_MEMORY,
                                "(vorna_ea_protobuf_c_alloc): failed to allocate %d bytes",
                                static_cast<int>(size));
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(std::calloc(1, kHeader + size));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    g_module.bytesInUse += static_cast<uint32_t>(size);
    ++g_module.live;
    return block + kHeader;
}

void poolFree(void* data, void* memory) {
    EA_CHECK(data == &g_module, "vorna_ea_util_mem_free");
    if (memory == nullptr) return;
    uint8_t* block = static_cast<uint8_t*>(memory) - kHeader;
    size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    g_module.bytesInUse -= static_cast<uint32_t>(size);
    --g_module.live;
    std::free(block);
}

// ---- building the client's advertisement ----------------------------------------------

uint32_t productVersionPart(int index) {
    const char* text = kVornaProductVersion;
    for (int i = 0; i < index && text != nullptr; ++i) {
        text = std::strchr(text, '.');
        if (text != nullptr) ++text;
    }
    return text == nullptr ? 0 : static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

VornaEa__EEAPROCESSORARCHITECTURE architectureOf(vorna::platform::ProcessorArchitecture arch) {
    using vorna::platform::ProcessorArchitecture;
    switch (arch) {
        case ProcessorArchitecture::X86:
        case ProcessorArchitecture::Amd64:
            return VORNA_EA__E_EA__PROCESSOR__ARCHITECTURE__EA_PROCESSOR_ARCHITECTURE_X86;
        case ProcessorArchitecture::Arm:
        case ProcessorArchitecture::Arm64:
            return VORNA_EA__E_EA__PROCESSOR__ARCHITECTURE__EA_PROCESSOR_ARCHITECTURE_ARM;
        case ProcessorArchitecture::Ia64:
            return VORNA_EA__E_EA__PROCESSOR__ARCHITECTURE__EA_PROCESSOR_ARCHITECTURE_ITANIUM;
        default:
            return VORNA_EA__E_EA__PROCESSOR__ARCHITECTURE__EA_PROCESSOR_ARCHITECTURE_OTHER;
    }
}

uint32_t processorBits(vorna::platform::ProcessorArchitecture arch) {
    using vorna::platform::ProcessorArchitecture;
    return arch == ProcessorArchitecture::Amd64 || arch == ProcessorArchitecture::Ia64 ||
                   arch == ProcessorArchitecture::Arm64
               ? 64
               : 32;
}

std::string cut(std::string text, size_t keep) {
    if (text.size() > keep) text.resize(keep);
    return text;
}

// ---- logging an advertisement ---------------------------------------------------------

// An enumeration field as the number received: protobuf-c stores any value the peer sent, and
// most of them are no value of the C enumeration.
template <typename Enum>
uint32_t numberOf(const Enum& field) {
    static_assert(sizeof(Enum) == sizeof(uint32_t));
    uint32_t value = 0;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

constexpr const char* kOsNames[] = {
    "Not Specified",  "Windows",       "ThreadX",       "Linux",   "Mac OS X",
    "Oracle Solaris", "Android",       "IOS",           "Symbian", "RIM BlackBerry",
    "Samsung Bada",   "Windows Phone", "Google Chrome", "Other",
};
constexpr const char* kArchitectureNames[] = {"Not Specified", "MIPS",    "X86",  "ARM", "TI",
                                              "MMIX",          "ITANIUM", "Other"};

void info(int32_t category, const std::string& text) {
    mQUIL_EVENT_LOG_MESSAGE(category, QUIL_EVENT_LEVEL_INFO, 0, "%s", text.c_str());
}
void notGiven(int32_t category, const char* text) {
    mQUIL_EVENT_LOG_MESSAGE(category, QUIL_EVENT_LEVEL_DEBUG, 0, "%s", text);
}
void textLine(int32_t category, const char* name, const char* value) {
    if (value != nullptr && value[0] != '\0') {
        mQUIL_EVENT_LOG_MESSAGE(category, QUIL_EVENT_LEVEL_INFO, 0, "===> %s: %s", name, value);
    } else {
        mQUIL_EVENT_LOG_MESSAGE(category, QUIL_EVENT_LEVEL_DEBUG, 0, "===> %s: Not Specified",
                                name);
    }
}

void versionLine(const char* name, const Version* v) {
    if (v == nullptr) return;
    const char* branch =
        v->branch_name != nullptr && v->branch_name[0] != '\0' ? v->branch_name : "no_branch_name";
    const char* date = v->date_built != nullptr ? v->date_built : "build date not given";
    mQUIL_EVENT_LOG_MESSAGE(kCategory, QUIL_EVENT_LEVEL_INFO, 0, "===> %s: %s@%u.%u.%u.%u %s", name,
                            branch, v->has_major ? v->major : 0, v->has_minor ? v->minor : 0,
                            v->has_patch ? v->patch : 0, v->has_revision ? v->revision : 0, date);
}

void componentLines(const char* name, const Component* c) {
    if (c == nullptr) {
        notGiven(kCategory, (std::string("===> ") + name + ": Not Specified").c_str());
        return;
    }
    mQUIL_EVENT_LOG_MESSAGE(kCategory, QUIL_EVENT_LEVEL_INFO, 0, "===> %s:", name);
    if (c->description != nullptr)
        info(kCategory, std::string("===>     Description: ") + c->description);
    if (c->owner != nullptr) info(kCategory, std::string("===>     Owner: ") + c->owner);
    versionLine("    Version", c->version);
}

void peerLines(const Endpoint* ea, const char* label, int32_t category) {
    const uint32_t peer = ea->has_peer_type ? numberOf(ea->peer_type) : 0;
    if (peer == 0) {
        notGiven(category, "===> Peer Type: Not Specified");
    } else if (peer == VORNA_EA__E_EA__PEER__TYPE__EA_PEER_TYPE_CLIENT) {
        info(category, std::string("===> ") + label + " Client");
    } else if (peer == VORNA_EA__E_EA__PEER__TYPE__EA_PEER_TYPE_SERVER) {
        info(category, std::string("===> ") + label + " Server");
    } else {
        mQUIL_EVENT_LOG_MESSAGE(category, QUIL_EVENT_LEVEL_INFO, 0,
                                "===> Peer Type: Unknown Type %u", static_cast<unsigned>(peer));
    }
    const uint32_t kind = ea->has_vorna_implementation ? numberOf(ea->vorna_implementation) : 0;
    if (kind == 0) {
        notGiven(category, "===> Vorna Implementation: Not Specified");
    } else if (kind == 1 || kind == 2) {
        info(category,
             std::string("===> Vorna Implementation: ") + (kind == 1 ? "Software" : "Hardware"));
    } else {
        mQUIL_EVENT_LOG_MESSAGE(category, QUIL_EVENT_LEVEL_INFO, 0,
                                "===> Vorna Implementation: Unknown Type %u",
                                static_cast<unsigned>(kind));
    }
}

void osLines(const VornaEa__EaOsParam* os, int32_t category) {
    if (os == nullptr) return;
    const uint32_t type = os->has_type ? numberOf(os->type) : 0;
    if (type == 0) {
        notGiven(category, "===> OS Type: Not Specified");
    } else {
        info(category, std::string("===> OS Type: ") +
                           (type < std::size(kOsNames) ? kOsNames[type]
                                                       : "Unknown Type. Refer to OS description."));
    }
    textLine(category, "OS Distribution Name", os->distribution_name);
    versionLine("OS Release Version", os->release_version);
    if (os->has_bits) {
        mQUIL_EVENT_LOG_MESSAGE(category, QUIL_EVENT_LEVEL_INFO, 0, "===> OS Bit System: %u Bit",
                                os->bits);
    } else {
        notGiven(category, "===> OS System: Not Specified");
    }
    textLine(category, "OS Description", os->description);
}

// "<name><value><unit>" when present, else the absent text.
void numberLine(int32_t category, bool present, uint32_t value, const char* name, const char* unit,
                const char* absent) {
    if (present) {
        mQUIL_EVENT_LOG_MESSAGE(category, QUIL_EVENT_LEVEL_INFO, 0, "%s%u%s", name, value, unit);
    } else {
        notGiven(category, absent);
    }
}

void processorLines(const VornaEa__EaProcessorParam* p, int32_t category) {
    if (p == nullptr) return;
    const uint32_t arch = p->has_architecture ? numberOf(p->architecture) : 0;
    if (arch == 0) {
        notGiven(category, "===> Processor Architecture: Not Specified");
    } else if (arch < std::size(kArchitectureNames)) {
        info(category, std::string("===> Processor Architecture: ") + kArchitectureNames[arch]);
    } else {
        mQUIL_EVENT_LOG_MESSAGE(category, QUIL_EVENT_LEVEL_INFO, 0,
                                "===> Processor Architecture: Unknown Type %u", arch);
    }
    textLine(category, "Processor Distribution Name", p->distribution_name);
    numberLine(category, p->has_clock_rate, p->clock_rate, "===> Processor Clock Rate: ", " MHz",
               "===> Processor Clock Rate: Not specified");
    numberLine(category, p->has_bits, p->bits, "===> Processor Bit System: ", " Bit",
               "===> Processor Bit System: Not Specified");
    textLine(category, "Processor Extensions", p->extensions);
    numberLine(category, p->has_num_of_cores, p->num_of_cores,
               "===> Number of Processor Cores: ", "",
               "===> Number of Processor Cores: Not specified");
    textLine(category, "Processor Description", p->description);
}

void componentListLines(const char* name, Component* const* list, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char indexed[64];
        std::snprintf(indexed, sizeof indexed, "%s[%u]", name, static_cast<unsigned>(i));
        componentLines(indexed, list[i]);
    }
}

Endpoint* decode(const quil_ea_record* record) {
    if (record->length == 0 || record->length > QUIL_EA_MAX_BLOB) return nullptr;
    return vorna_ea__ea_vorna_endpoint_param__unpack(&g_module.allocator, record->length,
                                                     record->data);
}

}  // namespace

int32_t quil_mgmt_vorna_ea_init() {
    EA_CHECK(!g_module.initialized, "quil_mgmt_vorna_ea_init");
    g_module = Module{};
    g_module.allocator = ProtobufCAllocator{poolAlloc, poolFree, &g_module};
    g_module.initialized = true;
    return QUIL_OK;
}

void quil_mgmt_vorna_ea_deinit() {
    g_module.initialized = false;
}

bool quil_mgmt_vorna_ea_is_initialized() {
    return g_module.initialized;
}

uint32_t quil_mgmt_vorna_ea_live_allocations() {
    return g_module.live;
}

void quil_mgmt_vorna_ea_generate_protobuf_blob(quil_ea_record* record) {
    static constexpr char kFunction[] = "quil_mgmt_vorna_ea_generate_protobuf_blob";
    EA_CHECK(record != nullptr && g_module.initialized, kFunction);
    auto& system = vorna::platform::systemInfo();
    const auto arch = system.architecture();
    const std::string distribution =
        cut(system.osVersion().value_or(vorna::platform::OsVersion{}).name, 255);
    const std::string device = cut(GetWindowsOsVersion(), 255);
    char partNumber[64];
    std::snprintf(partNumber, sizeof partNumber, "SoftVorna CPU-ID = 0x%08x",
                  static_cast<unsigned>(quil_cpu_id.load()));
    std::string branch = kVornaInternalVersion;
    std::string built = VORNA_EA_BUILD_TIME;

    Version version = VORNA_EA__EA_VERSION_PARAM__INIT;
    version.has_major = version.has_minor = version.has_patch = version.has_revision = 1;
    version.major = productVersionPart(0);
    version.minor = productVersionPart(1);
    version.branch_name = branch.data();
    version.date_built = built.data();

    VornaEa__EaOsParam os = VORNA_EA__EA_OS_PARAM__INIT;
    os.has_type = 1;
    os.type = VORNA_EA__E_EA__OS__TYPE__EA_OS_TYPE_LINUX;
    os.distribution_name = const_cast<char*>(distribution.c_str());
    os.has_bits = 1;
    os.bits = sizeof(void*) == 8 ? 64 : 32;

    VornaEa__EaProcessorParam processor = VORNA_EA__EA_PROCESSOR_PARAM__INIT;
    processor.has_architecture = 1;
    processor.architecture = architectureOf(arch);
    processor.has_bits = 1;
    processor.bits = processorBits(arch);
    processor.has_num_of_cores = 1;
    processor.num_of_cores = system.processorCount();

    Endpoint ea = VORNA_EA__EA_VORNA_ENDPOINT_PARAM__INIT;
    ea.has_peer_type = 1;
    ea.peer_type = VORNA_EA__E_EA__PEER__TYPE__EA_PEER_TYPE_CLIENT;
    ea.has_vorna_implementation = 1;
    ea.vorna_implementation =
        VORNA_EA__E_EA__VORNA__IMPLEMENTATION__EA_VORNA_IMPLEMENTATION_SOFTWARE;
    ea.vorna_version = &version;
    ea.fw_part_number = partNumber;
    ea.device_name = const_cast<char*>(device.c_str());
    ea.os = &os;
    ea.processor = &processor;
    ea.has_memory_size = 1;
    ea.memory_size = quil_util_avail_phys_mem_mb();

    const size_t size = vorna_ea__ea_vorna_endpoint_param__get_packed_size(&ea);
    EA_CHECK(size <= QUIL_EA_MAX_BLOB, kFunction);
    record->length = static_cast<uint32_t>(size);
    mQUIL_EVENT_LOG_MESSAGE(
        kCategory, QUIL_EVENT_LEVEL_DEBUG, 0,
        "(quil_mgmt_vorna_ea_generate_protobuf_blob): vorna ea protobuf msg = %u bytes",
        static_cast<unsigned>(size));
    vorna_ea__ea_vorna_endpoint_param__pack(&ea, record->data);
    mQUIL_EVENT_LOG_MESSAGE(
        kCategory, QUIL_EVENT_LEVEL_INFO, 0,
        "(%s): ------>>>  Start of local endpoint advertisement to be sent to peer: -----",
        kFunction);
    (void)quil_mgmt_vorna_ea_dump_protobuf_blob(record, "==> Local Endpoint Type:", kCategory);
    mQUIL_EVENT_LOG_MESSAGE(
        kCategory, QUIL_EVENT_LEVEL_INFO, 0,
        "(%s): ------>>>  End of local endpoint advertisement to be sent to peer: -----",
        kFunction);
}

int32_t quil_mgmt_vorna_ea_dump_protobuf_blob(const quil_ea_record* record, const char* label,
                                              int32_t category) {
    EA_CHECK(record != nullptr && label != nullptr && g_module.initialized,
             "quil_mgmt_vorna_ea_dump_protobuf_blob");
    if (record->length == 0) {
        mQUIL_EVENT_LOG_MESSAGE(
            category, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
            "(quil_mgmt_vorna_ea_dump_protobuf_blob): cannot dump protobuf message size of zero");
        return QUIL_ERR_INVALID_ARG;
    }
    Endpoint* ea = decode(record);
    if (ea == nullptr) {
        mQUIL_EVENT_LOG_MESSAGE(category, QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                                "(quil_mgmt_vorna_ea_dump_protobuf_blob): decode failed for "
                                "protobuf message (%u bytes)",
                                static_cast<unsigned>(record->length));
        return QUIL_ERR_FAILURE;
    }
    peerLines(ea, label, category);
    versionLine("Vorna Version", ea->vorna_version);
    versionLine("Vorna Agent Version", ea->vorna_agent_version);
    versionLine("Workstation Host Driver Version", ea->hard_host_driver_version);
    textLine(category, "Software Part Number", ea->fw_part_number);
    textLine(category, "Device Name", ea->device_name);
    osLines(ea->os, category);
    processorLines(ea->processor, category);
    numberLine(category, ea->has_memory_size, ea->memory_size, "===> Memory Size: ", " MB",
               "===> Memory Size: Not specified");
    componentListLines("Other Platform Components", ea->platform_component_other,
                       ea->n_platform_component_other);
    componentLines("Virtual Desktop Provider", ea->virtual_desktop_provider);
    componentLines("Virtual Video Driver Component", ea->virtual_video_driver);
    componentLines("Virtual Audio Driver Component", ea->virtual_audio_driver);
    componentLines("Virtual KMP Driver Component", ea->virtual_kmp_driver);
    componentListLines("Other Virtual Components", ea->virtual_component_other,
                       ea->n_virtual_component_other);
    vorna_ea__ea_vorna_endpoint_param__free_unpacked(ea, &g_module.allocator);
    return QUIL_OK;
}

int32_t quil_mgmt_vorna_ea_get_data(const quil_ea_record* record, quil_ea_data* result) {
    EA_CHECK(record != nullptr && result != nullptr && g_module.initialized,
             "quil_mgmt_vorna_ea_get_data");
    *result = quil_ea_data{};
    Endpoint* ea = decode(record);
    if (ea == nullptr) return QUIL_ERR_INVALID_ARG;
    result->implementation = QUIL_EA_IMPLEMENTATION_OTHER;
    const uint32_t kind = ea->has_vorna_implementation ? numberOf(ea->vorna_implementation) : 0;
    if (kind == 1) {
        result->implementation = QUIL_EA_IMPLEMENTATION_SOFTWARE;
    } else if (kind == 2) {
        result->implementation = QUIL_EA_IMPLEMENTATION_HARDWARE;
    }
    if (ea->fw_part_number != nullptr) {
        std::strncpy(result->part_number, ea->fw_part_number, QUIL_EA_PART_NUMBER_CHARS);
    }
    vorna_ea__ea_vorna_endpoint_param__free_unpacked(ea, &g_module.allocator);
    return QUIL_OK;
}
