// Feeds one broker answer to every reader of the View client: the first steps (parsing, the
// message element, top-level errors) and each request's own reader. Each reader must call its
// callback once at most and never crash, whatever the answer holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "broker/api/view_broker_link.h"
#include "broker/api/view_responses.h"

namespace {

using namespace vorna::broker;
using namespace vorna::broker::client;

// A transport that never touches the network: whatever the readers send next is dropped.
class NullTransport final : public broker_link::iHttpsXmlClient {
public:
    void connect(const std::string&, bool, const Security::cX509_CERT_CHAIN&,
                 broker_link::ConnectHandler, broker_link::cert_validation::CertValidationHandler,
                 const broker_link::ClientCertificate&, int64_t, const std::string&) override {}
    void cancel() override {}
    void run(bool) override {}
    void disconnect() override {}
    void clear_cookies() override {}
    void post(std::string_view, std::string, broker_link::PostHandler, std::string_view,
              int64_t) override {}
    void complete_post(std::string, broker_link::PostHandler) override {}
    void enqueue(std::function<void()>) override {}
    void set_reserved_flag() override {}
    std::string get_local_address() override { return "127.0.0.1"; }
    std::string get_local_host_name() override { return "fuzz"; }
    std::string get_host_name() override { return "broker"; }
    std::string get_remote_address() override { return "127.0.0.1"; }
    void set_client_log_id(const std::string&) override {}
    std::string get_client_log_id() override { return {}; }
    vorna::broker::SecureString get_first_cookie_value() override { return {}; }
    void set_cipher_lists(const std::string&, const std::string&) override {}
    void resolve_name(const std::string&, std::function<void(const std::string&)>) override {}
    bool is_remote_ipv6() override { return false; }
};

// Counts the calls of one callback; more than one is a fault.
struct Calls {
    int count = 0;
    void once() {
        if (++count > 1) {
            std::abort();
        }
    }
};

ViewBrokerLink& fuzz_link() {
    static ViewBrokerLink link(
        view::make_view_xml_logger(), std::make_shared<NullTransport>(),
        std::make_unique<broker_link::cert_validation::CertValidatorHandlerView>());
    return link;
}

// Runs the answer through the first steps and `reader`, with the request's error handler.
void read(ViewBrokerLink& link, std::string_view text,
          const std::function<void(const BrokerResponseDocument&, Calls&)>& reader) {
    Calls calls;
    link.parse_response(
        text, [&](const BrokerResponseDocument& document) { reader(document, calls); },
        [&](BrokerResult) { calls.once(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ViewBrokerLink& link = fuzz_link();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read(link, text, [&](const BrokerResponseDocument& d, Calls& c) {
        link.handle_send_hello(
            d, [&c](BrokerResult, HelloResult, cAUTH_RESULT) { c.once(); }, "en_US");
    });
    read(link, text, [&](const BrokerResponseDocument& d, Calls& c) {
        link.handle_get_configuration(d, [&c](BrokerResult, cAUTH_RESULT) { c.once(); });
    });
    // Both ways the expired-password screen is judged.
    for (const char* screen : {"", "windows-password-expired"}) {
        link.set_last_submitted_screen(screen);
        read(link, text, [&](const BrokerResponseDocument& d, Calls& c) {
            link.handle_submit_authentication(d, [&c](BrokerResult, cAUTH_RESULT) { c.once(); });
        });
    }
    read(link, text, [&](const BrokerResponseDocument& d, Calls& c) {
        link.handle_tunnel_connection(d, [&c](BrokerResult, cDESKTOP_LIST_RESULT) { c.once(); });
    });
    read(link, text, [&](const BrokerResponseDocument& d, Calls& c) {
        link.handle_get_desktop_list(d, [&c](BrokerResult, cDESKTOP_LIST_RESULT) { c.once(); });
    });
    read(link, text, [&](const BrokerResponseDocument& d, Calls& c) {
        link.handle_connect_to_desktop(
            d, [&c](BrokerResult, cDESKTOP_CONNECTION_RESULT) { c.once(); });
    });
    read(link, text, [&](const BrokerResponseDocument& d, Calls& c) {
        link.handle_perform_desktop_operation(
            d, [&c](BrokerResult, eVORNA_BROKER_DESKTOP_CMD) { c.once(); }, DESKTOP_CMD_OS_RESTART);
    });
    read(link, text, [&](const BrokerResponseDocument& d, Calls& c) {
        link.handle_do_logout(d, [&c](BrokerResult) { c.once(); });
    });
    return 0;
}
