// The TLS layer's test fixture: the real-time and socket layers, a block pool and the layer
// itself running for each test, with the events, units and terminations it reports, and
// openssl s_server as a host.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/transport/scnet.h"
#include "core/transport/signalling_test_support.h"
#include "core/transport/tls_test_fixtures.h"
#include "testing/support/tls_peer.h"

namespace vorna::transport::testing {

inline constexpr uint8_t kScnetSessionId[8] = {'s', 'e', 's', 's', 'i', 'o', 'n', '1'};

// SHA-256 over the certificate's DER bytes and SHA-256 of the session ID: what the broker
// hands the client for a host.
inline std::vector<uint8_t> thumbprintHash(const std::string& certFile, const uint8_t* sessionId) {
    vorna::transport::X509Ptr certificate = loadCertificate(certFile);
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate.get(), &der);
    std::vector<uint8_t> input(der, der + length);
    OPENSSL_free(der);
    uint8_t sessionDigest[32];
    SHA256(sessionId, 8, sessionDigest);
    input.insert(input.end(), sessionDigest, sessionDigest + 32);
    std::vector<uint8_t> out(32);
    SHA256(input.data(), input.size(), out.data());
    return out;
}

struct ScnetEvent {
    uint32_t event;
    std::string unit;
};

class Scnet : public vorna::transport::testing::SignallingTest<ScnetEvent> {
protected:
    void SetUp() override {
        SignallingTest::SetUp();
        ASSERT_EQ(
            quil_rtos_block_pool_create(&pool_, "scnet_test_pool", sizeof(scnet_data_buf), 25), 0);
        ASSERT_EQ(scnet_init(pool_), 0);
        scnet_register_terminate_cback(&Scnet::terminated, this);
    }
    void TearDown() override {
        scnet_test_fail_tls_creation(SCNET_TEST_FAIL_NOTHING);
        if (handle_ != nullptr) scnet_reset(handle_, false);
        scnet_exit();
        scnet_register_terminate_cback(nullptr, nullptr);
        EXPECT_EQ(QUIL_OK, quil_rtos_block_pool_delete(pool_));
        SignallingTest::TearDown();
    }

    struct Open {
        const char* sni = "localhost";
        uint16_t miren = 1;
        const uint8_t* sessionId = kScnetSessionId;
        std::vector<uint8_t> hash = std::vector<uint8_t>(32, 0);
        std::vector<uint8_t> expectedSha1;
        bool paths = true;
    };
    // An open whose session names `certFile` by the session's thumbprint hash, by the SHA-1
    // thumbprint it expects, both or neither.
    static Open namingTheHost(const std::string& certFile, bool byHash, bool bySha1) {
        Open o;
        if (byHash) o.hash = thumbprintHash(certFile, kScnetSessionId);
        if (bySha1) o.expectedSha1 = sha1Thumbprint(certFile);
        return o;
    }

    int32_t open(uint16_t port, const Open& o) {
        return scnet_client_open(o.sni, "127.0.0.1", port, o.sessionId, o.hash.data(),
                                 o.expectedSha1.empty() ? nullptr : o.expectedSha1.data(),
                                 static_cast<uint32_t>(o.expectedSha1.size()),
                                 o.paths ? fx().ozvCertFile.c_str() : nullptr,
                                 o.paths ? fx().ozvKeyFile.c_str() : nullptr, o.miren,
                                 &Scnet::onEvent, this, &handle_);
    }

    uint32_t classification() {
        uint32_t value = 99;
        EXPECT_EQ(scnet_get_peer_classification(handle_, &value), 0);
        return value;
    }

    std::vector<std::string> units() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const ScnetEvent& e : events_)
            if (e.event == SCNET_EVENT_RX_DATA) out.push_back(e.unit);
        return out;
    }
    std::vector<int32_t> reasons() {
        std::lock_guard lock(mutex_);
        return reasons_;
    }

    static void onEvent(void* context, uint32_t event, const scnet_event_record* record) {
        auto* self = static_cast<Scnet*>(context);
        std::string unit;
        if (record->buffer != nullptr) {
            uint8_t* bytes = scnet_unit_bytes(record->buffer);
            size_t length = std::memcmp(bytes, "\0\0\0\0", 4) == 0
                                ? 8 + scnet_apdu_length(record->buffer)
                                : strnlen(reinterpret_cast<char*>(bytes), SCNET_UNIT_SIZE);
            unit.assign(reinterpret_cast<char*>(bytes), length);
            EXPECT_EQ(QUIL_OK, quil_rtos_block_pool_put(self->pool_, record->buffer));
        }
        self->record({event, unit});
    }
    static int32_t terminated(void* context, int32_t reason) {
        auto* self = static_cast<Scnet*>(context);
        std::lock_guard lock(self->mutex_);
        self->reasons_.push_back(reason);
        return 0;
    }

    // openssl s_server for one connection.
    static vorna::testing::OpenSslServer sServer(std::vector<std::string> extra,
                                                 const std::string& cert, const std::string& key) {
        extra.insert(extra.begin(), {"-naccept", "1"});
        return vorna::testing::OpenSslServer(cert, key, std::move(extra));
    }

    quil_rtos_block_pool pool_ = nullptr;
    scnet_handle handle_ = nullptr;
    std::vector<int32_t> reasons_;
};

}  // namespace vorna::transport::testing
