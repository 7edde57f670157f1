#include "broker/protocol/version.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "broker/protocol/broker_request.h"

namespace vorna::broker {
namespace {

using PE = Version::ParserError;

struct ParseCase {
    const char* text;
    std::optional<Version> version;
    PE error;
};

TEST(VersionParse, Table) {
    const ParseCase cases[] = {
        {" 2.1 ", Version{2, 1, 0}, PE::Success},
        {"\t2.1\r\n", Version{2, 1, 0}, PE::Success},
        {"2", Version{2, 0, 0}, PE::Success},
        {"2.2.0", Version{2, 2, 0}, PE::Success},
        {"2.1.9", Version{2, 1, 9}, PE::Success},
        {"300.1", Version{255, 1, 0}, PE::Success},
        {"007.08", Version{7, 8, 0}, PE::Success},
        {"", std::nullopt, PE::NoVersionsFound},
        {"   ", std::nullopt, PE::NoVersionsFound},
        {"v2.1", std::nullopt, PE::InvalidChars},
        {"2-1", std::nullopt, PE::InvalidChars},
        {"2,1", std::nullopt, PE::InvalidChars},
        {"2 .1", std::nullopt, PE::InvalidChars},
        {"2:1", std::nullopt, PE::InvalidChars},
        {"2/1", std::nullopt, PE::InvalidChars},
        {"2..1", std::nullopt, PE::InvalidFormat},
        {".2.1", std::nullopt, PE::InvalidFormat},
        {"2.1.", std::nullopt, PE::InvalidFormat},
        {"2.1.0.4", std::nullopt, PE::InvalidFormat},
        {"2.4294967296", std::nullopt, PE::InvalidFormat},
        {"2147483648", std::nullopt, PE::InvalidFormat},
        {"2147483647", Version{255, 0, 0}, PE::Success},
    };
    for (const ParseCase& c : cases) {
        auto result = Version::parse(c.text);
        if (c.version) {
            ASSERT_TRUE(result.has_value()) << "'" << c.text << "'";
            EXPECT_EQ(*result, *c.version) << "'" << c.text << "'";
            EXPECT_EQ(result->patch, c.version->patch);
        } else {
            ASSERT_FALSE(result.has_value()) << "'" << c.text << "'";
            EXPECT_EQ(result.error(), make_error_code(c.error)) << "'" << c.text << "'";
        }
    }
}

TEST(VersionParse, ErrorCategory) {
    const auto& cat = parser_error_category();
    EXPECT_STREQ(cat.name(), "ParserErrCategory");
    EXPECT_EQ(cat.message(0), "Version::ParserError::Success");
    EXPECT_EQ(cat.message(1), "Version::ParserError::NoVersionsFound");
    EXPECT_EQ(cat.message(2), "Version::ParserError::InvalidFormat");
    EXPECT_EQ(cat.message(3), "Version::ParserError::InvalidChars");
    try {
        (void)cat.message(4);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "throwing the error");
    }
}

TEST(Version, OrderingAndFormSelection) {
    EXPECT_LT((Version{2, 1, 255}), (Version{2, 2, 0}));
    EXPECT_LT((Version{1, 255, 255}), (Version{2, 0, 0}));
    EXPECT_FALSE((Version{2, 1, 9}).usesV22Forms());
    EXPECT_FALSE((Version{2, 1, 0}).usesV22Forms());
    EXPECT_TRUE((Version{2, 2, 0}).usesV22Forms());
    EXPECT_TRUE((Version{3, 0, 0}).usesV22Forms());
}

TEST(Version, EnvelopeCarriesMajorAndMinorOnly) {
    EXPECT_EQ(xml_envelope_begin({2, 1, 0}),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<vorna-client version=\"2.1\">\r\n");
    EXPECT_EQ(xml_envelope_begin({2, 2, 3}),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<vorna-client version=\"2.2\">\r\n");
    EXPECT_EQ(xml_envelope_end(), "</vorna-client>\r\n");
}

TEST(VersionController, EmptyListIsRefused) {
    try {
        VersionController controller({});
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 2);
        EXPECT_STREQ(e.code().category().name(), "VersionControllerErrorCategory");
        EXPECT_EQ(e.code().message(), "Invalid argument");
    }
}

TEST(VersionController, ErrorCategoryMessages) {
    EXPECT_EQ(make_version_controller_error(0).message(), "Successful");
    EXPECT_EQ(make_version_controller_error(1).message(),
              "There are no negotiated value for this feature when requested");
    EXPECT_EQ(make_version_controller_error(2).message(), "Invalid argument");
    try {
        (void)make_version_controller_error(3).message();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(
            e.what(),
            "This should never occur because static analysis should cause a compilation error!");
    }
    EXPECT_EQ(&make_version_controller_error(1).category(), &version_controller_error_category());
}

struct FallBackCase {
    std::vector<Version> supported;
    std::optional<Version> negotiated;
    Version candidate;
    bool allowed;
};

TEST(VersionController, FallBackTable) {
    const FallBackCase cases[] = {
        {{kVersion20, kVersion21}, std::nullopt, kVersion21, false},
        {{kVersion20, kVersion21, kVersion22}, std::nullopt, kVersion21, true},
        {{kVersion20, kVersion21, kVersion22}, kVersion22, kVersion21, false},
        {{kVersion20, kVersion21, kVersion22}, kVersion21, kVersion21, false},
        {{kVersion22, kVersion20}, std::nullopt, kVersion21, false},
        {{kVersion22, kVersion20}, std::nullopt, kVersion20, true},
        {{kVersion22}, std::nullopt, kVersion22, false},
    };
    for (const FallBackCase& c : cases) {
        VersionController controller(c.supported);
        if (c.negotiated) controller.set_negotiated_version(*c.negotiated);
        EXPECT_EQ(controller.can_fall_back_to(c.candidate), c.allowed);
    }
}

TEST(VersionController, NegotiatedAndHighest) {
    VersionController controller({kVersion22, kVersion20, kVersion21});
    EXPECT_EQ(controller.get_highest_version(), kVersion22);
    auto none = controller.get_negotiated_version();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), make_version_controller_error(1));
    EXPECT_EQ(controller.request_version(), kVersion22);

    controller.set_negotiated_version({2, 1, 5});  // not checked against the list
    EXPECT_EQ(*controller.get_negotiated_version(), (Version{2, 1, 5}));
    EXPECT_EQ(controller.request_version(), (Version{2, 1, 5}));
    controller.set_negotiated_version(kVersion20);
    EXPECT_EQ(*controller.get_negotiated_version(), kVersion20);

    EXPECT_TRUE(controller.is_supported(kVersion21));
    EXPECT_FALSE(controller.is_supported({2, 1, 1}));

    VersionController copy = controller;
    EXPECT_EQ(*copy.get_negotiated_version(), kVersion20);
    EXPECT_EQ(copy.supported().size(), 3u);
}

}  // namespace
}  // namespace vorna::broker
