#include "broker/api/broker_type_finder.h"

#include <string_view>

#include "broker/api/region_table.h"
#include "broker/api/vorna_broker.h"
#include "broker/protocol/response_document.h"
#include "broker/runtime/broker_log.h"
#include "broker/runtime/host_identity.h"
#include "broker/runtime/text_utils.h"
#include "broker/transport/https_xml_client.h"

namespace vorna::broker {
namespace {

using broker_link::PostResult;
using broker_link::cert_validation::ConnectResult;
namespace cv = broker_link::cert_validation;

constexpr const char* kDefaultPort = "443";
constexpr const char* kRetryPort = "60443";
constexpr const char* kHostAgentPort = "4172";
constexpr const char* kVornaPath = "/vorna-broker/xml";
constexpr const char* kViewPath = "/broker/xml";

constexpr BrokerLogModule kModule = BROKER_LOG_MODULE_TYPE_FINDER;

void log_entry(const char* name) {
    broker_log_printf(kModule, BROKER_LOG_DEBUG, 0, "ENTRY: %s", name);
}

const char* post_result_name(int32_t code) {
    switch (code) {
        case broker_link::POST_RESULT_INVALID_PARAMS:
            return "POST_RESULT_INVALID_PARAMS";
        case broker_link::POST_RESULT_TIMEOUT:
            return "POST_RESULT_TIMEOUT";
        case broker_link::POST_RESULT_CANCELLED:
            return "POST_RESULT_CANCELLED";
        case broker_link::POST_RESULT_TLS_PROTOCOL_ERROR:
            return "POST_RESULT_TLS_PROTOCOL_ERROR";
        case broker_link::POST_RESULT_SOCKET_OR_SYS_FAILURE:
            return "POST_RESULT_SOCKET_OR_SYS_FAILURE";
        case broker_link::POST_RESULT_MANGLED_RESPONSE:
            return "POST_RESULT_MANGLED_RESPONSE";
        case broker_link::POST_RESULT_NOT_HTTP_OK:
            return "POST_RESULT_NOT_HTTP_OK";
        default:
            return "UNKNOWN";
    }
}

std::string element(const char* name, const std::string& value) {
    return std::string("<") + name + ">" + xml_escape(value) + "</" + name + ">\r\n";
}

}  // namespace

QueryBrokerLink::QueryBrokerLink(std::string address, std::string port, TransportFactory factory)
    : factory_(factory ? std::move(factory)
                       : [] { return std::make_unique<broker_link::HttpsXmlClient>(); }),
      address_(std::move(address)),
      port_(std::move(port)) {
    log_entry("QueryBrokerLink::QueryBrokerLink");
    current_ = factory_();
    if (port_.empty()) {
        port_ = kDefaultPort;
        automatic_port_ = true;
    }
}

QueryBrokerLink::~QueryBrokerLink() {
    log_entry("QueryBrokerLink::~QueryBrokerLink");
    current_.reset();
    previous_.reset();
}

void QueryBrokerLink::poll() {
    if (current_) current_->run(false);
}

void QueryBrokerLink::disconnect() {
    if (current_) current_->disconnect();
}

void QueryBrokerLink::get_broker_type(ResultCallback callback) {
    log_entry("QueryBrokerLink::get_broker_type");
    callback_ = std::move(callback);
    try_next();
}

const char* QueryBrokerLink::type_name(int32_t type) {
    switch (type) {
        case VORNA_BROKER:
            return "VORNA_BROKER";
        case VIEW_BROKER:
            return "VIEW_BROKER";
        case DIRECT_HARD_HOST:
            return "DIRECT_HARD_HOST";
        case UNKNOWN_BROKER:
            return "UNKNOWN_BROKER";
        case NON_EXISTENT_BROKER:
            return "NON_EXISTENT_BROKER";
        case AWS_VORNA_BROKER:
            return "AWS_VORNA_BROKER";
        default:
            return "**UNDEFINED BROKER TYPE**";
    }
}

void QueryBrokerLink::advance_probe() {
    broker_log_printf(kModule, BROKER_LOG_DEBUG, 0, "ENTRY: %s %d", "operator ++",
                      static_cast<int>(probe_));
    if (probe_ > DIRECT_HARD_HOST) {
        broker_assert_fail("QueryBrokerLink::advance_probe", __LINE__);
    }
    probe_ = static_cast<BROKER_TYPE>(probe_ + 1);
}

// Moves to the next probe and its port; false when the time-out passes are used up.
bool QueryBrokerLink::choose_next_probe() {
    if (probe_ == VORNA_BROKER && automatic_port_ && port_ == kDefaultPort) {
        broker_log_printf(kModule, BROKER_LOG_INFO, 0,
                          "No Vorna broker found on port %s, retrying on port %s.", kDefaultPort,
                          kRetryPort);
        port_ = kRetryPort;
        return true;
    }
    advance_probe();
    if (probe_ > DIRECT_HARD_HOST) {
        ++timeout_index_;
        if (kTimeouts[timeout_index_] == 0) {
            broker_log_printf(kModule, BROKER_LOG_INFO, 0, "%s",
                              "Cannot determine connection type.  Abort connection.");
            return false;
        }
        broker_log_printf(kModule, BROKER_LOG_INFO, 0,
                          "Cannot determine connection type.  Try longer timeout %d msec per "
                          "protocol...",
                          static_cast<int>(kTimeouts[timeout_index_]));
        probe_ = UNKNOWN_BROKER;
        advance_probe();
    }
    if (automatic_port_) {
        port_ = probe_ == DIRECT_HARD_HOST ? kHostAgentPort : kDefaultPort;
    }
    return true;
}

void QueryBrokerLink::try_next() {
    broker_log_printf(kModule, BROKER_LOG_DEBUG, 0, "ENTRY: %s %s", "QueryBrokerLink::try_next",
                      "auto probe");
    const std::string resolved = registration_code_to_broker_address(address_);
    if (!resolved.empty()) {
        resolved_address_ = resolved;
        return end_search(AWS_VORNA_BROKER);
    }
    if (!choose_next_probe()) {
        return end_search(UNKNOWN_BROKER);
    }
    log_entry("QueryBrokerLink::try_next");
    // The finished transport is kept until the next probe starts: this may run inside its
    // own completion handler.
    previous_ = std::move(current_);
    current_ = factory_();
    // The probe only asks what answers; it trusts nothing the server says, so the
    // certificate is not judged here (the broker's own connection checks it).
    auto accept_any_certificate = [](bool, X509_STORE_CTX*, cv::CertValidatorState&) {
        return true;
    };
    current_->connect(
        address_, false, Security::cX509_CERT_CHAIN(),
        [this](ConnectResult result) { handle_connect(result); }, accept_any_certificate,
        broker_link::ClientCertificate(), kTimeouts[timeout_index_], port_);
}

void QueryBrokerLink::handle_connect(const ConnectResult& result) {
    broker_log_printf(kModule, BROKER_LOG_DEBUG, 0, "ENTRY: %s, Result.connect_result   = %d,",
                      "QueryBrokerLink::handle_connect", static_cast<int>(result.code));
    switch (result.code) {
        case cv::CONNECT_RESULT_SUCCESS:
            if (probe_ == DIRECT_HARD_HOST) {
                return end_search(DIRECT_HARD_HOST);  // the connection stays open
            }
            current_->post(
                resourcePath(), helloRequest(), [this](PostResult post) { handle_post_resp(post); },
                "text/xml", kPostTimeoutMs);
            return;
        case cv::CONNECT_RESULT_TIMEOUT:
        case cv::CONNECT_RESULT_CONNECT_FAILED:
        case cv::CONNECT_RESULT_CONNECT_REFUSED:
        case cv::CONNECT_RESULT_TLS_HANDSHAKE_FAILED:
            disconnect();
            return try_next();
        default:
            disconnect();
            return end_search(NON_EXISTENT_BROKER);
    }
}

void QueryBrokerLink::handle_post_resp(const PostResult& result) {
    log_entry("QueryBrokerLink::handle_post_resp");
    if (result.code != broker_link::POST_RESULT_SUCCESS) {
        broker_log_printf(kModule, BROKER_LOG_DEBUG, 0, "%s: %d (%s)",
                          "QueryBrokerLink::handle_post_resp", static_cast<int>(result.code),
                          post_result_name(result.code));
        return try_next();
    }
    if (answer_matches_probe(result)) {
        return end_search(probe_);
    }
    try_next();
}

// True when the answer's top-level element names the probe's protocol.
bool QueryBrokerLink::answer_matches_probe(const PostResult& result) const {
    return answer_root_is(std::string_view(result.body.data(), result.body.size()),
                          probe_ == VORNA_BROKER ? "vorna-client" : "broker");
}

std::string QueryBrokerLink::resourcePath() const {
    switch (probe_) {
        case VORNA_BROKER:
            return kVornaPath;
        case VIEW_BROKER:
            return kViewPath;
        default:
            broker_assert_fail("QueryBrokerLink::resourcePath", __LINE__);
    }
}

std::string QueryBrokerLink::helloRequest() {
    if (probe_ == VIEW_BROKER) {
        return "<?xml version=\"1.0\"?>\r\n<broker version=\"2.0\">\r\n<set-locale>\r\n"
               "<locale>en_US</locale>\r\n</set-locale>\r\n</broker>\r\n";
    }
    if (probe_ != VORNA_BROKER) {
        broker_assert_fail("QueryBrokerLink::helloRequest", __LINE__);
    }
    std::string host = current_->get_local_host_name();
    if (host.empty()) host = "localhost";
    const std::string mac = get_local_mac_address(current_->get_local_address());
    // Host names and addresses come from the system; escaped, they cannot break the XML.
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n") +
           "<vorna-client version=\"2.1\">\r\n<hello>\r\n<client-info>\r\n" +
           "<product-name>QueryBrokerLink</product-name>\r\n" +
           "<product-version>1.0</product-version>\r\n<platform>Vorna</platform>\r\n" +
           "<locale>en_US</locale>\r\n" + element("hostname", host) +
           element("serial-number", mac) + element("device-name", host) +
           element("vorna-unique-id", mac) + "</client-info>\r\n</hello>\r\n</vorna-client>\r\n";
}

void QueryBrokerLink::end_search(BROKER_TYPE type) {
    if (ended_) {
        return;  // a search ends exactly once
    }
    ended_ = true;
    broker_log_printf(kModule, BROKER_LOG_INFO, 0, "QueryBrokerLink result: %s on port %s",
                      type_name(type), port_.c_str());
    if (callback_) callback_(type, std::string(port_), std::string(resolved_address_));
}

bool answer_root_is(std::string_view body, std::string_view name) {
    // Any address the user typed answers here, before anything about it is trusted: the
    // document's bounds on size and nesting keep a hostile answer from exhausting the stack.
    const auto document = BrokerResponseDocument::parse(body);
    if (!document) {
        return false;
    }
    const XmlNode* root = (*document)->root().first_node();
    return root != nullptr && std::string_view(root->name(), root->name_size()) == name;
}

uint32_t broker_type_tag(int32_t type) {
    switch (type) {
        case QueryBrokerLink::AWS_VORNA_BROKER:
            return VORNA_BROKER_TYPE_AWSV;
        case QueryBrokerLink::VORNA_BROKER:
            return VORNA_BROKER_TYPE_VORN;
        case QueryBrokerLink::VIEW_BROKER:
            return VORNA_BROKER_TYPE_VIEW;
        case QueryBrokerLink::DIRECT_HARD_HOST:
            return VORNA_BROKER_TYPE_HARD;
        default:
            return VORNA_BROKER_TYPE_NONE;
    }
}

}  // namespace vorna::broker
