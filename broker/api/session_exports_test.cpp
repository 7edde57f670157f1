// The exports of settings, versions, certificate results, authentication and the desktop
// list, over a fake protocol client unless a real one matters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "broker/api/broker_session_test_util.h"
#include "broker/runtime/broker_log.h"
#include "testing/broker/test_broker.h"
#include "testing/fakes/iccrm_fake.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/scoped_env.h"

namespace vorna::broker::session_test {
namespace {

using vorna::testing::BrokerLogCapture;
using vorna::testing::TestBroker;

struct Handle {
    explicit Handle(uint32_t tag) { EXPECT_EQ(vorna_broker_create(tag, &handle), 0); }
    ~Handle() { vorna_broker_free(handle); }
    vorna_broker_handle_t handle = nullptr;
};

// ---- factory and versions ----

TEST(ProtocolClientFactory, TheLegacyClientIsNotAvailableAndSaysSo) {
    BrokerLogCapture log;
    {
        vorna::testing::ScopedEnv legacy("ENABLE_LEGACY_VORNA_BROKER_LINK", "1");
        vorna_broker_handle_t handle = nullptr;
        EXPECT_EQ(vorna_broker_create(VORNA_BROKER_TYPE_VORN, &handle),
                  VORNA_BROKER_ERROR_CREATE_BROKER_NOT_FOUND);
        EXPECT_EQ(handle, nullptr);
        EXPECT_TRUE(log.contains("Instantiating legacy version of the Vorna Broker Link."));
        EXPECT_TRUE(log.contains("The legacy Vorna Broker Link is not available in this library."));
    }
    vorna::testing::ScopedEnv empty("ENABLE_LEGACY_VORNA_BROKER_LINK", "");
    Handle current(VORNA_BROKER_TYPE_VORN);
    uint32_t tag = 0;
    EXPECT_EQ(vorna_broker_get_type(current.handle, &tag), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(tag, VORNA_BROKER_TYPE_VORN);
}

TEST(SupportedVersions, AreSetWholeOrNotAtAll) {
    BrokerLogCapture log;
    Handle vorna(VORNA_BROKER_TYPE_VORN);
    const int32_t both[] = {0x0201, 0x0202};
    EXPECT_EQ(vorna_broker_set_supported_versions(vorna.handle, both, 2), VORNA_BROKER_ERROR_NONE);
    const auto updated = log.find("Supported Vorna Broker Protocol updated to: [2.1.0, 2.2.0]");
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(updated->level, 3);
    EXPECT_EQ(updated->code, 0);

    const int32_t withUnknown[] = {0x0201, 0x0203};
    EXPECT_EQ(vorna_broker_set_supported_versions(vorna.handle, withUnknown, 2),
              VORNA_BROKER_ERROR_UNSUPPORTED_BROKER_VERSION);
    EXPECT_EQ(log.count("Received an unsupported version of value 0x0203, dropping the version"),
              1u);
    const auto dropped =
        log.find("Received an unsupported version of value 0x0203, dropping the version");
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->level, 0);
    EXPECT_EQ(dropped->code, VORNA_BROKER_ERROR_UNSUPPORTED_BROKER_VERSION);
    {
        BrokerLogCapture quiet;  // an empty count is refused before anything is said
        EXPECT_EQ(vorna_broker_set_supported_versions(vorna.handle, both, 0),
                  VORNA_BROKER_ERROR_INVALID_PARAMS);
        EXPECT_TRUE(quiet.lines().empty());
    }

    uint64_t size = 0;
    EXPECT_EQ(vorna_broker_get_supported_versions_size(vorna.handle, &size), 0);
    EXPECT_EQ(size, 2u);  // unchanged by the refused calls
    std::array<int32_t, 2> codes{-1, -1};
    EXPECT_EQ(vorna_broker_get_supported_versions(vorna.handle, codes.data(), 1), 0);
    EXPECT_EQ(codes, (std::array<int32_t, 2>{0x0201, -1}));
}

// A version the interface has no code for reads back as 0xFFFF, in its place in the list.
TEST(SupportedVersions, AVersionWithoutACodeReadsBackAsFFFF) {
    BrokerLogCapture log;
    Handle vorna(VORNA_BROKER_TYPE_VORN);
    BrokerSession& session = *session_of(vorna.handle);
    ASSERT_TRUE(set_vorna_supported_versions(
        *session.client(), {Version{2, 1, 1}, Version{2, 2, 0}, Version{2, 3, 0}}));
    std::array<int32_t, 4> codes{-1, -1, -1, -1};
    EXPECT_EQ(vorna_broker_get_supported_versions(vorna.handle, codes.data(), codes.size()), 0);
    EXPECT_EQ(codes, (std::array<int32_t, 4>{0xFFFF, 0x0202, 0xFFFF, -1}));
    EXPECT_TRUE(session.isVersionSupported(0x0202));
    EXPECT_FALSE(session.isVersionSupported(0x0201));
}

TEST(SupportedVersions, AViewHandleHasNone) {
    BrokerLogCapture log;
    Handle view(VORNA_BROKER_TYPE_VIEW);
    const int32_t codes[] = {0x0201};
    int32_t out[1];
    uint64_t size = 0;
    EXPECT_EQ(vorna_broker_set_supported_versions(view.handle, codes, 1),
              VORNA_BROKER_ERROR_INVALID_STATE);
    EXPECT_EQ(vorna_broker_get_supported_versions_size(view.handle, &size),
              VORNA_BROKER_ERROR_INVALID_STATE);
    EXPECT_EQ(vorna_broker_get_supported_versions(view.handle, out, 1),
              VORNA_BROKER_ERROR_INVALID_STATE);
    // Nor can one be given to its client.
    EXPECT_FALSE(
        set_vorna_supported_versions(*session_of(view.handle)->client(), {Version{2, 1, 0}}));
    EXPECT_FALSE(vorna_supported_versions(*session_of(view.handle)->client()));
}

// A missing array or an empty count is refused as such, before the client is asked whether
// it keeps a version list at all.
TEST(SupportedVersions, TheArgumentsAreCheckedBeforeTheClient) {
    BrokerLogCapture log;
    for (const uint32_t tag : {VORNA_BROKER_TYPE_VORN, VORNA_BROKER_TYPE_VIEW}) {
        SCOPED_TRACE(tag);
        Handle handle(tag);
        const int32_t codes[] = {0x0201};
        int32_t out[1] = {-1};
        EXPECT_EQ(vorna_broker_set_supported_versions(handle.handle, codes, 0),
                  VORNA_BROKER_ERROR_INVALID_PARAMS);
        EXPECT_EQ(vorna_broker_set_supported_versions(handle.handle, nullptr, 1),
                  VORNA_BROKER_ERROR_INVALID_PARAMS);
        EXPECT_EQ(vorna_broker_get_supported_versions(handle.handle, out, 0),
                  VORNA_BROKER_ERROR_INVALID_PARAMS);
        EXPECT_EQ(vorna_broker_get_supported_versions(handle.handle, nullptr, 1),
                  VORNA_BROKER_ERROR_INVALID_PARAMS);
        EXPECT_EQ(out[0], -1);
    }
    EXPECT_TRUE(log.texts("tried to set broker link versions").empty());
}

// ---- settings and certificate results ----

TEST(Settings, AnAddressWithoutPortUsesTheAutomaticPort) {
    for (const char* port : {static_cast<const char*>(nullptr), ""}) {
        FakeSession fake;
        EXPECT_EQ(vorna_broker_set_broker_address(fake.handle(), "b.example", port), 0);
        EXPECT_EQ(fake.session->settings().port, "443");
        EXPECT_TRUE(fake.session->settings().automaticPort);
    }
    FakeSession fake;
    EXPECT_EQ(vorna_broker_set_broker_address(fake.handle(), "b.example", "443"), 0);
    EXPECT_FALSE(fake.session->settings().automaticPort);
}

std::string g_reportedLogId;

int32_t recordLogId(const char* id) {
    g_reportedLogId = id;
    return 0;
}

// New client texts start a new client log id: the next connection chooses one, reports it
// through the log-id callback the client installed and sends it to the broker.
TEST(Settings, NewClientInfoStartsANewClientLogId) {
    BrokerLogCapture log;
    TestBroker broker;
    BrokerSession session(vorna_client_for(broker));
    aim_at(session, broker);
    const std::string earlier = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    session.client()->set_client_log_id(earlier);
    g_reportedLogId.clear();
    vorna_broker_set_session_log_id_function(&recordLogId);
    EXPECT_EQ(vorna_broker_set_client_info(handle_of(session), "Vorna Client", "4.1", "linux"),
              VORNA_BROKER_ERROR_NONE);
    broker.script({{200, hello_answer()}});
    int32_t method = -1;
    EXPECT_EQ(vorna_broker_get_auth_method(handle_of(session), &method), VORNA_BROKER_ERROR_NONE);
    broker_set_session_log_id_function(nullptr);
    EXPECT_EQ(g_reportedLogId.size(), 36u) << g_reportedLogId;
    EXPECT_NE(g_reportedLogId, earlier);
    EXPECT_NE(g_reportedLogId, "00000000-0000-0000-0000-000000000000");
    ASSERT_FALSE(broker.requests().empty());
    EXPECT_EQ(broker.requests()[0].header("Client-Log-Id"), g_reportedLogId);
}

// What the hello reports about the client changes only through a new hello: the setters of
// those texts make the next export greet again, the others keep the greeted session.
TEST(Settings, OnlyTheHelloTextsMakeTheNextExportGreetAgain) {
    const struct {
        const char* name;
        std::function<int32_t(vorna_broker_handle_t)> set;
        bool greetsAgain;
    } cases[] = {
        {"locale", [](vorna_broker_handle_t h) { return vorna_broker_set_locale(h, "de_DE"); },
         true},
        {"client info",
         [](vorna_broker_handle_t h) {
             return vorna_broker_set_client_info(h, "Product", "1.2", "linux");
         },
         true},
        {"time zone",
         [](vorna_broker_handle_t h) { return vorna_broker_set_timezone(h, "Europe/Berlin"); },
         false},
        {"address",
         [](vorna_broker_handle_t h) {
             return vorna_broker_set_broker_address(h, "other.example", "8443");
         },
         false},
        {"hello variables",
         [](vorna_broker_handle_t h) {
             return vorna_broker_set_hello_client_variables(h, nullptr);
         },
         false},
        {"certificate policy",
         [](vorna_broker_handle_t h) { return vorna_broker_fail_if_unverified(h, 0); }, false},
        {"variant", [](vorna_broker_handle_t h) { return vorna_broker_set_broker_variant(h, 0); },
         false},
    };
    for (const auto& c : cases) {
        FakeSession fake;
        ASSERT_EQ(fake.session->ensureHello(), BrokerResult::ERROR_CODE_NONE);
        EXPECT_EQ(c.set(fake.handle()), VORNA_BROKER_ERROR_NONE) << c.name;
        EXPECT_EQ(vorna_broker_send_securid_wait(fake.handle()), VORNA_BROKER_ERROR_NONE);
        const auto hellos = std::count(fake.link->operations.begin(), fake.link->operations.end(),
                                       std::string("hello"));
        EXPECT_EQ(hellos, c.greetsAgain ? 2 : 1) << c.name;
        EXPECT_EQ(c.set(nullptr), VORNA_BROKER_ERROR_INVALID_PARAMS) << c.name;
    }
}

TEST(Settings, TheHelloVariablesAreACopyAndANullListEmptiesThem) {
    FakeSession fake;
    vorna_broker_variable_list_t list = nullptr;
    ASSERT_EQ(vorna_broker_create_variable_list(nullptr, &list), VORNA_BROKER_ERROR_NONE);
    ASSERT_EQ(vorna_broker_set_variable(list, 0, "name", "value"), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(vorna_broker_set_hello_client_variables(fake.handle(), list),
              VORNA_BROKER_ERROR_NONE);
    vorna_broker_free_variable_list(list);  // the caller keeps and frees its list
    ASSERT_EQ(fake.session->ensureHello(), BrokerResult::ERROR_CODE_NONE);
    ASSERT_EQ(fake.link->helloVariables.size(), 1u);
    EXPECT_EQ(fake.link->helloVariables.at(0).name, "name");
    EXPECT_EQ(fake.link->helloVariables.at(0).value, "value");

    EXPECT_EQ(vorna_broker_set_hello_client_variables(fake.handle(), nullptr),
              VORNA_BROKER_ERROR_NONE);
    fake.session->forgetHello();
    ASSERT_EQ(fake.session->ensureHello(), BrokerResult::ERROR_CODE_NONE);
    EXPECT_TRUE(fake.link->helloVariables.empty());
}

// Accepting a client certificate and dropping it would leave the caller believing it is
// offered: the export refuses instead, and no connection carries one.
TEST(Settings, AClientCertificateIsRefusedNotDropped) {
    BrokerLogCapture log;
    FakeSession fake;
    const char pem[] = "certificate";
    EXPECT_EQ(vorna_broker_set_client_certificate(fake.handle(), pem, pem, 11),
              VORNA_BROKER_ERROR_NOT_IMPLEMENTED);
    EXPECT_TRUE(
        log.contains("Client certificates are not supported; the certificate was not "
                     "stored."));
    EXPECT_EQ(vorna_broker_set_client_certificate(fake.handle(), pem, pem, 0),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_set_client_certificate(fake.handle(), nullptr, pem, 11),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    ASSERT_EQ(fake.session->connect({}), BrokerResult::ERROR_CODE_NONE);
    EXPECT_TRUE(fake.link->connections.at(0).certificate.certificate_pem.empty());
}

TEST(Settings, ACaStoreSettingIsCheckedBeforeItIsUsed) {
    BrokerLogCapture log;
    FakeSession fake;
    EXPECT_EQ(vorna_broker_set_ca_store(fake.handle(), "", 8), VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_TRUE(
        log.contains("Failed to set certificate storage settings: Failed to create "
                     "Certificate Importer Configuration: Illegal bits set in flags."));
    const auto refused = log.find(
        "Failed to set certificate storage settings: Failed to create Certificate Importer "
        "Configuration: Illegal bits set in flags.");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->level, 1);
    EXPECT_EQ(refused->code, -500);
    {
        // The settings say which rule they break, then the export says what it refused.
        BrokerLogCapture noFlags;
        EXPECT_EQ(vorna_broker_set_ca_store(fake.handle(), "", 0),
                  VORNA_BROKER_ERROR_INVALID_PARAMS);
        EXPECT_EQ(noFlags.texts(),
                  (std::vector<std::string>{
                      "Invalid Certificate Store settings: At least one flag must be set",
                      "Failed to set certificate storage settings: Failed to create Certificate "
                      "Importer Configuration: Invalid certificate store settings."}));
    }
    EXPECT_EQ(vorna_broker_set_ca_store(fake.handle(), "/a.pem|/b", 2), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(fake.link->certificate_importer().user_paths(),
              (std::vector<std::string>{"/a.pem", "/b"}));
    EXPECT_FALSE(fake.link->certificate_importer().includes_system_certificates());
}

// A caller without folders of its own passes no path at all: the system stores alone.
TEST(Settings, ACaStoreSettingWithoutPathListsNone) {
    BrokerLogCapture log;
    FakeSession fake;
    ASSERT_EQ(vorna_broker_set_ca_store(fake.handle(), "/a.pem", 2), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(vorna_broker_set_ca_store(fake.handle(), nullptr, 4), VORNA_BROKER_ERROR_NONE);
    EXPECT_TRUE(fake.link->certificate_importer().user_paths().empty());
    EXPECT_TRUE(fake.link->certificate_importer().includes_system_certificates());
    // Refused as any other setting, and said why.
    EXPECT_EQ(vorna_broker_set_ca_store(fake.handle(), nullptr, 8),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_TRUE(
        log.contains("Failed to set certificate storage settings: Failed to create "
                     "Certificate Importer Configuration: Illegal bits set in flags."));
    EXPECT_EQ(vorna_broker_set_ca_store(fake.handle(), nullptr, 2),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_TRUE(
        log.contains("Failed to set certificate storage settings: Failed to create "
                     "Certificate Importer Configuration: Invalid certificate store "
                     "settings."));
    EXPECT_TRUE(fake.link->certificate_importer().includes_system_certificates());
}

TEST(Settings, CertificateErrorsAreTranslated) {
    FakeSession fake;
    const std::vector<int32_t> stored = {0, 11, 12, 13, 24, 25, 28, 29, -1};
    const std::vector<int32_t> shown = {0, 11, 29, 12, 23, 25, 28, 29, 29};
    fake.link->certResult.certificateErrors = stored;
    int32_t count = -1;
    EXPECT_EQ(vorna_broker_get_num_certificates(fake.handle(), &count), 0);
    EXPECT_EQ(count, 0);  // before any connection
    ASSERT_EQ(fake.session->connect({}), BrokerResult::ERROR_CODE_NONE);
    for (uint32_t i = 0; i < stored.size(); ++i) {
        int32_t error = -7;
        EXPECT_EQ(vorna_broker_get_certificate_error(fake.handle(), i, &error), 0);
        EXPECT_EQ(error, shown[i]) << "stored " << stored[i];
    }
    int32_t error = -7;
    EXPECT_EQ(vorna_broker_get_certificate_error(fake.handle(), 9, &error),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
}

TEST(Settings, ABrokerCertificateIsHandedOutAsDerBytes) {
    TestBroker broker;
    BrokerSession session(vorna_client_for(broker));
    aim_at(session, broker);
    ASSERT_EQ(session.connect({}), BrokerResult::ERROR_CODE_NONE);
    int32_t count = 0;
    ASSERT_EQ(vorna_broker_get_num_certificates(handle_of(session), &count), 0);
    ASSERT_GE(count, 1);
    uint32_t size = 0;
    ASSERT_EQ(vorna_broker_get_broker_certificate(handle_of(session), 0, nullptr, &size), 0);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> der(size);
    uint32_t shortLength = size - 1;
    EXPECT_EQ(vorna_broker_get_broker_certificate(handle_of(session), 0, der.data(), &shortLength),
              VORNA_BROKER_ERROR_WOULD_TRUNCATE);
    EXPECT_EQ(shortLength, size - 1);  // left unchanged
    EXPECT_EQ(vorna_broker_get_broker_certificate(handle_of(session), 0, der.data(), nullptr),
              VORNA_BROKER_ERROR_WOULD_TRUNCATE);
    EXPECT_EQ(vorna_broker_get_broker_certificate(handle_of(session), 0, der.data(), &size), 0);
    EXPECT_EQ(der[0], 0x30);  // a DER sequence
    EXPECT_EQ(vorna_broker_get_broker_certificate(handle_of(session), count, der.data(), &size),
              VORNA_BROKER_ERROR_INVALID_PARAMS);

    // The connection also left the address the client reached.
    char address[64] = "";
    uint32_t addressLength = sizeof address;
    EXPECT_EQ(vorna_broker_get_resolved_broker_address(handle_of(session), address, &addressLength),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_THAT(std::string(address), ::testing::AnyOf("127.0.0.1", "::1"));
}

// IPv6 and the desktop protocols only pass through to the protocol client: the flag reduced to
// true or false, each name as given (the client itself keeps a name once).
TEST(Settings, TheIpv6FlagAndTheProtocolNamesGoToTheClient) {
    FakeSession fake;
    vorna_broker_enable_ipv6(fake.handle(), 5);
    vorna_broker_enable_ipv6(fake.handle(), 0);
    vorna_broker_enable_ipv6(nullptr, 1);  // no handle: nothing to hand it to
    EXPECT_EQ(fake.link->ipv6Flags, (std::vector<bool>{true, false}));

    EXPECT_EQ(vorna_broker_enable_protocol(fake.handle(), "BLAST"), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(vorna_broker_enable_protocol(fake.handle(), "BLAST"), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(vorna_broker_enable_protocol(fake.handle(), nullptr),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_enable_protocol(nullptr, "RDP"), VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(fake.link->enabledProtocols, (std::vector<std::string>{"BLAST", "BLAST"}));
}

// A desktop protocol enabled twice through the export is asked for once on the wire, each after
// the ones enabled before it (the client starts with VORNA).
TEST(Settings, AProtocolEnabledTwiceIsAskedForOnce) {
    TestBroker broker;
    BrokerSession session(vorna_client_for(broker));
    aim_at(session, broker);
    for (const char* name : {"BLAST", "RDP", "BLAST"}) {
        EXPECT_EQ(vorna_broker_enable_protocol(handle_of(session), name), VORNA_BROKER_ERROR_NONE);
    }
    broker.script({{200, hello_answer()},
                   {200, vorna::testing::vorna_client_document(
                             "2.1",
                             "<get-resource-list-resp><result><result-id>LIST_SUCCESSFUL"
                             "</result-id></result></get-resource-list-resp>")}});
    vorna_broker_desktop_list_t list = nullptr;
    ASSERT_EQ(vorna_broker_request_desktop_list(handle_of(session), &list),
              VORNA_BROKER_ERROR_NONE);
    vorna_broker_free_desktop_list(list);
    ASSERT_EQ(broker.requests().size(), 2u);
    const std::string body = broker.requests()[1].body;
    EXPECT_NE(body.find("<protocols>\r\n<protocol>VORNA</protocol>\r\n<protocol>BLAST</protocol>"
                        "\r\n<protocol>RDP</protocol>\r\n</protocols>"),
              std::string::npos)
        << body;
}

TEST(Settings, TheResolvedAddressIsTheClientsByTheTextRule) {
    FakeSession fake;
    fake.link->set_resolved_address("192.0.2.7");
    uint32_t length = 0;
    EXPECT_EQ(vorna_broker_get_resolved_broker_address(fake.handle(), nullptr, &length),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(length, 10u);
    char buffer[16] = "unchanged";
    length = 9;  // no room for the terminator
    EXPECT_EQ(vorna_broker_get_resolved_broker_address(fake.handle(), buffer, &length),
              VORNA_BROKER_ERROR_WOULD_TRUNCATE);
    EXPECT_STREQ(buffer, "unchanged");
    length = sizeof buffer;
    EXPECT_EQ(vorna_broker_get_resolved_broker_address(fake.handle(), buffer, &length),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_STREQ(buffer, "192.0.2.7");
    EXPECT_EQ(vorna_broker_get_resolved_broker_address(nullptr, buffer, &length),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
}

// A session whose protocol client could not be made stores nothing and says so.
TEST(Settings, WithoutAProtocolClientTheClientsSettingsAreInvalidState) {
    BrokerSession bare{std::unique_ptr<iBrokerLink>()};
    ASSERT_FALSE(bare.hasProtocolClient());
    vorna_broker_enable_ipv6(handle_of(bare), 1);
    EXPECT_EQ(vorna_broker_enable_protocol(handle_of(bare), "VORNA"),
              VORNA_BROKER_ERROR_INVALID_STATE);
    char buffer[16] = "unchanged";
    uint32_t length = sizeof buffer;
    EXPECT_EQ(vorna_broker_get_resolved_broker_address(handle_of(bare), buffer, &length),
              VORNA_BROKER_ERROR_INVALID_STATE);
    EXPECT_STREQ(buffer, "unchanged");
    EXPECT_EQ(length, sizeof buffer);
}

// ---- authentication ----

TEST(Authentication, EveryClientMethodHasItsPublicNumber) {
    const int32_t expected[] = {0, 1, 2, 7, 8, 9, 10, 12, 3, 4, 11, 5, 6};
    for (int32_t client = 0; client <= 12; ++client) {
        FakeSession fake;
        fake.link->auth.method = client;
        int32_t method = -5;
        EXPECT_EQ(vorna_broker_get_auth_method(fake.handle(), &method), 0);
        EXPECT_EQ(method, expected[client]) << client;
    }
    FakeSession unknown;
    unknown.link->auth.method = 13;
    int32_t method = -5;
    EXPECT_EQ(vorna_broker_get_auth_method(unknown.handle(), &method),
              VORNA_BROKER_ERROR_PROTOCOL_BAD_RESPONSE);
    EXPECT_EQ(method, -1);
}

// The exports and the protocol client order their texts differently (the password export
// takes the domain before the password, the client the other way): each text must reach the
// client in the client's place.
TEST(Authentication, EveryCredentialExportHandsEachTextToItsPlace) {
    const struct {
        const char* name;
        std::function<int32_t(vorna_broker_handle_t)> send;
        const char* operation;
        std::vector<std::string> credentials;
    } cases[] = {
        {"password",
         [](vorna_broker_handle_t h) {
             return vorna_broker_send_password(h, "user", "domain", "password");
         },
         "password",
         {"user", "password", "domain"}},
        {"new password",
         [](vorna_broker_handle_t h) {
             return vorna_broker_send_new_password(h, "user", "domain", "old", "new", "again");
         },
         "new-password",
         {"domain", "user", "old", "new", "again"}},
        {"securid",
         [](vorna_broker_handle_t h) { return vorna_broker_send_securid_auth(h, "user", "code"); },
         "securid",
         {"user", "code"}},
        {"securid token",
         [](vorna_broker_handle_t h) { return vorna_broker_send_securid_token(h, "token"); },
         "securid-token",
         {"token"}},
        {"securid pin change",
         [](vorna_broker_handle_t h) {
             return vorna_broker_send_securid_pinchange(h, "ignored", "pin", "pin-again");
         },
         "securid-pin",
         {"pin", "pin-again"}},
        {"oauth",
         [](vorna_broker_handle_t h) { return vorna_broker_send_oauth_authentication(h, "jwt"); },
         "oauth",
         {"jwt"}},
        {"pending password",
         [](vorna_broker_handle_t h) {
             vorna_broker_desktop_connection_t info = nullptr;
             const int32_t result =
                 vorna_broker_send_alloc_pending_password(h, "user", "password", "domain", &info);
             vorna_broker_free_desktop_connection_info(info);
             return result;
         },
         "alloc-pending-password",
         {"user", "password", "domain"}},
    };
    for (const auto& c : cases) {
        FakeSession fake;
        EXPECT_EQ(c.send(fake.handle()), VORNA_BROKER_ERROR_NONE) << c.name;
        EXPECT_EQ(fake.link->operations.back(), c.operation) << c.name;
        EXPECT_EQ(fake.link->credentials, c.credentials) << c.name;
        EXPECT_EQ(c.send(nullptr), VORNA_BROKER_ERROR_INVALID_PARAMS) << c.name;
    }
}

TEST(Authentication, TheDisclaimerFlagIsItsLowByte) {
    const struct {
        int32_t flag;
        int32_t result;
        bool sent;
        bool accepted;
    } cases[] = {
        {1, 0, true, true}, {0, 0, true, false}, {2, 2, false, false}, {257, 0, true, true}};
    for (const auto& c : cases) {
        FakeSession fake;
        EXPECT_EQ(vorna_broker_send_accept_disclaimer(fake.handle(), c.flag), c.result) << c.flag;
        EXPECT_EQ(!fake.link->operations.empty(), c.sent) << c.flag;
        EXPECT_EQ(fake.link->disclaimerAccepted, c.accepted) << c.flag;
    }
}

TEST(Authentication, ADialogAnswerNamesOnlyFieldsTheBrokerAskedFor) {
    FakeSession fake;
    cAUTH_DIALOG_FIELD field;
    field.id = "otp";
    field.label = "Code";
    field.loggable = false;
    fake.link->auth.method = 12;
    fake.link->auth.dialogFields = {field};
    int32_t method = 0;
    ASSERT_EQ(vorna_broker_get_auth_method(fake.handle(), &method), 0);
    EXPECT_EQ(method, VORNA_BROKER_AUTH_METHOD_DIALOG);

    const vorna_broker_dialog_answer unknown[] = {{"pin", "1"}};
    EXPECT_EQ(vorna_broker_send_auth_dialog(fake.handle(), "ok", unknown, 1),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(fake.link->operations.back(), "authentication-configuration");  // nothing sent

    const vorna_broker_dialog_answer answer[] = {{"otp", "123456"}};
    EXPECT_EQ(vorna_broker_send_auth_dialog(fake.handle(), "ok", answer, 1), 0);
    ASSERT_EQ(fake.link->dialogFields.size(), 1u);
    EXPECT_EQ(fake.link->dialogFields[0].label, "Code");
    EXPECT_EQ(std::string(fake.link->dialogFields[0].value.data(),
                          fake.link->dialogFields[0].value.size()),
              "123456");
    EXPECT_EQ(fake.link->buttonId, "ok");

    EXPECT_EQ(vorna_broker_send_auth_dialog(fake.handle(), "cancel", answer, 0), 0);
    EXPECT_TRUE(fake.link->dialogFields.empty());

    fake.link->result = BrokerResult(BrokerResult::ERROR_CODE_AUTH_UNKNOWN_USERNAME_PASSWORD);
    EXPECT_EQ(vorna_broker_send_auth_dialog(fake.handle(), "ok", answer, 1),
              VORNA_BROKER_ERROR_AUTH_UNKNOWN_USERNAME_PASSWORD);
    fake.link->result = BrokerResult();
    EXPECT_EQ(vorna_broker_send_securid_wait(fake.handle()), 0);
    EXPECT_EQ(std::count(fake.link->operations.begin(), fake.link->operations.end(), "hello"), 2);
}

TEST(Authentication, TheDialogGettersDeliverFieldsAndButtons) {
    FakeSession fake;
    cAUTH_DIALOG_FIELD field;
    field.id = "otp";
    field.label = "Code";
    field.value = SecureString("42");
    field.loggable = false;
    field.hidden = true;
    field.textType = 1;
    fake.link->auth.dialogFields = {field};
    fake.link->auth.dialogButtons = {{"ok", "OK", true}};
    int32_t method = 0;
    ASSERT_EQ(vorna_broker_get_auth_method(fake.handle(), &method), 0);

    int32_t type = -1;
    int32_t textType = -1;
    uint8_t hidden = 9;
    uint8_t loggable = 9;
    char id[8];
    char label[8] = "keep";
    char text[8] = "keep";
    uint32_t idLength = 3;  // too short for "otp" and its terminator
    uint32_t labelLength = sizeof label;
    uint32_t textLength = sizeof text;
    EXPECT_EQ(vorna_broker_get_auth_dialog_field(fake.handle(), 0, &type, id, &idLength, label,
                                                 &labelLength, text, &textLength, &hidden,
                                                 &loggable, &textType),
              VORNA_BROKER_ERROR_WOULD_TRUNCATE);
    EXPECT_EQ(idLength, 4u);
    EXPECT_STREQ(label, "keep");
    EXPECT_STREQ(text, "keep");
    EXPECT_EQ(loggable, 0);
    EXPECT_EQ(hidden, 1);
    EXPECT_EQ(textType, 1);
    idLength = sizeof id;
    EXPECT_EQ(vorna_broker_get_auth_dialog_field(fake.handle(), 0, &type, id, &idLength, label,
                                                 &labelLength, text, &textLength, &hidden,
                                                 &loggable, &textType),
              0);
    EXPECT_STREQ(text, "42");

    uint8_t isDefault = 0;
    idLength = sizeof id;
    labelLength = sizeof label;
    EXPECT_EQ(vorna_broker_get_auth_dialog_button(fake.handle(), 0, id, &idLength, label,
                                                  &labelLength, &isDefault),
              0);
    EXPECT_STREQ(label, "OK");
    EXPECT_EQ(isDefault, 1);
    EXPECT_EQ(vorna_broker_get_auth_dialog_button(fake.handle(), 1, id, &idLength, label,
                                                  &labelLength, &isDefault),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
}

TEST(Authentication, TheBrokerInfoNeedsAHelloAnswer) {
    FakeSession fake;
    fake.link->hello.productName = "Broker";
    fake.link->hello.productVersion = "5.1";
    fake.link->hello.platform = "linux";
    char name[16];
    char version[16];
    char platform[16];
    uint32_t lengths[3] = {16, 16, 16};
    EXPECT_EQ(vorna_broker_get_broker_info(fake.handle(), name, &lengths[0], version, &lengths[1],
                                           platform, &lengths[2]),
              VORNA_BROKER_ERROR_INVALID_STATE);
    ASSERT_EQ(fake.session->ensureHello(), BrokerResult::ERROR_CODE_NONE);
    EXPECT_EQ(vorna_broker_get_broker_info(fake.handle(), name, &lengths[0], version, &lengths[1],
                                           platform, &lengths[2]),
              0);
    EXPECT_STREQ(version, "5.1");
}

TEST(Authentication, TheMethodSwitches) {
    BrokerLogCapture log;
    FakeSession fake;
    uint8_t enabled = 9;
    EXPECT_EQ(vorna_broker_is_authentication_method_enabled(fake.handle(), 1, &enabled), 0);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(vorna_broker_is_authentication_method_enabled(fake.handle(), 0, &enabled), 2);
    EXPECT_EQ(enabled, 0);
    enabled = 9;
    EXPECT_EQ(vorna_broker_is_authentication_method_enabled(fake.handle(), -1, &enabled), 2);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(vorna_broker_enable_authentication_method(fake.handle(), 1, 1), 2);
    EXPECT_TRUE(log.texts("authentication method").empty());
    EXPECT_EQ(vorna_broker_enable_authentication_method(fake.handle(), 5, 1), 0);
    EXPECT_TRUE(log.contains("The Oauth authentication method has been successfully enabled."));
    EXPECT_EQ(vorna_broker_is_authentication_method_enabled(fake.handle(), 5, &enabled), 0);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(vorna_broker_enable_authentication_method(fake.handle(), 12, 0), 0);
    EXPECT_TRUE(
        log.contains("The Smartcard authentication method has been successfully disabled."));
}

// Each switch reads back what was set: the smart card on until switched off, OAuth set
// through either export, the second without a log line. Without a protocol client there is
// nothing to switch.
TEST(Authentication, TheSwitchesReadBackAndNeedAProtocolClient) {
    BrokerLogCapture log;
    FakeSession fake;
    uint8_t enabled = 9;
    EXPECT_EQ(vorna_broker_is_authentication_method_enabled(fake.handle(), 12, &enabled), 0);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(vorna_broker_enable_authentication_method(fake.handle(), 12, 0), 0);
    EXPECT_EQ(vorna_broker_is_authentication_method_enabled(fake.handle(), 12, &enabled), 0);
    EXPECT_EQ(enabled, 0);

    const size_t linesBefore = log.texts().size();
    vorna_broker_set_oauth(fake.handle(), 7);
    EXPECT_TRUE(fake.link->is_oauth_enabled());
    vorna_broker_set_oauth(fake.handle(), 0);
    EXPECT_FALSE(fake.link->is_oauth_enabled());
    vorna_broker_set_oauth(nullptr, 1);
    EXPECT_EQ(log.texts().size(), linesBefore);

    BrokerSession bare{std::unique_ptr<iBrokerLink>()};
    vorna_broker_set_oauth(handle_of(bare), 1);
    EXPECT_EQ(vorna_broker_enable_authentication_method(handle_of(bare), 5, 1),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    enabled = 9;
    EXPECT_EQ(vorna_broker_is_authentication_method_enabled(handle_of(bare), 5, &enabled),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(enabled, 9);
}

// The method asked without a connection is the connection's own code, and no method.
TEST(Authentication, AMethodAskedWithoutAConnectionIsNone) {
    FakeSession fake;
    fake.link->connectCodes = {BrokerResult::ERROR_CODE_CONNECT_REFUSED};
    int32_t method = 5;
    EXPECT_EQ(vorna_broker_get_auth_method(fake.handle(), &method),
              VORNA_BROKER_ERROR_CONNECT_REFUSED);
    EXPECT_EQ(method, -1);
    EXPECT_TRUE(fake.link->operations.empty());
}

// A log-on without a connection is invalid state, and a smart card is not even opened for it.
TEST(Authentication, ALogOnWithoutAConnectionIsInvalidState) {
    const struct {
        const char* name;
        std::function<int32_t(vorna_broker_handle_t)> send;
    } cases[] = {
        {"OAuth token",
         [](vorna_broker_handle_t h) {
             return vorna_broker_send_oauth_authentication(h, "token");
         }},
        {"smart card",
         [](vorna_broker_handle_t h) {
             int32_t attempts = -1;
             return vorna_broker_send_smart_card_authentication(h, "Reader 0", 0, "123456", nullptr,
                                                                &attempts, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorna::testing::FakeIccResourceManager cards;
        cards.insert("Reader 0", vorna::testing::FakeIccResourceManager::userCard("User"));
        FakeSession fake;
        fake.session->setSmartCardResourceManager(&cards.api());
        fake.link->connectCodes = {BrokerResult::ERROR_CODE_CONNECT_REFUSED};
        EXPECT_EQ(c.send(fake.handle()), VORNA_BROKER_ERROR_INVALID_STATE);
        EXPECT_TRUE(cards.shareModes.empty());
        EXPECT_EQ(cards.verifyCalls, 0);
        EXPECT_TRUE(fake.link->operations.empty());
    }
}

// The card is opened for its certificate without a PIN; a VERIFY without one could only
// fail and would cost the user one of the card's few attempts.
TEST(Authentication, ASmartCardLogOnNeverVerifiesAnEmptyPin) {
    BrokerLogCapture log;
    vorna::testing::FakeIccResourceManager cards;
    cards.insert("Reader 0", vorna::testing::FakeIccResourceManager::userCard("User"));
    {
        TestBroker broker;
        BrokerSession session(vorna_client_for(broker, &cards.api()));
        session.setSmartCardResourceManager(&cards.api());
        aim_at(session, broker);
        broker.script(
            {{200, hello_answer()},
             {200, vorna::testing::vorna_client_document(
                       "2.1",
                       "<authenticate-resp method=\"smart-card\"><result><result-id>"
                       "AUTH_SUCCESSFUL_AND_COMPLETE</result-id></result></authenticate-resp>")}});
        int32_t attempts = -1;
        EXPECT_EQ(vorna_broker_send_smart_card_authentication(handle_of(session), "Reader 0", 0,
                                                              "123456", nullptr, &attempts, 0),
                  VORNA_BROKER_ERROR_NONE);
    }
    EXPECT_EQ(cards.verifiedPins, (std::vector<std::string>{"123456"}));
}

// The reserved pointer must be null: the client refuses anything else at once, before the card
// sees a PIN or the broker a request.
TEST(Authentication, ASmartCardLogOnWithAReservedPointerIsRefused) {
    BrokerLogCapture log;
    vorna::testing::FakeIccResourceManager cards;
    cards.insert("Reader 0", vorna::testing::FakeIccResourceManager::userCard("User"));
    TestBroker broker;
    BrokerSession session(vorna_client_for(broker, &cards.api()));
    session.setSmartCardResourceManager(&cards.api());
    aim_at(session, broker);
    broker.script({{200, hello_answer()}});
    int reserved = 0;
    int32_t attempts = -1;
    EXPECT_EQ(vorna_broker_send_smart_card_authentication(handle_of(session), "Reader 0", 0,
                                                          "123456", &reserved, &attempts, 0),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(cards.verifyCalls, 0);
    EXPECT_EQ(broker.requests().size(), 1u);  // the hello only
}

// Modes 1 (exclusive) and 3 (direct) are kept; every other value opens the reader shared.
TEST(Authentication, TheSmartCardShareModeIsExclusiveDirectOrShared) {
    BrokerLogCapture log;
    const struct {
        int32_t requested;
        uint32_t opened;
    } cases[] = {{0, 2}, {1, 1}, {2, 2}, {3, 3}, {4, 2}, {-1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        vorna::testing::FakeIccResourceManager cards;
        cards.insert("Reader 0", vorna::testing::FakeIccResourceManager::userCard("User"));
        FakeSession fake;
        fake.session->setSmartCardResourceManager(&cards.api());
        EXPECT_EQ(vorna_broker_send_smart_card_authentication(fake.handle(), "Reader 0", 0, "1",
                                                              nullptr, nullptr, c.requested),
                  VORNA_BROKER_ERROR_NONE);
        ASSERT_FALSE(cards.shareModes.empty());
        EXPECT_EQ(cards.shareModes.front(), c.opened);
    }
}

TEST(Authentication, ACardWithoutCertificateSendsNothing) {
    BrokerLogCapture log;
    vorna::testing::FakeIccResourceManager cards;
    cards.insert("Empty", {});
    FakeSession fake;
    fake.session->setSmartCardResourceManager(&cards.api());
    EXPECT_EQ(vorna_broker_send_smart_card_authentication(fake.handle(), "Empty", 0, "1", nullptr,
                                                          nullptr, 0),
              VORNA_BROKER_ERROR_INVALID_STATE);
    EXPECT_TRUE(log.contains("Could not get certificate from the smart card"));
    EXPECT_EQ(fake.link->operations, (std::vector<std::string>{"hello"}));
    EXPECT_EQ(cards.verifyCalls, 0);
}

// ---- desktop list ----

TEST(DesktopList, GettersReadTheCallersCopy) {
    FakeSession fake;
    cDESKTOP_ENTRY first;
    first.id = "d1";
    first.name = "Desk";
    first.protocols = {"VORNA", "RDP"};
    first.operationAllowed[2] = true;
    cDESKTOP_ENTRY second;
    second.protocols = {"", "RDP", ""};
    cDESKTOP_ENTRY third;
    fake.link->desktops = {first, second, third};
    vorna_broker_desktop_list_t list = nullptr;
    ASSERT_EQ(vorna_broker_request_desktop_list(fake.handle(), &list), 0);
    fake.session.reset();  // the list outlives the handle

    const struct {
        uint32_t index;
        const char* joined;
    } joins[] = {{0, "VORNA,RDP"}, {1, "RDP,"}, {2, ""}};
    for (const auto& j : joins) {
        char text[16];
        uint32_t length = sizeof text;
        EXPECT_EQ(vorna_broker_get_desktop_protocols(list, j.index, text, &length), 0);
        EXPECT_STREQ(text, j.joined);
        EXPECT_EQ(length, std::strlen(j.joined) + 1);
    }
    uint8_t allowed = 9;
    EXPECT_EQ(vorna_broker_get_desktop_operation_allowed(list, 0, 2, &allowed), 0);
    EXPECT_EQ(allowed, 1);
    EXPECT_EQ(vorna_broker_get_desktop_operation_allowed(list, 0, 5, &allowed), 2);
    EXPECT_EQ(allowed, 1);
    // No list, no place for the answer or a desktop past the list's end: refused, untouched.
    allowed = 9;
    EXPECT_EQ(vorna_broker_get_desktop_operation_allowed(nullptr, 0, 2, &allowed),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_get_desktop_operation_allowed(list, 0, 2, nullptr),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(vorna_broker_get_desktop_operation_allowed(list, 3, 2, &allowed),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(allowed, 9);
    char text[8];
    uint32_t length = sizeof text;
    EXPECT_EQ(vorna_broker_get_desktop_name(list, 3, text, &length), 2);
    int32_t count = 0;
    EXPECT_EQ(vorna_broker_get_num_desktops(list, &count), 0);
    EXPECT_EQ(count, 3);
    vorna_broker_free_desktop_list(list);
}

TEST(DesktopList, AnEmptyListCountsNone) {
    FakeSession fake;
    vorna_broker_desktop_list_t list = nullptr;
    ASSERT_EQ(vorna_broker_request_desktop_list(fake.handle(), &list), 0);
    int32_t count = -1;
    EXPECT_EQ(vorna_broker_get_num_desktops(list, &count), 0);
    EXPECT_EQ(count, 0);
    char text[8];
    uint32_t length = sizeof text;
    EXPECT_EQ(vorna_broker_get_desktop_protocols(list, 0, text, &length), 2);
    vorna_broker_free_desktop_list(list);
}

TEST(DesktopList, AnOperationOutsideTheFiveIsRefusedWithoutTraffic) {
    FakeSession fake;
    EXPECT_EQ(vorna_broker_perform_desktop_operation(fake.handle(), "d1", 5), 2);
    EXPECT_TRUE(fake.link->connections.empty());
    EXPECT_EQ(vorna_broker_perform_desktop_operation(fake.handle(), "d1", 4), 0);
    EXPECT_EQ(fake.link->operations.back(), "operation-4");
}

}  // namespace
}  // namespace vorna::broker::session_test
