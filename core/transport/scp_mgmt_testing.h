// Test equipment for the message channel managers: the process-wide data manager, whose
// packets an in-memory link carries to a second packet layer where an SCP server plays the
// host, and a pump that runs both links as a real one would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/data_manager.h"
#include "core/transport/data_manager_testing.h"
#include "core/transport/scp.h"
#include "core/transport/scp_testing.h"
#include "core/transport/vtimer.h"

namespace vorna::testing {

// The host's side: an SCP server on the peer packet layer, on one media channel.
class MgmtPeer {
public:
    MgmtPeer(vorna_packet_layer* layer, uint32_t media_channel) : layer_(layer) {
        handle_ = vorna_packet_layer_chan_handle(layer, media_channel);
        quil_scp_attr attr{};
        attr.client = 0;
        attr.max_apdu_size = 200000;
        attr.invite_timeout_ms = 30000;
        attr.retx_period_ms = 500;
        attr.rx_buf_free = [](void*, uint32_t, void* buffer) { quil_desc_buffer_free(buffer); };
        attr.rx_memcpy = [](void*, uint32_t, uint8_t* dest, const uint8_t* source, uint32_t n) {
            (void)quil_desc_memcpy(dest, const_cast<uint8_t*>(source), n);
        };
        attr.wr_ptr_calc = [](void*, uint32_t, void* buffer, uint32_t offset, uint8_t** out) {
            *out = static_cast<uint8_t*>(quil_desc_ptr_offset(buffer, offset));
        };
        attr.rd_ptr_calc = [](void*, uint32_t, void* buffer, uint32_t offset, const uint8_t** out) {
            *out = static_cast<const uint8_t*>(quil_desc_ptr_offset(buffer, offset));
        };
        attr.tx_memcpy = [](void*, uint32_t, uint8_t* dest, const uint8_t* source, uint32_t n) {
            (void)quil_desc_copy_to_buffer(dest, source, n);
        };
        attr.buf_get = [](void*, uint32_t, void** buffer, uint32_t size) {
            *buffer = quil_desc_buffer_alloc(size);
            return *buffer != nullptr ? int32_t{QUIL_OK} : int32_t{QUIL_ERR_NO_BUFFER};
        };
        attr.seg_out = [](void* argument, uint32_t, void* buffer, uint32_t) {
            auto* self = static_cast<MgmtPeer*>(argument);
            EXPECT_EQ(vorna_packet_layer_send(self->layer_, self->handle_, buffer, 0), QUIL_OK);
        };
        attr.seg_out_arg = this;
        EXPECT_EQ(quil_scp_create(&scp, &attr), QUIL_OK);
        EXPECT_EQ(quil_scp_mtu_set(scp, 1000), QUIL_OK);
    }
    ~MgmtPeer() { EXPECT_EQ(quil_scp_destroy(scp), QUIL_OK); }

    int32_t open(uint32_t channel) { return quil_scp_sess_connect(scp, channel, &onEvent, this); }

    // Hands what the peer layer received on the channel to SCP.
    void receive() {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        uint64_t tag = 0;
        while (vorna_packet_layer_recv(layer_, handle_, &data, &length, &tag) == QUIL_OK) {
            if (quil_scp_rx_pkt_process(scp, data, length) == QUIL_ERR_NOT_SUPPORTED)
                quil_desc_buffer_free(data);
        }
    }
    // Sends raw bytes as one packet of the channel.
    void sendRaw(const std::vector<uint8_t>& bytes) {
        void* buffer = quil_desc_buffer_alloc(static_cast<uint32_t>(bytes.size()));
        ASSERT_NE(buffer, nullptr);
        (void)quil_desc_copy_to_buffer(buffer, bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(vorna_packet_layer_send(layer_, handle_, buffer, 0), QUIL_OK);
    }
    std::vector<std::vector<uint8_t>> apdus() {
        std::lock_guard lock(mutex_);
        return apdus_;
    }
    bool isOpen(uint32_t channel) {
        quil_scp_state state = QUIL_SCP_STATE_READY;
        return quil_scp_chan_state(scp, channel, &state) == QUIL_OK && state == QUIL_SCP_STATE_OPEN;
    }

    quil_scp_instance scp = nullptr;

private:
    static void onEvent(uint32_t channel, void* argument, uint32_t mask, void* pointer) {
        auto* self = static_cast<MgmtPeer*>(argument);
        if (mask != QUIL_SCP_EVENT_APDU_COMPLETE) return;
        std::vector<uint8_t> apdu(*static_cast<uint32_t*>(pointer));
        uint32_t length = 0;
        uint32_t more = 0;
        EXPECT_EQ(quil_scp_data_receive(self->scp, channel, apdu.data(),
                                        static_cast<uint32_t>(apdu.size()), &length, &more),
                  QUIL_OK);
        std::lock_guard lock(self->mutex_);
        self->apdus_.push_back(std::move(apdu));
    }

    vorna_packet_layer* layer_;
    int32_t handle_ = -1;
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> apdus_;
};

// The data manager's packet layer linked to the host's, the real-time layer, the virtual
// timers and SCP on the test clock (its own set-up, with the ticks of ScpTimerFixture). A
// test starts its manager and the host's peer itself.
class MgmtLinkFixture : public ScpTimerFixture {
protected:
    void SetUp() override {
        quil_rtos_test_clock_install(nullptr);
        ASSERT_EQ(quil_rtos_init(), QUIL_OK);
        ASSERT_EQ(quil_rtos_open(), QUIL_OK);
        ASSERT_EQ(quil_desc_init(&kPacketLayerPools), QUIL_OK);
        ASSERT_EQ(quil_vtimer_init(), QUIL_OK);
        ASSERT_EQ(quil_scp_init(), QUIL_OK);
        ASSERT_EQ(quil_mgmt_vorna_data_init_layer(), QUIL_OK);
        client_ = quil_mgmt_vorna_data_layer();
        host_ = std::make_unique<vorna_packet_layer>();
        ASSERT_EQ(vorna_packet_layer_create(host_.get()), QUIL_OK);
        toHost_.peer = host_.get();
        toClient_.peer = client_;
        vorna_packet_layer_set_sender(client_, &PacketLink::send, &toHost_);
        vorna_packet_layer_set_sender(host_.get(), &PacketLink::send, &toClient_);
        vorna_media_capabilities caps{true, true, false, false, true, true, true, true, true, true};
        vorna_packet_layer_set_media_activation(client_, &caps, true);
        vorna_packet_layer_set_media_activation(host_.get(), &caps, true);
    }
    // A test whose manager runs stops the pump and ends the manager first.
    void TearDown() override {
        stopPump();
        peer_.reset();
        vorna_packet_layer_destroy(host_.get());
        quil_mgmt_vorna_data_exit_layer();
        quil_scp_exit();
        quil_vtimer_exit();
        quil_desc_exit();
        EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
        quil_rtos_test_clock_reset();
    }

    // Runs both layers' transmit steps and the host's receive on a thread of its own, with
    // the test clock moving 2 ms a round, as a real link would while users send; `eachRound`
    // is the host's own work after each round.
    void startPump(std::function<void()> eachRound = {}) {
        pumping_ = true;
        pump_ = std::thread([this, eachRound = std::move(eachRound)] {
            while (pumping_.load()) {
                pumpOnce();
                if (eachRound) eachRound();
            }
        });
    }
    void stopPump() {
        pumping_ = false;
        if (pump_.joinable()) pump_.join();
    }
    void pumpOnce() {
        quil_rtos_test_clock_advance(2);
        step(client_);
        step(host_.get());
        peer_->receive();
        std::this_thread::yield();
    }
    static void step(vorna_packet_layer* layer) { vorna::testing::runTransmitStep(layer); }

    vorna_packet_layer* client_ = nullptr;
    std::unique_ptr<vorna_packet_layer> host_;
    PacketLink toHost_;
    PacketLink toClient_;
    std::unique_ptr<MgmtPeer> peer_;
    std::atomic<bool> pumping_{false};
    std::thread pump_;
};

}  // namespace vorna::testing
