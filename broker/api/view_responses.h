// What the View client's answers share: the broker's error words and the result codes they
// stand for, and what the XML logger may show of View documents (everything else is masked).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/broker_results.h"
#include "broker/protocol/response_document.h"
#include "broker/transport/xml_logger.h"

namespace vorna::broker::view {

// The code of a top-level error answer by the broker's error word (exact, case-sensitive);
// words not in the table are a generic protocol failure. An "already authenticated" error
// answer carries nothing the request asked for, so it is a failure too, never a success.
client::BrokerResult::eERROR_CODE code_for_error_word(std::string_view word);

// Clear list: 25 element names whose lines are logged as they are.
const std::vector<std::string>& view_clear_list();
// Masked list: 9 element names that keep their tags and lose their content.
const std::vector<std::string>& view_masked_list();
// Clear path list: 10 element paths of the authentication request's structure.
const std::vector<std::string>& view_clear_path_list();

// The parsed document of a request or an answer. A text that is no document is logged with
// its first 20 characters, and gives none.
std::unique_ptr<BrokerResponseDocument> parse_view_document(std::string_view text);

// A logger holding copies of the three lists.
std::unique_ptr<XmlLogger> make_view_xml_logger();

}  // namespace vorna::broker::view
