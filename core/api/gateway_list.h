// The security gateways of a connect text: its <gateways> element, as the connect-text reader
// wrote it out again, read into the session's gateway groups, and those groups handed to the
// transport's target locator in its own terms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/api/session_managers.h"
#include "core/transport/target_locator.h"

namespace vorna::session {

// Larger gateway texts are refused before parsing.
inline constexpr size_t kGatewayListMaxBytes = 256 * 1024;

// Reads a <gateways> element into its groups (an empty list when it names no gateway, or
// when the text's root is another element). Without keepDuplicates a gateway whose host is
// already in its group is left out. False, with `error` set and `out` empty, for a text that
// is too large, not well-formed, or declares a document type.
bool readGatewayList(std::string_view text, bool keepDuplicates, SessionGatewayList& out,
                     std::string& error);

// The groups in the locator's terms: each gateway relayed, its session endpoint still empty.
std::vector<transport::GatewayGroup> toGatewayGroups(SessionGatewayList list);

}  // namespace vorna::session
