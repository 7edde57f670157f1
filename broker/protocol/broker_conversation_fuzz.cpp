// libFuzzer target: a whole conversation of one Vorna broker client with a broker the input
// plays. The input picks the client's operations in any order (connect, hello, the
// authentication steps (password, disclaimer, dialog, new password, token), the desktop list, an
// allocation, a desktop operation, log-out, a cancel, a disconnect) and gives the broker's answer
// to each request, and the session provisioner's to each provisioning, so that later answers may
// contradict earlier ones (a version other than the one negotiated, a desktop the list never named,
// an allocation after log-out). One client lives through the whole input. After each operation has
// run: its callback ran exactly once, and the version the client asks in is one it supports. Input:
// a byte whose low two bits pick the versions the client speaks (its own, 2.1 and 2.2, 2.0 to 2.2,
// only 2.2), then records of [operation][outcome][2-byte big-endian length][answer text]. Operation
// modulo 15 picks the call (see `call`). Outcome bits 0-2 are the transport's result code for the
// request (0 success, with the text as body); bit 3 gives the text to the session provisioner
// instead; bit 4 answers the request after it (an allocation's next step) with the same; bit 5
// names a desktop the list never did, or declines the disclaimer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "broker/protocol/response_document.h"
#include "broker/protocol/session_provisioning.h"
#include "broker/protocol/vorna_broker_link.h"
#include "broker/transport/cert_validator.h"
#include "testing/support/scripted_broker_transport.h"

namespace {

using namespace vorna::broker;
using namespace vorna::broker::client;
using broker_link::PostResult;
using vorna::testing::NoCertificates;
using vorna::testing::ScriptedTransport;

// Counts the calls of one operation's callback.
struct Calls {
    int count = 0;
    template <typename... Results>
    std::function<void(BrokerResult, Results...)> callback() {
        return [this](BrokerResult, Results...) { ++count; };
    }
};

struct Record {
    uint8_t operation;
    uint8_t outcome;
    std::string text;
};

class Conversation {
public:
    explicit Conversation(uint8_t versions)
        : transport_(std::make_shared<ScriptedTransport>(kUnsetClientLogId)),
          // No XML logger: rendering every document would halve the speed, and the logger has
          // a fuzz program of its own.
          link_(nullptr, transport_,
                std::make_unique<broker_link::cert_validation::CertValidatorHandlerVbp>(),
                std::make_unique<NoCertificates>()) {
        // Requests beyond those the input answers fail as a dropped connection would.
        transport_->postResult =
            PostResult(broker_link::POST_RESULT_SOCKET_OR_SYS_FAILURE, 0, "no answer");
        link_.set_session_provisioner(
            [this](const SessionProvisioningRequest&) { return provision(); });
        switch (versions & 3) {
            case 1:
                link_.set_supported_versions(VersionController({kVersion21, kVersion22}));
                break;
            case 2:
                link_.set_supported_versions(
                    VersionController({kVersion20, kVersion21, kVersion22}));
                break;
            case 3:
                link_.set_supported_versions(VersionController({kVersion22}));
                break;
            default:
                break;
        }
    }

    void take(Record record) {
        if ((record.outcome & 8) != 0) {
            provisions_.push_back(std::move(record.text));
            return;
        }
        const uint8_t operation = record.operation % 15;
        const bool twice = (record.outcome & 16) != 0;
        transport_->answers.push_back(answerOf(record));
        if (twice) transport_->answers.push_back(answerOf(record));
        call(operation, record.outcome);
        transport_->answers.clear();  // an answer no request took is not the next one's
    }

private:
    static PostResult answerOf(const Record& record) {
        const auto code = static_cast<broker_link::PostResultCode>(record.outcome & 7);
        if (code != broker_link::POST_RESULT_SUCCESS) return PostResult(code, 0, "refused");
        return PostResult(code, 200, {}, SecureString(record.text));
    }

    SessionProvisioning provision() {
        SessionProvisioning out;
        if (provisions_.empty()) {
            out.code = BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE;
            return out;
        }
        auto document = BrokerResponseDocument::parse(provisions_.front());
        provisions_.pop_front();
        if (document) {
            out.answer = std::move(*document);
        } else {
            out.code = BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE;
        }
        return out;
    }

    // A desktop the client was told of, or one it never was.
    std::string someDesktop(uint8_t outcome) const {
        const auto& desktops = link_.desktops();
        if (desktops.empty() || (outcome & 32) != 0) return "not-listed";
        return desktops.begin()->first;
    }

    static std::vector<cAUTH_DIALOG_FIELD> dialogFields() {
        std::vector<cAUTH_DIALOG_FIELD> fields(1);
        fields[0].id = "code";
        fields[0].value = "123456";
        return fields;
    }

    void call(uint8_t operation, uint8_t outcome) {
        Calls calls;
        int expected = 1;
        switch (operation) {
            case 0:
                transport_->connectResult = broker_link::cert_validation::ConnectResult(
                    (outcome & 7) == 0 ? broker_link::cert_validation::CONNECT_RESULT_SUCCESS
                                       : broker_link::cert_validation::CONNECT_RESULT_TIMEOUT,
                    "broker", true);
                (void)link_.connect_to_broker("https://broker", "Vorna Client", "1.0", "linux",
                                              "en_US", "UTC", true, false, {},
                                              calls.callback<CertResult>(), false);
                break;
            case 1:
                link_.send_hello({}, calls.callback<HelloResult, cAUTH_RESULT>());
                break;
            case 2:
                link_.get_authentication_configuration(calls.callback<cAUTH_RESULT>());
                break;
            case 3:
                link_.send_password_authentication("alice", "secret", "CORP",
                                                   calls.callback<cAUTH_RESULT>());
                break;
            case 4:
                link_.send_accept_disclaimer((outcome & 32) == 0, calls.callback<cAUTH_RESULT>());
                break;
            case 5:
                link_.send_get_desktop_list_request(calls.callback<cDESKTOP_LIST_RESULT>());
                break;
            case 6:
                link_.send_connect_to_desktop(someDesktop(outcome), {},
                                              calls.callback<cDESKTOP_CONNECTION_RESULT>(), 40000);
                break;
            case 7:
                link_.send_perform_desktop_operation(someDesktop(outcome), DESKTOP_CMD_OS_RESTART,
                                                     calls.callback<eVORNA_BROKER_DESKTOP_CMD>());
                break;
            case 8:
                link_.send_do_logout(calls.callback<>());
                break;
            case 9:
                link_.send_alloc_pending_password("alice", "secret", "CORP",
                                                  calls.callback<cDESKTOP_CONNECTION_RESULT>());
                break;
            case 10:
                link_.cancel();
                expected = 0;
                break;
            case 11:
                link_.disconnect_from_broker();
                expected = 0;
                break;
            case 12:
                link_.send_dialog_authentication("submit", dialogFields(),
                                                 calls.callback<cAUTH_RESULT>());
                break;
            case 13:
                link_.send_new_password("CORP", "alice", "secret", "newer", "newer",
                                        calls.callback<cAUTH_RESULT>());
                break;
            default:
                link_.send_oauth_authentication("token", calls.callback<cAUTH_RESULT>());
                break;
        }
        link_.run_until_done(true);
        if (calls.count != expected) std::abort();
        if (!link_.get_supported_versions().is_supported(link_.get_request_version())) std::abort();
    }

    std::shared_ptr<ScriptedTransport> transport_;
    VornaBrokerLink link_;
    std::deque<std::string> provisions_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Conversation conversation(data[0]);
    size_t at = 1;
    while (at + 4 <= size) {
        Record record{data[at], data[at + 1], {}};
        size_t length = static_cast<size_t>(data[at + 2]) << 8 | data[at + 3];
        at += 4;
        if (length > size - at) length = size - at;
        record.text.assign(reinterpret_cast<const char*>(data + at), length);
        at += length;
        conversation.take(std::move(record));
    }
    return 0;
}
