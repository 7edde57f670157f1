// The exports of vorna_client.h in-process: init, connect, disconnect and exit.
#include "core/api/client_api_testing.h"

namespace vorna::api {
namespace {

using testing::ClientApiTest;
using testing::ConnectOnTheEnd;
using testing::onStateConnectingOnTheEnd;
using testing::Report;
using vorna::testing::eventually;

TEST_F(ClientApiTest, InitReadsTheBlockAndASecondInitChangesNothing) {
    vorna_client_display_topology_request(0, nullptr, 0, 0);  // kept until init
    ASSERT_NE(clientTopology(), nullptr);
    auto params = paramsWithLog();
    params.flags |= VORNA_CLIENT_INIT_USB_DISABLED | VORNA_CLIENT_INIT_AUDIO_MODE_1 |
                    VORNA_CLIENT_INIT_AUDIO_MODE_2 | VORNA_CLIENT_INIT_CERTIFICATE_PATHS;
    std::strcpy(params.certificate_path, "/etc/cert.pem");
    std::strcpy(params.key_path, "/etc/key.pem");
    params.audio_output_count = 2;
    params.audio_input_count = 1;
    ASSERT_EQ(vorna_client_init(&params), 0);
    EXPECT_TRUE(startup_.usbDisabled);
    EXPECT_EQ(startup_.audioMode, 2u);
    EXPECT_EQ(startup_.audioOutputCount, 2);
    EXPECT_EQ(startup_.audioInputCount, 1);
    EXPECT_EQ(startup_.certificatePath.value_or(""), "/etc/cert.pem");
    EXPECT_EQ(startup_.keyPath.value_or(""), "/etc/key.pem");
    EXPECT_EQ(quil_event_get_filter_mode(), 3u);
    EXPECT_TRUE(logged(
        "Quillmar Module Name = Zo Solvane Vorna Client VORNA_CORE_API, Version Number = 13, "
        "Internal product version = " +
        std::string(kVornaInternalVersion)));

    EXPECT_EQ(clientTopology(), nullptr);  // a successful init starts without a requested layout

    SdkVornaClient* client = globalClient();
    vorna_client_display_topology_request(0, nullptr, 0, 0);
    ASSERT_NE(clientTopology(), nullptr);
    EXPECT_EQ(vorna_client_init(&params), 0);
    EXPECT_EQ(globalClient(), client);
    EXPECT_EQ(clientTopology(), nullptr);  // the one thing a repeated init changes
    EXPECT_TRUE(logged("Quillmar Module Name = Zo Solvane Vorna Client unneeded initialization"));
}

TEST_F(ClientApiTest, FailedStartUpReturnsFailureAndALaterInitWorks) {
    failStartUp_ = true;
    auto params = paramsWithLog();
    EXPECT_EQ(vorna_client_init(&params), -500);
    EXPECT_EQ(globalClient(), nullptr);
    EXPECT_TRUE(logged("Failed to initialize: quil_desc_init failed"));
    failStartUp_ = false;
    EXPECT_EQ(vorna_client_init(&params), 0);
    EXPECT_NE(globalClient(), nullptr);
}

TEST_F(ClientApiTest, ExitWithoutInitSaysSo) {
    ASSERT_EQ(vorna_client_log_init("client_api_test", dir_.c_str(), 2), 0);
    vorna_client_exit();
    EXPECT_EQ(globalClient(), nullptr);
}

TEST_F(ClientApiTest, ConnectXmlRunsASessionToConnectedAndDisconnects) {
    init();
    connectV2(
        "\xEF\xBB\xBF<target><ip-address>10.0.0.9</ip-address><port>4173</port>"
        "<sni>b\xC3\xBC"
        "cher.example</sni><connect-tag>SCS1x</connect-tag></target>");
    ASSERT_TRUE(called("preconnect 10.0.0.9 SCS1x"));
    EXPECT_EQ(session_.serverName, "xn--bcher-kva.example");
    EXPECT_EQ(session_.port, 4173);
    ASSERT_NO_FATAL_FAILURE(answerUntilConnected());

    vorna_client_disconnect();  // the fake reports RESET with the cause it was given
    EXPECT_TRUE(called("reset 768"));
    EXPECT_TRUE(reported(VORNA_CLIENT_UNCONNECTED, 768));
}

TEST_F(ClientApiTest, ConnectTextFailuresAreReportedWithTheirCauses) {
    init();
    struct Case {
        std::string text;
        uint32_t cause;
    };
    const Case cases[] = {
        {"<other/>", 1283},                  // neither target nor gateways
        {"<target><port>1</target>", 1283},  // not well-formed
        {"<target><connect-tag>" + std::string(300, 't') + "</connect-tag></target>", 1283},
        {"<broker-session-key>!!</broker-session-key><target/>", 1032},
        {"<broker-session-key>AAAA</broker-session-key><target/>",
         1032},  // the PRI refuses 3 bytes
    };
    session_.brokerKeyResult = -501;
    for (const Case& c : cases) {
        {
            std::lock_guard lock(lock_);
            reports_.clear();
        }
        connectV2(c.text);
        EXPECT_TRUE(reported(VORNA_CLIENT_UNCONNECTED, c.cause)) << c.text;
    }
    vorna_client_connect_v2(nullptr, 5, 0);
    EXPECT_TRUE(reported(VORNA_CLIENT_UNCONNECTED, 1283));
    EXPECT_EQ(session_.calls,
              (std::vector<std::string>{"key 3"}));  // only the refused key got that far
}

// The connect text is its length's bytes: what follows them, without a terminator, is not read.
TEST_F(ClientApiTest, TheConnectTextEndsAtItsLength) {
    init();
    const std::string xml =
        "<target><ip-address>10.0.0.9</ip-address><connect-tag>T1</connect-tag></target>";
    std::vector<char> bytes(xml.begin(), xml.end());
    bytes.insert(bytes.end(), 16, '<');  // unreadable, were it read
    vorna_client_connect_v2(bytes.data(), static_cast<uint32_t>(xml.size()), 0);
    EXPECT_TRUE(called("preconnect 10.0.0.9 T1"));
}

TEST_F(ClientApiTest, GatewaysGoToTheGatewayPath) {
    init();
    connectV2(
        "<gateways><gateway><url>https://gw</url></gateway></gateways><target><ip-address>x</"
        "ip-address></target>");
    EXPECT_TRUE(
        called("gateways <gateways><gateway><url>https://gw</url></gateway></gateways> keep"));
    EXPECT_TRUE(called("open"));
    std::lock_guard lock(session_.lock);
    for (const auto& call : session_.calls) EXPECT_NE(call.rfind("preconnect", 0), 0u) << call;
}

// Through gateways the target beside them is not used, so a field of it too long for the
// connect record does not stop the connect.
TEST_F(ClientApiTest, GatewaysGoToTheGatewayPathWhateverTheTargetHolds) {
    init();
    connectV2("<gateways><gateway><url>https://gw</url></gateway></gateways><target><connect-tag>" +
              std::string(300, 't') + "</connect-tag></target>");
    EXPECT_TRUE(
        called("gateways <gateways><gateway><url>https://gw</url></gateway></gateways> keep"));
    EXPECT_TRUE(called("open"));
    std::lock_guard lock(lock_);
    for (const Report& report : reports_) EXPECT_NE(report.cause, 1283u) << report.state;
}

TEST_F(ClientApiTest, ConnectRecordChecks) {
    init();
    vorna_client_connect_record record{};
    std::strcpy(record.ip_address, "10.0.0.1");
    std::strcpy(record.port, "70000");
    EXPECT_EQ(vorna_client_connect(&record, nullptr, nullptr, 0), -501);
    EXPECT_TRUE(reported(VORNA_CLIENT_UNCONNECTED, 0));
    EXPECT_TRUE(logged("vorna_client_connect: quil_mgmt_sys_sess_connect() failed"));

    std::memset(record.sni, 'a', sizeof record.sni);  // no terminator
    std::strcpy(record.port, "1");
    EXPECT_EQ(vorna_client_connect(&record, nullptr, nullptr, 0), -501);

    std::memset(record.sni, 0, sizeof record.sni);
    std::memset(record.sni, 'a', 255);
    EXPECT_EQ(vorna_client_connect(&record, nullptr, nullptr, 0), 0);
    EXPECT_EQ(session_.serverName, std::string(255, 'a'));
    EXPECT_EQ(session_.tag, kDefaultSessionTag);  // an empty tag field takes the default tag
}

// The server name a connect record gives: the record's own, else vorna.default_target_sni; a
// non-ASCII name in its IDNA form, and one the conversion refuses just as it stands.
TEST_F(ClientApiTest, ConnectRecordServerNames) {
    init();
    ASSERT_EQ(quil_mgmt_env_init(0), QUIL_OK);  // the store of vorna.default_target_sni
    struct EnvStore {
        ~EnvStore() { quil_mgmt_env_exit(); }
    } envStore;
    struct Case {
        const char* sni;
        const char* serverName;
    };
    const Case cases[] = {
        {"", "vorna-default-sni"},
        {"b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example"},
        {"host.b\xC3", "host.b\xC3"},  // cut-off UTF-8: refused by the conversion
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(session_.lock);
            session_.calls.clear();
        }
        vorna_client_connect_record record{};
        std::strcpy(record.ip_address, "10.0.0.1");
        std::strcpy(record.sni, c.sni);
        EXPECT_EQ(vorna_client_connect(&record, nullptr, nullptr, 0), 0) << c.serverName;
        EXPECT_EQ(session_.serverName, c.serverName);
        // The session ends before the next connect, which it would otherwise refuse as busy.
        ASSERT_NO_FATAL_FAILURE(answerUntilConnected());
        vorna_client_disconnect();
        EXPECT_TRUE(reported(VORNA_CLIENT_UNCONNECTED, 768)) << c.serverName;
    }
    EXPECT_TRUE(
        logged("Conversion of UTF-8 string, host.b\xC3, from hostAPI.getTargetFQDN could "
               "not be converted to punycode."));
}

// A connect the session object refuses starts no session: the application hears the refusal
// with its cause (and the direct connect returns the code), and the next connect is taken.
TEST_F(ClientApiTest, ConnectsTheSessionRefusesAreReportedWithTheirCauses) {
    init();
    struct Case {
        const char* name;
        std::function<void()> connect;
        uint32_t cause;
    };
    const Case cases[] = {
        {"preconnect refused",
         [&] {
             session_.preconnectResult = QUIL_ERR_NOT_INIT;
             vorna_client_connect_record record{};
             std::strcpy(record.ip_address, "10.0.0.1");
             EXPECT_EQ(vorna_client_connect(&record, nullptr, nullptr, 0), QUIL_ERR_NOT_INIT);
         },
         0},
        {"no target through the gateways",
         [&] {
             session_.locateResult = QUIL_ERR_FAILURE;
             connectV2("<gateways><gateway><url>https://gw</url></gateway></gateways>");
         },
         1045},
        {"no target through the gateways, a target beside them",
         [&] {
             session_.locateResult = QUIL_ERR_FAILURE;
             connectV2(
                 "<gateways><gateway><url>https://gw</url></gateway></gateways>"
                 "<target><ip-address>10.0.0.3</ip-address></target>");
         },
         1045},
        {"no record",
         [] { EXPECT_EQ(vorna_client_connect(nullptr, nullptr, nullptr, 0), QUIL_ERR_NULL_PTR); },
         1283},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(lock_);
            reports_.clear();
        }
        c.connect();
        EXPECT_TRUE(reported(VORNA_CLIENT_UNCONNECTED, c.cause)) << c.name;
        session_.preconnectResult = 0;
        session_.locateResult = 0;
    }
    {
        std::lock_guard lock(session_.lock);
        EXPECT_EQ(std::count(session_.calls.begin(), session_.calls.end(), "open"), 0);
        for (const auto& call : session_.calls)
            EXPECT_NE(call.rfind("preconnect 10.0.0.3", 0), 0u) << call;
    }
    connectV2("<target><ip-address>10.0.0.2</ip-address></target>");
    EXPECT_TRUE(called("open"));
}

// A connect the management system could not take because a call below it threw (memory, a
// thread) starts no session either: the application, which waits for the connection state, hears
// the refusal with the cause a refusing result gives (and the direct connect returns the code).
// So does a disconnect whose teardown never began: the session goes on.
TEST_F(ClientApiTest, ConnectsAndDisconnectsThatThrowBelowTheExportsAreReportedWithTheirCauses) {
    init();
    auto throwAt = [&](const char* call) {
        std::lock_guard lock(session_.lock);
        session_.throwAt = call;
    };
    struct Case {
        const char* name;
        const char* throwingCall;
        std::function<void()> connect;
        uint32_t cause;
    };
    const Case cases[] = {
        {"connect record", "preconnect",
         [] {
             vorna_client_connect_record record{};
             std::strcpy(record.ip_address, "10.0.0.1");
             EXPECT_EQ(vorna_client_connect(&record, nullptr, nullptr, 0), QUIL_ERR_FAILURE);
         },
         0},
        {"connect text with a target", "preconnect",
         [&] { connectV2("<target><ip-address>10.0.0.1</ip-address></target>"); }, 0},
        {"connect text with gateways", "locate",
         [&] { connectV2("<gateways><gateway><url>https://gw</url></gateway></gateways>"); }, 1045},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(lock_);
            reports_.clear();
        }
        throwAt(c.throwingCall);
        c.connect();
        EXPECT_TRUE(reported(VORNA_CLIENT_UNCONNECTED, c.cause)) << c.name;
    }
    throwAt("");
    connectV2("<target><ip-address>10.0.0.2</ip-address></target>");
    ASSERT_NO_FATAL_FAILURE(answerUntilConnected());
    throwAt("certificate released");
    vorna_client_disconnect();
    EXPECT_TRUE(reported(VORNA_CLIENT_CONNECTED, 1264));
    throwAt("");
}

TEST_F(ClientApiTest, AConnectRefusedWhileASessionOpensHasACauseOfItsOwn) {
    init();
    // Bytes 0..31, and the same with the first byte 1.
    const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    const std::string otherKey = "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    connectV2("<broker-session-key>" + key +
              "</broker-session-key><target><ip-address>10.0.0.9</ip-address></target>");
    ASSERT_TRUE(called("open"));  // the first session is opening
    std::vector<uint8_t> sessionKey(32);
    for (size_t i = 0; i < sessionKey.size(); ++i) sessionKey[i] = static_cast<uint8_t>(i);
    auto keyUnchanged = [&] {
        std::lock_guard lock(session_.lock);
        const auto keyCalls = std::count_if(
            session_.calls.begin(), session_.calls.end(),
            [](const std::string& call) { return call.find("key") != std::string::npos; });
        return keyCalls == 1 && session_.brokerKey == sessionKey;
    };
    ASSERT_TRUE(keyUnchanged());
    auto reportsNow = [this] {
        std::lock_guard lock(lock_);
        std::vector<Report> now = reports_;
        reports_.clear();
        return now;
    };
    reportsNow();

    // A refused connect leaves the opening session's broker key alone, be it replaced or
    // taken away.
    connectV2("<broker-session-key>" + otherKey +
              "</broker-session-key><target><ip-address>10.0.0.10</ip-address></target>");
    vorna_client_connect_record record{};
    std::strcpy(record.ip_address, "10.0.0.11");
    EXPECT_EQ(vorna_client_connect(&record, nullptr, nullptr, 0), QUIL_ERR_BUSY);
    connectV2("<gateways><gateway><url>https://gw</url></gateway></gateways>");
    const std::vector<Report> refused = reportsNow();
    ASSERT_EQ(refused.size(), 3u);
    for (const Report& report : refused) {
        EXPECT_EQ(report.state, VORNA_CLIENT_UNCONNECTED);
        EXPECT_EQ(report.cause, VORNA_CLIENT_CAUSE_SESSION_IN_PROGRESS);
    }
    EXPECT_TRUE(keyUnchanged());

    // The opening session was left alone and reports for itself.
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_OPEN, 0);
    ASSERT_TRUE(called("activate"));
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_ACTIVE, 0);
    EXPECT_TRUE(reported(VORNA_CLIENT_CONNECTED, 0));
    ASSERT_TRUE(mgmtActive());
    connectV2("<target><ip-address>10.0.0.12</ip-address></target>");
    EXPECT_TRUE(reported(VORNA_CLIENT_CONNECTED, VORNA_CLIENT_CAUSE_SESSION_IN_PROGRESS));
    EXPECT_TRUE(keyUnchanged());
}

TEST_F(ClientApiTest, DisconnectTimeoutReportsItsCause) {
    quil_rtos_test_clock_install(nullptr);
    init();
    connectV2("<target><ip-address>10.0.0.9</ip-address></target>");
    ASSERT_NO_FATAL_FAILURE(answerUntilConnected());
    session_.resetReportsReset = false;
    std::atomic<bool> done{false};
    std::thread advancing([&] {
        while (!done) {
            quil_rtos_test_clock_advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    vorna_client_disconnect();
    done = true;
    advancing.join();
    EXPECT_TRUE(reported(VORNA_CLIENT_CONNECTED, 1027));
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_RESET, 768);
    EXPECT_TRUE(reported(VORNA_CLIENT_UNCONNECTED, 768));
    quil_rtos_test_clock_reset();
}

void onStandbyDisconnecting(uint32_t, void* userData) {
    vorna_client_disconnect();
    static_cast<std::atomic<bool>*>(userData)->store(true);
}

// Session events reach the application on the session's own thread, which is also the one
// that reports the session's end: a disconnect called from such a callback asks for the end
// and returns, rather than holding the end back for the whole wait and then reporting a
// teardown that did not complete in time.
TEST_F(ClientApiTest, ADisconnectFromACallbackOnTheSessionThreadDoesNotWaitForTheEnd) {
    init();
    connectV2("<target><ip-address>10.0.0.9</ip-address></target>");
    ASSERT_NO_FATAL_FAILURE(answerUntilConnected());
    session_.resetReportsReset = false;  // the end comes from the session thread, once it is free
    std::atomic<bool> disconnected{false};
    vorna_client_standby_mode_callback_register(onStandbyDisconnecting, &disconnected);
    std::thread sessionThread([&] {
        quil_rtos_mark_library_thread();
        FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_STANDBY_STATUS_CHANGED, 3);
    });
    sessionThread.join();
    EXPECT_TRUE(disconnected);
    ASSERT_TRUE(called("reset 768"));
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_RESET, 768);
    EXPECT_TRUE(reported(VORNA_CLIENT_UNCONNECTED, 768));
    std::lock_guard lock(lock_);
    for (const Report& report : reports_) EXPECT_NE(report.cause, 1027u) << report.state;
}

// The session reports its end to the application on its own thread, before the management
// thread has taken that end in: a connect made from there (to the same host again, or to the
// next one) is taken, not refused as busy with a session that has ended and reports nothing
// more.
TEST_F(ClientApiTest, AConnectFromTheCallbackOfTheSessionsEndIsTaken) {
    init();
    connectV2("<target><ip-address>10.0.0.9</ip-address></target>");
    ASSERT_NO_FATAL_FAILURE(answerUntilConnected());
    ConnectOnTheEnd connect;
    vorna_client_connection_state_callback_register(onStateConnectingOnTheEnd, &connect);
    std::thread sessionThread([&] {
        quil_rtos_mark_library_thread();
        FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_LOST, 1030);
    });
    sessionThread.join();
    ASSERT_TRUE(connect.made);
    EXPECT_EQ(connect.result, 0);
    ASSERT_TRUE(called("preconnect 10.0.0.10 tzk9"));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(session_.lock);
        return std::count(session_.calls.begin(), session_.calls.end(), "open") == 2;
    }));
    std::lock_guard lock(connect.lock);
    ASSERT_FALSE(connect.reports.empty());
    EXPECT_EQ(connect.reports[0].cause, 1030u);
    for (const Report& report : connect.reports)
        EXPECT_NE(report.cause, VORNA_CLIENT_CAUSE_SESSION_IN_PROGRESS) << report.state;
}

// The block's filter mode opens the log: 4 counts as 3, a larger one keeps the default 2.
TEST_F(ClientApiTest, InitTakesTheBlocksFilterModeWithFourAsThreeAndLargerAsTheDefault) {
    const struct {
        uint32_t given;
        uint32_t taken;
    } cases[] = {{0, 0}, {3, 3}, {4, 3}, {5, 2}, {0xFFFFFFFFu, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto params =
            vorna::api::testing::loggingInitParams("client_api_test", c.given, onLog, this);
        ASSERT_EQ(vorna_client_init(&params), 0);
        EXPECT_EQ(quil_event_get_filter_mode(), c.taken);
        vorna_client_exit();
    }
}

// The audio mode the start-up gets from the block's flags: mode 2 wins over mode 1.
TEST_F(ClientApiTest, InitTakesTheAudioModeOfTheFlagsWithTwoOverOne) {
    const struct {
        uint32_t flags;
        uint32_t mode;
    } cases[] = {{0, 0},
                 {VORNA_CLIENT_INIT_AUDIO_MODE_1, 1},
                 {VORNA_CLIENT_INIT_AUDIO_MODE_2, 2},
                 {VORNA_CLIENT_INIT_AUDIO_MODE_1 | VORNA_CLIENT_INIT_AUDIO_MODE_2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        auto params = paramsWithLog();
        params.flags |= c.flags;
        ASSERT_EQ(vorna_client_init(&params), 0);
        EXPECT_EQ(startup_.audioMode, c.mode);
        vorna_client_exit();
    }
}

// The certificate and key paths are read only with their flag: the block may hold leftovers.
TEST_F(ClientApiTest, InitLeavesTheCertificatePathsUnreadWithoutTheirFlag) {
    auto params = paramsWithLog();
    std::strcpy(params.certificate_path, "/etc/cert.pem");
    std::strcpy(params.key_path, "/etc/key.pem");
    ASSERT_EQ(vorna_client_init(&params), 0);
    EXPECT_FALSE(startup_.certificatePath.has_value());
    EXPECT_FALSE(startup_.keyPath.has_value());
}

// A connect record field without its terminator is refused, not read on into the next field.
TEST_F(ClientApiTest, ConnectRecordFieldsWithoutTheirTerminatorAreRefused) {
    init();
    struct Field {
        const char* name;
        size_t offset;
        size_t size;
    };
    using Record = vorna_client_connect_record;
    const Field fields[] = {
        {"ip_address", offsetof(Record, ip_address), sizeof(Record::ip_address)},
        {"sni", offsetof(Record, sni), sizeof(Record::sni)},
        {"port", offsetof(Record, port), sizeof(Record::port)},
        {"connect_tag", offsetof(Record, connect_tag), sizeof(Record::connect_tag)},
    };
    for (const Field& field : fields) {
        vorna_client_connect_record record{};
        std::strcpy(record.ip_address, "10.0.0.1");
        std::memset(reinterpret_cast<char*>(&record) + field.offset, '1', field.size);
        log_.clear();
        EXPECT_EQ(vorna_client_connect(&record, nullptr, nullptr, 0), QUIL_ERR_INVALID_ARG)
            << field.name;
        EXPECT_TRUE(logged("vorna_client_connect: a connect record field is not terminated"))
            << field.name;
    }
    std::lock_guard lock(session_.lock);
    for (const auto& call : session_.calls) EXPECT_NE(call.rfind("preconnect", 0), 0u) << call;
}

// Only the low byte of the connect text's brokered flag counts.
TEST_F(ClientApiTest, OnlyTheLowByteOfTheConnectTextsBrokeredFlagCounts) {
    init();
    const std::string text = "<target><ip-address>10.0.0.9</ip-address></target>";
    auto opens = [this] {
        std::lock_guard lock(session_.lock);
        return std::count(session_.calls.begin(), session_.calls.end(), "open");
    };
    vorna_client_connect_v2(text.data(), static_cast<uint32_t>(text.size()), 0x100);
    ASSERT_TRUE(called("open"));
    {
        std::lock_guard lock(session_.lock);
        EXPECT_FALSE(session_.tagBrokered);
    }
    FakeSession::report(session_, QUIL_MGMT_SYS_SESS_EVENT_RESET, 768);
    ASSERT_TRUE(reported(VORNA_CLIENT_UNCONNECTED, 768));
    vorna_client_connect_v2(text.data(), static_cast<uint32_t>(text.size()), 0x101);
    ASSERT_TRUE(eventually([&] { return opens() == 2; }));
    std::lock_guard lock(session_.lock);
    EXPECT_TRUE(session_.tagBrokered);
}

// A disconnect while no session is connected returns at once: a session still opening goes on.
TEST_F(ClientApiTest, ADisconnectWhileNoSessionIsConnectedDoesNothing) {
    init();
    vorna_client_disconnect();
    connectV2("<target><ip-address>10.0.0.9</ip-address></target>");
    ASSERT_TRUE(called("open"));
    vorna_client_disconnect();
    ASSERT_NO_FATAL_FAILURE(answerUntilConnected());
    std::lock_guard lock(session_.lock);
    for (const auto& call : session_.calls) EXPECT_NE(call.rfind("reset", 0), 0u) << call;
}

// While the session reconnects, no session is up for a disconnect to end: it returns at once
// (the application ends a reconnection with vorna_client_reconnection_cancel).
TEST_F(ClientApiTest, ADisconnectWhileTheSessionReconnectsDoesNothing) {
    init();
    connectV2("<target><ip-address>10.0.0.9</ip-address></target>");
    ASSERT_NO_FATAL_FAILURE(answerUntilConnected());
    ClientCallbacks& registry = globalClient()->callbacks;
    ASSERT_EQ(onReconnectionState(registry, QUIL_MGMT_SESS_RECONNECT_STATE_RECONNECTING), 0);
    ASSERT_TRUE(reported(VORNA_CLIENT_RECONNECTING, 0));
    vorna_client_disconnect();
    EXPECT_EQ(registry.state.load(), VORNA_CLIENT_RECONNECTING);
    std::lock_guard lock(session_.lock);
    for (const auto& call : session_.calls) EXPECT_NE(call.rfind("reset", 0), 0u) << call;
}

// An exit with a session up (connected, congested or disconnecting) disconnects it first; a
// session that reconnects is only stopped with the library.
TEST_F(ClientApiTest, AnExitDisconnectsFirstOnlyWhileASessionIsUp) {
    const std::pair<uint32_t, bool> cases[] = {
        {VORNA_CLIENT_CONNECTED, true},
        {VORNA_CLIENT_CONGESTED, true},
        {VORNA_CLIENT_RECONNECTING, false},
        {VORNA_CLIENT_DISCONNECTING, true},
    };
    for (const auto& [state, disconnects] : cases) {
        log_.clear();
        {
            std::lock_guard lock(session_.lock);
            session_.calls.clear();
        }
        init();
        connectV2("<target><ip-address>10.0.0.9</ip-address></target>");
        ASSERT_NO_FATAL_FAILURE(answerUntilConnected());
        globalClient()->callbacks.state.store(state);
        vorna_client_exit();
        {
            // The exit's disconnect waits for the session's end.
            std::lock_guard lock(session_.lock);
            EXPECT_EQ(std::count(session_.calls.begin(), session_.calls.end(), "reset 768"),
                      disconnects ? 1 : 0)
                << state;
        }
        EXPECT_EQ(log_.contains("Quillmar Module Name = Zo Solvane Vorna Client exiting without "
                                "disconnecting"),
                  disconnects)
            << state;
        EXPECT_EQ(globalClient(), nullptr);
    }
}

// The client object's own teardown answer stays false; the session's is the management
// system's.
TEST_F(ClientApiTest, TheClientIsNeverTearingDownWhateverTheSessionSays) {
    init();
    {
        std::lock_guard lock(session_.lock);
        session_.tearingDown = true;
    }
    EXPECT_TRUE(globalClient()->mgmtSys()->isTearingDown());
    EXPECT_FALSE(globalClient()->isTearingDown());
}

// Every init, a repeated one too, marks the event log as the client library's.
TEST_F(ClientApiTest, ARepeatedInitStillSetsTheLogsClientFlag) {
    init();
    quil_event_set_client_flag(0);
    auto params = paramsWithLog();
    ASSERT_EQ(vorna_client_init(&params), 0);
    EXPECT_EQ(quil_event_get_client_flag(), 1);
}

// After a failed start-up there is no client object: the exit says the library was not
// initialised and has no session to disconnect.
TEST_F(ClientApiTest, AnExitAfterAFailedStartUpSaysSoAndFindsNoClient) {
    failStartUp_ = true;
    auto params = paramsWithLog();
    ASSERT_EQ(vorna_client_init(&params), -500);
    vorna_client_exit();
    EXPECT_TRUE(
        log_.contains("Quillmar Module Name = Zo Solvane Vorna Client unexpected "
                      "uninitialization"));
    EXPECT_FALSE(log_.contains_prefix("Quillmar Module Name = Zo Solvane Vorna Client exiting"));
    EXPECT_EQ(globalClient(), nullptr);
    EXPECT_FALSE(quil_event_is_initialized());
}

}  // namespace
}  // namespace vorna::api
