// What the exported headers say of calls made without a session, checked on the production
// core library as an application loads it: with dlopen, only its exported functions called.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/api/vorna_client.h"
#include "testing/support/built_file.h"
#include "testing/support/loaded_library.h"
#include "testing/support/private_home.h"

namespace {

// Settings, registry and the default log folder all live in each test's own home.
const bool privateHome = vorna::testing::installPrivateHomePerTest();

using ControlChannelCheck = int32_t (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*,
                                        uint32_t);

class VornaCoreContractTest : public ::testing::Test {
protected:
    void SetUp() override {
        library_.emplace(vorna::testing::builtFile(VORNA_CORE_LIBRARY));
        ASSERT_TRUE(library_->loaded()) << library_->error();
        init_ = bind<int32_t (*)(const vorna_client_init_params*)>("vorna_client_init");
        exit_ = bind<void (*)()>("vorna_client_exit");
        check_ = bind<ControlChannelCheck>("vorna_client_control_channel_check");
        ASSERT_TRUE(init_ && exit_ && check_);
    }

    void TearDown() override {
        if (started_) exit_();
        library_.reset();
    }

    template <typename F>
    F bind(const char* name) {
        auto function = library_->bind<F>(name);
        EXPECT_NE(function, nullptr) << name;
        return function;
    }

    void start() {
        vorna_client_init_params params{};
        ASSERT_EQ(init_(&params), 0);
        started_ = true;
    }

    void stop() {
        exit_();
        started_ = false;
    }

    // One well-formed check; its result, with the reply length it left.
    int32_t checkOnce(uint32_t& replyLength) {
        const uint8_t apdu[] = {0x00, 0xA4, 0x04, 0x00};
        uint8_t reply[16];
        replyLength = 77;
        return check_(apdu, sizeof apdu, reply, sizeof reply, &replyLength, 1);
    }

    std::optional<vorna::testing::LoadedLibrary> library_;
    int32_t (*init_)(const vorna_client_init_params*) = nullptr;
    void (*exit_)() = nullptr;
    ControlChannelCheck check_ = nullptr;
    bool started_ = false;
};

// The arguments are checked first, the channel after: before the library is up there is none,
// and with the library up but no session the slot's open waits for one until the time-out;
// the slot then stays busy closing that open until its own invitation time-out.
TEST_F(VornaCoreContractTest, TheControlChannelCheckWithoutASession) {
    const uint8_t apdu[4001] = {};
    uint8_t reply[16];
    uint32_t length = 0;
    struct Case {
        const char* name;
        const uint8_t* apdu;
        uint32_t apduLength;
        uint8_t* reply;
        uint32_t* replyLength;
        int32_t result;
    };
    const Case refusedArguments[] = {
        {"no APDU", nullptr, 4, reply, &length, -502},
        {"no reply buffer", apdu, 4, nullptr, &length, -502},
        {"no reply length", apdu, 4, reply, nullptr, -502},
        {"empty APDU", apdu, 0, reply, &length, -501},
        {"APDU past 4000 bytes", apdu, 4001, reply, &length, -501},
    };
    for (const Case& c : refusedArguments) {
        EXPECT_EQ(check_(c.apdu, c.apduLength, c.reply, sizeof reply, c.replyLength, 1), c.result)
            << c.name;
    }

    uint32_t replyLength = 0;
    EXPECT_EQ(checkOnce(replyLength), -503) << "before the library is up";
    EXPECT_EQ(replyLength, 0u);
    start();
    EXPECT_EQ(checkOnce(replyLength), -504) << "with the library up and no session";
    EXPECT_EQ(replyLength, 0u);
    EXPECT_EQ(checkOnce(replyLength), -503) << "the slot still closes after the first check";
    stop();
    EXPECT_EQ(checkOnce(replyLength), -503) << "after the library's exit";
}

// Before init there is no management system to take a connect, nor a callback to report to.
TEST_F(VornaCoreContractTest, AConnectBeforeInitIsRefused) {
    auto connect = bind<int32_t (*)(const vorna_client_connect_record*, void*, void*, uint32_t)>(
        "vorna_client_connect");
    ASSERT_NE(connect, nullptr);
    vorna_client_connect_record record{};
    std::snprintf(record.ip_address, sizeof record.ip_address, "127.0.0.1");
    std::snprintf(record.port, sizeof record.port, "4172");
    EXPECT_EQ(connect(&record, nullptr, nullptr, 0), -503);
    EXPECT_EQ(connect(nullptr, nullptr, nullptr, 0), -503);
}

}  // namespace
