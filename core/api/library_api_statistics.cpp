// The API layer's view of the data manager's API statistics (loss and round trip against
// their thresholds): its registration and read bound to the process-wide data manager.
#include <mutex>

#include "core/api/manager_services.h"
#include "core/runtime/quil_result.h"
#include "core/transport/data_manager_api.h"

namespace {

quil_mgmt_vorna_data_api_stats apiView(const vorna_data_api_stats& figures) {
    quil_mgmt_vorna_data_api_stats view{};
    view.packet_loss_fraction = figures.current_loss_ratio;
    view.packet_loss_threshold = figures.loss_threshold;
    view.rtt_ms = figures.current_rtt_ms;
    view.rtt_threshold_ms = figures.rtt_threshold_ms;
    return view;
}

// The one receiver the API layer registers; the data manager calls it from its statistics
// thread.
std::mutex gReceiverLock;
quil_mgmt_vorna_data_api_stats_cback gReceiver = nullptr;
void* gReceiverContext = nullptr;

void forwardApiStatistics(const vorna_data_api_stats* figures, void*) {
    if (figures == nullptr) return;
    quil_mgmt_vorna_data_api_stats_cback receiver;
    void* context;
    {
        std::lock_guard<std::mutex> lock(gReceiverLock);
        receiver = gReceiver;
        context = gReceiverContext;
    }
    if (receiver == nullptr) return;
    const quil_mgmt_vorna_data_api_stats view = apiView(*figures);
    receiver(&view, context);
}

}  // namespace

int32_t quil_mgmt_vorna_data_register_api_statistics_cback(
    quil_mgmt_vorna_data_api_stats_cback callback, void* context) {
    {
        std::lock_guard<std::mutex> lock(gReceiverLock);
        gReceiver = callback;
        gReceiverContext = context;
    }
    return quil_mgmt_vorna_data_register_api_statistics_cback(&forwardApiStatistics, nullptr);
}

int32_t quil_mgmt_vorna_data_get_api_stats(quil_mgmt_vorna_data_api_stats* stats) {
    if (stats == nullptr) return QUIL_ERR_NULL_PTR;
    vorna_data_api_stats figures{};
    const int32_t result = quil_mgmt_vorna_data_get_api_stats(&figures);
    if (result == QUIL_OK) *stats = apiView(figures);
    return result;
}
