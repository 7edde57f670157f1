// The library's data transport binds the session's teardown to the running data manager.
#include <gtest/gtest.h>

#include "core/api/client_init_testing.h"
#include "core/api/library_managers.h"
#include "core/api/session_manager_source.h"
#include "core/api/vorna_client.h"
#include "core/transport/data_manager.h"

namespace {

class LibraryDataTransportTeardown : public ::testing::Test {
protected:
    void TearDown() override { vorna_client_exit(); }
};

// The session's first teardown state reaches the data manager through the library's table:
// from then on the application's statistics callback is suppressed.
TEST_F(LibraryDataTransportTeardown, TeardownSuppressesTheDataManagersStatisticsCallback) {
    auto params = vorna::api::testing::loggingInitParams(
        "library_data_transport_test", 2, [](const vorna_client_log_record*, void*) {}, nullptr);
    ASSERT_EQ(vorna_client_init(&params), 0);
    const vorna::session::SessionManagers* table = vorna::api::librarySessionManagers();
    ASSERT_NE(table, nullptr);
    vorna_packet_layer* layer = quil_mgmt_vorna_data_layer();
    ASSERT_NE(layer, nullptr) << "the library runs the data manager";
    EXPECT_EQ(layer->api.suppressed.load(), 0);
    table->data->setSessionTeardown();
    EXPECT_EQ(layer->api.suppressed.load(), 1);
}

}  // namespace
