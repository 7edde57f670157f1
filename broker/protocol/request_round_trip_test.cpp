// Request values that hold markup, quotes, blanks and characters outside ASCII reach a broker's
// XML reader exactly as given, and add no element of their own.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "broker/protocol/auth_requests.h"
#include "broker/protocol/general_requests.h"
#include "broker/protocol/request_test_util.h"

namespace vorna::broker {
namespace {

using Leaves = std::vector<std::pair<std::string, std::string>>;

// Texts XML can carry, each one able to end its element or start another if written as it is.
const std::vector<std::string>& hostileTexts() {
    static const std::vector<std::string> texts = {
        "a \"quoted\" 'one'",
        "</password><x>injected</x><password>",
        "&amp; &lt; &#60; & < > ]]>",
        "<![CDATA[x]]><!-- c --><?pi x?>",
        "tab\tand\nline",
        "  blanks around  ",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        std::string(20000, 'w'),
        "",
    };
    return texts;
}

TEST(RequestRoundTrip, PasswordRequestValuesReachTheReaderUnchanged) {
    for (const std::string& value : hostileTexts()) {
        SCOPED_TRACE(value.substr(0, 40));
        VornaBrokerPasswordAuthenticationRequestV21 request(kVersion21, value, value, value);
        EXPECT_EQ(test::pythonLeafTexts(test::str(request.buildXmlMessage())),
                  (Leaves{{"username", value}, {"password", value}, {"domain", value}}));
    }
}

TEST(RequestRoundTrip, HelloValuesReachTheReaderUnchanged) {
    for (const std::string& value : hostileTexts()) {
        SCOPED_TRACE(value.substr(0, 40));
        const HelloClientInfo info{value, value, value, value, value, value, value, value};
        VornaBrokerHelloRequest hello(kVersion21, info, VariableMap{{0, {value, value}}}, false,
                                      false);
        const Leaves leaves = test::pythonLeafTexts(test::str(hello.buildXmlMessage()));
        Leaves values;
        for (const auto& [name, text] : leaves) {
            if (name != "cap") values.emplace_back(name, text);
        }
        EXPECT_EQ(values, (Leaves{{"product-name", value},
                                  {"product-version", value},
                                  {"platform", value},
                                  {"locale", value},
                                  {"hostname", value},
                                  {"serial-number", value},
                                  {"device-name", value},
                                  {"vorna-unique-id", value},
                                  {"ip-address", value},
                                  {"hostname", value},
                                  {"name", value},
                                  {"value", value}}));
    }
}

}  // namespace
}  // namespace vorna::broker
