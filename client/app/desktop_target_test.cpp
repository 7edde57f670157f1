#include "client/app/desktop_target.h"

#include <gtest/gtest.h>

#include "testing/support/child_process.h"
#include "testing/support/temp_folder.h"

namespace vorna::app {
namespace {

TEST(DesktopTarget, DirectHostXmlHoldsTheFiveValuesInOrder) {
    const DesktopTarget target =
        buildTargetXml("10.0.0.5", "host.example", "4172", "S1", "pri0", false);
    EXPECT_EQ(target.connectXml,
              "<target><ip-address>10.0.0.5</ip-address><sni>host.example</sni><port>4172</port>"
              "<session-id>S1</session-id><connect-tag>pri0</connect-tag></target>");
    EXPECT_EQ(target.hostName, "10.0.0.5");
    EXPECT_EQ(target.ipAddress, "10.0.0.5");
    EXPECT_EQ(target.connectTag, "pri0");
    EXPECT_FALSE(target.useBrokerAddressAsTarget);
    EXPECT_EQ(buildTargetXml("", "", "", "", "", true).connectXml,
              "<target><ip-address></ip-address><sni></sni><port></port><session-id></session-id>"
              "<connect-tag></connect-tag></target>");
}

TEST(DesktopTarget, EscapesTheFiveMarkupCharacters) {
    EXPECT_EQ(xmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    EXPECT_EQ(xmlEscape(""), "");
}

TEST(DesktopTarget, KeepsItsPartsAndTheFlag) {
    const DesktopTarget target = buildTargetXml("h.example", "s.example", "443", "S2", "t", true);
    EXPECT_EQ(target.hostName, "h.example");
    EXPECT_EQ(target.ipAddress, "h.example");
    EXPECT_EQ(target.sni, "s.example");
    EXPECT_EQ(target.port, "443");
    EXPECT_EQ(target.sessionId, "S2");
    EXPECT_EQ(target.connectTag, "t");
    EXPECT_TRUE(target.useBrokerAddressAsTarget);
}

// Python's XML parser reads back exactly the values that went in.
TEST(DesktopTarget, ValuesWithMarkupCharactersStayInsideTheirElements) {
    const std::string tag = "a<b&c>\"d'e";
    const DesktopTarget target = buildTargetXml("h", "s", "1", "x&y", tag, false);
    vorna::testing::TempFolder folder;
    const auto xml = folder.write("target.xml", target.connectXml);
    const auto script = folder.write(
        "read.py", std::string("import sys, xml.etree.ElementTree as E\n"
                               "r = E.parse(sys.argv[1]).getroot()\n"
                               "print('|'.join(c.tag + '=' + (c.text or '') for c in r))\n"));
    const auto result =
        vorna::testing::runCommand("/usr/bin/python3 " + script.string() + " " + xml.string());
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "ip-address=h|sni=s|port=1|session-id=x&y|connect-tag=" + tag + "\n");
}

}  // namespace
}  // namespace vorna::app
