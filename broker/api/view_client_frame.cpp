// ViewBrokerLink: construction, the request frame every request goes through, the I/O loop
// and cancel, and the operations the View API does not offer.
#include <string>
#include <utility>

#include "broker/api/view_broker_link.h"
#include "broker/api/view_responses.h"
#include "broker/runtime/broker_log.h"

namespace vorna::broker::client {
namespace {

using broker_link::PostResult;

void log_entry(const char* name) {
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_PROMISCUOUS, 0, "ENTRY: %s", name);
}

}  // namespace

ViewBrokerLink::ViewBrokerLink(
    std::unique_ptr<XmlLogger> logger, std::shared_ptr<broker_link::iHttpsXmlClient> transport,
    std::unique_ptr<broker_link::cert_validation::CertValidatorHandler> validator,
    std::unique_ptr<broker_link::CertificateImporter> importer)
    : iBrokerLink(std::move(importer)),
      logger_(std::move(logger)),
      transport_(std::move(transport)),
      validator_(std::move(validator)) {
    log_entry("ViewBrokerLink::ViewBrokerLink");
}

ViewBrokerLink::~ViewBrokerLink() {
    log_entry("ViewBrokerLink::~ViewBrokerLink");
}

void ViewBrokerLink::disconnect_from_broker() {
    log_entry("ViewBrokerLink::disconnect_from_broker");
    if (transport_) {
        transport_->disconnect();
    }
}

void ViewBrokerLink::run_until_done(bool blocking) {
    transport_->run(blocking);
}

void ViewBrokerLink::cancel() {
    log_entry("ViewBrokerLink::cancel");
    // First: a step that goes on after the transport has dropped this cancel still sees it.
    cancelRequested_.store(true);
    transport_->cancel();
}

void ViewBrokerLink::hand_on_cancel() {
    if (cancel_requested()) {
        transport_->cancel();  // the request is pending now: this cancel reaches it
    }
}

// ---- request frame -------------------------------------------------------------------------

void ViewBrokerLink::send_request(SecureString request, ViewResponseHandler onResponse,
                                  ViewErrorHandler onError, std::int64_t timeoutMs) {
    broker_link::PostHandler handler =
        buildPostResultHandler(std::move(onResponse), std::move(onError));
    // The transport takes its own copy; it wipes that copy once the request is framed.
    transport_->post(kPath, request.toString(), std::move(handler), "text/xml", timeoutMs);
    broker_log_printf(BROKER_LOG_MODULE_GENERAL, BROKER_LOG_INFO, 0, "%s",
                      "Sending XML: -------------------------");
    // A document that does not parse (a broker would refuse it too) is sent all the same,
    // only not logged.
    const auto document =
        view::parse_view_document(std::string_view(request.data(), request.size()));
    if (document && logger_) {
        logger_->log(static_cast<const rapidxml::xml_document<char>&>(document->root()));
    }
}

broker_link::PostHandler ViewBrokerLink::buildPostResultHandler(ViewResponseHandler onResponse,
                                                                ViewErrorHandler onError) {
    return [this, onResponse = std::move(onResponse),
            onError = std::move(onError)](PostResult result) {
        if (result.code == broker_link::POST_RESULT_SUCCESS) {
            parse_response(std::string_view(result.body.data(), result.body.size()), onResponse,
                           onError);
        } else {
            onError(post_failure_result(result, "ViewBrokerLink::buildPostResultHandler"));
        }
    };
}

// ---- operations the View API does not offer -------------------------------------------------

void ViewBrokerLink::post_not_implemented(std::function<void()> call) {
    // The callback must not run inside the call that asked for it: it runs with the loop.
    transport_->enqueue(std::move(call));
}

void ViewBrokerLink::send_alloc_pending_password(const SecureString& /*userName*/,
                                                 const SecureString& /*password*/,
                                                 const SecureString& /*domain*/,
                                                 ConnectionCallback callback) {
    log_entry("ViewBrokerLink::send_alloc_pending_password");
    post_not_implemented([callback = std::move(callback)] {
        callback(BrokerResult(BrokerResult::ERROR_CODE_NOT_IMPLEMENTED),
                 cDESKTOP_CONNECTION_RESULT());
    });
}

void ViewBrokerLink::send_dialog_authentication(const std::string& /*buttonId*/,
                                                const std::vector<cAUTH_DIALOG_FIELD>& /*fields*/,
                                                AuthCallback callback) {
    log_entry("ViewBrokerLink::send_dialog_authentication");
    post_not_implemented([callback = std::move(callback)] {
        callback(BrokerResult(BrokerResult::ERROR_CODE_NOT_IMPLEMENTED), cAUTH_RESULT());
    });
}

void ViewBrokerLink::send_oauth_authentication(const SecureString& /*token*/,
                                               AuthCallback callback) {
    log_entry("ViewBrokerLink::send_oauth_authentication");
    post_not_implemented([callback = std::move(callback)] {
        callback(BrokerResult(BrokerResult::ERROR_CODE_NOT_IMPLEMENTED), cAUTH_RESULT());
    });
}

}  // namespace vorna::broker::client
