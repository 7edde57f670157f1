#include "client/app/settings_variant_check.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QFile>
#include <string>

#include "client/app/settings_test_support.h"

namespace vorna::app {
namespace {

using namespace std::string_literals;

struct BlobCase {
    const char* name;
    std::string blob;  // the bytes after "@Variant(", its ')' included
    bool readable;
};

TEST(SettingsVariantCheckTest, BlobTable) {
    const BlobCase cases[] = {
        {"sound list", "\0\0\0\x09\0\0\0\x01\0\0\0\x02\0\0\0\x05)"s, true},
        {"huge count list", "\0\0\0\x09\x30\0\0\x02)"s, false},
        {"nested huge count", "\0\0\0\x09\0\0\0\x01\0\0\0\x09\xff\xff\xff\xff)"s, false},
        {"huge string length", "\0\0\0\x0a\x7f\xff\xff\xfe)"s, false},
        {"odd string length", "\0\0\0\x0a\x7f\xff\xff\xff)"s, false},
        {"huge string length in a list", "\0\0\0\x0b\0\0\0\x01\x7f\xff\xff\xfe)"s, false},
        {"truncated", "\0\0"s, false},
        {"sound map", "\0\0\0\x08\0\0\0\x01\0\0\0\x02\0k\0\0\0\x02\0\0\0\x01)"s, true},
        {"huge map count", "\0\0\0\x08\xff\xff\xff\xf0)"s, false},
        {"byte array list by its streamed number", "\0\0\0\x92\x7f\xff\xff\xff)"s, false},
        {"type of unknown size at the top", "\0\0\0\x47\xff\xff\xff\xf0)"s, false},
        {"pixmap", "\0\0\0\x41\0\0\0\0)"s, false},
        {"type of unknown size in a list", "\0\0\0\x09\0\0\0\x01\0\0\0\x47\0\0\0\0)"s, false},
        {"null string", "\0\0\0\x0a\xff\xff\xff\xff)"s, true},
    };
    for (const BlobCase& c : cases) {
        EXPECT_EQ(isReadableVariantBlob(c.blob), c.readable) << c.name;
    }
}

TEST(SettingsVariantCheckTest, FindsOnlyTheEntriesWithAnUnreadableVariant) {
    const std::string text =
        "[General]\n"
        "plain=@Variant is only text\n"
        "sound=@Variant(\\0\\0\\0\\t\\0\\0\\0\\x1\\0\\0\\0\\x2\\0\\0\\0\\x5)\n"
        "list=a, @Variant(\\0\\0\\0\\t\\$0\\0\\0\\x2)\n"
        "quoted=\"@Variant(\\0\\0\\0\\t\\xff\\xff\\xff\\xff)\"\n"
        "bytes=@ByteArray(\\0\\0\\0\\t\\xff\\xff\\xff\\xff)\n"
        "doubled=@@Variant(\\0\\0\\0\\t\\xff\\xff\\xff\\xff)\n";
    const auto found = findUnreadableVariantLines(text);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].line, 4);
    EXPECT_EQ(found[0].key, "list");
    EXPECT_EQ(found[1].line, 5);
    EXPECT_EQ(found[1].key, "quoted");
}

class SettingsVariantStoreTest : public settings_testing::SettingsTest {};

TEST_F(SettingsVariantStoreTest, StoreOpensAFileWithAHugeCountAndDropsOnlyThatLine) {
    const std::string damaged = "mru_connection_servers=@Variant(\\0\\0\\0\\t\\$0\\0\\0\\x2)\n";
    writeRawIni(infoFile(), "[General]\nmru_domain_login_details=CORP\n" + damaged + "other=1\n");
    {
        SettingsManager store(options());
        EXPECT_TRUE(store.getMruServers().empty());
    }
    QFile file(infoFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::string kept = file.readAll().toStdString();
    EXPECT_EQ(kept.find("mru_connection_servers"), std::string::npos);
    EXPECT_NE(kept.find("mru_domain_login_details=CORP"), std::string::npos);
    EXPECT_NE(kept.find("other=1"), std::string::npos);
    bool logged = false;
    for (const std::string& line : texts()) {
        if (line.find("mru_connection_servers on line 3") != std::string::npos) {
            logged = true;
            EXPECT_EQ(line.find("@Variant"), std::string::npos);
        }
    }
    EXPECT_TRUE(logged);
}

TEST_F(SettingsVariantStoreTest, FileWithoutSuchALineIsNotTouched) {
    const std::string text = "[General]\nother=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n";
    writeRawIni(infoFile(), text);
    const auto before = QFileInfo(infoFile()).lastModified();
    dropUnreadableVariantLines(infoFile(), {});
    QFile file(infoFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), text);
    EXPECT_EQ(QFileInfo(infoFile()).lastModified(), before);
}

}  // namespace
}  // namespace vorna::app
