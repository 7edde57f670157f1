#include "client/app/settings_variant_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTimeZone>
#include <algorithm>
#include <string>
#include <vector>

#include "client/app/settings_test_support.h"
#include "testing/support/file_size_limit.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"

namespace vorna::app {
namespace {

using namespace std::string_literals;

struct BlobCase {
    const char* name;
    std::string blob;  // the bytes after "@Variant(", its ')' included
    bool readable;
};

// A stored value the library cannot read back.
const char kDamagedVariant[] = "@Variant(\\0\\0\\0\\t\\$0\\0\\0\\x2)";

// A text and the keys of the unreadable entries found in it, in order.
struct KeysCase {
    const char* name;
    std::string text;
    std::vector<std::string> keys;
};

template <size_t N>
void expectUnreadableKeys(const KeysCase (&cases)[N]) {
    for (const KeysCase& c : cases) {
        std::vector<std::string> keys;
        for (const UnreadableVariantLine& line : findUnreadableVariantLines(c.text)) {
            keys.push_back(line.key);
        }
        EXPECT_EQ(keys, c.keys) << c.name;
    }
}

// A stored int inside `depth` stored variants, in the older stream format.
std::string nestedVariants(int depth) {
    std::string blob;
    for (int i = 0; i < depth; ++i) blob += "\0\0\0\x29"s;
    return blob + "\0\0\0\x02\0\0\0\x05)"s;
}

// True when the library reads a valid variant from the blob without a stream error.
bool libraryReadsVariant(const std::string& blob, QDataStream::Version version) {
    const QByteArray bytes(blob.data(), static_cast<int>(blob.size()));
    QDataStream in(bytes);
    in.setVersion(version);
    QVariant value;
    in >> value;
    return in.status() == QDataStream::Ok && value.isValid();
}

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
        {"odd short string length",
         "\0\0\0\x0a\0\0\0\x01"
         "z)"s,
         false},
        {"null byte array", "\0\0\0\x0c\xff\xff\xff\xff)"s, true},
        {"number that ends the blob", "\0\0\0\x02\0\0\0\x05"s, true},
        // This format follows an invalid variant with a text, which is read too.
        {"invalid variant with a huge text in a list",
         "\0\0\0\x09\0\0\0\x01\0\0\0\0\x7f\xff\xff\xfe)"s, false},
        // A date-time in this format is its day number, its milliseconds and its kind of time,
        // nine bytes whatever the kind.
        {"date-time in a list", "\0\0\0\x09\0\0\0\x01\0\0\0\x10\0%\x84\xe3\0\xa8\x88\x88\x02)"s,
         true},
        {"date-times in a map",
         "\0\0\0\x08\0\0\0\x02\0\0\0\x02\0a\0\0\0\x10\0%\x84\xe3\0\xa8\x88\x88\x03"
         "\0\0\0\x02\0b\0\0\0\x10\0%\x84\xe3\0\xa8\x88\x88\xff)"s,
         true},
        {"date-time cut short in a list", "\0\0\0\x09\0\0\0\x01\0\0\0\x10\0%\x84\xe3\0\xa8)"s,
         false},
        {"variant in a variant", "\0\0\0\x29\0\0\0\x02\0\0\0\x05)"s, true},
        {"huge count in a variant in a variant", "\0\0\0\x29\0\0\0\x09\x30\0\0\x02)"s, false},
        // Nesting is followed 32 variants deep; a deeper value counts as unreadable.
        {"variants nested as deep as followed", nestedVariants(32), true},
        {"variants nested deeper than followed", nestedVariants(33), false},
        {"type given by name", "\0\0\0\x7f\0\0\0\x0dQVariantList\0\0\0\0\x01\0\0\0\x02\0\0\0\x05)"s,
         true},
        {"type given by an unknown name", "\0\0\0\x7f\0\0\0\x05Nope\0)"s, false},
        {"type name longer than the blob", "\0\0\0\x7f\0\0\0\x40QVariant)"s, false},
        {"null type name", "\0\0\0\x7f\xff\xff\xff\xff)"s, false},
        {"type name cut within its length", "\0\0\0\x7f\0\0)"s, false},
        {"list cut within its count", "\0\0\0\x09\0\0)"s, false},
        {"map key cut within its length", "\0\0\0\x08\0\0\0\x01\0\0)"s, false},
        {"map key longer than the blob", "\0\0\0\x08\0\0\0\x01\x7f\xff\xff\xfe\0\0\0\x02)"s, false},
        {"text cut within its length", "\0\0\0\x0a\0\0)"s, false},
        {"byte array cut within its length", "\0\0\0\x0c\0)"s, false},
    };
    for (const BlobCase& c : cases) {
        EXPECT_EQ(isReadableVariantBlob(c.blob), c.readable) << c.name;
        // What counts as readable, the library reads whole.
        if (c.readable) {
            EXPECT_TRUE(libraryReadsVariant(c.blob, QDataStream::Qt_4_0)) << c.name;
        }
    }
}

// "@DateTime(" values are stored variants of any type to the library, in its later stream
// format: a null flag follows every type number.
TEST(SettingsVariantCheckTest, DateTimeBlobTable) {
    const BlobCase cases[] = {
        {"utc", "\0\0\0\x10\0\0\0\0\0\0%\x84\xe3\0\xa8\x88\x88\x1)"s, true},
        {"local", "\0\0\0\x10\0\0\0\0\0\0%\x84\xe3\0\xa8\x88\x88\0)"s, true},
        {"offset", "\0\0\0\x10\0\0\0\0\0\0%\x84\xe3\0\xa8\x88\x88\x2\0\0\x0e\x10)"s, true},
        {"zone", "\0\0\0\x10\0\0\0\0\0\0%\x84\xe3\0\xa8\x88\x88\x3\0\0\0\x04\0U\0T)"s, true},
        {"zone cut short", "\0\0\0\x10\0\0\0\0\0\0%\x84\xe3\0\xa8\x88\x88\x3\0\0\0\x04\0U)"s,
         false},
        {"null date-time", "\0\0\0\x10\0\x80\0\0\0\0\0\0\0\xff\xff\xff\xff\0)"s, true},
        {"date-time cut short", "\0\0\0\x10\0\0\0\0\0)"s, false},
        {"sound list", "\0\0\0\x09\0\0\0\0\x01\0\0\0\x02\0\0\0\0\x05)"s, true},
        {"huge count list", "\0\0\0\x09\0\x30\0\0\x02)"s, false},
        {"huge count byte array list", "\0\0\0\x31\0\x7f\xff\xff\xff)"s, false},
        {"nested huge count", "\0\0\0\x09\0\0\0\0\x01\0\0\0\x09\0\xff\xff\xff\xff)"s, false},
        {"invalid", "\0\0\0\0\0)"s, true},
        {"the older format's number for a type given by name", "\0\0\0\x7f\0\0\0\0\x01)"s, false},
        {"type given by name",
         "\0\0\x04\0\0\0\0\0\x0dQVariantList\0\0\0\0\x01\0\0\0\x02\0\0\0\0\x05)"s, true},
        {"no null flag", "\0\0\0\x02"s, false},
    };
    for (const BlobCase& c : cases) {
        EXPECT_EQ(isReadableDateTimeBlob(c.blob), c.readable) << c.name;
    }
}

// The form the library writes a time zone of its own making in.
TEST(SettingsVariantCheckTest, CustomTimeZoneIsReadable) {
    const auto text = [](std::string_view latin1) {
        std::string utf16;
        for (const char c : latin1) utf16 += "\0"s + c;
        const auto size = static_cast<uint32_t>(utf16.size());
        return std::string{0, 0, 0, static_cast<char>(size)} + utf16;
    };
    const std::string dateTime = "\0\0\0\x10\0\0\0\0\0\0%\x84\xe3\0\xa8\x88\x88\x3"s;
    const std::string custom = dateTime + text("OffsetFromUtc") + text("UTC+01:30") +
                               "\0\0\x15\x18"s + text("UTC+01:30") + text("UTC+01:30") +
                               "\0\0\0\0"s + text("UTC+01:30");
    EXPECT_TRUE(isReadableDateTimeBlob(custom + ")"));
    EXPECT_FALSE(isReadableDateTimeBlob(custom.substr(0, custom.size() - 2) + ")"));
}

TEST(SettingsVariantCheckTest, FindsOnlyTheEntriesWithAnUnreadableVariant) {
    const std::string text =
        "[General]\n"
        "plain=@Variant is only text\n"
        "sound=@Variant(\\0\\0\\0\\t\\0\\0\\0\\x1\\0\\0\\0\\x2\\0\\0\\0\\x5)\n"
        "list=a, @Variant(\\0\\0\\0\\t\\$0\\0\\0\\x2)\n"
        "quoted=\"@Variant(\\0\\0\\0\\t\\xff\\xff\\xff\\xff)\"\n"
        "bytes=@ByteArray(\\0\\0\\0\\t\\xff\\xff\\xff\\xff)\n"
        "doubled=@@Variant(\\0\\0\\0\\t\\xff\\xff\\xff\\xff)\n"
        "when=@DateTime(\\0\\0\\0\\x10\\0\\0\\0\\0\\0\\0%\\x84\\xe3\\0\\xa8\\x88\\x88\\x1)\n"
        "damaged=@DateTime(\\0\\0\\0\\t\\0\\x30\\0\\0\\x2)\n"
        "escaped letter=@\\126ariant(\\0\\0\\0\\t\\$0\\0\\0\\x2)\n"
        "escaped at=\\100DateTime(\\0\\0\\0\\t\\0\\x30\\0\\0\\x2)\n"
        "escaped sound=\\100Variant(\\0\\0\\0\\t\\0\\0\\0\\x1\\0\\0\\0\\x2\\0\\0\\0\\x5)\n";
    const auto found = findUnreadableVariantLines(text);
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[0].line, 4);
    EXPECT_EQ(found[0].key, "list");
    EXPECT_EQ(found[1].line, 5);
    EXPECT_EQ(found[1].key, "quoted");
    EXPECT_EQ(found[2].line, 9);
    EXPECT_EQ(found[2].key, "damaged");
    EXPECT_EQ(found[3].key, "escaped letter");
    EXPECT_EQ(found[4].key, "escaped at");
}

// Where each found entry starts and ends, what its key is and on which line it starts.
TEST(SettingsVariantCheckTest, FoundEntriesAreNamedAndPlacedAsTheLibraryReadsThem) {
    const std::string damaged = kDamagedVariant;
    const KeysCase cases[] = {
        {"blanks after the value", "k=" + damaged + "  \n", {"k"}},
        {"blanks around the equals sign", "spaced key = " + damaged + "\n", {"spaced key"}},
        {"a comment after the value", "k=1 ; note, " + damaged + "\n", {}},
        // "\xff" unescapes to the byte 0xff: four of them are the length of a null text.
        {"null text", "k=@Variant(\\0\\0\\0\\n\\xff\\xff\\xff\\xff)\n", {}},
    };
    expectUnreadableKeys(cases);
    // A line break inside quotes is part of the value, yet still a line of the file.
    const std::string text = "q=\"a\nb\"\r\nk=" + damaged + "\r\nc=1\r\n";
    const auto found = findUnreadableVariantLines(text);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].line, 3);
    EXPECT_EQ(found[0].begin, text.find("k="));
    EXPECT_EQ(found[0].end, text.find("c=1"));  // its line break included
}

// Quotes and blanks as the library reads them, with the library itself deciding: each spelling
// of a sound stored number is read back by the library, and the same spelling of a damaged value
// must be found exactly when the library took the sound one for a stored variant. After a
// closing quote the library skips blanks; a blank after an escape stays, and so do trailing
// blanks in a value that holds a quote. An escape may end the value: an octal one, a hex one
// without digits (which stands for nothing), a line break.
TEST(SettingsVariantCheckTest, QuotesAndBlanksAsTheLibraryReadsThem) {
    struct Spelling {
        const char* value;  // "{}" stands for the blob's bytes
        bool readAsVariant;
    };
    const Spelling spellings[] = {
        {"@Variant({})", true},          {"  @Variant({})  ", true},
        {"\"@Variant({})\"", true},      {"\"@Var\" iant({})", true},
        {"\"@Var\" \t iant({})", true},  {"\"\" @Variant({})", true},
        {"a, \"@Vari\"  ant({})", true}, {"\\u @Variant({})", false},
        {"a,\\q @Variant({})", false},   {"x\\q @Variant({})", false},
        {"@Variant({})  \"\"", false},   {"@Variant({}) \\t", false},
        {"@Variant({})\\7", false},      {"@Variant({})\\x", true},
        {"\\x@Variant({})", true},       {"@Variant({})\\", true},
        {"@Variant({})\\xG", false},
    };
    const auto spelled = [](std::string value, const std::string& blob) {
        return value.replace(value.find("{}"), 2, blob);
    };
    const std::string sound = "\\0\\0\\0\\x2\\0\\0\\0\\x5";  // the number 5
    const std::string damaged = "\\0\\0\\0\\t\\$0\\0\\0\\x2";
    vorna::testing::TempFolder folder("settings_spellings");
    int file = 0;
    for (const Spelling& spelling : spellings) {
        SCOPED_TRACE(spelling.value);
        // A file of its own each time: the library keeps what it read of a path.
        const std::string text = "[G]\nk=" + spelled(spelling.value, sound) + "\n";
        const QString path =
            QString::fromStdString(folder.write("f" + std::to_string(file++) + ".ini", text));
        const QVariant value = QSettings(path, QSettings::IniFormat).value("G/k");
        const QVariantList elements =
            value.type() == QVariant::List ? value.toList() : QVariantList{value};
        const bool readAsVariant =
            std::any_of(elements.begin(), elements.end(), [](const QVariant& element) {
                return element.type() == QVariant::Int && element.toInt() == 5;
            });
        EXPECT_EQ(readAsVariant, spelling.readAsVariant);
        const std::string damagedText = "[G]\nk=" + spelled(spelling.value, damaged) + "\n";
        EXPECT_EQ(findUnreadableVariantLines(damagedText).size(), readAsVariant ? 1u : 0u);
    }
}

class SettingsVariantStoreTest : public settings_testing::SettingsTest {};

// A backslash carries the line break after it, "\r\n" and "\n\r" as one; one that ends the file
// is dropped.
TEST(SettingsVariantCheckTest, BackslashLineBreaksAsTheLibraryReadsThem) {
    const std::string damaged = kDamagedVariant;
    const KeysCase cases[] = {
        // The library reads the second line as the rest of the first value.
        {"carried CR LF", "a=x\\\r\nb=" + damaged + "\r\nc=1\r\n", {}},
        {"carried LF CR", "a=x\\\n\rb=" + damaged + "\n\rc=1\n\r", {}},
        {"carried LF", "a=x\\\nb=" + damaged + "\nc=" + damaged + "\n", {"c"}},
        {"value carried over LF CR", "a=@Variant(\\0\\0\\0\\t\\0\\x30\\\n\r\\0\\x2)\nb=1\n", {"a"}},
        {"sound value carried over LF CR",
         "a=@Variant(\\0\\0\\0\\n\\0\\0\\\n\r\\0\\x2\\0A)\nb=1\n",
         {}},
        {"backslash ends the file", "a=1\nk=" + damaged + "\\", {"k"}},
        {"blanks and a backslash end the file", "k=" + damaged + "  \\", {}},
    };
    expectUnreadableKeys(cases);
}

// Every date-time the library writes is left in place.
TEST_F(SettingsVariantStoreTest, DateTimesTheLibraryWritesAreKept) {
    {
        QSettings written(infoFile(), QSettings::IniFormat);
        const QDate date(2020, 1, 2);
        const QTime time(3, 4, 5);
        written.setValue("utc", QDateTime(date, time, Qt::UTC));
        written.setValue("local", QDateTime(date, time, Qt::LocalTime));
        written.setValue("offset", QDateTime(date, time, Qt::OffsetFromUTC, 3600));
        written.setValue("zone", QDateTime(date, time, QTimeZone("Europe/Paris")));
        written.setValue("custom", QDateTime(date, time, QTimeZone("UTC+01:30")));
        written.setValue("null", QDateTime());
        written.setValue("list", QVariantList{QDateTime(date, time, Qt::UTC), 1});
        // A list of one and a map are written whole as one stored variant, in the older
        // format, with their date-times inside.
        written.setValue("list of one", QVariantList{QDateTime(date, time, Qt::UTC)});
        written.setValue("map",
                         QVariantMap{{"utc", QDateTime(date, time, Qt::UTC)},
                                     {"local", QDateTime(date, time, Qt::LocalTime)},
                                     {"offset", QDateTime(date, time, Qt::OffsetFromUTC, 3600)},
                                     {"zone", QDateTime(date, time, QTimeZone("Europe/Paris"))},
                                     {"null", QDateTime()}});
    }
    QFile file(infoFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::string text = file.readAll().toStdString();
    ASSERT_NE(text.find("@DateTime("), std::string::npos);
    ASSERT_NE(text.find("@Variant("), std::string::npos);
    EXPECT_TRUE(findUnreadableVariantLines(text).empty()) << text;
}

// Every stored variant the library writes is left in place too: a value sized wrongly would
// have the check drop the library's own lines. Byte arrays of 7, 8, 11, 12 and 13 bytes give
// lengths the library writes as the escapes \a, \b, \v, \f and \r.
TEST_F(SettingsVariantStoreTest, StoredVariantsTheLibraryWritesAreKept) {
    QVariantMap sized{{"bool", true},
                      {"char", QChar(u'\u00e9')},
                      {"long long", qlonglong(-5000000000)},
                      {"unsigned long long", qulonglong(18000000000000000000u)},
                      {"double", 2.5},
                      {"texts", QStringList{"a", "b"}},
                      {"byte array list", QVariant::fromValue(QByteArrayList{"x", "yz"})},
                      {"hash", QVariantHash{{"k", 1}}},
                      {"nested", QVariantMap{{"inner", QVariantList{1, "two"}}}}};
    for (const int length : {7, 8, 11, 12, 13}) {
        sized.insert(QString("bytes %1").arg(length), QByteArray(length, 'b'));
    }
    {
        QSettings written(infoFile(), QSettings::IniFormat);
        written.setValue("map", sized);
        written.setValue("char", QChar(u'c'));
    }
    QFile file(infoFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::string text = file.readAll().toStdString();
    for (const char* escape : {"\\a", "\\b", "\\v", "\\f", "\\r"}) {
        ASSERT_NE(text.find(escape), std::string::npos) << escape << " in " << text;
    }
    EXPECT_TRUE(findUnreadableVariantLines(text).empty()) << text;
    EXPECT_EQ(QSettings(infoFile(), QSettings::IniFormat).value("map").toMap(), sized);
}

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

// The library reads a file as UTF-8 only while it starts with a byte-order mark: an unreadable
// first entry right after the mark goes, the mark stays, and the text elsewhere reads as before.
TEST_F(SettingsVariantStoreTest, ByteOrderMarkStaysWhenTheFirstEntryIsDropped) {
    const std::string mark = "\xEF\xBB\xBF";
    const std::string rest = "[Net]\nname=caf\xC3\xA9\n";
    const auto found = findUnreadableVariantLines(mark + "k=" + kDamagedVariant + "\n" + rest);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].begin, mark.size());
    EXPECT_EQ(found[0].key, "k");
    writeRawIni(userFile(), mark + "k=" + kDamagedVariant + "\r\n" + rest);
    {
        SettingsManager store(options());
        EXPECT_EQ(store.getString(SettingsKey({"Net"}, "name")), std::string("caf\xC3\xA9"));
    }
    QFile file(userFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), mark + rest);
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

// Real failures that stop root too: a name the folder takes, whose lock file's name or the
// name of the copy written beside it is one the file system refuses as too long.
TEST_F(SettingsVariantStoreTest, FileThatCannotBeLockedOrWrittenIsReportedAsKeptUnreadable) {
    const std::string damaged = "[General]\nk=@Variant(\\0\\0\\0\\t\\$0\\0\\0\\x2)\n";
    const std::string sound = "[General]\nk=1\n";
    const long nameMax = ::pathconf(QFile::encodeName(home_.path()).constData(), _PC_NAME_MAX);
    ASSERT_GT(nameMax, 16);
    const auto nameOf = [](long length) { return std::string(static_cast<size_t>(length), 'n'); };
    struct Case {
        const char* name;
        std::string fileName;
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        // "<name>.lock" is one byte too long.
        {"lock refused, damaged", nameOf(nameMax - 4), damaged, false},
        {"lock refused, sound", nameOf(nameMax - 4), sound, true},
        // The lock fits; the copy "<name>.XXXXXX" does not.
        {"copy refused, damaged", nameOf(nameMax - 5), damaged, false},
        {"copy refused, sound", nameOf(nameMax - 5), sound, true},
        {"repaired", "short.ini", damaged, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = home_.path() + '/' + QString::fromStdString(c.fileName);
        writeRawIni(path, c.text);
        EXPECT_EQ(dropUnreadableVariantLines(path, {}), c.readable);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const std::string after = file.readAll().toStdString();
        EXPECT_EQ(findUnreadableVariantLines(after).empty(), c.readable);
        EXPECT_FALSE(QFile::exists(path + ".lock"));
        file.close();
        QFile::remove(path);
    }
}

// The disk fills up while the file without the unreadable line is written: the file stays as it
// was and is reported as kept unreadable, never replaced by a file cut short.
TEST_F(SettingsVariantStoreTest, ARewriteTheDiskTakesOnlyInPartKeepsTheFile) {
    const std::string text =
        "[General]\nk=" + std::string(kDamagedVariant) + "\nnote=" + std::string(2000, 'n') + "\n";
    writeRawIni(infoFile(), text);
    {
        // Room for the lock file, not for the whole of the file without the line.
        const vorna::testing::FileSizeLimit fullDisk(1000);
        EXPECT_FALSE(dropUnreadableVariantLines(infoFile(), {}));
    }
    QFile file(infoFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), text);
    EXPECT_EQ(QDir(QFileInfo(infoFile()).path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QFileInfo(infoFile()).fileName()});
    file.close();
    EXPECT_TRUE(dropUnreadableVariantLines(infoFile(), {}));  // with room, the line goes
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), "[General]\nnote=" + std::string(2000, 'n') + "\n");
}

// A folder the process may not write: the check can neither lock nor rewrite its files. The
// tests may run as root, whom permission bits do not stop, so the lock is refused instead.
class SettingsUnwritableFolderTest : public settings_testing::SettingsTest {
protected:
    SettingsOptions unwritable(const QString& folder) {
        SettingsOptions o = options();
        o.lock = [folder](QLockFile& lock, const QString& file) {
            return !file.startsWith(folder + '/') && lock.tryLock(0);
        };
        return o;
    }

    QString systemFolder() const { return home_.path() + "/system"; }
    QString userFolder() const { return home_.path() + "/user"; }
    QString systemOrganizationFile() const { return systemFolder() + "/Quillmar.ini"; }

    // The device file as the library finds it now through its system-wide location.
    static QString systemScopeFile() {
        return QSettings(QSettings::IniFormat, QSettings::SystemScope, "Quillmar", "device")
            .fileName();
    }

    static int modeOf(const QString& path) {
        struct stat status {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0
                   ? static_cast<int>(status.st_mode & 07777)
                   : -1;
    }

    static std::string contents(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

    // Logged for each handle that would read the damaged file.
    std::vector<std::string> skipLines() const {
        std::vector<std::string> found;
        for (const std::string& text : texts()) {
            if (text.find("cannot be read and cannot be removed") != std::string::npos) {
                found.push_back(text);
            }
        }
        return found;
    }
};

const std::string kDamagedLine = "preset_list=@Variant(\\0\\0\\0\\t\\$0\\0\\0\\x2)\n";
const std::string kDamagedList = "[General]\nskip_desktop_list=false\n" + kDamagedLine;

// A system-wide file the check cannot repair is read from a private copy without its unreadable
// values, as a repair in place would have left it: every handle keeps the sound presets, those
// of the damaged file too, and the damaged file itself is not touched.
TEST_F(SettingsUnwritableFolderTest, DamagedSystemFileThatCannotBeRepairedIsReadFromACleanedCopy) {
    using Read = bool (*)(const SettingsManager&);
    struct Case {
        const char* name;
        QString file;
        std::string preset;  // a sound line beside the damaged one
        Read presetRead;
    };
    const Case cases[] = {
        {"the client's", systemFile("Quillmar Vorna Client"), "skip_desktop_list=false",
         [](const SettingsManager& s) { return !s.getSkipDesktopList(); }},
        {"the connection file's", systemFile("Vorna Client Connection Info"),
         "mru_connection_servers=a.example",
         [](const SettingsManager& s) { return s.getMruServers() == QStringList{"a.example"}; }},
        {"the organisation's", systemOrganizationFile(), "skip_desktop_list=false\ndevice_vendor=V",
         [](const SettingsManager& s) {
             return !s.getSkipDesktopList() && s.getDeviceVendorAndModel().first == "V";
         }},
        {"the device file", systemFile("device"), "device_vendor=V",
         [](const SettingsManager& s) { return s.getDeviceVendorAndModel().first == "V"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "[General]\n" + c.preset + "\n" + kDamagedLine;
        writeRawIni(c.file, text);
        lines_.clear();
        resetLockCleanupOnceForTests();
        QString copy;
        {
            SettingsManager store(unwritable(systemFolder()));
            EXPECT_TRUE(c.presetRead(store));
            EXPECT_FALSE(store.userSettings()->value("preset_list").isValid());
            EXPECT_FALSE(store.connectionInfoSettings()->value("preset_list").isValid());
            EXPECT_FALSE(store.deviceSettings()->value("preset_list").isValid());
            copy = QFileInfo(QFileInfo(systemScopeFile()).path()).path();
            EXPECT_NE(copy.toStdString(), systemFolder().toStdString());
            EXPECT_EQ(modeOf(copy), 0700);
        }
        EXPECT_EQ(contents(c.file), text);
        EXPECT_FALSE(QFileInfo::exists(copy));
        EXPECT_EQ(systemScopeFile().toStdString(), systemFile("device").toStdString());
        const std::vector<std::string> skipped = skipLines();
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_NE(skipped[0].find(c.file.toStdString()), std::string::npos) << skipped[0];
        EXPECT_NE(skipped[0].find("a copy without them is read"), std::string::npos) << skipped[0];
        QFile::remove(c.file);
    }
}

// Without a private folder for the copy (the temporary folder is missing or is a file), a damaged
// system-wide file is still never read: it is left out of the handles' fall-backs, and the
// device file reads as empty.
TEST_F(SettingsUnwritableFolderTest, DamagedSystemFileIsLeftOutWhenNoCopyCanBeMade) {
    struct Case {
        const char* name;
        QString file;
        size_t handles;  // the handles that fall back to it
    };
    const Case cases[] = {
        {"the client's", systemFile("Quillmar Vorna Client"), 1},
        {"the connection file's", systemFile("Vorna Client Connection Info"), 1},
        {"the organisation's", systemOrganizationFile(), 3},
        {"the device file", systemFile("device"), 1},
    };
    const QString notAFolder = home_.path() + "/not a folder";
    writeRawIni(notAFolder, "");
    for (const QString& temporary : {home_.path() + "/no such folder", notAFolder}) {
        SCOPED_TRACE(temporary.toStdString());
        const vorna::testing::ScopedEnv noTemporaryFolder("TMPDIR", temporary.toUtf8().constData());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            writeRawIni(c.file, kDamagedList);
            lines_.clear();
            resetLockCleanupOnceForTests();
            {
                SettingsManager store(unwritable(systemFolder()));
                EXPECT_TRUE(store.getSkipDesktopList());
                EXPECT_EQ(store.getString(SettingsKey("preset_list")), std::nullopt);
                EXPECT_TRUE(store.getMruServers().empty());
                EXPECT_EQ(store.getDeviceVendorAndModel(), DeviceIdentity());
                EXPECT_EQ(systemScopeFile().toStdString(), systemFile("device").toStdString());
            }
            EXPECT_EQ(contents(c.file), kDamagedList);
            const std::vector<std::string> skipped = skipLines();
            EXPECT_EQ(skipped.size(), c.handles + 1);
            for (const std::string& line : skipped) {
                EXPECT_NE(line.find(c.file.toStdString()), std::string::npos) << line;
            }
            EXPECT_EQ(std::count_if(skipped.begin(), skipped.end(),
                                    [](const std::string& line) {
                                        return line.find("no copy without them can be made") !=
                                               std::string::npos;
                                    }),
                      1);
            QFile::remove(c.file);
        }
    }
}

// Damage in a section the client never reads (another program's, in the organisation file the
// programs share) costs none of the presets around it.
TEST_F(SettingsUnwritableFolderTest, DamageInAnotherProgramsSectionKeepsTheSoundPresets) {
    writeRawIni(systemFile("Quillmar Vorna Client"), "[General]\nskip_desktop_list=false\n");
    writeRawIni(systemOrganizationFile(), "[SomeOtherProgram]\nkeep=1\n" + kDamagedLine);
    SettingsManager store(unwritable(systemFolder()));
    EXPECT_FALSE(store.getSkipDesktopList());
    EXPECT_EQ(store.getString(SettingsKey({"SomeOtherProgram"}, "keep")), "1");
    EXPECT_EQ(store.getString(SettingsKey({"SomeOtherProgram"}, "preset_list")), std::nullopt);
    // The files are named as they are, not as the copy read for them.
    EXPECT_EQ(store.deviceFileName(), systemFile("device"));
    EXPECT_EQ(SettingsManager::systemFileName(), systemFile("Quillmar Vorna Client"));
    EXPECT_TRUE(logged(SettingsLogLevel::Info, "Loading application device settings from: " +
                                                   systemFile("device").toStdString()));
}

// Without an unreadable value the library reads the file safely, lock or not: its presets stay.
TEST_F(SettingsUnwritableFolderTest, SoundSystemFileIsReadWithoutTheLock) {
    writeRawIni(systemFile("Quillmar Vorna Client"), "[General]\nskip_desktop_list=false\n");
    SettingsManager store(unwritable(systemFolder()));
    EXPECT_FALSE(store.getSkipDesktopList());
    EXPECT_TRUE(skipLines().empty());
}

// The user's own file cannot be left out of the store that writes it: the start-up ends with
// the reason, as for a file that cannot be read at all.
TEST_F(SettingsUnwritableFolderTest, DamagedOwnFileThatCannotBeRepairedIsAFailure) {
    for (const QString& file : {userFile(), infoFile()}) {
        SCOPED_TRACE(file.toStdString());
        writeRawIni(file, kDamagedList);
        try {
            SettingsManager store(unwritable(userFolder()));
            ADD_FAILURE() << "the store opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot read the settings file " + file.toStdString());
        }
        EXPECT_EQ(contents(file), kDamagedList);
        QFile::remove(file);
    }
}

// The same folder given for both: the damaged file is the user's own, not a system-wide one a
// copy could stand in for.
TEST_F(SettingsUnwritableFolderTest, DamagedFileOfAFolderGivenForBothIsAFailure) {
    for (const QString& systemDir : {userFolder(), userFolder() + '/'}) {
        SCOPED_TRACE(systemDir.toStdString());
        SettingsOptions o = unwritable(userFolder());
        o.paths.systemDir = systemDir;
        writeRawIni(userFile(), kDamagedList);
        try {
            SettingsManager store(o);
            ADD_FAILURE() << "the store opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot read the settings file " + userFile().toStdString());
        }
        EXPECT_EQ(contents(userFile()), kDamagedList);
    }
}

}  // namespace
}  // namespace vorna::app
