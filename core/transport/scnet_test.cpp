#include "core/transport/scnet.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/mgmt_env.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/cert_util.h"
#include "core/transport/scdat_internal.h"
#include "core/transport/scnet_testing.h"
#include "core/transport/signalling_test_support.h"
#include "core/transport/tls_test_server.h"
#include "platform/known_folders_fake.h"
#include "platform/registry_fake.h"
#include "testing/support/blocked_threads.h"
#include "testing/support/default_client_offer.h"
#include "testing/support/event_log_capture.h"
#include "testing/support/eventually.h"
#include "testing/support/interrupting_signal.h"
#include "testing/support/loopback.h"
#include "testing/support/stack_budget.h"
#include "testing/support/temp_folder.h"
#include "testing/support/tls_peer.h"
#include "testing/support/tls_server_kinds.h"

namespace {

using namespace std::chrono_literals;
using namespace vorna::transport::testing;
using vorna::testing::eventually;
using vorna::testing::OpenSslServer;

// Every place for a watched socket is free. A registration from this thread waits out a
// dispatch of the select thread, and with it the unregistrations queued there.
void expectNoSocketWatched() {
    auto ignore = [](void*, quil_socket, uint32_t) -> int32_t { return 0; };
    std::vector<quil_socket> sockets(QUIL_FD_SETSIZE);
    for (quil_socket& s : sockets) {
        ASSERT_EQ(quil_sock_socket(QUIL_AF_INET, QUIL_SOCK_DGRAM, 0, &s), 0);
        EXPECT_EQ(quil_sock_register_cback(s, QUIL_SOCK_EVENT_READ, ignore, nullptr), 0);
    }
    for (quil_socket s : sockets) {
        (void)quil_sock_unregister_cback(s);
        EXPECT_EQ(quil_sock_socket_close(s), 0);
    }
}

// ---- against openssl s_server ----------------------------------------------------------

struct VersionCase {
    const char* option;
    const char* cipher;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.option;
}

class ScnetVersions : public Scnet, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ScnetVersions, ConnectsWithTheListedSuitesAndTheIdnaServerName) {
    if (auto why = vorna::testing::unmetByDefaults({GetParam().option}, vorna::testing::rsaKey())) {
        GTEST_SKIP() << *why;
    }
    OpenSslServer server = sServer({GetParam().option, "-servername", "any", "-cert2",
                                    fx().otherHostCert, "-key2", fx().otherHostKey},
                                   fx().otherHostCert, fx().otherHostKey);
    uint16_t port = server.port();
    ASSERT_NE(port, 0) << server.output();
    Open o;
    o.sni =
        "b\xc3\xbc"
        "cher.example";
    ASSERT_EQ(open(port, o), 0);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_OPEN));
    ASSERT_TRUE(server.waitForOutput(std::string("CIPHER is ") + GetParam().cipher))
        << server.output();
    std::string out = server.output();
    EXPECT_NE(out.find("Hostname in TLS extension: \"xn--bcher-kva.example\""), std::string::npos)
        << out;
    // The client offers the listed suites its OpenSSL has; the server shares those its
    // OpenSSL defaults have.
    const std::string shared = vorna::testing::sharedWithDefaultServer(
        "TLS_AES_256_GCM_SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
        "DHE-RSA-AES256-GCM-SHA384");
    EXPECT_NE(out.find("Shared ciphers:" + shared + "\n"), std::string::npos) << out;
    EXPECT_EQ(classification(), SCNET_PEER_INVALID_CERT);
    EXPECT_TRUE(reasons().empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, ScnetVersions,
                         ::testing::Values(VersionCase{"-tls1_3", "TLS_AES_256_GCM_SHA384"},
                                           VersionCase{"-tls1_2", "ECDHE-RSA-AES256-GCM-SHA384"}));

TEST_F(Scnet, RefusesAServerLimitedToTls11) {
    OpenSslServer server = sServer({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, fx().otherHostCert,
                                   fx().otherHostKey);
    uint16_t port = server.port();
    ASSERT_NE(port, 0) << server.output();
    EXPECT_EQ(open(port, Open{}), QUIL_ERR_FAILURE);
    EXPECT_EQ(reasons(), std::vector<int32_t>{SCNET_TERMINATE_TLS_FAILED});
    EXPECT_EQ(eventCount(SCNET_EVENT_OPEN), 0u);
}

// A host whose TLS 1.3 suites hold none of the listed one (a host on a system whose settings
// leave only TLS_AES_128_GCM_SHA256, say) ends the handshake, and the layer does not try its
// TLS 1.2 suites instead: the open fails, the TLS error and the failed connect are logged and
// the session ends.
TEST_F(Scnet, AHostSharingNoTls13SuiteFailsTheOpenWithTheErrorLogged) {
    OpenSslServer server = sServer({"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
                                   fx().otherHostCert, fx().otherHostKey);
    uint16_t port = server.port();
    ASSERT_NE(port, 0) << server.output();
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SCNET);
    EXPECT_EQ(open(port, Open{}), QUIL_ERR_FAILURE);
    EXPECT_EQ(reasons(), std::vector<int32_t>{SCNET_TERMINATE_TLS_FAILED});
    EXPECT_EQ(eventCount(SCNET_EVENT_OPEN), 0u);
    log.close();
    EXPECT_EQ(log.texts("scnet_client_open_ssl: SSL_connect: ").size(), 1u) << log.allText();
    EXPECT_EQ(log.texts("(scnet_client_open): Failed to connect to 127.0.0.1:").size(), 1u)
        << log.allText();
    EXPECT_TRUE(server.waitForOutput("no shared cipher")) << server.output();
}

TEST_F(Scnet, LegacyOpenPresentsTheOzvClientCertificate) {
    OpenSslServer server = sServer({"-Verify", "1", "-CAfile", fx().rootCert}, fx().legacyHostCert,
                                   fx().legacyHostKey);
    uint16_t port = server.port();
    ASSERT_NE(port, 0) << server.output();
    Open o;
    o.miren = 0;
    ASSERT_EQ(open(port, o), 0);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_OPEN));
    EXPECT_TRUE(server.waitForOutput("OZV Test Client")) << server.output();
    EXPECT_EQ(server.output().find("Hostname in TLS extension"), std::string::npos);
    EXPECT_EQ(classification(), SCNET_PEER_LEGACY_HOST);
}

// A legacy open without the client certificate's files fails before it connects, and tells
// the session its TLS could not be set up.
TEST_F(Scnet, LegacyOpenWithoutTheClientCertificateEndsTheSession) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SCNET);
    Open o;
    o.miren = 0;
    o.paths = false;
    EXPECT_EQ(open(1, o), QUIL_ERR_FAILURE);
    EXPECT_EQ(reasons(), std::vector<int32_t>{SCNET_TERMINATE_TLS_FAILED});
    EXPECT_EQ(eventCount(SCNET_EVENT_OPEN), 0u);
    log.close();
    EXPECT_EQ(log.texts("quil_certificate_setup_legacy_ssl_certificate_and_keys (Client - Legacy): "
                        "failed")
                  .size(),
              1u)
        << log.allText();
}

struct ClassCase {
    const char* name;
    std::string cert, key;
    bool sendHash, sendSha1;
    uint32_t expected;
};

// Each way the host's certificate is judged.
std::vector<ClassCase> classCases() {
    return {
        {"the OZV client certificate itself", fx().clientCert, fx().clientKey, false, false,
         SCNET_PEER_LEGACY_HOST},
        {"issued by the OZV root", fx().legacyHostCert, fx().legacyHostKey, false, false,
         SCNET_PEER_LEGACY_HOST},
        {"thumbprint hash of the session", fx().otherHostCert, fx().otherHostKey, true, false,
         SCNET_PEER_TRUSTED_HOST},
        {"expected SHA-1 thumbprint", fx().otherHostCert, fx().otherHostKey, false, true,
         SCNET_PEER_TRUSTED_HOST},
        {"anything else", fx().otherHostCert, fx().otherHostKey, false, false,
         SCNET_PEER_INVALID_CERT},
    };
}

TEST_F(Scnet, ClassifiesTheHostCertificate) {
    for (const ClassCase& c : classCases()) {
        SCOPED_TRACE(c.name);
        OpenSslServer server = sServer({}, c.cert, c.key);
        uint16_t port = server.port();
        ASSERT_NE(port, 0) << server.output();
        ASSERT_EQ(open(port, namingTheHost(c.cert, c.sendHash, c.sendSha1)), 0);
        EXPECT_EQ(classification(), c.expected);
        ASSERT_EQ(scnet_reset(handle_, false), 0);
    }
}

// A thumbprint is matched whole: one that differs from the host's only in its last byte
// makes no host trusted.
TEST_F(Scnet, AThumbprintWrongInItsLastByteTrustsNoHost) {
    for (bool bySha1 : {false, true}) {
        SCOPED_TRACE(bySha1 ? "expected SHA-1 thumbprint" : "thumbprint hash of the session");
        OpenSslServer server = sServer({}, fx().otherHostCert, fx().otherHostKey);
        uint16_t port = server.port();
        ASSERT_NE(port, 0) << server.output();
        Open o = namingTheHost(fx().otherHostCert, !bySha1, bySha1);
        std::vector<uint8_t>& named = bySha1 ? o.expectedSha1 : o.hash;
        ASSERT_FALSE(named.empty());
        named.back() ^= 0x01;
        ASSERT_EQ(open(port, o), 0);
        EXPECT_EQ(classification(), SCNET_PEER_INVALID_CERT);
        ASSERT_EQ(scnet_reset(handle_, false), 0);
    }
}

// In the product the open runs on the data connection thread, which asks the layer for 4 KB
// and gets its 64 KiB floor: the handshake, each way of judging the host's certificate and
// their log lines leave at least half of it free. (The address checker's larger frames are
// not measured against that margin.)
struct OpenOnLayerThread {
    std::function<int32_t()> open;
    std::atomic<int32_t> result{1};
    std::atomic<size_t> peak{0};
    std::atomic<size_t> stack{0};
    static void body(void* argument) {
        auto* self = static_cast<OpenOnLayerThread*>(argument);
        const vorna::testing::StackWatermark watermark;
        self->result.store(self->open());
        self->peak.store(watermark.usedBytes());
        self->stack.store(watermark.stackBytes());
    }
};

TEST_F(Scnet, OpensWithinTheStackOfTheDataConnectionThread) {
    for (const ClassCase& c : classCases()) {
        SCOPED_TRACE(c.name);
        OpenSslServer server = sServer({}, c.cert, c.key);
        uint16_t port = server.port();
        ASSERT_NE(port, 0) << server.output();
        const Open o = namingTheHost(c.cert, c.sendHash, c.sendSha1);
        OpenOnLayerThread opener;
        opener.open = [&] { return open(port, o); };
        quil_rtos_thread thread = nullptr;
        const quil_rtos_thread_attr attr{
            "opener", 15, scdat_detail::kThreadStack, OpenOnLayerThread::body, &opener, 0, 1};
        ASSERT_EQ(quil_rtos_thread_create(&thread, &attr), QUIL_OK);
        EXPECT_EQ(quil_rtos_thread_join(thread), QUIL_OK);  // waits for its end
        EXPECT_EQ(quil_rtos_thread_delete(thread), QUIL_OK);
        EXPECT_EQ(opener.result.load(), 0);
        EXPECT_EQ(classification(), c.expected);
        if (vorna::testing::kStackFramesAsShipped) {
            EXPECT_LT(opener.peak.load(), opener.stack.load() / 2)
                << opener.peak.load() << " of " << opener.stack.load();
        }
        ASSERT_EQ(scnet_reset(handle_, false), 0);
    }
}

// A host may send any chain. The trusted host's own certificate (public) placed above the
// host's leaf, under a made-up root whose name constraints it breaks, is the last one the
// verification reports on; only the leaf the host holds the key of may be classified.
TEST_F(Scnet, OnlyTheHostsOwnCertificateIsClassified) {
    using vorna::testing::CertificateAndKey;
    using vorna::testing::CertificateSpec;
    using vorna::testing::makeCertificate;
    CertificateSpec caSpec;
    caSpec.subject = {{"CN", "Real CA"}};
    caSpec.extensions = vorna::testing::caExtensions();
    const CertificateAndKey realCa = makeCertificate(caSpec);
    CertificateSpec trustedSpec;
    trustedSpec.subject = {{"CN", "trusted host"}};
    trustedSpec.extensions = {{NID_subject_alt_name, "DNS:trusted.example"}};
    const CertificateAndKey trusted = makeCertificate(trustedSpec, &realCa);

    CertificateSpec forgedSpec;
    forgedSpec.subject = {{"CN", "Real CA"}};
    forgedSpec.extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_name_constraints, "permitted;DNS:other.invalid"}};
    const CertificateAndKey forgedRoot = makeCertificate(forgedSpec);
    // Names the trusted host as its issuer, signed with a key of the attacker's.
    CertificateAndKey posing{vorna::testing::CertificatePtr(X509_dup(trusted.certificate.get())),
                             makeCertificate(CertificateSpec{}).key};
    CertificateSpec leafSpec;
    leafSpec.subject = {{"CN", "other.invalid"}};
    leafSpec.versionOne = true;
    const CertificateAndKey leaf = makeCertificate(leafSpec, &posing);

    vorna::testing::TempFolder folder("scnet-chain");
    const std::string trustedFile = folder.str() + "/trusted.pem";
    const std::string leafFile = folder.str() + "/leaf.pem";
    const std::string keyFile = folder.str() + "/leaf.key";
    const std::string chainFile = folder.str() + "/chain.pem";
    writeText(trustedFile, trusted.certificatePem());
    writeText(leafFile, leaf.certificatePem());
    writeText(keyFile, leaf.keyPem());
    writeText(chainFile, trusted.certificatePem() + forgedRoot.certificatePem());

    struct ChainCase {
        const char* name;
        bool sendHash, sendSha1;
    };
    for (const ChainCase& c : {ChainCase{"thumbprint hash", true, false},
                               ChainCase{"expected SHA-1 thumbprint", false, true}}) {
        SCOPED_TRACE(c.name);
        OpenSslServer server = sServer({"-cert_chain", chainFile}, leafFile, keyFile);
        uint16_t port = server.port();
        ASSERT_NE(port, 0) << server.output();
        ASSERT_EQ(open(port, namingTheHost(trustedFile, c.sendHash, c.sendSha1)), 0);
        EXPECT_EQ(classification(), SCNET_PEER_INVALID_CERT);
        ASSERT_EQ(scnet_reset(handle_, false), 0);
    }
}

TEST_F(Scnet, AnExpectedThumbprintHoldsOnlyForItsOwnOpen) {
    for (bool supply : {true, false}) {
        OpenSslServer server = sServer({}, fx().otherHostCert, fx().otherHostKey);
        uint16_t port = server.port();
        ASSERT_NE(port, 0) << server.output();
        Open o;
        if (supply) o.expectedSha1 = sha1Thumbprint(fx().otherHostCert);
        ASSERT_EQ(open(port, o), 0);
        EXPECT_EQ(classification(), supply ? SCNET_PEER_TRUSTED_HOST : SCNET_PEER_INVALID_CERT);
        ASSERT_EQ(scnet_reset(handle_, false), 0);
    }
}

// With an ID beginning "pri0" the thumbprint hash is not looked at, though it names the host;
// the expected SHA-1 thumbprint and the OZV issuer still judge the host's certificate.
TEST_F(Scnet, APri0SessionSkipsTheThumbprintHash) {
    const uint8_t pri0[8] = {'p', 'r', 'i', '0', 1, 2, 3, 4};
    struct Pri0Case {
        const char* name;
        std::string cert, key;
        bool sendSha1;
        uint32_t expected;
    };
    const Pri0Case cases[] = {
        {"thumbprint hash only", fx().otherHostCert, fx().otherHostKey, false,
         SCNET_PEER_INVALID_CERT},
        {"expected SHA-1 thumbprint", fx().otherHostCert, fx().otherHostKey, true,
         SCNET_PEER_TRUSTED_HOST},
        {"issued by the OZV root", fx().legacyHostCert, fx().legacyHostKey, false,
         SCNET_PEER_LEGACY_HOST},
    };
    for (const Pri0Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenSslServer server = sServer({}, c.cert, c.key);
        uint16_t port = server.port();
        ASSERT_NE(port, 0);
        Open o;
        o.sessionId = pri0;
        o.hash = thumbprintHash(c.cert, pri0);
        if (c.sendSha1) o.expectedSha1 = sha1Thumbprint(c.cert);
        ASSERT_EQ(open(port, o), 0);
        EXPECT_EQ(classification(), c.expected);
        ASSERT_EQ(scnet_reset(handle_, false), 0);
    }
}

// The two settings that deny legacy hosts, read at start-up, and what a host presenting the OZV
// client certificate then gets.
struct LegacySettingCase {
    uint8_t securitySetting;
    uint8_t denyLegacy;
    bool denied;
};

TEST_F(Scnet, DeniedLegacyHostEndsTheSession) {
    vorna::testing::TempFolder folder("scnet-env");
    const std::string pattern = folder.str();
    vorna::platform::FakeKnownFolders folders;
    vorna::platform::FakeRegistry registry;
    vorna::platform::ScopedProvider<vorna::platform::IKnownFolders> foldersInstalled(folders);
    vorna::platform::ScopedProvider<vorna::platform::IRegistry> registryInstalled(registry);
    std::filesystem::create_directories(pattern + "/local/Quillmar");
    folders.set(vorna::platform::KnownFolder::LocalAppData, pattern + "/local");
    folders.set(vorna::platform::KnownFolder::Temp, pattern + "/tmp");
    registry.createKey("SOFTWARE\\Quillmar\\Client\\Vorna");
    // The environment manager's monitoring thread reads through `registry`: it must stop
    // before `registry` and its installation go, also when an assertion ends the test early
    // (the tear-down does not stop the manager).
    struct ManagerStop {
        ~ManagerStop() { quil_mgmt_env_exit(); }
    } stopBeforeTheRegistryGoes;
    ASSERT_EQ(quil_mgmt_env_init(0), 0);
    const LegacySettingCase cases[] = {
        {2, 0, true}, {1, 1, true}, {2, 1, true}, {1, 0, false}, {0, 0, false},
    };
    for (const LegacySettingCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "security setting " << int{c.securitySetting}
                                          << ", deny legacy " << int{c.denyLegacy});
        ASSERT_EQ(
            quil_mgmt_env_set_uint8_by_name("vorna.view_security_setting", 1, c.securitySetting),
            0);
        ASSERT_EQ(quil_mgmt_env_set_uint8_by_name("vorna.ssl_cert_deny_legacy_connections", 1,
                                                  c.denyLegacy),
                  0);
        ASSERT_EQ(scnet_init(pool_), 0);
        {
            std::lock_guard lock(mutex_);
            events_.clear();
            reasons_.clear();
        }

        OpenSslServer server = sServer({}, fx().clientCert, fx().clientKey);
        uint16_t port = server.port();
        ASSERT_NE(port, 0);
        Open o;
        o.miren = 0;
        if (c.denied) {
            EXPECT_EQ(open(port, o), QUIL_ERR_FAILURE);
            EXPECT_EQ(reasons(), std::vector<int32_t>{SCNET_TERMINATE_LEGACY_DENIED});
            EXPECT_EQ(eventCount(SCNET_EVENT_OPEN), 0u);
        } else {
            ASSERT_EQ(open(port, o), 0);
            EXPECT_TRUE(waitEvent(SCNET_EVENT_OPEN));
            EXPECT_TRUE(reasons().empty());
            EXPECT_EQ(classification(), SCNET_PEER_LEGACY_HOST);
        }
        ASSERT_EQ(scnet_reset(handle_, false), 0);
    }
}

TEST_F(Scnet, AHostNameIsNoPeerAddress) {
    EXPECT_EQ(scnet_client_open("h", "host.example", 4172, kScnetSessionId,
                                std::vector<uint8_t>(32).data(), nullptr, 0, nullptr, nullptr, 1,
                                &Scnet::onEvent, this, &handle_),
              QUIL_ERR_NO_DEVICE);
    EXPECT_EQ(reasons(), std::vector<int32_t>{SCNET_TERMINATE_TLS_FAILED});
    EXPECT_EQ(quil_sock_count(), 0u);
    EXPECT_TRUE(scnet_is_free(handle_)) << "the failed open holds nothing";
}

// A failure the session is to hear of, with no one or a failing one to hear it, is logged.
TEST_F(Scnet, ATerminationNobodyTakesIsLogged) {
    struct Case {
        const char* name;
        scnet_terminate_cback callback;
        const char* logged;
        int32_t code;
    } cases[] = {
        {"none registered", nullptr,
         "(scnet_terminate_session): Failed to terminate session - No callback registered!",
         QUIL_ERR_NULL_PTR},
        {"a failing one", [](void*, int32_t) -> int32_t { return 1; },
         "(scnet_terminate_session): Failed to terminate session - registered routine failed!", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scnet_register_terminate_cback(c.callback, nullptr);
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SCNET);
        EXPECT_EQ(scnet_client_open("h", "host.example", 4172, kScnetSessionId,
                                    std::vector<uint8_t>(32).data(), nullptr, 0, nullptr, nullptr,
                                    1, &Scnet::onEvent, this, &handle_),
                  QUIL_ERR_NO_DEVICE);
        log.close();
        const auto line = log.find(c.logged);
        ASSERT_TRUE(line.has_value()) << log.allText();
        EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_ERROR);
        EXPECT_EQ(line->code, c.code);
    }
}

// A refused connect leaves the record to its open until the reset.
TEST_F(Scnet, AFailedConnectHoldsTheRecordUntilTheReset) {
    const vorna::testing::ClosedLoopbackPort closed;
    EXPECT_EQ(open(closed.port(), Open{}), QUIL_ERR_FAILURE);
    EXPECT_EQ(reasons(), std::vector<int32_t>{SCNET_TERMINATE_CONNECT_FAILED});
    EXPECT_FALSE(scnet_is_free(handle_));
    EXPECT_EQ(scnet_reset(handle_, false), 0);
    EXPECT_TRUE(scnet_is_free(handle_));
    EXPECT_FALSE(scnet_is_free(nullptr));
}

// An open whose TLS object cannot be made fails and gives back what it took: the record is
// left idle, and a socket or TLS object still in it was overwritten, and lost, by the next
// open. A socket BIO method that cannot be made fails the open as well. Each failure is told to
// the session, which would otherwise wait for the open for ever.
TEST_F(Scnet, AnOpenWhoseTlsObjectCannotBeMadeHoldsNothing) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    for (const uint32_t step :
         {SCNET_TEST_FAIL_SSL_NEW, SCNET_TEST_FAIL_BIO_NEW, SCNET_TEST_FAIL_BIO_METHOD}) {
        SCOPED_TRACE(step);
        scnet_test_fail_tls_creation(step);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            EXPECT_EQ(open(server.port(), Open{}), QUIL_ERR_FAILURE) << attempt;
            EXPECT_EQ(quil_sock_count(), 0u) << attempt;
            EXPECT_TRUE(scnet_is_free(handle_)) << attempt;
        }
        scnet_test_fail_tls_creation(SCNET_TEST_FAIL_NOTHING);
    }
    EXPECT_EQ(reasons(), std::vector<int32_t>(6, SCNET_TERMINATE_TLS_FAILED))
        << "each failed open is told to the session";
    ASSERT_EQ(open(server.port(), Open{}), 0);
    EXPECT_TRUE(waitEvent(SCNET_EVENT_OPEN));
}

// A unit that held an INVITE or INVITE_OK carries session keys: none of it may survive in
// the free memory the next unit is carved from. The pool allocates from the heap, so the
// test can only look when the allocator hands the same block straight back (a sanitizer's
// quarantine never does). Its first 32 bytes are the allocator's own bookkeeping: a free
// chunk this large keeps its two list links there and, once another allocation has sorted
// it into a size bin, two more that point at the chunk itself, whose address may hold 0xA5.
TEST(ScnetUnits, AReleasedUnitGoesBackWiped) {
    quil_rtos_block_pool pool = nullptr;
    ASSERT_EQ(quil_rtos_block_pool_create(&pool, "scnet_unit_wipe", sizeof(scnet_data_buf), 1), 0);
    void* block = nullptr;
    ASSERT_EQ(quil_rtos_block_pool_get(pool, &block, QUIL_NO_WAIT), 0);
    std::memset(block, 0xA5, sizeof(scnet_data_buf));
    ASSERT_EQ(scnet_release_unit(pool, static_cast<scnet_data_buf*>(block)), 0);
    EXPECT_EQ(scnet_release_unit(pool, nullptr), 0);

    void* again = nullptr;
    ASSERT_EQ(quil_rtos_block_pool_get(pool, &again, QUIL_NO_WAIT), 0);
    const bool sameBlock = again == block;
    const auto* bytes = static_cast<const uint8_t*>(again);
    const auto left = std::count(bytes + 32, bytes + SCNET_UNIT_SIZE, 0xA5);
    ASSERT_EQ(quil_rtos_block_pool_put(pool, again), 0);
    ASSERT_EQ(quil_rtos_block_pool_delete(pool), 0);
    if (!sameBlock) GTEST_SKIP() << "the allocator did not hand the released block back";
    EXPECT_EQ(left, 0);
}

// ---- framing, against the in-process server ------------------------------------------------

class ScnetFraming : public Scnet {
protected:
    void SetUp() override {
        Scnet::SetUp();
        server_ = std::make_unique<TlsTestServer>(
            TlsTestServer::Options{fx().otherHostCert, fx().otherHostKey});
        ASSERT_EQ(open(server_->port(), Open{}), 0);
        ASSERT_TRUE(waitEvent(SCNET_EVENT_OPEN));
    }
    void TearDown() override {
        Scnet::TearDown();
        server_.reset();
    }
    std::unique_ptr<TlsTestServer> server_;
};

TEST_F(ScnetFraming, ReceivesWholeUnits) {
    const std::string largest = apduFrame(4096);
    const std::string longestHttp = httpMessage(4103);
    const std::string lowerCase = httpMessage(300, "content-length:");
    ASSERT_EQ(longestHttp.size(), 4103u);
    server_->send(largest);
    server_->send(longestHttp);
    server_->send(lowerCase);
    // A short HTTP message and the next unit in one write: both arrive.
    const std::string shortHttp = httpMessage(60);
    const std::string small = apduFrame(12);
    server_->send(shortHttp + small);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_RX_DATA, 5));
    EXPECT_EQ(units(),
              (std::vector<std::string>{largest, longestHttp, lowerCase, shortHttp, small}));
    EXPECT_EQ(eventCount(SCNET_EVENT_LOST), 0u);
}

// Units sent as two TLS records, the first ending at each place of the exchange in turn: a
// record that ends inside a unit, and one that holds the end of one unit and whole others,
// give the same units, each pair's before the next pair is sent.
TEST_F(ScnetFraming, ReceivesTheSameUnitsWhereverARecordEnds) {
    const std::vector<std::string> exchange = {apduFrame(12), httpMessage(60), apduFrame(3)};
    std::string stream;
    for (const std::string& unit : exchange) stream += unit;
    std::vector<std::string> expected;
    for (size_t end = 1; end < stream.size(); ++end) {
        SCOPED_TRACE(end);
        server_->send(stream.substr(0, end));
        server_->send(stream.substr(end));
        expected.insert(expected.end(), exchange.begin(), exchange.end());
        ASSERT_TRUE(waitEvent(SCNET_EVENT_RX_DATA, expected.size()));
    }
    EXPECT_EQ(units(), expected);
    EXPECT_EQ(eventCount(SCNET_EVENT_LOST), 0u);
}

struct BadScnetUnit {
    const char* name;
    std::string bytes;
};

void PrintTo(const BadScnetUnit& u, std::ostream* os) {
    *os << u.name;
}

TEST_F(ScnetFraming, ABadUnitLosesTheConnection) {
    server_->send(apduFrame(0));
    ASSERT_TRUE(waitEvent(SCNET_EVENT_LOST));
    EXPECT_TRUE(units().empty());
}

class ScnetBadUnits : public ScnetFraming, public ::testing::WithParamInterface<BadScnetUnit> {};

TEST_P(ScnetBadUnits, ReportLostAndTheNextConnectionWorks) {
    server_->send(GetParam().bytes);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_LOST));
    EXPECT_TRUE(units().empty());
    ASSERT_EQ(scnet_reset(handle_, false), 0);
    ASSERT_EQ(open(server_->port(), Open{}), 0);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_OPEN, 2));
    const std::string frame = apduFrame(12);
    server_->send(frame);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_RX_DATA));
    EXPECT_EQ(units(), std::vector<std::string>{frame});
}

INSTANTIATE_TEST_SUITE_P(
    Units, ScnetBadUnits,
    ::testing::Values(
        BadScnetUnit{"apdu4097", apduFrame(4097)}, BadScnetUnit{"http4104", httpMessage(4104)},
        BadScnetUnit{"noLength", "HTTP/1.1 200 OK\r\n" + std::string(4200, 'h')},
        BadScnetUnit{"badStart", std::string("GET / HTTP/1.1\r\n\r\n")},
        BadScnetUnit{"negative", std::string("POST /x HTTP/1.1\r\nContent-Length: -4\r\n\r\n")},
        BadScnetUnit{"unparsable", std::string("POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n")},
        // Values past what a 64-bit number holds, or just below it, must not wrap.
        BadScnetUnit{
            "twentyDigits",
            std::string("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n")},
        BadScnetUnit{"nearInt64Max",
                     std::string("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775800\r\n\r\n")},
        BadScnetUnit{"nearUint32Max",
                     std::string("HTTP/1.1 200 OK\r\nContent-Length: 4294967290\r\n\r\n")}),
    [](const ::testing::TestParamInfo<BadScnetUnit>& info) { return info.param.name; });

// Not only the first loss since start-up: each connection's socket is unwatched when it is
// lost, before the manager resets it, so a closed stream is not read and reported again.
TEST_F(ScnetFraming, EachLostConnectionLeavesItsSocketUnwatched) {
    for (size_t connection = 1; connection <= 3; ++connection) {
        SCOPED_TRACE(connection);
        if (connection > 1) {
            ASSERT_EQ(scnet_reset(handle_, false), 0);
            ASSERT_EQ(open(server_->port(), Open{}), 0);
            ASSERT_TRUE(waitEvent(SCNET_EVENT_OPEN, connection));
        }
        server_->send(apduFrame(0));
        ASSERT_TRUE(waitEvent(SCNET_EVENT_LOST, connection));
        expectNoSocketWatched();
        EXPECT_EQ(eventCount(SCNET_EVENT_LOST), connection);
    }
}

TEST_F(ScnetFraming, SendsFramesAndHttpText) {
    void* block = nullptr;
    ASSERT_EQ(quil_rtos_block_pool_get(pool_, &block, QUIL_NO_WAIT), 0);
    auto* frame = static_cast<scnet_data_buf*>(block);
    std::memset(frame, 0, sizeof *frame);
    const std::string apdu = apduFrame(12);
    std::memcpy(scnet_unit_bytes(frame), apdu.data(), apdu.size());
    ASSERT_EQ(scnet_send_pkt(handle_, frame), 0);

    ASSERT_EQ(quil_rtos_block_pool_get(pool_, &block, QUIL_NO_WAIT), 0);
    auto* text = static_cast<scnet_data_buf*>(block);
    std::memset(text, 0, sizeof *text);
    const std::string post = "POST /vorna-client HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    std::memcpy(scnet_unit_bytes(text), post.c_str(), post.size() + 1);
    ASSERT_EQ(scnet_send_pkt(handle_, text), 0);
    EXPECT_TRUE(eventually([&] { return server_->received() == apdu + post; }, 30s))
        << server_->received().size();

    ASSERT_EQ(quil_rtos_block_pool_get(pool_, &block, QUIL_NO_WAIT), 0);
    std::memset(block, 0x41, sizeof(scnet_data_buf));
    EXPECT_EQ(scnet_send_pkt(handle_, static_cast<scnet_data_buf*>(block)), QUIL_ERR_FAILURE);
    EXPECT_EQ(QUIL_OK, quil_rtos_block_pool_put(pool_, block));
    EXPECT_EQ(scnet_send_pkt(nullptr, nullptr), QUIL_ERR_INVALID_ARG);
}

// A frame's length comes from its header, up to the largest APDU the buffer holds; a longer
// length is refused before anything is written. Sending starts at the buffer's read offset.
TEST_F(ScnetFraming, SendLengthsFollowTheFrameHeaderAndTheReadOffset) {
    auto frameBuffer = [&](const std::string& bytes, uint32_t read_offset) {
        void* block = nullptr;
        EXPECT_EQ(quil_rtos_block_pool_get(pool_, &block, QUIL_NO_WAIT), 0);
        auto* buffer = static_cast<scnet_data_buf*>(block);
        std::memset(buffer, 0, sizeof *buffer);
        std::memcpy(scnet_unit_bytes(buffer), bytes.data(),
                    std::min<size_t>(bytes.size(), SCNET_UNIT_SIZE));
        buffer->read_offset = read_offset;
        return buffer;
    };
    const std::string largest = apduFrame(SCNET_MAX_APDU);
    ASSERT_EQ(scnet_send_pkt(handle_, frameBuffer(largest, 0)), 0);
    scnet_data_buf* longer = frameBuffer(apduFrame(SCNET_MAX_APDU + 1), 0);
    const int32_t refused = scnet_send_pkt(handle_, longer);
    EXPECT_EQ(refused, QUIL_ERR_FAILURE);
    if (refused != 0) {
        EXPECT_EQ(quil_rtos_block_pool_put(pool_, longer), QUIL_OK);  // still ours
    }
    const std::string resumed = apduFrame(12);
    ASSERT_EQ(scnet_send_pkt(handle_, frameBuffer(resumed, 5)), 0);
    const std::string expected = largest + resumed.substr(5);
    EXPECT_TRUE(eventually([&] { return server_->received() == expected; }, 30s))
        << server_->received().size();
}

// A host that stops reading fills the stream until a send gives up at its time limit, with
// its unit's TLS record half on the wire. The library then takes only that same write again:
// a later unit in the same memory (the pool hands a freed block straight back) would be
// reported sent while the host got the earlier unit's bytes in its place. Once a unit was
// given up, the connection sends nothing more.
TEST_F(Scnet, AfterASendGaveUpPartWayTheConnectionSendsNoOtherUnit) {
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    std::string received;
    vorna::testing::TlsPeer::Options options;
    options.identity =
        vorna::testing::TlsIdentity::fromFiles(fx().otherHostCert, fx().otherHostKey);
    vorna::testing::TlsPeer peer(options, [&](vorna::testing::TlsConnection& connection) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return reading || connection.stopping(); });
        }
        char bytes[8192];
        for (int n; (n = connection.read(bytes, sizeof bytes)) > 0;) {
            std::lock_guard lock(mutex);
            received.append(bytes, static_cast<size_t>(n));
        }
    });
    auto startReading = [&] {
        {
            std::lock_guard lock(mutex);
            reading = true;
        }
        changed.notify_all();
    };
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } releasePeer{[&] {
        quil_rtos_test_clock_reset();
        startReading();
    }};
    ASSERT_EQ(open(peer.port(), Open{}), 0);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_OPEN));

    auto unitOf = [&](char filler) {
        void* block = nullptr;
        EXPECT_EQ(quil_rtos_block_pool_get(pool_, &block, QUIL_NO_WAIT), 0);
        auto* unit = static_cast<scnet_data_buf*>(block);
        std::memset(unit, 0, sizeof *unit);
        std::string frame = apduFrame(SCNET_MAX_APDU);
        std::fill(frame.begin() + 12, frame.end(), filler);
        std::memcpy(scnet_unit_bytes(unit), frame.data(), frame.size());
        return unit;
    };
    quil_rtos_test_clock_install(nullptr);
    auto sending = std::async(std::launch::async, [&]() -> scnet_data_buf* {
        for (int sent = 0; sent < 100000; ++sent) {
            scnet_data_buf* unit = unitOf('a');
            if (scnet_send_pkt(handle_, unit) != 0) return unit;
        }
        return nullptr;
    });
    // The sends go on until the host's window is full; then one waits out its time limit.
    while (sending.wait_for(10ms) != std::future_status::ready) quil_rtos_test_clock_advance(1000);
    scnet_data_buf* givenUp = sending.get();
    releasePeer.run();
    ASSERT_NE(givenUp, nullptr) << "no send gave up";

    // The next unit, in the memory of the one given up.
    std::string next = apduFrame(SCNET_MAX_APDU);
    std::fill(next.begin() + 12, next.end(), 'Z');
    std::memcpy(scnet_unit_bytes(givenUp), next.data(), next.size());
    // A refused unit stays the caller's; a sent one went back to the pool.
    auto sendRefused = [&](scnet_data_buf* unit) {
        const bool refused = scnet_send_pkt(handle_, unit) == QUIL_ERR_FAILURE;
        if (refused) {
            EXPECT_EQ(QUIL_OK, quil_rtos_block_pool_put(pool_, unit));
        }
        return refused;
    };
    EXPECT_TRUE(sendRefused(givenUp));
    EXPECT_TRUE(sendRefused(unitOf('Y')));
    ASSERT_EQ(scnet_reset(handle_, false), 0);
    handle_ = nullptr;
    peer.stop();
    EXPECT_EQ(received.find('Z'), std::string::npos);
    EXPECT_EQ(received.find('Y'), std::string::npos);
}

TEST_F(ScnetFraming, SocketCloseThenReopen) {
    EXPECT_EQ(scnet_client_reopen(handle_), QUIL_ERR_NOT_INIT);
    ASSERT_EQ(scnet_socket_close(handle_), 0);
    EXPECT_EQ(eventCount(SCNET_EVENT_READY_TO_RESTART), 1u);
    EXPECT_EQ(scnet_socket_close(handle_), QUIL_ERR_NOT_INIT);
    ASSERT_EQ(scnet_client_reopen(handle_), 0);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_OPEN, 2));
    EXPECT_TRUE(server_->handshakes(2));
    server_->send(apduFrame(20));
    ASSERT_TRUE(waitEvent(SCNET_EVENT_RX_DATA));
    ASSERT_EQ(scnet_reset(handle_, true), 0);
    EXPECT_EQ(eventCount(SCNET_EVENT_RESET), 1u);
    EXPECT_EQ(scnet_reset(nullptr, true), QUIL_ERR_INVALID_ARG);
}

TEST_F(ScnetFraming, AResetWhileUnitsPourInReturns) {
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 200; ++i) server_->send(apduFrame(1000));
        ASSERT_TRUE(eventually([&] { return !units().empty(); }, 30s));
        ASSERT_EQ(scnet_reset(handle_, true), 0);  // must not wait on the select thread
        EXPECT_EQ(eventCount(SCNET_EVENT_RESET), static_cast<size_t>(round + 1));
        ASSERT_EQ(open(server_->port(), Open{}), 0);
        ASSERT_TRUE(waitEvent(SCNET_EVENT_OPEN, static_cast<size_t>(round + 2)));
    }
}

TEST_F(Scnet, ASecondOpenWhileOneIsUnderWayIsRefused) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    ASSERT_EQ(open(server.port(), Open{}), 0);
    EXPECT_EQ(open(server.port(), Open{}), QUIL_ERR_NOT_INIT);
}

// A host that accepts the connection and then says nothing holds the open: there is no
// time-out, and a reset from another thread is what ends it, promptly.
TEST_F(Scnet, AResetFromAnotherThreadEndsAHangingOpen) {
    constexpr auto kBound = 5s;
    TlsTestServer silent({"", "", false});
    auto opening = std::async(std::launch::async, [&] { return open(silent.port(), Open{}); });
    ASSERT_TRUE(
        eventually([&] { return silent.connections() == 1 && scnet_is_open_in_progress(); }, 30s));
    EXPECT_EQ(opening.wait_for(0s), std::future_status::timeout)
        << "the open ended without a reset";

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(scnet_reset(handle_, true), 0);
    ASSERT_EQ(opening.wait_for(kBound), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
    EXPECT_EQ(opening.get(), QUIL_ERR_FAILURE);
    EXPECT_EQ(reasons(), std::vector<int32_t>{SCNET_TERMINATE_TLS_FAILED});
    EXPECT_FALSE(scnet_is_open_in_progress());
    EXPECT_EQ(eventCount(SCNET_EVENT_RESET), 1u);
    EXPECT_EQ(eventCount(SCNET_EVENT_OPEN), 0u);

    // The layer is ready for the next open.
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    ASSERT_EQ(open(server.port(), Open{}), 0);
    EXPECT_TRUE(waitEvent(SCNET_EVENT_OPEN));
}

// A reset that names an open ends that open while it runs; once it is over the reset does
// nothing, and the next open's connection stays open.
TEST_F(Scnet, AResetNamingAnOpenEndsThatOpenOnly) {
    TlsTestServer held({fx().otherHostCert, fx().otherHostKey, true, /*holdHandshake=*/true});
    auto opening = std::async(std::launch::async, [&] { return open(held.port(), Open{}); });
    ASSERT_TRUE(
        eventually([&] { return held.connections() == 1 && scnet_is_open_in_progress(); }, 30s));
    uint64_t first = 0;
    ASSERT_TRUE(scnet_is_open_in_progress(&first));
    ASSERT_EQ(scnet_reset_open(handle_, first), 0);
    EXPECT_EQ(opening.get(), QUIL_ERR_FAILURE);
    EXPECT_TRUE(scnet_is_free(handle_));
    uint64_t none = 0;
    EXPECT_FALSE(scnet_is_open_in_progress(&none));
    EXPECT_EQ(none, 0u) << "no open runs to be named";

    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    ASSERT_EQ(open(server.port(), Open{}), 0);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_OPEN));
    EXPECT_EQ(scnet_reset_open(handle_, first), 0);
    EXPECT_EQ(scnet_reset_open(nullptr, first), QUIL_ERR_INVALID_ARG);
    EXPECT_FALSE(scnet_is_free(handle_)) << "the open connection is not the ended open's";
    server.send(apduFrame(12));
    ASSERT_TRUE(eventually([&] { return units().size() == 1; }, 30s));
    EXPECT_EQ(units().front(), apduFrame(12));
    EXPECT_EQ(eventCount(SCNET_EVENT_RESET), 0u);
    EXPECT_EQ(eventCount(SCNET_EVENT_LOST), 0u);
}

// A reset from another thread that comes once the handshake is done, before the open hands
// its socket to the select thread, ends the open, and leaves no record of the closed socket
// with the select thread: such records would take up its room for sockets for good.
TEST_F(Scnet, AResetAfterTheHandshakeEndsTheOpenAndLeavesNoSocketWatched) {
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey});
    struct Race {
        scnet_handle* handle;
        std::future<int32_t> reset;
    } race{&handle_, {}};
    scnet_test_set_handshake_done_hook(
        [](void* context) {
            auto* race = static_cast<Race*>(context);
            race->reset = std::async(
                std::launch::async, [handle = *race->handle] { return scnet_reset(handle, true); });
            // The reset closes the open's socket, then waits for the open to end.
            EXPECT_TRUE(eventually([] { return quil_sock_count() == 0; }, 30s));
        },
        &race);
    EXPECT_EQ(open(server.port(), Open{}), QUIL_ERR_FAILURE);
    scnet_test_set_handshake_done_hook(nullptr, nullptr);
    ASSERT_TRUE(race.reset.valid());
    EXPECT_EQ(race.reset.get(), 0);
    EXPECT_EQ(eventCount(SCNET_EVENT_RESET), 1u);
    EXPECT_EQ(eventCount(SCNET_EVENT_OPEN), 0u);
    EXPECT_FALSE(scnet_is_open_in_progress());

    expectNoSocketWatched();

    // The layer goes on with the next open.
    ASSERT_EQ(open(server.port(), Open{}), 0);
    EXPECT_TRUE(waitEvent(SCNET_EVENT_OPEN));
}

// A handled signal that cuts short a read of the blocking handshake is no failure of the
// connection: the read waits on, and the open completes once the host answers.
TEST_F(Scnet, ASignalDuringTheHandshakeDoesNotFailTheOpen) {
    const vorna::testing::InterruptingSignal signal;  // the read sees it
    ASSERT_TRUE(signal.installed());
    TlsTestServer server({fx().otherHostCert, fx().otherHostKey, true, /*holdHandshake=*/true});
    std::promise<pid_t> started;
    auto opening = std::async(std::launch::async, [&] {
        started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        return open(server.port(), Open{});
    });
    const pid_t tid = started.get_future().get();
    // The open waits for the host's answer to its hello.
    ASSERT_TRUE(eventually(
        [&] {
            return server.connections() == 1 && vorna::testing::threadWaitsIn(tid, SYS_recvfrom);
        },
        30s));
    EXPECT_TRUE(vorna::testing::InterruptingSignal::sendTo(tid));
    EXPECT_TRUE(eventually([] { return vorna::testing::InterruptingSignal::caught(); }));

    server.releaseHandshake();
    EXPECT_EQ(opening.get(), 0);
    EXPECT_TRUE(reasons().empty());
    EXPECT_TRUE(waitEvent(SCNET_EVENT_OPEN));
}

// A second open from another thread while one is in its handshake is refused without
// touching the running open: it still compares the host with its own OZV certificate.
TEST_F(Scnet, ARefusedSecondOpenLeavesTheRunningOpenAlone) {
    TlsTestServer server({fx().clientCert, fx().clientKey, true, true});
    auto first = std::async(std::launch::async, [&] { return open(server.port(), Open{}); });
    ASSERT_TRUE(
        eventually([&] { return server.connections() == 1 && scnet_is_open_in_progress(); }, 30s));

    const std::string missing = fx().path("no-such-folder/ozv");
    scnet_handle second = nullptr;
    EXPECT_EQ(scnet_client_open("other", "127.0.0.1", server.port(), kScnetSessionId,
                                std::vector<uint8_t>(32).data(), nullptr, 0,
                                (missing + "_cert.pem").c_str(), (missing + "_key.pem").c_str(), 1,
                                &Scnet::onEvent, this, &second),
              QUIL_ERR_NOT_INIT);
    EXPECT_EQ(second, nullptr);

    server.releaseHandshake();
    ASSERT_EQ(first.get(), 0);
    ASSERT_TRUE(waitEvent(SCNET_EVENT_OPEN));
    EXPECT_EQ(classification(), SCNET_PEER_LEGACY_HOST);
    EXPECT_TRUE(reasons().empty());
}

}  // namespace
