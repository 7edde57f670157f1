// Variable lists built by the client, and collaboration invitations.
#include "broker/api/variable_list.h"

#include <memory>
#include <string_view>

#include "broker/api/text_out.h"

namespace vorna::broker {
namespace {

constexpr const char* kInvitationVariable = "launcher-data";

constexpr std::string_view kLinkScheme = "vorna://";
constexpr std::string_view kLinkMarker = "/connect?data=";

struct InvitationLink {
    std::string_view address;
    std::string_view data;
};

// Finds what a search for "vorna\:\/\/(.*)\/connect\?data=(.*)" finds: the first scheme that
// has the marker after it on the same line; the address runs to the marker's last
// occurrence on that line, the data to the line's end. Matched by hand, in linear time and
// without the recursion of std::regex, which overflows the stack on long links.
bool findInvitationLink(std::string_view text, InvitationLink& link) {
    size_t from = 0;
    while (from < text.size()) {
        const size_t scheme = text.find(kLinkScheme, from);
        if (scheme == std::string_view::npos) {
            return false;
        }
        size_t lineEnd = text.find_first_of("\r\n", scheme);
        if (lineEnd == std::string_view::npos) {
            lineEnd = text.size();
        }
        const size_t start = scheme + kLinkScheme.size();
        const std::string_view rest = text.substr(start, lineEnd > start ? lineEnd - start : 0);
        const size_t marker = rest.rfind(kLinkMarker);
        if (marker != std::string_view::npos) {
            link.address = rest.substr(0, marker);
            link.data = rest.substr(marker + kLinkMarker.size());
            return true;
        }
        // No later scheme on this line can have a marker after it either.
        from = lineEnd + 1;
    }
    return false;
}

}  // namespace
}  // namespace vorna::broker

using namespace vorna::broker;

int32_t vorna_broker_create_variable_list(vorna_broker_handle_t /*unused*/,
                                          vorna_broker_variable_list_t* out) {
    if (out == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    try {
        *out = std::make_unique<vorna_broker_variable_list>().release();
    } catch (...) {
        return VORNA_BROKER_ERROR_FAILED;
    }
    return VORNA_BROKER_ERROR_NONE;
}

void vorna_broker_free_variable_list(vorna_broker_variable_list_t list) {
    std::unique_ptr<vorna_broker_variable_list> owned(list);
}

int32_t vorna_broker_set_variable(vorna_broker_variable_list_t list, int32_t key, const char* name,
                                  const char* value) {
    if (list == nullptr || name == nullptr || value == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    try {
        list->variables.try_emplace(static_cast<uint32_t>(key), Variable{name, value});
    } catch (...) {
        return VORNA_BROKER_ERROR_FAILED;
    }
    return VORNA_BROKER_ERROR_NONE;
}

int32_t vorna_broker_get_variable(vorna_broker_variable_list_t list, int32_t key, char* name,
                                  uint32_t* name_length, char* value, uint32_t* value_length) {
    if (list == nullptr || name_length == nullptr || value_length == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    const auto found = list->variables.find(static_cast<uint32_t>(key));
    if (found == list->variables.end()) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    const eVORNA_BROKER_ERROR result = broker_text_out(found->second.name, name, name_length);
    if (result != VORNA_BROKER_ERROR_NONE) {
        return result;
    }
    return broker_text_out(found->second.value, value, value_length);
}

int32_t vorna_broker_set_collaborator_invitation_in_variables(vorna_broker_variable_list_t list,
                                                              const char* invitation, int32_t key) {
    return vorna_broker_set_variable(list, key, kInvitationVariable, invitation);
}

int32_t vorna_broker_parse_collaborator_uri(const char* link, char* address,
                                            uint32_t* address_length, char* data,
                                            uint32_t* data_length) {
    if (link == nullptr || address == nullptr || address_length == nullptr || data == nullptr ||
        data_length == nullptr) {
        return VORNA_BROKER_ERROR_INVALID_PARAMS;
    }
    InvitationLink parts;
    try {
        if (!findInvitationLink(link, parts) || parts.address.empty() || parts.data.empty()) {
            return VORNA_BROKER_ERROR_INVALID_PARAMS;
        }
    } catch (...) {  // out of memory copying the parts: nothing is thrown across the interface
        return VORNA_BROKER_ERROR_FAILED;
    }
    const eVORNA_BROKER_ERROR result = broker_text_out(parts.address, address, address_length);
    if (result != VORNA_BROKER_ERROR_NONE) {
        return result;
    }
    return broker_text_out(parts.data, data, data_length);
}
