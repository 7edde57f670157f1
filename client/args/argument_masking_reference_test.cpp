// Connection links held against a general URL reader: whatever password QUrl reads from a
// link's user information, and whatever query value, is hidden once the arguments are masked.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <string>
#include <vector>

#include "client/args/argument_masking.h"

namespace vorna::args {
namespace {

std::string maskedLink(std::string link) {
    char program[] = "prog";
    char* argv[] = {program, link.data(), nullptr};
    maskSecretArguments(2, argv);
    return link;
}

// The secrets the reference finds in a link: the password (as written and decoded) and, for
// the connect form, the values of its query.
std::vector<std::string> referenceSecrets(const std::string& link, bool queryIsSecret) {
    const QUrl url(QString::fromStdString(link), QUrl::TolerantMode);
    std::vector<std::string> secrets;
    for (const auto format : {QUrl::FullyEncoded, QUrl::FullyDecoded}) {
        if (!url.password(format).isEmpty()) secrets.push_back(url.password(format).toStdString());
    }
    if (queryIsSecret) {
        for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyEncoded)) {
            if (!item.second.isEmpty()) secrets.push_back(item.second.toStdString());
        }
    }
    return secrets;
}

TEST(ArgumentMaskingAgainstQUrl, NoPasswordOrTokenTheReferenceReadsStaysReadable) {
    const struct {
        const char* link;
        bool queryIsSecret;
    } cases[] = {
        {"quillmar-vorna://alice:S3cret@10.0.0.5:4172?desktop=D", false},
        {"QUILLMAR-VORNA://alice:S3cret@host", false},
        {"quillmar-vorna://alice:S3cret@host#frag", false},
        {"quillmar-vorna://alice:S3%40cret@host", false},
        {"quillmar-vorna://alice:S3cr:et@host", false},
        {"vorna://alice:S3cret@broker.example/connect?data=eyJhbGc.eyJzdWIi.c2ln", true},
        {"file:vorna://a:S3cret@broker/connect?data=TOKEN&x=Y", true},
        {"Vorna://broker/connect/?data=TOKEN", true},
        {"vorna://oauth/?code=CODE&state=STATE", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string masked = maskedLink(c.link);
        const std::vector<std::string> secrets = referenceSecrets(c.link, c.queryIsSecret);
        EXPECT_FALSE(secrets.empty());
        for (const std::string& secret : secrets) {
            EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in " << masked;
        }
    }
}

// The client reads a connect link once percent-decoded: whatever query value QUrl finds in that
// reading is hidden in the link as given.
TEST(ArgumentMaskingAgainstQUrl, NoQueryValueOfTheDecodedConnectLinkStaysReadable) {
    const char* const links[] = {
        "vorna://broker/connect%3Fdata%3DTOKEN",
        "vorna://broker/connect%3fdata=TOKEN%26code%3DCODE",
        "file:vorna://b/connect%3Fdata%3DTOKEN?state=STATE",
    };
    for (const char* link : links) {
        SCOPED_TRACE(link);
        const std::string masked = maskedLink(link);
        const QByteArray decoded = QByteArray::fromPercentEncoding(QByteArray(link));
        std::vector<std::string> secrets;
        for (const auto& item : QUrlQuery(QUrl(QString::fromLatin1(decoded), QUrl::TolerantMode))
                                    .queryItems(QUrl::FullyDecoded)) {
            if (!item.second.isEmpty()) secrets.push_back(item.second.toStdString());
        }
        EXPECT_FALSE(secrets.empty());
        for (const std::string& secret : secrets) {
            EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in " << masked;
        }
    }
}

}  // namespace
}  // namespace vorna::args
