#include "core/runtime/tls_floor.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/runtime/openssl_handles.h"
#include "testing/support/child_process.h"
#include "testing/support/openssl_policy.h"

namespace vorna::openssl {
namespace {

// A context given a floor below TLS 1.2 (as a wrapper may give it) gets TLS 1.2, or the
// system's floor when that is higher.
TEST(TlsFloor, IsTls12OrTheSystemsHigherOne) {
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(context);
    ASSERT_EQ(SSL_CTX_set_min_proto_version(context.get(), TLS1_VERSION), 1);
    ASSERT_TRUE(setTlsFloor(context.get()));
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context.get()),
              std::max(TLS1_2_VERSION, systemTlsFloor()));
    EXPECT_GE(SSL_CTX_get_min_proto_version(context.get()), TLS1_2_VERSION);
}

// The other half of the next test: under a system floor of TLS 1.3.
TEST(TlsFloorChild, KeepsTheSystemsTls13) {
    if (!vorna::testing::underOpenSslPolicy()) GTEST_SKIP() << "run by TlsFloor under a floor";
    EXPECT_EQ(systemTlsFloor(), TLS1_3_VERSION);
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(context);
    ASSERT_EQ(SSL_CTX_set_min_proto_version(context.get(), TLS1_VERSION), 1);
    ASSERT_TRUE(setTlsFloor(context.get()));
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context.get()), TLS1_3_VERSION);
}

TEST(TlsFloor, KeepsAHigherFloorOfTheSystem) {
    vorna::testing::OpenSslPolicy policy({"MinProtocol = TLSv1.3"});
    auto children = vorna::testing::startThisTest("TlsFloorChild.KeepsTheSystemsTls13",
                                                  {policy.childEnvironment()});
    EXPECT_EQ(vorna::testing::childrenFailures(children, std::chrono::seconds(60)), "");
}

}  // namespace
}  // namespace vorna::openssl
