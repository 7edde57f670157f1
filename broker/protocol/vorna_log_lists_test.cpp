#include "broker/protocol/vorna_log_lists.h"

#include <gtest/gtest.h>

#include <set>

#include "broker/protocol/auth_requests.h"
#include "broker/protocol/general_requests.h"
#include "testing/support/broker_log_capture.h"

namespace vorna::broker {
namespace {

TEST(VornaLogLists, SizesAndContents) {
    EXPECT_EQ(vorna_clear_list().size(), 67u);
    EXPECT_EQ(std::set<std::string>(vorna_clear_list().begin(), vorna_clear_list().end()).size(),
              63u);
    EXPECT_EQ(vorna_masked_list().size(), 22u);
    EXPECT_TRUE(vorna_clear_path_list().empty());
    const std::set<std::string> clear(vorna_clear_list().begin(), vorna_clear_list().end());
    EXPECT_TRUE(clear.count("vcm-info"));
    EXPECT_FALSE(clear.count("pcm-info"));
    EXPECT_EQ(vorna_clear_list().front(), "apdu-id");
    EXPECT_EQ(vorna_clear_list().back(), "detected-by");
    EXPECT_EQ(vorna_masked_list().front(), "username");
    EXPECT_EQ(vorna_masked_list().back(), "signature");
}

// Elements of the authentication screens are on neither list: the logger replaces their lines.
TEST(VornaLogLists, ScreenElementsAreOnNeitherList) {
    const std::set<std::string> clear(vorna_clear_list().begin(), vorna_clear_list().end());
    const std::set<std::string> masked(vorna_masked_list().begin(), vorna_masked_list().end());
    for (const char* name : {"dialog-parameters", "disclaimer", "prompt", "field", "text"}) {
        EXPECT_FALSE(clear.count(name)) << name;
        EXPECT_FALSE(masked.count(name)) << name;
    }
}

std::vector<std::string> logged(const SecureString& request) {
    vorna::testing::BrokerLogCapture capture;
    std::string copy(request.begin(), request.end());
    rapidxml::xml_document<char> doc;
    doc.parse<0>(copy.data());
    make_vorna_xml_logger()->log(doc);
    std::vector<std::string> texts;
    for (const auto& line : capture.lines()) texts.push_back(line.text);
    return texts;
}

TEST(VornaLogLists, PasswordRequestIsLoggedMasked) {
    VornaBrokerPasswordAuthenticationRequestV21 request(kVersion21, "bob", "s3cret", "CORP");
    EXPECT_EQ(
        logged(request.buildXmlMessage()),
        (std::vector<std::string>{
            "XML: <vorna-client version=\"2.1\">", "XML:   <authenticate method=\"password\">",
            "XML:     <username>*****</username>", "XML:     <password>*****</password>",
            "XML:     <domain>CORP</domain>", "XML:   </authenticate>", "XML: </vorna-client>"}));
}

TEST(VornaLogLists, DialogFieldsAreHiddenUnlessKnown) {
    VornaBrokerDialogAuthenticationRequestV21 request(
        kVersion21, "ok",
        {{"user", SecureString("alice"), true}, {"otp", SecureString("987654"), false}});
    auto lines = logged(request.buildXmlMessage());
    EXPECT_EQ(lines[2], "XML: Protected Info *****");  // <fields>
    EXPECT_EQ(lines[5], "XML: Protected Info *****");  // <text>alice</text>
    EXPECT_EQ(lines[9], "XML:         <text do-not-log=\"true\">*****</text>");
    for (const auto& line : lines) EXPECT_EQ(line.find("987654"), std::string::npos) << line;
}

TEST(VornaLogLists, EncryptedBlobsAndHelloVariables) {
    HelloClientInfo info{"Vorna", "1.0", "Linux", "en_US", "host", "00:11", "10.0.0.1", "broker"};
    VornaBrokerHelloRequest hello(kVersion22, info, {{0, {"k", "v"}}}, false, false);
    auto lines = logged(hello.buildXmlMessage());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "XML:         <name>*****</name>"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "XML:         <value>*****</value>"),
              lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "XML:       <product-name>Vorna</product-name>"),
        lines.end());

    VornaBrokerOAuthAuthenticationRequestV22 oauth(kVersion22, "id-token-value");
    for (const auto& line : logged(oauth.buildXmlMessage()))
        EXPECT_EQ(line.find("id-token-value"), std::string::npos) << line;
}

}  // namespace
}  // namespace vorna::broker
