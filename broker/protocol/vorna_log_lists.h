// What the XML logger may show of Vorna broker-protocol documents: the elements whose lines are
// logged as they are, and the elements whose values are always masked. Everything else is
// replaced in the log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "broker/transport/xml_logger.h"

namespace vorna::broker {

// Clear list: 67 entries (four names appear twice; lookups are by name, so that changes nothing).
const std::vector<std::string>& vorna_clear_list();
// Masked list: 22 entries.
const std::vector<std::string>& vorna_masked_list();
// Clear path list: empty for this protocol.
const std::vector<std::string>& vorna_clear_path_list();

// A logger holding copies of the three lists.
std::unique_ptr<XmlLogger> make_vorna_xml_logger();

}  // namespace vorna::broker
