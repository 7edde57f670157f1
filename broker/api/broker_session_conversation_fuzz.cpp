// libFuzzer target: one broker handle of the library, over the Vorna or the View client (each
// answered by the scripted transport), through a conversation its caller and a broker the
// input plays hold: the exported calls in any order (desktop list, log-on steps, allocation,
// desktop operation, log-out, the log-on method asked, a cancel), each with its own connection
// and, when the handle has none yet, its hello; the broker's answers come from the input and
// carry over to the next call when one takes fewer than given. After each call: every
// exported count agrees with what its getters hand out (each index below the count is
// answered, in the size asked for and with a text of that length; the index at the count is
// refused), and so do the lists and connection information the calls returned.
// Input: a byte whose bit 2 picks the View client instead of the Vorna one, and whose low two
// bits pick the versions a Vorna client speaks (its own, 2.1 and 2.2, 2.0 to 2.2, only 2.2),
// then records of [call][outcome][2-byte big-endian length][answer text]. Call modulo 10 picks
// the export (see `call`); outcome bits 0-2 are the transport's result code for the answer (0
// success, with the text as body), bit 3 queues the answer without a call, bit 4 makes the
// call's connect fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "broker/api/broker_session.h"
#include "broker/api/view_broker_link.h"
#include "broker/api/vorna_broker.h"
#include "broker/protocol/vorna_broker_link.h"
#include "broker/transport/cert_validator.h"
#include "testing/support/scripted_broker_transport.h"

namespace {

using namespace vorna::broker;
using namespace vorna::broker::client;
using broker_link::PostResult;
using vorna::testing::NoCertificates;
using vorna::testing::ScriptedTransport;

constexpr size_t kQueued = 8;  // answers waiting for a request at most

// A text getter's two steps agree: the size it asks for holds the text and its terminator.
// Only a getter that may have nothing to give (`optional`) refuses the first step.
template <typename Get>
void checkText(Get get, bool optional = false) {
    uint32_t length = 0;
    if (get(nullptr, &length) != VORNA_BROKER_ERROR_NONE) {
        if (!optional) std::abort();
        return;
    }
    if (length == 0) std::abort();
    std::vector<char> buffer(length);
    uint32_t given = length;
    if (get(buffer.data(), &given) != VORNA_BROKER_ERROR_NONE || given != length ||
        std::strlen(buffer.data()) + 1 != length) {
        std::abort();
    }
}

// Every index below `count` is answered by `get`, the one at `count` refused.
template <typename Get>
void checkIndexed(int32_t count, Get get) {
    if (count < 0) std::abort();
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i)
        checkText([&](char* b, uint32_t* l) { return get(i, b, l); });
    uint32_t length = 0;
    if (get(static_cast<uint32_t>(count), nullptr, &length) == VORNA_BROKER_ERROR_NONE)
        std::abort();
}

void checkDesktops(vorna_broker_desktop_list_t list) {
    int32_t count = -1;
    if (vorna_broker_get_num_desktops(list, &count) != VORNA_BROKER_ERROR_NONE) std::abort();
    for (auto* get : {vorna_broker_get_desktop_name, vorna_broker_get_desktop_id,
                      vorna_broker_get_desktop_type, vorna_broker_get_desktop_protocols}) {
        checkIndexed(count, [&](uint32_t i, char* b, uint32_t* l) { return get(list, i, b, l); });
    }
}

void checkConnection(vorna_broker_desktop_connection_t info) {
    for (uint32_t property = 0; property <= VORNA_BROKER_PROPERTY_CONNECT_XML; ++property) {
        uint32_t length = 0;
        if (vorna_broker_get_desktop_connection_property(info, property, nullptr, &length) !=
            VORNA_BROKER_ERROR_NONE) {
            continue;  // a property the answer did not give
        }
        std::vector<char> buffer(length == 0 ? 1 : length);
        uint32_t given = length;
        if (vorna_broker_get_desktop_connection_property(info, property, buffer.data(), &given) !=
                VORNA_BROKER_ERROR_NONE ||
            given > length) {
            std::abort();
        }
    }
}

class Conversation {
public:
    explicit Conversation(uint8_t versions)
        : transport_(std::make_shared<ScriptedTransport>(kUnsetClientLogId)) {
        transport_->postResult =
            PostResult(broker_link::POST_RESULT_SOCKET_OR_SYS_FAILURE, 0, "no answer");
        std::unique_ptr<iBrokerLink> link = (versions & 4) != 0 ? viewClient() : vornaClient();
        handle_ = reinterpret_cast<vorna_broker_handle_t>(new BrokerSession(std::move(link)));
        if (vorna_broker_set_broker_address(handle_, "broker.example", "443") != 0 ||
            vorna_broker_set_client_info(handle_, "Vorna Client", "1.0", "linux") != 0 ||
            vorna_broker_set_timezone(handle_, "UTC") != 0) {  // no look-up of the system's
            std::abort();
        }
        static const int32_t kLists[3][3] = {
            {0x0201, 0x0202, 0}, {0x0200, 0x0201, 0x0202}, {0x0202, 0, 0}};
        static const uint64_t kCounts[3] = {2, 3, 1};
        if ((versions & 4) == 0 && (versions & 3) != 0 &&
            vorna_broker_set_supported_versions(handle_, kLists[(versions & 3) - 1],
                                                kCounts[(versions & 3) - 1]) != 0) {
            std::abort();
        }
    }
    ~Conversation() { vorna_broker_free(handle_); }

    void take(uint8_t callByte, uint8_t outcome, std::string text) {
        queue(outcome, std::move(text));
        if ((outcome & 8) != 0) return;
        transport_->connectResult.reset();
        if ((outcome & 16) != 0) {
            transport_->connectResult = broker_link::cert_validation::ConnectResult(
                broker_link::cert_validation::CONNECT_RESULT_TIMEOUT, "broker", true);
        }
        const int32_t rc = call(callByte % 10);
        if (rc < 0 || rc > VORNA_BROKER_ERROR_UNDEFINED) std::abort();
        checkHandle();
    }

private:
    std::unique_ptr<iBrokerLink> vornaClient() {
        auto link = std::make_unique<VornaBrokerLink>(
            nullptr, transport_,
            std::make_unique<broker_link::cert_validation::CertValidatorHandlerVbp>(),
            std::make_unique<NoCertificates>());
        link->set_session_provisioner([](const SessionProvisioningRequest&) {
            SessionProvisioning none;
            none.code = BrokerResult::ERROR_CODE_SOCKET_OR_SYS_FAILURE;
            return none;
        });
        return link;
    }

    std::unique_ptr<iBrokerLink> viewClient() {
        return std::make_unique<ViewBrokerLink>(
            nullptr, transport_,
            std::make_unique<broker_link::cert_validation::CertValidatorHandlerView>(),
            std::make_unique<NoCertificates>());
    }

    void queue(uint8_t outcome, std::string text) {
        const auto code = static_cast<broker_link::PostResultCode>(outcome & 7);
        if (transport_->answers.size() == kQueued) transport_->answers.pop_front();
        if (code != broker_link::POST_RESULT_SUCCESS) {
            transport_->answers.emplace_back(code, 0, "refused");
        } else {
            transport_->answers.emplace_back(code, 200, std::string(), SecureString(text));
        }
    }

    int32_t call(uint8_t which) {
        switch (which) {
            case 0: {
                vorna_broker_desktop_list_t list = nullptr;
                const int32_t rc = vorna_broker_request_desktop_list(handle_, &list);
                if (list != nullptr) {
                    checkDesktops(list);
                    rememberDesktop(list);
                    vorna_broker_free_desktop_list(list);
                }
                return rc;
            }
            case 1:
                return vorna_broker_send_password(handle_, "alice", "CORP", "secret");
            case 2:
            case 3: {
                vorna_broker_desktop_connection_t info = nullptr;
                const int32_t rc = which == 2 ? vorna_broker_connect_to_desktop(
                                                    handle_, desktop_.c_str(), nullptr, &info)
                                              : vorna_broker_send_alloc_pending_password(
                                                    handle_, "alice", "secret", "CORP", &info);
                if (info != nullptr) {
                    checkConnection(info);
                    vorna_broker_free_desktop_connection_info(info);
                }
                return rc;
            }
            case 4:
                return vorna_broker_perform_desktop_operation(handle_, desktop_.c_str(),
                                                              VORNA_BROKER_DESKTOP_RESTART);
            case 5:
                return vorna_broker_send_accept_disclaimer(handle_, 1);
            case 6: {
                const vorna_broker_dialog_answer answer{"code", "123456"};
                return vorna_broker_send_auth_dialog(handle_, "submit", &answer, 1);
            }
            case 7:
                return vorna_broker_clear_session(handle_);
            case 8: {
                int32_t method = 0;
                return vorna_broker_get_auth_method(handle_, &method);
            }
            default:
                vorna_broker_cancel(handle_);  // forgotten by the next call's start
                return vorna_broker_send_new_password(handle_, "alice", "CORP", "secret", "newer",
                                                      "newer");
        }
    }

    void rememberDesktop(vorna_broker_desktop_list_t list) {
        int32_t count = 0;
        char id[256];
        uint32_t length = sizeof id;
        if (vorna_broker_get_num_desktops(list, &count) == 0 && count > 0 &&
            vorna_broker_get_desktop_id(list, 0, id, &length) == 0) {
            desktop_ = id;
        }
    }

    // The getters of what the latest exchanges left agree with their counts.
    void checkHandle() {
        int32_t count = -1;
        if (vorna_broker_get_num_auth_domains(handle_, &count) != 0) std::abort();
        checkIndexed(count, [&](uint32_t i, char* b, uint32_t* l) {
            return vorna_broker_get_auth_domain(handle_, i, b, l);
        });
        if (vorna_broker_get_num_auth_to_client_variables(handle_, &count) != 0) std::abort();
        checkIndexed(count, [&](uint32_t i, char* b, uint32_t* l) {
            uint32_t value = 0;
            return vorna_broker_get_auth_to_client_variable(handle_, i, b, l, nullptr, &value);
        });
        if (vorna_broker_get_auth_dialog_get_num_buttons(handle_, &count) != 0) std::abort();
        checkIndexed(count, [&](uint32_t i, char* b, uint32_t* l) {
            uint32_t label = 0;
            uint8_t isDefault = 0;
            return vorna_broker_get_auth_dialog_button(handle_, i, b, l, nullptr, &label,
                                                       &isDefault);
        });
        checkText([&](char* b,
                      uint32_t* l) { return vorna_broker_get_broker_error_message(handle_, b, l); },
                  true);
        checkText(
            [&](char* b, uint32_t* l) { return vorna_broker_get_disclaimer_text(handle_, b, l); },
            true);
    }

    std::shared_ptr<ScriptedTransport> transport_;
    vorna_broker_handle_t handle_ = nullptr;
    std::string desktop_ = "not-listed";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Conversation conversation(data[0]);
    size_t at = 1;
    while (at + 4 <= size) {
        const uint8_t callByte = data[at];
        const uint8_t outcome = data[at + 1];
        size_t length = static_cast<size_t>(data[at + 2]) << 8 | data[at + 3];
        at += 4;
        if (length > size - at) length = size - at;
        conversation.take(callByte, outcome,
                          std::string(reinterpret_cast<const char*>(data + at), length));
        at += length;
    }
    return 0;
}
