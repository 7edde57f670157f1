#include "client/app/connection_history.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include "client/app/settings_file_write.h"
#include "client/app/settings_manager.h"
#include "client/app/settings_test_support.h"
#include "core/runtime/quil_result.h"
#include "testing/support/child_process.h"
#include "testing/support/file_size_limit.h"

using namespace vorna::app;

namespace {

struct LogLine {
    SettingsLogLevel level;
    int code;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << static_cast<int>(line.level) << '/' << line.code << ' ' << line.text;
}

class ConnectionHistoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home_.isValid()); }

    ConnectionHistoryHooks hooks() {
        ConnectionHistoryHooks h;
        h.log = [this](SettingsLogLevel l, int c, const std::string& t) {
            lines_.push_back({l, c, t});
        };
        return h;
    }

    std::shared_ptr<QSettings> file() { return file_; }
    QVariant raw(const char* key) const { return file_->value(key); }

    // An array as a damaged file may hold it, and the element indices its reading visits.
    struct ArrayCase {
        int storedSize;
        std::vector<const char*> elements;  // groups below the array
        std::vector<int> indices;
    };
    void expectVisited(const ArrayCase& c) {
        SCOPED_TRACE(c.storedSize);
        file_->remove("connection");
        file_->setValue("connection/size", c.storedSize);
        for (const char* element : c.elements) {
            file_->setValue(QString("connection/%1/info").arg(element), "n, h, u, d, desk, 1");
        }
        const int size = file_->beginReadArray("connection");
        EXPECT_EQ(storedArrayIndices(*file_, size), c.indices);
        file_->endArray();
    }
    // The saved connections of a file claiming the largest size, holding element 2 ("two") and
    // the element numbered `last`, named `lastName`.
    std::vector<SavedConnection> readTwoOf(const char* last, const QString& lastName) {
        file_->remove("connection");
        file_->setValue("connection/size", std::numeric_limits<int>::max());
        file_->setValue("connection/2/info", QStringList{"two", "h", "u", "d", "desk", "1"});
        file_->setValue(QString("connection/%1/info").arg(last),
                        QStringList{lastName, "h", "u", "d", "desk", "1"});
        ConnectionHistory history(file(), hooks());
        return history.readSavedConnections();
    }

    // The file as another process writes and reads it, past this process's settings library.
    void writeRawFile(const std::string& text) {
        std::ofstream(file_->fileName().toStdString(), std::ios::binary | std::ios::trunc) << text;
    }
    std::string rawFile() const {
        std::ifstream in(file_->fileName().toStdString(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    QTemporaryDir home_;
    std::shared_ptr<QSettings> file_ = std::make_shared<QSettings>(
        home_.path() + "/Vorna Client Connection Info.ini", QSettings::IniFormat);
    std::vector<LogLine> lines_;
};

SavedConnection record(const QString& name, int kind = SavedConnection::DirectHost) {
    SavedConnection r;
    r.name = name;
    r.serverAddress = name + ".example";
    r.userName = "user";
    r.domain = "corp";
    r.desktopId = "desk";
    r.kind = kind;
    r.flag = false;
    return r;
}

void writeInfoArray(QSettings& file, const std::vector<QStringList>& infos) {
    file.beginWriteArray("connection", static_cast<int>(infos.size()));
    for (size_t i = 0; i < infos.size(); ++i) {
        file.setArrayIndex(static_cast<int>(i));
        file.setValue("info", infos[i]);
    }
    file.endArray();
}

std::vector<QString> names(const std::vector<SavedConnection>& connections) {
    std::vector<QString> out;
    for (const auto& c : connections) out.push_back(c.name);
    return out;
}

TEST_F(ConnectionHistoryTest, RecentServersAreCutToFiveAndLogged) {
    ConnectionHistory history(file(), hooks());
    file_->setValue("mru_connection_servers", QStringList{"s1", "s2", "s3", "s4", "s5", "s6"});
    EXPECT_EQ(history.getMruServers(), (QStringList{"s1", "s2", "s3", "s4", "s5"}));
    ASSERT_EQ(lines_.size(), 7u);
    EXPECT_EQ(lines_[0],
              (LogLine{SettingsLogLevel::Debug, QUIL_OK, "MRU server list has 6 servers"}));
    EXPECT_EQ(lines_[6].text, "MRU server: s6");

    lines_.clear();
    EXPECT_TRUE(history.setMruServers({"a", "b", "c", "d", "e", "f", "g"}));
    EXPECT_EQ(raw("mru_connection_servers").toStringList(), (QStringList{"a", "b", "c", "d", "e"}));
    ASSERT_EQ(lines_.size(), 6u);
    EXPECT_EQ(lines_[0].text, "Setting MRU server list with 7 servers.");
    EXPECT_EQ(lines_[5].text, "MRU server: e");
}

// IPv6 servers, with brackets and a port or without, come back from the file as written.
TEST_F(ConnectionHistoryTest, Ipv6ServersComeBackFromTheFileAsWritten) {
    const QStringList servers{"[::1]:4172", "::1", "2001:db8::7", "[2001:db8::7]:8443",
                              "https://[2001:db8::7]:443/"};
    SavedConnection saved = record("v6");
    saved.serverAddress = "[2001:db8::7]:4172";
    {
        ConnectionHistory history(file(), hooks());
        EXPECT_TRUE(history.setMruServers(servers));
        history.writeSavedConnections({saved});
    }
    file_->sync();
    const auto reopened = std::make_shared<QSettings>(file_->fileName(), QSettings::IniFormat);
    ConnectionHistory history(reopened, hooks());
    EXPECT_EQ(history.getMruServers(), servers) << rawFile();
    EXPECT_EQ(history.readSavedConnections(), std::vector<SavedConnection>{saved}) << rawFile();
}

// Texts a user or a broker may supply, each stored in every text place of the file and read
// back by a fresh handle: none may end its line, start another key or lose a character.
QStringList hostileTexts() {
    const QString nul(QChar(u'\0'));
    return {QStringLiteral("a \"quoted\" 'one'"),
            QStringLiteral("</ip-address><x>&amp;"),
            QStringLiteral("line\r\nnext=1\n[General]\rend"),
            QStringLiteral("tab\tbell\aesc\x1b") + QChar(0x7f),
            QStringLiteral("in") + nul + QStringLiteral("side") + nul,
            QStringLiteral("k=v;c#d[e]f/g\\h"),
            QStringLiteral("  blanks around  "),
            QStringLiteral("comma, list, \"\", ,"),
            QStringLiteral("@Invalid()"),
            QStringLiteral("@ByteArray(x)"),
            QStringLiteral("@Variant(\\0\\0\\0\\x7f)"),
            QStringLiteral("@@"),
            QString::fromUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \xef\xbb\xbf"),
            QString(QChar(0xd800)) + QStringLiteral("lone"),
            QString(5000, QLatin1Char('w')),
            QString()};
}

TEST_F(ConnectionHistoryTest, HostileTextsComeBackFromTheFileAsWritten) {
    const QStringList texts = hostileTexts();
    std::vector<SavedConnection> saved;
    for (const QString& text : texts) {
        SavedConnection r = record(QStringLiteral("n") + text);
        r.serverAddress = text;
        r.userName = text;
        r.domain = text;
        r.desktopId = text;
        r.laterPlaces = QStringList{text, text};
        saved.push_back(r);
    }
    {
        ConnectionHistory history(file(), hooks());
        EXPECT_TRUE(history.setMruServers(texts.mid(0, 5)));
        EXPECT_TRUE(history.setMruDomainLoginDetails({texts[2], texts[4]}));
        history.writeSavedConnections(saved);
    }
    file_->sync();
    const auto reopened = settings_testing::readFromDisk(file_->fileName());
    ASSERT_EQ(reopened->status(), QSettings::NoError) << rawFile();
    ConnectionHistory history(reopened, hooks());
    EXPECT_EQ(history.getMruServers(), texts.mid(0, 5)) << rawFile();
    EXPECT_EQ(history.getMruDomainLoginDetails(), std::make_pair(texts[2], texts[4]));
    const std::vector<SavedConnection> read = history.readSavedConnections();
    ASSERT_EQ(read.size(), saved.size()) << rawFile();
    for (size_t i = 0; i < saved.size(); ++i) {
        EXPECT_EQ(read[i], saved[i]) << i << '\n' << rawFile();
    }
}

// A newer build's keys in a record keep their stored types: bytes that are no text, points,
// sizes, rectangles and lists come back from the rewritten file as they were.
TEST_F(ConnectionHistoryTest, TypedKeysANewerBuildAddedKeepTheirForms) {
    const std::string typed =
        "1\\bytes=\"@ByteArray(\\0\\xff\\\"q\\\", \\n=)\"\n"
        "1\\point=@Point(3 -4)\n"
        "1\\size=@Size(640 480)\n"
        "1\\rect=@Rect(1 2 3 4)\n"
        "1\\list=a, \"b, c\", \\\"d\\\"\n"
        "1\\empty=\n"
        "1\\invalid=@Invalid()\n"
        "1\\text=\"@@ByteArray(x)\"\n";
    writeRawFile("[connection]\n1\\info=a, a.example, user, corp, desk, 1, 0\n" + typed +
                 "size=1\n");
    const QSettings before(file_->fileName(), QSettings::IniFormat);
    QVariantMap stored;
    for (const QString& key : before.allKeys()) {
        if (key != QLatin1String("connection/size")) stored.insert(key, before.value(key));
    }
    ASSERT_EQ(stored.value("connection/1/bytes").userType(), QMetaType::QByteArray);
    {
        ConnectionHistory history(file(), hooks());
        history.writeSavedConnections(history.readSavedConnections());
    }
    file_->sync();
    const auto onDisk = settings_testing::readFromDisk(file_->fileName());
    const QSettings& after = *onDisk;
    ASSERT_EQ(after.status(), QSettings::NoError) << rawFile();
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        EXPECT_EQ(after.value(it.key()), it.value()) << rawFile();
        EXPECT_EQ(after.value(it.key()).userType(), it.value().userType()) << rawFile();
    }
    EXPECT_EQ(after.allKeys().size(), stored.size() + 1) << rawFile();
}

// Lists of one element, or of empty ones, are where the file's list and text forms meet.
TEST_F(ConnectionHistoryTest, RecentServerListsOfEveryShapeComeBackAsWritten) {
    const QList<QStringList> lists = {
        {},         {""}, {"", ""}, {"a, b"}, {"@Invalid()"}, {"a,b", " c ", ""}, {"\"quoted\""},
        {"@@", "@"}};
    for (const QStringList& servers : lists) {
        SCOPED_TRACE(servers.join('|').toStdString());
        ConnectionHistory(file(), hooks()).setMruServers(servers);
        file_->sync();
        const auto reopened = settings_testing::readFromDisk(file_->fileName());
        EXPECT_EQ(ConnectionHistory(reopened, hooks()).getMruServers(), servers) << rawFile();
    }
}

TEST_F(ConnectionHistoryTest, DomainLoginDetailsNeedTwoTexts) {
    ConnectionHistory history(file(), hooks());
    file_->setValue("mru_domain_login_details", QStringList{"only"});
    EXPECT_EQ(history.getMruDomainLoginDetails(), (std::pair<QString, QString>{}));
    EXPECT_EQ(lines_.back(), (LogLine{SettingsLogLevel::Info, QUIL_OK,
                                      "MRU domain login detail list has 1 elements."}));

    EXPECT_TRUE(history.setMruDomainLoginDetails({"CORP", "alice"}));
    EXPECT_EQ(history.getMruDomainLoginDetails(), (std::pair<QString, QString>{"CORP", "alice"}));
}

TEST_F(ConnectionHistoryTest, SavedConnectionElementsAreCheckedWhenRead) {
    writeInfoArray(*file_, {
                               {"six", "h", "u", "d", "desk", "2"},
                               {" blank", "h", "u", "d", "desk", "1", "0"},
                               {"five", "h", "u", "d", "desk"},
                               {"", "h", "u", "d", "desk", "1", "1"},
                               {"seven", "h", "u", "d", "desk", "x3", "0"},
                               // Numbers too large for an int read as none.
                               {"eight", "h", "u", "d", "desk", "99999999999", "99999999999"},
                           });
    ConnectionHistory history(file(), hooks());
    const auto read = history.readSavedConnections();
    ASSERT_EQ(names(read), (std::vector<QString>{"six", "seven", "eight"}));
    EXPECT_TRUE(read[0].flag);
    EXPECT_EQ(read[0].kind, SavedConnection::Broker);
    EXPECT_FALSE(read[1].flag);
    EXPECT_EQ(read[1].kind, SavedConnection::Unknown);  // no leading number
    EXPECT_FALSE(read[2].flag);
    EXPECT_EQ(read[2].kind, SavedConnection::Unknown);
    // The record too short to read says so, by its element number and no text of it (it may
    // hold a user name); nameless ones are leftovers and pass without a word.
    EXPECT_EQ(
        lines_,
        (std::vector<LogLine>{{SettingsLogLevel::Error, QUIL_ERR_FAILURE,
                               "Saved connection 3 skipped: its record holds 5 of the 6 places it "
                               "needs"}}));
}

// The stored size is only a number in the file: a damaged one must not have the reader visit
// two thousand million empty elements at every start.
TEST_F(ConnectionHistoryTest, ArrayReadsStopAtTheLastStoredElement) {
    constexpr int kMax = std::numeric_limits<int>::max();
    for (const ArrayCase& c : {
             ArrayCase{kMax, {"1", "7", "names"}, {0, 6}},
             ArrayCase{3, {"1", "7"}, {0}},
             ArrayCase{2, {"1", "2"}, {0, 1}},
             ArrayCase{5, {}, {}},
             ArrayCase{-4, {"1"}, {}},
             ArrayCase{kMax, {"-9", "x"}, {}},
         }) {
        expectVisited(c);
    }
    EXPECT_EQ(names(readTwoOf("5", "five")), (std::vector<QString>{"two", "five"}));
}

// A bounded size is not enough: one element of a damaged file numbered near 2^31 would still
// have the reader visit every empty element below it (some twenty minutes at every start).
TEST_F(ConnectionHistoryTest, ArrayReadsVisitOnlyTheStoredElements) {
    constexpr int kMax = std::numeric_limits<int>::max();
    for (const ArrayCase& c : {
             ArrayCase{kMax, {"1", "2147483647", "names"}, {0, kMax - 1}},
             ArrayCase{3, {"7", "2", "1"}, {0, 1}},
             ArrayCase{5, {"01", "1", "0", "-2"}, {0}},
             ArrayCase{5, {}, {}},
             ArrayCase{-4, {"1"}, {}},
         }) {
        expectVisited(c);
    }
    EXPECT_EQ(names(readTwoOf("2147483647", "last")), (std::vector<QString>{"two", "last"}));
}

TEST_F(ConnectionHistoryTest, AtMostOneHundredConnectionsAreStored) {
    ConnectionHistory history(file(), hooks());
    std::vector<SavedConnection> many;
    for (int i = 0; i < 150; ++i) many.push_back(record(QString("c%1").arg(i)));
    history.writeSavedConnections(many);
    const auto read = history.readSavedConnections();
    ASSERT_EQ(read.size(), 100u);
    EXPECT_EQ(read.front(), many.front());
    EXPECT_EQ(read.back(), many[99]);
    EXPECT_EQ(file_->value("connection/size").toInt(), 100);

    history.writeSavedConnections({record("one")});
    EXPECT_EQ(history.readSavedConnections().size(), 1u);
    EXPECT_FALSE(file_->contains("connection/2/info"));  // the old elements are gone
}

TEST_F(ConnectionHistoryTest, AwsRecordsKeepTheAlternateAddressAsUnknownKind) {
    ConnectionHistory history(file(), hooks());
    SavedConnection aws = record("cloud", SavedConnection::AwsBroker);
    aws.serverAddress = "A";
    aws.alternateAddress = "B";
    history.writeSavedConnections({aws});
    const QStringList info = file_->value("connection/1/info").toStringList();
    ASSERT_EQ(info.size(), 7);
    EXPECT_EQ(info[1], "B");
    EXPECT_EQ(info[5], "0");
    const auto read = history.readSavedConnections();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].kind, SavedConnection::Unknown);
    EXPECT_EQ(read[0].serverAddress, "B");
    // An older file still holds the kind itself: its address is the alternate one too.
    writeInfoArray(*file_, {{"old", "C", "u", "d", "desk", "4", "1"}});
    const auto old = history.readSavedConnections();
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].kind, SavedConnection::AwsBroker);
    EXPECT_EQ(old[0].alternateAddress, "C");
}

// A newer build may store places after the flag; every rewrite of the list (each start-up
// makes one) keeps them with their record, as an older build reads a shorter record.
TEST_F(ConnectionHistoryTest, PlacesANewerBuildAddedSurviveARewrite) {
    const QStringList newer{"newer", "h", "u", "d", "desk", "2", "0", "later", "", "9"};
    const QStringList newerAws{"cloud", "alt", "u", "d", "desk", "4", "1", "x"};
    const QStringList older{"older", "h", "u", "d", "desk", "1"};
    writeInfoArray(*file_, {newer, newerAws, older});
    ConnectionHistory history(file(), hooks());
    auto read = history.readSavedConnections();
    ASSERT_EQ(names(read), (std::vector<QString>{"newer", "cloud", "older"}));
    EXPECT_FALSE(read[0].flag);
    EXPECT_TRUE(read[2].flag);
    std::swap(read[0], read[2]);
    history.writeSavedConnections(read);
    EXPECT_EQ(file_->value("connection/1/info").toStringList(),
              (QStringList{"older", "h", "u", "d", "desk", "1", "1"}));
    EXPECT_EQ(file_->value("connection/2/info").toStringList(),
              (QStringList{"cloud", "alt", "u", "d", "desk", "0", "1", "x"}));
    EXPECT_EQ(file_->value("connection/3/info").toStringList(), newer);
}

// Keys a newer build keeps in a record's element go with the record, and those it keeps
// beside the elements stay; the elements and the size are this build's to rewrite.
TEST_F(ConnectionHistoryTest, KeysANewerBuildAddedSurviveARewrite) {
    writeRawFile(
        "[connection]\n"
        "1\\info=a, a.example, user, corp, desk, 1, 0\n"
        "1\\icon=blue\n"
        "1\\extra\\depth=2\n"
        "2\\info=b, b.example, user, corp, desk, 1, 0\n"
        "7\\info=leftover, l.example, user, corp, desk, 1, 0\n"
        "format=3\n"
        "meta\\by=newer\n"
        "size=2\n");
    ConnectionHistory history(file(), hooks());
    auto read = history.readSavedConnections();
    ASSERT_EQ(names(read), (std::vector<QString>{"a", "b"}));
    std::swap(read[0], read[1]);
    history.writeSavedConnections(read);
    file_->sync();
    QSettings stored(file_->fileName(), QSettings::IniFormat);
    EXPECT_EQ(stored.value("connection/1/info").toStringList().value(0), "b");
    EXPECT_FALSE(stored.contains("connection/1/icon"));
    EXPECT_EQ(stored.value("connection/2/info").toStringList().value(0), "a");
    EXPECT_EQ(stored.value("connection/2/icon").toString().toStdString(), "blue");
    EXPECT_EQ(stored.value("connection/2/extra/depth").toString().toStdString(), "2");
    EXPECT_FALSE(stored.contains("connection/7/info"));
    EXPECT_EQ(stored.value("connection/format").toString().toStdString(), "3");
    EXPECT_EQ(stored.value("connection/meta/by").toString().toStdString(), "newer");
    EXPECT_EQ(stored.value("connection/size").toString().toStdString(), "2");
}

TEST_F(ConnectionHistoryTest, ReplaceOverwritesByNameOrPutsTheNewRecordFirst) {
    ConnectionHistory history(file(), hooks());
    history.writeSavedConnections({record("a"), record("b"), record("c")});

    history.replaceSavedConnection(record("b"), record("B2"));
    EXPECT_EQ(names(history.readSavedConnections()), (std::vector<QString>{"a", "B2", "c"}));

    history.replaceSavedConnection(record("missing"), record("new"));
    EXPECT_EQ(names(history.readSavedConnections()), (std::vector<QString>{"new", "a", "B2", "c"}));

    history.replaceSavedConnection(SavedConnection{}, record("nameless-old"));
    EXPECT_EQ(names(history.readSavedConnections()).front(), "nameless-old");

    // A nameless old record matches no record, a nameless one in the list neither.
    std::vector<SavedConnection> list{SavedConnection{}, record("a")};
    ConnectionHistory::replaceIn(list, SavedConnection{}, record("n"));
    EXPECT_EQ(names(list), (std::vector<QString>{"n", "", "a"}));
}

TEST_F(ConnectionHistoryTest, ReplaceGoesThroughTheOverridableListOperations) {
    struct Recording : ConnectionHistory {
        using ConnectionHistory::ConnectionHistory;
        std::vector<SavedConnection> readSavedConnections() const override { return {record("x")}; }
        void writeSavedConnections(const std::vector<SavedConnection>& c) override { written = c; }
        std::vector<SavedConnection> written;
    } history(file(), hooks());
    history.replaceSavedConnection(record("x"), record("y"));
    EXPECT_EQ(names(history.written), (std::vector<QString>{"y"}));
}

// Two clients share the file. What the other one saved after this one first read the file
// must survive this one's change to the list, and that change must reach the file at once for
// the other one to see.
TEST_F(ConnectionHistoryTest, ReplaceKeepsWhatAnotherClientSavedMeanwhile) {
    ConnectionHistory history(file(), hooks());
    history.writeSavedConnections({record("a")});
    ASSERT_EQ(names(history.readSavedConnections()), (std::vector<QString>{"a"}));
    // The other client's write, as its process leaves the file.
    writeRawFile(
        "[connection]\n"
        "1\\info=a, a.example, user, corp, desk, 1, 0\n"
        "2\\info=b, b.example, user, corp, desk, 1, 0\n"
        "size=2\n");

    history.replaceSavedConnection(record("x"), record("new"));
    EXPECT_EQ(names(history.readSavedConnections()), (std::vector<QString>{"new", "a", "b"}));
    const std::string stored = rawFile();
    EXPECT_NE(stored.find("1\\info=new, new.example"), std::string::npos) << stored;
    EXPECT_NE(stored.find("3\\info=b, b.example"), std::string::npos) << stored;
    EXPECT_NE(stored.find("size=3"), std::string::npos) << stored;
}

// A list saved onto a full disk never reaches the file, which keeps the list saved before it
// whole for the next start, and leaves nothing beside it; the list goes out with the next
// save once there is room again.
TEST_F(ConnectionHistoryTest, AListSavedOntoAFullDiskKeepsTheStoredListWhole) {
    ConnectionHistory history(file(), hooks());
    history.writeSavedConnections({record("a"), record("b")});
    const std::string stored = rawFile();
    ASSERT_NE(stored.find("size=2"), std::string::npos) << stored;
    std::vector<SavedConnection> many;
    for (int i = 0; i < ConnectionHistory::kMaxSavedConnections; ++i) {
        many.push_back(record(QString("host%1").arg(i)));
    }
    {
        const vorna::testing::FileSizeLimit fullDisk(stored.size());
        history.writeSavedConnections(many);
    }
    EXPECT_EQ(rawFile(), stored);
    EXPECT_EQ(QDir(home_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Vorna Client Connection Info.ini"});

    history.replaceSavedConnection(record("missing"), record("new"));
    const std::string written = rawFile();
    EXPECT_NE(written.find("1\\info=new, new.example"), std::string::npos) << written;
    EXPECT_NE(written.find("100\\info=host98, host98.example"), std::string::npos) << written;
    EXPECT_NE(written.find("size=100"), std::string::npos) << written;
}

TEST_F(ConnectionHistoryTest, WindowStateRoundTripsItsStoredFields) {
    ConnectionHistory history(file(), hooks());
    WindowState state;
    state.primaryScreenIndex = 2;
    state.tabletInputLandscape = true;
    state.tabletForceProportions = true;
    state.displays[7] = {true, false, true, true};
    state.displays[int64_t{1} << 40] = {false, true, false, false};
    history.setWindowState(state);
    EXPECT_EQ(raw("window_state").toStringList(),
              (QStringList{"2", "2", "1", "7", "1", "0", "1099511627776", "0", "1"}));

    const WindowState read = history.getWindowState();
    EXPECT_EQ(read.primaryScreenIndex, 2);
    EXPECT_TRUE(read.tabletInputLandscape);
    EXPECT_FALSE(read.tabletForceProportions);  // not stored
    ASSERT_EQ(read.displays.size(), 2u);
    EXPECT_EQ(read.displays.at(7), (DisplayWindowState{true, false, true, false}));
    // Display tablet orientation follows the state's, whatever the display had.
    EXPECT_EQ(read.displays.at(int64_t{1} << 40), (DisplayWindowState{false, true, true, false}));
    EXPECT_TRUE(lines_.empty());
}

TEST_F(ConnectionHistoryTest, WindowStateReadsOnlyFullDisplayEntries) {
    ConnectionHistory history(file(), hooks());
    file_->setValue("window_state", QStringList{"1", "0", "0", "5", "1", "1", "9"});
    WindowState read = history.getWindowState();
    ASSERT_EQ(read.displays.size(), 1u);
    EXPECT_EQ(read.displays.at(5), (DisplayWindowState{true, true, false, false}));

    // The shortest stored state: the header and one display.
    file_->setValue("window_state", QStringList{"1", "0", "1", "6", "0", "1"});
    read = history.getWindowState();
    ASSERT_EQ(read.displays.size(), 1u);
    EXPECT_EQ(read.displays.at(6), (DisplayWindowState{false, true, true, false}));

    file_->setValue("window_state", QStringList{"2", "1", "0", "5", "1", "1", "5", "0", "0"});
    read = history.getWindowState();
    ASSERT_EQ(read.displays.size(), 1u);
    EXPECT_EQ(read.displays.at(5), DisplayWindowState{});  // the later entry wins
    EXPECT_EQ(read.primaryScreenIndex, 1);
}

TEST_F(ConnectionHistoryTest, ShortWindowStateGivesTheDefaultWithAnError) {
    ConnectionHistory history(file(), hooks());
    file_->setValue("window_state", QStringList{"0", "3", "1", "4", "1"});
    EXPECT_EQ(history.getWindowState(), WindowState{});
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0],
              (LogLine{SettingsLogLevel::Error, QUIL_ERR_NO_DEVICE,
                       "Error reading previous window state, proceeding with defaults"}));
}

TEST_F(ConnectionHistoryTest, DesktopLayoutValidityTable) {
    struct Case {
        QStringList stored;
        bool valid;
    };
    const Case cases[] = {
        {{"Windowed", "1", "1920", "1080", "-10", "20"}, true},
        {{"FullscreenOneMonitor", "0", "800", "600", "0", "0"}, true},
        {{"FullscreenAllMonitors", "255", "65535", "1", "-32768", "32767"}, true},
        {{"InTransition", "1", "1920", "1080", "0", "0"}, false},
        {{"Uninitialized", "1", "1920", "1080", "0", "0"}, false},
        {{"windowed", "1", "1920", "1080", "0", "0"}, false},
        {{"Windowed", "256", "1920", "1080", "0", "0"}, false},
        {{"Windowed", "1", "70000", "1080", "0", "0"}, false},
        {{"Windowed", "1", "-1", "1080", "0", "0"}, false},
        {{"Windowed", "1", "1920", "1080", "40000", "0"}, false},
        {{"Windowed", "1", "1920", "1080", "0", "y"}, false},
        {{"Windowed", "0", "1", "65535", "0", "0"}, true},
        {{"Windowed", "1", "1920", "-1", "0", "0"}, false},
        {{"Windowed", "1", "1920", "65536", "0", "0"}, false},
        {{"Windowed", "1", "1920", "1080", "0", "40000"}, false},
        {{"Windowed", "1", "1920", "1080", "0", "-32769"}, false},
    };
    ConnectionHistory history(file(), hooks());
    for (const auto& c : cases) {
        file_->setValue("DesktopLayout", c.stored);
        lines_.clear();
        const SavedDesktopLayout read = history.getDesktopLayout();
        ASSERT_EQ(lines_.size(), 1u) << c.stored.join(',').toStdString();
        if (c.valid) {
            EXPECT_EQ(toStoredList(read), c.stored);
        } else {
            EXPECT_EQ(read, SavedDesktopLayout{}) << c.stored.join(',').toStdString();
            EXPECT_EQ(lines_[0].text, "Desktop layout invalid - returning default");
        }
    }
    // A list of fewer than six places holds no layout, to the stored form's reader too.
    EXPECT_EQ(desktopLayoutFromStoredList({"Windowed", "1", "1920", "1080", "-10"}), std::nullopt);
    // Places after the sixth are not read and do not spoil the layout.
    file_->setValue("DesktopLayout",
                    QStringList{"Windowed", "1", "1920", "1080", "-10", "20", "later"});
    EXPECT_EQ(toStoredList(history.getDesktopLayout()),
              (QStringList{"Windowed", "1", "1920", "1080", "-10", "20"}));
    file_->setValue("DesktopLayout", QStringList{"Windowed", "1", "1920", "1080", "-10", "20"});
    lines_.clear();
    const SavedDesktopLayout read = history.getDesktopLayout();
    EXPECT_EQ(read.x, -10);
    EXPECT_EQ(read.y, 20);
    EXPECT_EQ(
        lines_[0].text,
        "Desktop layout: state = Windowed, monitorId = 1, sizes = 1920x1080, position = -10,20");
}

TEST_F(ConnectionHistoryTest, MissingLayoutFollowsTheConfiguredResolution) {
    {
        ConnectionHistory history(file(), hooks());
        EXPECT_EQ(history.getDesktopLayout(), SavedDesktopLayout{});
        EXPECT_EQ(lines_.back().text, "Desktop layout not found - returning default");
    }
    lines_.clear();
    ConnectionHistoryHooks h = hooks();
    h.desktopResolution = [](uint32_t* w, uint32_t* height) {
        *w = 1920;
        *height = 1080;
        return true;
    };
    h.windowFrameHeight = [] { return 21; };
    ConnectionHistory history(file(), h);
    const SavedDesktopLayout layout = history.getDesktopLayout();
    EXPECT_EQ(layout.state, DesktopLayoutState::Uninitialized);
    EXPECT_EQ(layout.width, 1920);
    EXPECT_EQ(layout.height, 1101);
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(
        lines_[0].text,
        "Using preferred desktop resolution 1920x1080 for default desktop layout size 1920x1101");
}

TEST_F(ConnectionHistoryTest, SaveStoresOnlySettledChangedLayouts) {
    ConnectionHistory history(file(), hooks());
    for (auto state : {DesktopLayoutState::Uninitialized, DesktopLayoutState::InTransition}) {
        history.saveDesktopLayout({state, 1, 1024, 768, 5, 5});
    }
    EXPECT_FALSE(file_->contains("DesktopLayout"));
    EXPECT_TRUE(lines_.empty());

    const SavedDesktopLayout layout{
        DesktopLayoutState::FullscreenOneMonitor, 2, 2560, 1440, -2560, 0};
    history.saveDesktopLayout(layout);
    EXPECT_EQ(raw("DesktopLayout").toStringList(),
              (QStringList{"FullscreenOneMonitor", "2", "2560", "1440", "-2560", "0"}));
    EXPECT_EQ(lines_.back().text,
              "Desktop layout: saving: state = FullscreenOneMonitor, monitorId = 2, sizes = "
              "2560x1440, position = -2560,0");

    history.saveDesktopLayout(layout);
    EXPECT_EQ(lines_.back().text,
              "Desktop layout: unchanged: state = FullscreenOneMonitor, monitorId = 2, sizes = "
              "2560x1440, position = -2560,0");
    EXPECT_EQ(history.getDesktopLayout(), layout);
}

TEST(DesktopLayoutStateNames, LookupsAreExactBothWays) {
    EXPECT_EQ(desktopLayoutStateFromName("FullscreenAllMonitors"),
              DesktopLayoutState::FullscreenAllMonitors);
    EXPECT_EQ(desktopLayoutStateFromName("windowed"), DesktopLayoutState::Uninitialized);
    EXPECT_EQ(desktopLayoutStateFromName("Windowed "), DesktopLayoutState::Uninitialized);
    EXPECT_EQ(desktopLayoutStateName(DesktopLayoutState::InTransition), "InTransition");
    EXPECT_EQ(desktopLayoutStateName(0), "Uninitialized");
    EXPECT_EQ(desktopLayoutStateName(5), "");
    EXPECT_EQ(desktopLayoutStateName(-1), "");
}

using ConnectionHistoryInStore = settings_testing::SettingsTest;

TEST_F(ConnectionHistoryInStore, DefaultLayoutTakesTheStoresClampedResolution) {
    SettingsManager store(options());
    EXPECT_EQ(store.history().getDesktopLayout(), SavedDesktopLayout{});

    store.setDesktopResolution(5000, 3000, false);
    const SavedDesktopLayout layout = store.history().getDesktopLayout();
    EXPECT_EQ(layout.state, DesktopLayoutState::Uninitialized);
    EXPECT_EQ(layout.width, 3840);
    EXPECT_EQ(layout.height, 2160);  // no widget application: the frame adds nothing

    store.history().saveDesktopLayout({DesktopLayoutState::Windowed, 0, 1280, 720, 10, 10});
    QSettings info(store.connectionInfoFileName(), QSettings::IniFormat);
    EXPECT_EQ(info.value("DesktopLayout").toStringList(),
              (QStringList{"Windowed", "0", "1280", "720", "10", "10"}));
}

TEST_F(ConnectionHistoryInStore, ReplaceAndSaveUseTheStoresOwnOperations) {
    // A derived store whose list and layout come from elsewhere.
    struct Derived : SettingsManager {
        using SettingsManager::SettingsManager;
        std::vector<SavedConnection> readSavedConnections() const override {
            return {record("a"), record("b")};
        }
        SavedDesktopLayout getDesktopLayout() const override { return current; }
        SavedDesktopLayout current{DesktopLayoutState::Windowed, 0, 1024, 768, 0, 0};
    } store(options());

    store.replaceSavedConnection(record("b"), record("B"));
    EXPECT_EQ(names(store.history().readSavedConnections()), (std::vector<QString>{"a", "B"}));

    store.saveDesktopLayout(store.current);  // equal to the derived store's current layout
    EXPECT_FALSE(store.connectionInfoSettings()->contains("DesktopLayout"));
    store.saveDesktopLayout({DesktopLayoutState::FullscreenAllMonitors, 0, 1024, 768, 0, 0});
    EXPECT_EQ(store.connectionInfoSettings()->value("DesktopLayout").toStringList().front(),
              "FullscreenAllMonitors");
}

// Two clients over one connection-information file, each making many changes of its own with
// a handle of its own each time: every change of either is in the file at the end.
constexpr const char* kChildFile = "VORNA_HISTORY_CHILD_FILE";
constexpr const char* kChildPrefix = "VORNA_HISTORY_CHILD_PREFIX";
constexpr const char* kChildChange = "VORNA_HISTORY_CHILD_CHANGE";
// Both lists together stay within the hundred saved connections kept.
constexpr int kChangesPerProcess = 45;

TEST(ConnectionHistoryAcrossProcesses, ChildMakesItsChanges) {
    const char* path = std::getenv(kChildFile);
    const char* prefix = std::getenv(kChildPrefix);
    const char* change = std::getenv(kChildChange);
    if (path == nullptr || prefix == nullptr || change == nullptr) {
        GTEST_SKIP() << "run by the tests of two processes";
    }
    // The settings store, as the client and the configuration tool save a connection through
    // it; one for the whole run, as a client keeps it.
    SettingsOptions options;
    options.paths = {QFileInfo(path).path() + "/user", QFileInfo(path).path() + "/system"};
    options.log = [](SettingsLogLevel, int, const std::string&) {};
    options.wait = [](std::chrono::milliseconds) {};
    options.productType = "debian";
    options.coreConfig = [](const char*, uint32_t*) { return QUIL_ERR_FAILURE; };
    std::optional<SettingsManager> store;
    if (std::string(change) == "store") {
        store.emplace(options);
    }
    // Both children start their changes together, once the test tells them to.
    std::string go;
    std::getline(std::cin, go);
    for (int i = 0; i < kChangesPerProcess; ++i) {
        const QString name = QString("%1%2").arg(prefix).arg(i);
        auto file = std::make_shared<QSettings>(QString(path), QSettings::IniFormat);
        if (std::string(change) == "key") {
            file->setValue("keys/" + name, i);
        } else if (store) {
            store->replaceSavedConnection(SavedConnection{}, record(name));
        } else {
            ConnectionHistory history(file);
            history.replaceSavedConnection(SavedConnection{}, record(name));
        }
        ASSERT_EQ(writeSettingsFileWhole(*file), QSettings::NoError);
    }
}

// Runs two children making `change`s to one file; the file's path.
QString runTwoChildren(const QTemporaryDir& home, const char* change) {
    const QString path = home.path() + "/Vorna Client Connection Info.ini";
    std::vector<std::vector<std::string>> environments;
    for (const char* prefix : {"a", "b"}) {
        environments.push_back({std::string(kChildFile) + "=" + path.toStdString(),
                                std::string(kChildPrefix) + "=" + prefix,
                                std::string(kChildChange) + "=" + change});
    }
    auto children = vorna::testing::startThisTest(
        "ConnectionHistoryAcrossProcesses.ChildMakesItsChanges", environments);
    for (auto& child : children) {
        EXPECT_TRUE(child->started());
        child->writeInput("go\n");
    }
    EXPECT_EQ(vorna::testing::childrenFailures(children, std::chrono::minutes(5)), "");
    return path;
}

// Each write takes in what another process wrote meanwhile, also a write of the same size in
// the same tick of the file system's clock.
TEST(ConnectionHistoryAcrossProcesses, KeysSetByTwoProcessesAllStay) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QSettings file(runTwoChildren(home, "key"), QSettings::IniFormat);
    file.beginGroup("keys");
    EXPECT_EQ(file.childKeys().size(), 2 * kChangesPerProcess);
}

TEST(ConnectionHistoryAcrossProcesses, ConnectionsSavedByTwoProcessesAllStay) {
    for (const char* change : {"connection", "store"}) {
        SCOPED_TRACE(change);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        QString path = runTwoChildren(home, change);
        if (std::string(change) == "store") {
            path = home.path() + "/user/Quillmar/Vorna Client Connection Info.ini";
        }
        ConnectionHistory history(std::make_shared<QSettings>(path, QSettings::IniFormat));
        const std::vector<QString> saved = names(history.readSavedConnections());
        EXPECT_EQ(std::set<QString>(saved.begin(), saved.end()).size(), 2u * kChangesPerProcess);
    }
}

}  // namespace
