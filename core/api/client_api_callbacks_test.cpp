// The exports of vorna_client.h in-process: callback registrations, calls made from inside
// callbacks, and what an exit leaves behind.
#include "core/api/client_api_testing.h"

namespace vorna::api {
namespace {

using testing::ClientApiTest;
using testing::ConnectOnTheEnd;
using testing::onStateConnectingOnTheEnd;
using testing::Report;
using vorna::testing::eventually;

TEST_F(ClientApiTest, RegistrationsBeforeInitDoNothing) {
    EXPECT_EQ(vorna_client_performance_callback_register(nullptr, nullptr), -503);
    EXPECT_EQ(vorna_client_keyboard_state_callback_register(nullptr, nullptr), -503);
    EXPECT_EQ(vorna_client_keyboard_active_callback_register(nullptr, nullptr), -503);
    EXPECT_EQ(vorna_client_usb_device_callback_register(nullptr, nullptr), -503);
    EXPECT_EQ(vorna_client_collaboration_info_callback_register(nullptr, nullptr), -503);
    int early = 0;
    vorna_client_connection_state_callback_register(onState, &early);
    auto params = paramsWithLog();
    ASSERT_EQ(vorna_client_init(&params), 0);
    // The registration made before init was not kept.
    EXPECT_EQ(globalClient()->callbacks.connection.load().callback, nullptr);
    EXPECT_EQ(globalClient()->callbacks.connection.load().userData, nullptr);
    vorna_client_connection_state_callback_register(onState, nullptr);
    EXPECT_EQ(vorna_client_performance_callback_register(nullptr, nullptr),
              -503);  // no data transport yet
    EXPECT_EQ(vorna_client_keyboard_active_callback_register(nullptr, nullptr), 0);
    EXPECT_EQ(vorna_client_keyboard_key_send(0x1E, 0xFF), 0);
}

void onKeyboardActiveStub(uint32_t, void*) {}
void onKeyboardStateStub(const vorna_client_keyboard_state*, void*) {}

// The keyboard callbacks are kept in the client's slots, where the manager's reports find them.
TEST_F(ClientApiTest, KeyboardCallbacksAreKeptInTheClientsSlots) {
    auto params = paramsWithLog();
    ASSERT_EQ(vorna_client_init(&params), 0);
    EXPECT_EQ(vorna_client_keyboard_active_callback_register(onKeyboardActiveStub, nullptr), 0);
    EXPECT_EQ(vorna_client_keyboard_state_callback_register(onKeyboardStateStub, nullptr), 0);
    EXPECT_EQ(globalClient()->callbacks.keyboardActive.load(), &onKeyboardActiveStub);
    EXPECT_EQ(globalClient()->callbacks.keyboardState.load(), &onKeyboardStateStub);
}

// The USB device callback registered after init receives the manager's device reports with the
// user data it was registered with.
TEST_F(ClientApiTest, TheUsbDeviceCallbackRegisteredAfterInitGetsTheDeviceReports) {
    auto params = paramsWithLog();
    ASSERT_EQ(vorna_client_init(&params), 0);
    static std::vector<std::pair<uint32_t, void*>> seen;
    seen.clear();
    int context = 0;
    EXPECT_EQ(vorna_client_usb_device_callback_register(
                  [](const vorna_client_usb_device* device, void* userData) {
                      seen.emplace_back(device->handle, userData);
                  },
                  &context),
              0);
    onUsbDeviceStatus(globalClient()->callbacks, {7, "pad", "", 11, 0, false, 2, 1});
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, void*>>{{7u, &context}}));
}

// What an application that connects again whenever its session ends gets from the exports// What an
// application that connects again whenever its session ends gets from the exports it calls from its
// connection callback.
struct CallsFromTheCallback {
    std::atomic<bool> made{false};
    int32_t connect = 0;
    int32_t collaboration = 0;
};

void onStateConnectingAgain(uint32_t state, uint32_t, uint32_t, void* userData) {
    auto& calls = *static_cast<CallsFromTheCallback*>(userData);
    if (state != VORNA_CLIENT_UNCONNECTED || calls.made.exchange(true)) return;
    vorna_client_connect_record record{};
    std::strcpy(record.ip_address, "10.0.0.9");
    calls.connect = vorna_client_connect(&record, nullptr, nullptr, 0);
    vorna_client_connect_v2("<target/>", 9, 0);
    vorna_client_disconnect();
    calls.collaboration = vorna_client_collaboration_info_callback_register(nullptr, nullptr);
}

// The session object can still report while the exit stops it, after the management system
// was taken down: the exports called from the callback then find no management system.
TEST_F(ClientApiTest, ExportsCalledFromACallbackWhileTheExitStopsTheSessionAreRefused) {
    init();
    CallsFromTheCallback calls;
    vorna_client_connection_state_callback_register(onStateConnectingAgain, &calls);
    connectV2("<target><ip-address>10.0.0.9</ip-address></target>");
    ASSERT_TRUE(called("open"));  // opening: the exit does not disconnect first
    session_.destroyReports = QUIL_MGMT_SYS_SESS_EVENT_LOST;
    vorna_client_exit();
    EXPECT_TRUE(calls.made);
    EXPECT_EQ(calls.connect, QUIL_ERR_NOT_INIT);
    EXPECT_EQ(calls.collaboration, QUIL_ERR_NOT_INIT);
    EXPECT_EQ(globalClient(), nullptr);
}

// The exit disconnects a session that is up before it stops the management system: a connect
// from the callback that hears of that session's end is refused, not started on a management
// system the exit is about to take down.
TEST_F(ClientApiTest, AConnectFromACallbackWhileTheExitDisconnectsIsRefused) {
    init();
    connectV2("<target><ip-address>10.0.0.9</ip-address></target>");
    ASSERT_NO_FATAL_FAILURE(answerUntilConnected());
    session_.resetReportsReset = false;  // the end comes from the session thread
    ConnectOnTheEnd connect;
    vorna_client_connection_state_callback_register(onStateConnectingOnTheEnd, &connect);
    std::thread exiting([] { vorna_client_exit(); });
    ASSERT_TRUE(called("reset 768"));
    std::thread sessionThread([&] {
        quil_rtos_mark_library_thread();
        FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_RESET, 768);
    });
    sessionThread.join();
    exiting.join();
    EXPECT_TRUE(connect.made);
    EXPECT_EQ(connect.result, QUIL_ERR_NOT_INIT);
    std::lock_guard lock(session_.lock);
    EXPECT_EQ(std::count(session_.calls.begin(), session_.calls.end(), "preconnect 10.0.0.10 tzk9"),
              0);
}

void onStateExiting(uint32_t state, uint32_t, uint32_t, void* userData) {
    if (state == VORNA_CLIENT_UNCONNECTED) {
        vorna_client_exit();
        static_cast<std::atomic<bool>*>(userData)->store(true);
    }
}

void onLogExiting(const vorna_client_log_record* record, void* context) {
    auto* exited = static_cast<std::atomic<int>*>(context);
    if (std::strstr(record->message, "time to exit") != nullptr) {
        vorna_client_exit();
        exited->store(1);
    } else if (std::strstr(record->message, "vorna_client_exit refused") != nullptr) {
        exited->store(2);
    }
}

// The application's log callback runs on the event log's writer thread: an exit from there is
// refused as from the library's other threads, and the library stays up.
TEST_F(ClientApiTest, AnExitCalledFromTheLogCallbackIsRefused) {
    std::atomic<int> exited{0};
    auto params =
        vorna::api::testing::loggingInitParams("client_api_test", 3, onLogExiting, &exited);
    ASSERT_EQ(vorna_client_init(&params), 0);
    EXPECT_EQ(vorna_client_log(VORNA_CLIENT_LOG_SOURCE_CLIENT, 0, 0, "time to exit"), 0);
    EXPECT_TRUE(eventually([&] { return exited.load() == 2; }));
    EXPECT_NE(globalClient(), nullptr);
}

// The exit cannot stop the thread it runs on: called from a callback, on a thread of the
// library, it is refused and the library stays up for the application's own exit.
TEST_F(ClientApiTest, AnExitCalledFromACallbackIsRefused) {
    init();
    connectV2("<target><ip-address>10.0.0.9</ip-address></target>");
    ASSERT_NO_FATAL_FAILURE(answerUntilConnected());
    std::atomic<bool> exited{false};
    vorna_client_connection_state_callback_register(onStateExiting, &exited);
    vorna_client_disconnect();  // the fake reports RESET on the management thread
    EXPECT_TRUE(exited);
    EXPECT_TRUE(logged("vorna_client_exit refused: called on a thread of the library"));
    EXPECT_NE(globalClient(), nullptr);
    vorna_client_connection_state_callback_register(nullptr, nullptr);
}

// A display's pixels as the application hands them over: a buffer, or a provider over it that
// counts its calls.
struct AppDisplay {
    std::vector<uint32_t> pixels = std::vector<uint32_t>(8 * 8, 0);
    int providerCalls = 0;
};
void* provideAppPixels(void* context, int32_t* width, int32_t* height, int32_t* stride,
                       int32_t* rotation) {
    auto* display = static_cast<AppDisplay*>(context);
    ++display->providerCalls;
    *width = *height = *stride = 8;
    *rotation = 0;
    return display->pixels.data();
}

struct ExitDisplayCase {
    const char* name;
    std::function<void(AppDisplay&)> registerDisplay;
};
const ExitDisplayCase kExitDisplayCases[] = {
    {"buffer",
     [](AppDisplay& d) {
         vorna_client_display_buffer_set(0, d.pixels.data(), 8, 8, 0, nullptr, nullptr);
     }},
    {"provider",
     [](AppDisplay& d) {
         (void)vorna_client_display_buffer_set_3(0, nullptr, 0, 0, 0, nullptr, nullptr,
                                                 provideAppPixels, nullptr, &d);
     }},
};

// The application frees its display buffers and contexts once the exit has returned, clearing
// or not (a clear then finds no client and returns -500): a cursor drawn after the exit, by the
// overlay export, must reach neither. The test poisons the pixels in place of freeing them.
TEST_F(ClientApiTest, AfterTheExitNoDisplayBufferOrProviderIsLeftToDrawInto) {
    for (const ExitDisplayCase& c : kExitDisplayCases) {
        SCOPED_TRACE(c.name);
        init();
        const TopologyMappingEntry host[] = {{0, 0, 0, 8, 8}};
        quil_vorna_client_create_topology_mapping_v2(1, host);
        AppDisplay display;
        c.registerDisplay(display);
        const uint32_t cursorPixel = 0xFF000001u;
        const vorna_client_pointer_shape shape{
            0, 0, 0, 1, 1, 0, 32, {}, reinterpret_cast<const uint8_t*>(&cursorPixel), 4};
        ASSERT_EQ(quil_vorna_client_soft_cursor_shape(&shape), QUIL_OK);
        quil_vorna_client_soft_cursor_set_position(true, 0, 0, 2, 3);
        quil_vorna_client_soft_cursor_show(QUIL_SOFT_CURSOR_HOST_SHOWS);

        vorna_client_exit();
        EXPECT_EQ(vorna_client_display_buffer_clear(0), QUIL_ERR_FAILURE);
        std::fill(display.pixels.begin(), display.pixels.end(), 0xDEADBEEFu);
        display.providerCalls = 0;
        EXPECT_EQ(vorna_client_cursor_overlay_enable(1), QUIL_OK);
        EXPECT_EQ(std::count(display.pixels.begin(), display.pixels.end(), 0xDEADBEEFu), 64)
            << "no cursor drawn into the freed pixels";
        EXPECT_EQ(vorna_client_cursor_overlay_enable(0), QUIL_OK);
        EXPECT_EQ(display.providerCalls, 0);
        quil_vorna_client_create_topology_mapping_v2(0, nullptr);
        quil_vorna_client_soft_cursor_ready();
    }
}

// The host's display layout belongs to its session: a library brought up again after an exit
// knows no host display until its own host reports one, so the cursor is placed on none.
TEST_F(ClientApiTest, ALaterInitKnowsNoHostDisplayOfTheSessionBefore) {
    init();
    const TopologyMappingEntry host[] = {{0, 0, 0, 1920, 1080}, {1920, 0, 0, 1920, 1080}};
    quil_vorna_client_create_topology_mapping_v2(2, host);
    ASSERT_EQ(quil_vorna_client_get_display_id(255, 1920, 0), 1);
    vorna_client_exit();

    init();
    EXPECT_EQ(quil_vorna_client_get_display_id(255, 1920, 0), 255);
    EXPECT_EQ(quil_vorna_client_get_display_id(255, 0, 0), 255);
}

TEST_F(ClientApiTest, CollaborationInformationReachesTheApplicationWithItsUserData) {
    init();
    struct Seen {
        bool first = false, second = true;
        uint32_t value = 0;
        void* userData = nullptr;
    } seen;
    auto onInfo = [](bool first, bool second, uint32_t value, void* userData) {
        *static_cast<Seen*>(userData) = {first, second, value, userData};
    };
    EXPECT_EQ(vorna_client_collaboration_info_callback_register(onInfo, &seen), 0);
    CollaborationInfoCallback installed;
    {
        std::lock_guard lock(session_.lock);
        installed = session_.collaborationInfo;
    }
    ASSERT_TRUE(installed);
    installed(true, false, 42);
    EXPECT_TRUE(seen.first);
    EXPECT_FALSE(seen.second);
    EXPECT_EQ(seen.value, 42u);
    EXPECT_EQ(seen.userData, &seen);

    EXPECT_EQ(vorna_client_collaboration_info_callback_register(nullptr, &seen), 0);
    std::lock_guard lock(session_.lock);
    EXPECT_FALSE(session_.collaborationInfo);  // a null callback clears it
}

int gFirstData = 0;
int gSecondData = 0;
std::atomic<int> gMispaired{0};

template <int* Registered>
void onStandbyExpecting(uint32_t, void* userData) {
    if (userData != Registered) ++gMispaired;
}
template <int* Registered>
void onStateExpecting(uint32_t, uint32_t, uint32_t, void* userData) {
    if (userData != Registered) ++gMispaired;
}

// The application registers again while a core thread reports: each call still carries the
// user data that was registered with its callback.
TEST_F(ClientApiTest, ACallbackIsCalledWithTheUserDataRegisteredWithIt) {
    init();
    ClientCallbacks& registry = globalClient()->callbacks;
    gMispaired = 0;
    std::atomic<bool> done{false};
    std::thread application([&] {
        for (int i = 0; i < 200000; ++i) {
            if (i % 2 == 0) {
                vorna_client_standby_mode_callback_register(onStandbyExpecting<&gFirstData>,
                                                            &gFirstData);
                vorna_client_connection_state_callback_register(onStateExpecting<&gFirstData>,
                                                                &gFirstData);
            } else {
                vorna_client_standby_mode_callback_register(onStandbyExpecting<&gSecondData>,
                                                            &gSecondData);
                vorna_client_connection_state_callback_register(onStateExpecting<&gSecondData>,
                                                                &gSecondData);
            }
        }
        done = true;
    });
    const uint32_t standbyMask = 1;
    while (!done) {
        onSessionStatus(registry, QUIL_MGMT_SYS_SESS_EVENT_STANDBY_STATUS_CHANGED, &standbyMask);
        notifyConnectionState(registry, 0);
    }
    application.join();
    EXPECT_EQ(gMispaired.load(), 0);
}

struct Heard {
    bool legacy;
    uint32_t state;
    uint32_t cause;
    void* userData;
};
std::vector<Heard> gHeard;  // on the test's thread: a refused connect reports on its caller's

// The legacy connection callback hears only while no connection-state callback is registered;
// the two share the user data of the latest registration of either, and a null callback
// unregisters.
TEST_F(ClientApiTest, TheLegacyConnectionCallbackHearsWhileNoStateCallbackIsRegistered) {
    init();
    auto onLegacy = [](uint32_t state, uint32_t cause, void* userData) {
        gHeard.push_back({true, state, cause, userData});
    };
    auto onStateCallback = [](uint32_t state, uint32_t cause, uint32_t, void* userData) {
        gHeard.push_back({false, state, cause, userData});
    };
    int legacyData = 0;
    int stateData = 0;
    struct Step {
        const char* name;
        std::function<void()> registration;
        std::vector<Heard> heard;
    };
    const Step steps[] = {
        {"both registered",
         [&] {
             vorna_client_connection_state_callback_register(onStateCallback, &stateData);
             vorna_client_connection_callback_register(onLegacy, &legacyData);
         },
         {{false, VORNA_CLIENT_UNCONNECTED, 1283, &legacyData}}},
        {"the state callback unregistered",
         [&] { vorna_client_connection_state_callback_register(nullptr, &stateData); },
         {{true, VORNA_CLIENT_UNCONNECTED, 1283, &stateData}}},
        {"the legacy callback unregistered too",
         [] { vorna_client_connection_callback_register(nullptr, nullptr); },
         {}},
    };
    for (const Step& step : steps) {
        gHeard.clear();
        step.registration();
        vorna_client_connect_v2(nullptr, 0, 0);  // refused, and reported at once
        ASSERT_EQ(gHeard.size(), step.heard.size()) << step.name;
        for (size_t i = 0; i < step.heard.size(); ++i) {
            EXPECT_EQ(gHeard[i].legacy, step.heard[i].legacy) << step.name;
            EXPECT_EQ(gHeard[i].state, step.heard[i].state) << step.name;
            EXPECT_EQ(gHeard[i].cause, step.heard[i].cause) << step.name;
            EXPECT_EQ(gHeard[i].userData, step.heard[i].userData) << step.name;
        }
    }
}

TEST_F(ClientApiTest, AudioCallbacksAreKeptOnlyAsCompletePairsAndClearedAtExit) {
    init();
    auto onMessage = [](const vorna_client_user_message*, void*) {};
    auto onDevice = [](const vorna_client_audio_device_event*, void*) {};
    auto onDefault = [](const vorna_client_audio_default_device*, void*) {};
    int context = 0;
    ClientCallbacks& registry = globalClient()->callbacks;

    vorna_client_user_msg_callback_register(onMessage, nullptr);
    EXPECT_EQ(registry.userMessage.load().callback, nullptr);
    EXPECT_TRUE(
        logged("Audio device event for UI callback registration failed. Callback function or user "
               "argument is NULL."));
    vorna_client_user_msg_callback_register(onMessage, &context);
    EXPECT_EQ(registry.userMessage.load().callback, +onMessage);
    EXPECT_EQ(registry.userMessage.load().userData, &context);

    vorna_client_audio_device_callback_register(onDevice, &context);
    vorna_client_audio_default_input_device_callback_register(onDefault, &context);
    vorna_client_audio_default_output_device_callback_register(nullptr, &context);
    EXPECT_EQ(registry.audioDevice.load().callback, +onDevice);
    EXPECT_EQ(registry.audioDefaultInput.load().callback, +onDefault);
    EXPECT_EQ(registry.audioDefaultOutput.load().callback, nullptr);
    EXPECT_TRUE(logged("Default output audio device callback registration failed."));

    registry.clear();  // what vorna_client_exit does
    EXPECT_EQ(registry.userMessage.load().callback, nullptr);
    EXPECT_EQ(registry.audioDevice.load().callback, nullptr);
    EXPECT_EQ(registry.audioDefaultInput.load().callback, nullptr);
}
}  // namespace
}  // namespace vorna::api
