#include "testing/support/openssl_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "testing/support/child_process.h"
#include "testing/support/default_client_offer.h"

namespace vorna::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;

TEST(OpenSslPolicy, WritesTheLinesIntoTheSystemDefaults) {
    OpenSslPolicy policy({"MinProtocol = TLSv1.3", "Groups = X25519"});
    std::ifstream in(policy.file());
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("system_default = system_default_settings\n"
                              "[system_default_settings]\n"
                              "MinProtocol = TLSv1.3\nGroups = X25519\n"),
              std::string::npos)
        << text.str();
    EXPECT_EQ(policy.childEnvironment(),
              (std::vector<std::string>{"OPENSSL_CONF=" + policy.file(),
                                        "VORNA_OPENSSL_POLICY_CHILD=1"}));
}

// The other half of the next test: a client on the defaults, as the child's OpenSSL has them.
TEST(OpenSslPolicyChild, OffersTls13AndX25519Only) {
    if (!underOpenSslPolicy()) GTEST_SKIP() << "run by OpenSslPolicy under its settings";
    EXPECT_EQ(defaultClientOffer().versions, std::vector<uint16_t>{0x0304});
    EXPECT_EQ(defaultClientOffer().groups, std::vector<uint16_t>{0x001d});
}

TEST(OpenSslPolicy, AChildRunsUnderTheSettings) {
    OpenSslPolicy policy({"MinProtocol = TLSv1.3", "Groups = X25519"});
    auto children =
        startThisTest("OpenSslPolicyChild.OffersTls13AndX25519Only", {policy.childEnvironment()});
    EXPECT_EQ(childrenFailures(children, kLimit), "");
}

}  // namespace
}  // namespace vorna::testing
