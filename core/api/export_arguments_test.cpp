// Exports handed a null array with a non-zero count, or a null smart-card handle: refused with
// the export's invalid-argument result before anything reaches a manager.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "core/api/device_fronts.h"
#include "core/api/display_topology_exports.h"
#include "core/api/front_managers_fake.h"
#include "core/api/input_senders.h"
#include "core/runtime/quil_result.h"

namespace vorna::api {
namespace {

TEST(ExportArgumentsTest, NullPointersWithWorkToDoAreRefused) {
    FakeFrontManagers managers;
    FakeGlobalClient client;
    clearDisplayTopology();
    const uint16_t ids[2] = {0x046D, 0xC52B};
    char text[16] = {};
    uint8_t bytes[16] = {};
    uint32_t length = sizeof text;
    uint32_t out = 0;
    vorna_client_scard_reader_state states[1] = {};
    vorna_client_scard_card_handle card = nullptr;
    struct Case {
        const char* name;
        std::function<int64_t()> call;
        std::optional<int64_t> result;  // none for exports without a result
    };
    const int64_t scardInvalid = VORNA_SCARD_E_INVALID_PARAMETER;
    const Case cases[] = {
        {"display_topology_request",
         [] {
             vorna_client_display_topology_request(2, nullptr, 0, 0);
             return 0;
         },
         {}},
        {"touch_send",
         [] {
             vorna_client_touch_send(3, nullptr);
             return 0;
         },
         {}},
        {"usb_configuration vendors",
         [&] { return vorna_client_usb_configuration(1, nullptr, ids, 2); }, QUIL_ERR_FAILURE},
        {"usb_configuration products",
         [&] { return vorna_client_usb_configuration(1, ids, nullptr, 2); }, QUIL_ERR_FAILURE},
        {"scard_release_context", [] { return vorna_client_scard_release_context(nullptr); },
         scardInvalid},
        {"scard_is_valid_context", [] { return vorna_client_scard_is_valid_context(nullptr); },
         scardInvalid},
        {"scard_cancel", [] { return vorna_client_scard_cancel(nullptr); }, scardInvalid},
        {"scard_list_readers",
         [&] { return vorna_client_scard_list_readers(nullptr, text, &length); }, scardInvalid},
        {"scard_get_status_change",
         [&] { return vorna_client_scard_get_status_change(nullptr, 0, states, 1); }, scardInvalid},
        {"scard_connect",
         [&] { return vorna_client_scard_connect(nullptr, "reader", 1, 3, &card, &out, 0); },
         scardInvalid},
        {"scard_reconnect", [&] { return vorna_client_scard_reconnect(nullptr, 1, 3, 0, &out, 0); },
         scardInvalid},
        {"scard_disconnect", [] { return vorna_client_scard_disconnect(nullptr, 0, 0); },
         scardInvalid},
        {"scard_status",
         [&] {
             return vorna_client_scard_status(nullptr, text, &length, &out, &out, bytes, &length);
         },
         scardInvalid},
        {"scard_csp_get_certificate_count",
         [&] { return vorna_client_scard_csp_get_certificate_count(nullptr, &out); }, scardInvalid},
        {"scard_csp_get_certificate",
         [&] {
             return vorna_client_scard_csp_get_certificate(nullptr, 0, bytes, &length, nullptr,
                                                           &out);
         },
         scardInvalid},
        {"scard_csp_verify",
         [&] {
             return vorna_client_scard_csp_verify(nullptr, 0, bytes, 4, &out, nullptr, nullptr);
         },
         scardInvalid},
        {"scard_csp_sign_data",
         [&] {
             return vorna_client_scard_csp_sign_data(nullptr, 0, 0, 1, bytes, 4, bytes, &length);
         },
         scardInvalid},
    };
    for (const Case& c : cases) {
        const int64_t result = c.call();
        if (c.result) {
            EXPECT_EQ(result, *c.result) << c.name;
        }
    }
    EXPECT_TRUE(managers.desktop.requests.empty());
    EXPECT_EQ(clientTopology(), nullptr) << "a refused request keeps the last client topology";
    EXPECT_TRUE(managers.kmp.touches.empty());
    EXPECT_FALSE(managers.usb.autoForward);
    EXPECT_TRUE(managers.icc.calls.empty());
    EXPECT_EQ(card, nullptr);
    clearDisplayTopology();
}

}  // namespace
}  // namespace vorna::api
