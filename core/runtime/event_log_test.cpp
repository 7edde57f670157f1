#include "core/runtime/event_log.h"

#include <fcntl.h>
#include <printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/event_log_test_fixture.h"
#include "core/runtime/event_log_testing.h"
#include "core/runtime/rtos_clock.h"
#include "core/runtime/system_info.h"
#include "platform/async_file_fake.h"
#include "platform/known_folders_fake.h"
#include "platform/provider.h"
#include "platform/system_info_fake.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/scoped_env.h"

#include "testing/support/temp_folder.h"
#include "testing/support/user_locale.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

int64_t dateUtcSeconds() {
    return std::strtoll(vorna::testing::runCommand("date -u +%s").output.c_str(), nullptr, 10);
}

// The command's first line of output.
std::string shell(const std::string& command) {
    const auto lines = vorna::testing::runCommand(command).lines();
    return lines.empty() ? std::string() : lines.front();
}

TEST_F(EventLogTest, FileNameFolderAndLineFormatAreExact) {
    int64_t before = dateUtcSeconds();
    openToFile("fmt_app");
    std::string path = quil_event_get_log_file_path();
    char pid[16];
    std::snprintf(pid, sizeof pid, "%04x", static_cast<unsigned>(getpid()));
    std::regex name(std::regex_replace(dir_, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                    R"(fmt_app_\d{4}_\d\d_\d\dT\d\d_\d\d_\d\dZ_0000)" + pid + R"(\.txt)");
    EXPECT_TRUE(std::regex_match(path, name)) << path;
    EXPECT_EQ(std::string(quil_event_get_log_dir()), dir_);

    ASSERT_EQ(quil_event_set_session_log_id("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), 0);
    EXPECT_EQ(
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_SESS, 1, -501, "state %s\nnext\rline", "up"),
        0);
    std::string text = readFile(path);  // may still be empty: the writer runs on its own time
    auto lines = closeAndReadLines();
    int64_t after = dateUtcSeconds();
    (void)text;

    auto hits = linesWith(lines, "state up");
    ASSERT_EQ(hits.size(), 1u);
    std::smatch m;
    std::regex format(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z (.*))");
    ASSERT_TRUE(std::regex_match(hits[0], m, format)) << hits[0];
    EXPECT_EQ(
        m[8].str(),
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 LVL:1 RC:-501       MGMT_SESS :state up next line");

    struct tm utc {};
    utc.tm_year = std::stoi(m[1]) - 1900;
    utc.tm_mon = std::stoi(m[2]) - 1;
    utc.tm_mday = std::stoi(m[3]);
    utc.tm_hour = std::stoi(m[4]);
    utc.tm_min = std::stoi(m[5]);
    utc.tm_sec = std::stoi(m[6]);
    int64_t stamp = timegm(&utc);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);

    std::string raw = readFile(path);
    EXPECT_EQ(raw.find('\n'), raw.find("\r\n") + 1) << "every line ends in CR LF";
    size_t bareLf = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        bareLf += raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r');
    }
    EXPECT_EQ(bareLf, 0u);
    EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n");
}

// A line's stamp is the entry's wall-clock time to the millisecond, also on a whole second and
// before 1970, where the millisecond still counts up from the second before.
TEST_F(EventLogTest, StampsShowTheMillisecondOfTheirSecond) {
    const struct {
        int64_t wallMs;
        const char* stamp;
    } cases[] = {
        {1767225600000, "2026-01-01T00:00:00.000Z "},
        {1767225600999, "2026-01-01T00:00:00.999Z "},
        {-1500, "1969-12-31T23:59:58.500Z "},
    };
    for (const auto& c : cases) {
        quil_rtos_test_clock_config clock = quil_rtos_test_clock_defaults();
        clock.wall_start_ms = c.wallMs;
        quil_rtos_test_clock_install(&clock);
        openToFile();
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "stamped");
        const auto hits = linesWith(closeAndReadLines(), ":stamped");
        quil_rtos_test_clock_reset();
        ASSERT_EQ(hits.size(), 1u) << c.wallMs;
        EXPECT_THAT(hits[0], ::testing::StartsWith(c.stamp)) << c.wallMs;
    }
}

TEST_F(EventLogTest, ResultCodeAndCategoryArePaddedAsInTheTable) {
    openToFile();
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_PERF_PROVIDER_DLL, 0, 0, "wide");
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_TLV, 2, 7, "narrow");
    auto lines = closeAndReadLines();
    ASSERT_EQ(linesWith(lines, ":wide").size(), 1u);
    EXPECT_THAT(linesWith(lines, ":wide")[0], HasSubstr(" LVL:0 RC:   0 PERF_PROVIDER_DLL :wide"));
    EXPECT_THAT(linesWith(lines, ":narrow")[0],
                HasSubstr(" LVL:2 RC:   7             TLV :narrow"));
}

TEST_F(EventLogTest, BannerOpensEveryFile) {
    auto p = params("banner_app");
    p.system_info = true;
    ASSERT_EQ(quil_event_init(&p), 0);
    auto lines = closeAndReadLines();
    ASSERT_GE(lines.size(), 6u);
    auto tail = [](const std::string& line) { return line.substr(line.find(" :") + 2); };
    EXPECT_THAT(lines[0], HasSubstr(" LVL:0 RC:   0          COMMON :"));
    EXPECT_THAT(tail(lines[0]),
                ::testing::StartsWith("Quillmar Module name = Zo Solvane Vorna Client, PID = " +
                                      std::to_string(getpid()) + ", Version Number = "));
    EXPECT_THAT(tail(lines[0]), HasSubstr(", Internal product version = "));
    EXPECT_THAT(tail(lines[1]), ::testing::StartsWith("local time "));
    EXPECT_EQ(tail(lines[2]), "-- banner_app begins.");
    EXPECT_EQ(tail(lines[3]), "--------------------------");
    EXPECT_EQ(tail(lines[4]), "**** System Info");
    size_t end = 5;
    while (end < lines.size() && tail(lines[end]) != "**** ") {
        EXPECT_FALSE(tail(lines[end]).empty());
        ++end;
    }
    EXPECT_LT(end, lines.size()) << "the system-information block ends with \"**** \"";
    EXPECT_GT(end, 5u) << "the system-information block has lines";
}

// Each line of the system information is an entry of its own, all of them, in order.
TEST_F(EventLogTest, BannerWritesEveryLineOfTheSystemInformation) {
    vorna::platform::FakeSystemInfo system;
    system.os = vorna::platform::OsVersion{"Test OS with a name long enough to matter", 1, 2, 3};
    system.memory = vorna::platform::MemoryStatus{};
    vorna::platform::ScopedProvider<vorna::platform::ISystemInfo> installed{system};
    char text[1024] = {};
    ASSERT_EQ(quil_util_get_system_info(text, sizeof text), 0);
    std::vector<std::string> expected;
    std::istringstream pieces(text);
    for (std::string piece; std::getline(pieces, piece);) expected.push_back(piece);
    ASSERT_GT(expected.size(), 3u);

    auto p = params("sysinfo_app");
    p.system_info = true;
    ASSERT_EQ(quil_event_init(&p), 0);
    const auto lines = closeAndReadLines();
    const auto begin = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.ends_with(" COMMON :**** System Info");
    });
    ASSERT_NE(begin, lines.end());
    std::vector<std::string> block;
    for (auto it = begin + 1; it != lines.end() && !it->ends_with(" COMMON :**** "); ++it) {
        const size_t at = it->find(" COMMON :");
        ASSERT_NE(at, std::string::npos) << *it;
        block.push_back(it->substr(at + sizeof " COMMON :" - 1));
    }
    EXPECT_EQ(block, expected);
}

struct ZoneCase {
    const char* zone;
    const char* offset;
    int32_t west;
    uint8_t hours;
    uint8_t minutes;
};

// Printed by its zone: gtest's byte dump of the case would read its unset padding.
void PrintTo(const ZoneCase& c, std::ostream* out) {
    *out << c.zone;
}

class EventLogZoneTest : public EventLogTest, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(EventLogZoneTest, BannerShowsTheLocalTimeWithTheZonesOffset) {
    const ZoneCase& zone = GetParam();
    setenv("TZ", zone.zone, 1);
    tzset();
    openToFile();
    auto lines = closeAndReadLines();
    // The offset in effect now, as date(1) reports it.
    std::string expected = shell(std::string("TZ=") + zone.zone + " date +%:z");
    ASSERT_GE(lines.size(), 2u);
    std::smatch m;
    std::regex local(R"(.*:local time (\d{4}-\d\d-\d\dT\d\d:\d\d):\d\d\.\d{3}([+-]\d\d:\d\d)$)");
    ASSERT_TRUE(std::regex_match(lines[1], m, local)) << lines[1];
    EXPECT_EQ(m[2].str(), expected);
    std::string nowLocal = shell(std::string("TZ=") + zone.zone + " date +%Y-%m-%dT%H:%M");
    std::string minuteLater =
        shell(std::string("TZ=") + zone.zone + " date -d '-1 min' +%Y-%m-%dT%H:%M");
    EXPECT_TRUE(m[1].str() == nowLocal || m[1].str() == minuteLater) << m[1] << " vs " << nowLocal;

    quil_event_utc_offset offset{};
    ASSERT_EQ(quil_event_get_utc_offset(&offset), 0);
    EXPECT_EQ(offset.west, zone.west);
    EXPECT_EQ(offset.hours, zone.hours);
    EXPECT_EQ(offset.minutes, zone.minutes);
    EXPECT_EQ(offset.seconds, 0);
    unsetenv("TZ");
    tzset();
}

INSTANTIATE_TEST_SUITE_P(OddOffsets, EventLogZoneTest,
                         ::testing::Values(ZoneCase{"Asia/Kolkata", "+05:30", 0, 5, 30},
                                           ZoneCase{"America/St_Johns", "-03:30", 1, 3, 30},
                                           ZoneCase{"UTC", "+00:00", 0, 0, 0}),
                         [](const auto& info) {
                             std::string name = info.param.zone;
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(EventLogUtcOffset, NoPlaceForTheOffsetIsRefused) {
    EXPECT_EQ(quil_event_get_utc_offset(nullptr), QUIL_ERR_NULL_PTR);
}

// An offset with seconds is written to the minute: above 30 seconds rounds up, into the hour
// at 60 minutes. The zones are POSIX rules, whose offsets count west of UTC.
TEST_F(EventLogTest, BannerOffsetSecondsRoundTheMinutes) {
    struct Case {
        const char* zone;
        const char* written;
    };
    const Case cases[] = {
        {"XYZ-0:59:45", "+01:00"},
        {"XYZ-0:59:30", "+00:59"},
        {"XYZ+5:29:31", "-05:30"},
        {"XYZ+10:59:59", "-11:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        setenv("TZ", c.zone, 1);
        tzset();
        openToFile();
        const auto lines = closeAndReadLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(lines[1].ends_with(c.written)) << lines[1];
    }
    unsetenv("TZ");
    tzset();
}

// The banner's local time at the calendar's edges: before 1970, at and past 2^31 seconds, on
// a leap day, on either side of a change to daylight saving, in zones a quarter of an hour off
// the hour. Expected texts are date(1)'s for the same instant and zone.
TEST_F(EventLogTest, BannerLocalTimeAtTheCalendarsEdges) {
    const struct {
        const char* zone;
        int64_t wallMs;
        const char* local;
    } cases[] = {
        {"UTC", -1, "1969-12-31T23:59:59.999+00:00"},
        {"UTC", -86400001, "1969-12-30T23:59:59.999+00:00"},
        {"Asia/Kathmandu", -1500, "1970-01-01T05:29:58.500+05:30"},
        {"Asia/Kathmandu", 2147483647999, "2038-01-19T08:59:07.999+05:45"},
        {"Asia/Kathmandu", 2147483648000, "2038-01-19T08:59:08.000+05:45"},
        {"Pacific/Chatham", 1709164800250, "2024-02-29T13:45:00.250+13:45"},
        {"America/St_Johns", 1710048599000, "2024-03-10T01:59:59.000-03:30"},
        {"America/St_Johns", 1710048600000, "2024-03-10T03:00:00.000-02:30"},
        {"America/St_Johns", 4102444800000, "2099-12-31T20:30:00.000-03:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.wallMs));
        const vorna::testing::ScopedEnv tz("TZ", c.zone);
        quil_rtos_test_clock_config clock = quil_rtos_test_clock_defaults();
        clock.wall_start_ms = c.wallMs;
        quil_rtos_test_clock_install(&clock);
        openToFile();
        const auto lines = closeAndReadLines();
        quil_rtos_test_clock_reset();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_THAT(lines[1], ::testing::EndsWith(std::string(" COMMON :local time ") + c.local));
    }
    tzset();  // back to the zone of the environment restored
}

// A program that takes up the user's locale (a Qt program's start does) must not have the log
// write numbers in it: the lines are read by tools that expect a decimal point.
class EventLogInUserLocale : public EventLogTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(EventLogInUserLocale, NumbersKeepTheDecimalPoint) {
    vorna::testing::UserLocale locale(GetParam());
    if (!locale.active()) GTEST_SKIP() << locale.why();
    openToCallback();
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "rate=%4.2f avg=%g big=%d", 1.5, 0.25,
                            1234567);
    auto captured = closeAndCapture();
    ASSERT_FALSE(captured.empty());
    EXPECT_EQ(captured.back().message, "rate=1.50 avg=0.25 big=1234567");
}

INSTANTIATE_TEST_SUITE_P(Locales, EventLogInUserLocale,
                         ::testing::Values("de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.ISO-8859-1"));

TEST_F(EventLogTest, LongMessagesAreCutToTheEntrySize) {
    openToCallback();
    std::string message(600, 'm');
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "%s", message.c_str());
    auto captured = closeAndCapture();
    ASSERT_FALSE(captured.empty());
    EXPECT_EQ(captured.back().message, std::string(511, 'm'));
}

TEST_F(EventLogTest, LongFileLinesKeep509CharactersAndCrLf) {
    openToFile();
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "%s", std::string(600, 'q').c_str());
    std::string path = quil_event_get_log_file_path();
    quil_event_log_exit();
    std::string raw = readFile(path);
    size_t start = raw.find("qqqq");
    ASSERT_NE(start, std::string::npos);
    size_t lineStart = raw.rfind("\r\n", start) + 2;
    size_t lineEnd = raw.find("\r\n", start) + 2;
    EXPECT_EQ(lineEnd - lineStart, 511u);
}

// Whether the text is whole UTF-8: every character complete, none cut short at its end.
bool isWholeUtf8(const std::string& text) {
    size_t expected = 0;
    for (unsigned char c : text) {
        if (expected > 0) {
            if ((c & 0xC0) != 0x80) return false;
            --expected;
        } else if (c >= 0xF0) {
            expected = 3;
        } else if (c >= 0xE0) {
            expected = 2;
        } else if (c >= 0xC0) {
            expected = 1;
        } else if (c >= 0x80) {
            return false;
        }
    }
    return expected == 0;
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string kTwoByteCharacter = "\xC3\xA9";  // e acute

// The cut at 511 bytes lands inside a two-byte character: the character goes, not just its
// first byte. So it does for a text of exactly 512 bytes, one byte over the room.
TEST_F(EventLogTest, LongMessagesAreCutBeforeACharacterTheyWouldSplit) {
    openToCallback();
    for (int characters : {300, 256}) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "%s",
                                repeated(kTwoByteCharacter, characters).c_str());
    }
    auto captured = closeAndCapture();
    ASSERT_GE(captured.size(), 2u);
    EXPECT_EQ(captured[captured.size() - 2].message, repeated(kTwoByteCharacter, 255));
    EXPECT_EQ(captured.back().message, repeated(kTwoByteCharacter, 255));
}

// The same for the wider characters: the cut at 511 bytes falls after the first byte of a
// three-byte character (511 = 3 * 170 + 1) and after three bytes of a four-byte one
// (511 = 4 * 127 + 3).
TEST_F(EventLogTest, LongMessagesKeepOnlyWholeCharactersOfEveryWidth) {
    struct Case {
        std::string character;
        int kept;
    };
    const Case cases[] = {{"\xE2\x82\xAC", 170}, {"\xF0\x9F\x98\x80", 127}};  // U+20AC, U+1F600
    openToCallback();
    for (const Case& c : cases) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "%s",
                                repeated(c.character, 200).c_str());
    }
    auto captured = closeAndCapture();
    ASSERT_GE(captured.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(captured[captured.size() - 2 + i].message, repeated(c.character, c.kept))
            << c.character.size() << "-byte characters";
    }
}

TEST_F(EventLogTest, FileAndConsoleLinesCutBeforeACharacterTheyWouldSplit) {
    auto p = params();
    p.console = true;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(quil_event_init(&p), 0);
    // The line's prefix is 93 bytes: the console line's cut (510 bytes) falls inside a
    // two-byte character of the second message, the file line's (509) inside one of the first.
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "a%s",
                            repeated(kTwoByteCharacter, 300).c_str());
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "%s",
                            repeated(kTwoByteCharacter, 300).c_str());
    std::string path = quil_event_get_log_file_path();
    quil_event_log_exit();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> console;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string line = out.substr(start, end - start);
        if (line.find(kTwoByteCharacter) != std::string::npos) console.push_back(line);
    }
    auto file = linesWith(crlfLines(readFile(path)), kTwoByteCharacter);
    ASSERT_EQ(console.size(), 2u);
    ASSERT_EQ(file.size(), 2u);
    for (const auto& line : console) {
        EXPECT_TRUE(isWholeUtf8(line)) << line;
        EXPECT_LE(line.size() + 1, 511u);
    }
    for (const auto& line : file) {
        EXPECT_TRUE(isWholeUtf8(line)) << line;
        EXPECT_LE(line.size() + 2, 511u);
    }
    EXPECT_EQ(console[1].size() + 1, 510u) << "a split character is all a cut line gives up";
    EXPECT_EQ(file[0].size() + 2, 510u);
}

TEST_F(EventLogTest, ConsoleLinesEndInLineFeedOnly) {
    auto p = params();
    p.console = true;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(quil_event_init(&p), 0);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "to the console");
    std::string path = quil_event_get_log_file_path();
    quil_event_log_exit();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("CLIENT :to the console\n"));
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_THAT(readFile(path), HasSubstr("CLIENT :to the console\r\n"));
}

struct FilterCase {
    uint32_t mode;
    int32_t categoryLevel;  // -1: leave at 5
    int32_t level;
    bool written;
};

// Printed field by field: gtest's byte dump of the case would read its unset padding.
void PrintTo(const FilterCase& c, std::ostream* out) {
    *out << "mode " << c.mode << ", category level " << c.categoryLevel << ", level " << c.level
         << (c.written ? ", written" : ", not written");
}

class EventLogFilterTest : public EventLogTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(EventLogFilterTest, EntryIsWrittenWhenItsLevelIsWithinTheEffectiveLevel) {
    const FilterCase& c = GetParam();
    openToCallback();
    ASSERT_EQ(quil_event_set_filter_mode(c.mode), 0);
    if (c.categoryLevel >= 0) {
        ASSERT_EQ(quil_event_set_category_log_level(QUIL_EVENT_CAT_MGMT_IMG, c.categoryLevel), 0);
    }
    EXPECT_EQ(mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_MGMT_IMG, c.level, 0, "probe"), 0);
    auto captured = closeAndCapture();
    bool written = false;
    for (const auto& e : captured) {
        written = written || e.message == "probe";
    }
    EXPECT_EQ(written, c.written);
}

INSTANTIATE_TEST_SUITE_P(Table, EventLogFilterTest,
                         ::testing::Values(FilterCase{2, -1, 3, false}, FilterCase{3, -1, 3, true},
                                           FilterCase{2, 3, 3, true}, FilterCase{3, 0, 3, true},
                                           FilterCase{0, -1, 0, true}, FilterCase{0, -1, 1, false},
                                           FilterCase{0, 4, 4, true}, FilterCase{2, 5, 2, true},
                                           FilterCase{1, 2, 3, false},
                                           FilterCase{3, -1, 4, false}));

TEST_F(EventLogTest, BadCategoryOrLevelIsRejectedAndLevelFiveIsNeverWritten) {
    EXPECT_EQ(mQUIL_EVENT_LOG_MESSAGE(171, 0, 0, "closed log"), 0);
    openToCallback();
    ASSERT_EQ(quil_event_set_category_log_level(0, 5), QUIL_OK);
    EXPECT_EQ(mQUIL_EVENT_LOG_MESSAGE(171, 0, 0, "x"), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(mQUIL_EVENT_LOG_MESSAGE(-1, 0, 0, "x"), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(mQUIL_EVENT_LOG_MESSAGE(1, 6, 0, "x"), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(mQUIL_EVENT_LOG_MESSAGE(1, 5, 0, "five"), 0);
    EXPECT_EQ(mQUIL_EVENT_LOG_MESSAGE(1, -1, 0, "negative"), 0);
    auto captured = closeAndCapture();
    for (const auto& e : captured) {
        EXPECT_NE(e.message, "x");
        EXPECT_NE(e.message, "five");
        EXPECT_NE(e.message, "negative");
    }
}

TEST_F(EventLogTest, FilterModeAndCategoryLevelSetters) {
    openToCallback();
    EXPECT_EQ(quil_event_get_filter_mode(), 2u);
    EXPECT_EQ(quil_event_set_filter_mode(5), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_event_get_filter_mode(), 2u);
    EXPECT_EQ(quil_event_set_filter_mode(4), 0);
    EXPECT_EQ(quil_event_get_filter_mode(), 3u);
    EXPECT_EQ(quil_event_set_category_log_level(0, 4), 0);
    for (uint32_t c = 0; c < QUIL_EVENT_CAT_MAX; ++c) {
        ASSERT_EQ(quil_event_get_category_log_level(c), 4) << c;
    }
    EXPECT_EQ(quil_event_set_category_log_level(171, 0), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_event_set_category_log_level(1, 6), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_event_set_category_log_level(7, 1), 0);
    EXPECT_EQ(quil_event_get_category_log_level(7), 1);
    EXPECT_EQ(quil_event_get_category_log_level(8), 4);
    EXPECT_EQ(quil_event_get_category_log_level(QUIL_EVENT_CAT_MAX), QUIL_ERR_INVALID_ARG);

    auto captured = closeAndCapture();
    std::vector<std::string> common;
    for (const auto& e : captured) {
        if (e.category == "COMMON" && e.message.find("event_filter_mode") != std::string::npos) {
            common.push_back(e.message);
            EXPECT_EQ(e.level, 0);
        }
    }
    EXPECT_THAT(common, ::testing::ElementsAre("vorna.event_filter_mode cannot be set equal to 4",
                                               "Setting vorna.event_filter_mode to 3"));
}

TEST_F(EventLogTest, SessionLogIdRejectsBadValuesAndStandsInLaterLines) {
    openToCallback();
    const char* good = "12345678-1234-1234-1234-123456789abc";
    EXPECT_EQ(quil_event_set_session_log_id(good), 0);
    EXPECT_EQ(quil_event_set_session_log_id("12345678-1234-1234-1234-123456789ab"),
              QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_event_set_session_log_id(nullptr), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_event_set_session_log_id("00000000-0000-0000-0000-000000000000"),
              QUIL_ERR_INVALID_ARG);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "with id");
    // The writer reads the id when it writes the line, so let it catch up first.
    ASSERT_TRUE(quil_event_log_wait_ring_empty(10000));
    quil_event_reset_session_log_id();
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "after reset");
    auto captured = closeAndCapture();

    std::vector<std::string> texts;
    for (const auto& e : captured) {
        if (e.category == "COMMON" && e.message.rfind("quil_event_", 0) == 0) {
            texts.push_back(e.message);
        }
        if (e.message == "with id") {
            EXPECT_EQ(e.sessionId, good);
        }
        if (e.message == "after reset") {
            EXPECT_EQ(e.sessionId, "00000000-0000-0000-0000-000000000000");
        }
    }
    EXPECT_THAT(texts,
                ::testing::ElementsAre(
                    "quil_event_set_session_log_id: old 00000000-0000-0000-0000-000000000000 new " +
                        std::string(good),
                    "quil_event_set_session_log_id: length session_log_id string "
                    "(12345678-1234-1234-1234-123456789ab) 35 != 36.",
                    "quil_event_set_session_log_id: session_log_id is NULL. ignoring",
                    "quil_event_set_session_log_id: attempt to set default value "
                    "(00000000-0000-0000-0000-000000000000).",
                    "quil_event_reset_session_log_id"));
}

// The id stands in every line, so only a UUID's characters are taken: anything else could
// end a line and forge the next one. A rejected text is shown with '?' in their place.
TEST_F(EventLogTest, SessionLogIdTakesOnlyHexDigitsAndHyphens) {
    openToCallback();
    const char* good = "ABCDEF01-2345-6789-abcd-ef0123456789";
    ASSERT_EQ(quil_event_set_session_log_id(good), 0);
    struct Case {
        std::string id;
        std::string shown;  // in the rejection line
    } cases[] = {
        {"1234567\r\n2026-01-01T00:00:00.000Z 00", "1234567??2026-01-01?00?00?00?000??00"},
        {"12345678-1234-1234-1234-12345678\n\n\n\n", "12345678-1234-1234-1234-12345678????"},
        {"12345678 1234-1234-1234-123456789abc", "12345678?1234-1234-1234-123456789abc"},
        {"g2345678-1234-1234-1234-123456789abc", "?2345678-1234-1234-1234-123456789abc"},
        {"12345678_1234-1234-1234-123456789ab\x7f", "12345678?1234-1234-1234-123456789ab?"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.id.size(), 36u) << c.id;
        EXPECT_EQ(quil_event_set_session_log_id(c.id.c_str()), QUIL_ERR_INVALID_ARG) << c.shown;
        char now[QUIL_EVENT_SESSION_LOG_ID_LEN + 1];
        quil_event_get_session_log_id(now);
        EXPECT_STREQ(now, good);
    }
    // A text of the wrong length is not shown raw either.
    EXPECT_EQ(quil_event_set_session_log_id("abc\r\nforged"), QUIL_ERR_INVALID_ARG);
    auto captured = closeAndCapture();
    std::vector<std::string> rejections;
    for (const auto& e : captured) {
        EXPECT_EQ(e.message.find_first_of("\r\n"), std::string::npos) << e.message;
        if (e.message.rfind("quil_event_set_session_log_id: ", 0) == 0 &&
            e.code == QUIL_ERR_INVALID_ARG) {
            rejections.push_back(e.message);
        }
    }
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        expected.push_back("quil_event_set_session_log_id: session_log_id string (" + c.shown +
                           ") holds characters other than hexadecimal digits and hyphens.");
    }
    expected.push_back(
        "quil_event_set_session_log_id: length session_log_id string (abc??f???ed) 11 != 36.");
    EXPECT_EQ(rejections, expected);
}

TEST_F(EventLogTest, AppNameThatLeavesTheLogFolderIsRefused) {
    const std::string logs = dir_ + "a/b/logs/";
    fs::create_directories(logs);
    for (const char* name :
         {"../../escape", "..", ".", "sub/name", "/abs", "back\\slash", "trailing/"}) {
        quil_event_init_params p = params(name);
        p.log_folder = logs.c_str();
        EXPECT_EQ(quil_event_init(&p), QUIL_ERR_INVALID_ARG) << name;
        EXPECT_FALSE(quil_event_is_initialized()) << name;
    }
    EXPECT_FALSE(fs::exists(dir_ + "escape"));
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
    // Dots inside a name are fine.
    quil_event_init_params p = params("..v1.2");
    p.log_folder = logs.c_str();
    ASSERT_EQ(quil_event_init(&p), 0);
    EXPECT_EQ(std::string(quil_event_get_log_file_path()).rfind(logs + "..v1.2_", 0), 0u);
}

TEST_F(EventLogTest, LogFolderThatIsAFileIsReportedAndTheOpenLogGoesOn) {
    const std::string plain = dir_ + "plain";
    std::ofstream(plain) << "x";
    quil_event_init_params p = params();
    p.log_folder = plain.c_str();
    EXPECT_EQ(quil_event_init(&p), QUIL_ERR_FAILURE);
    EXPECT_FALSE(quil_event_is_initialized());
    for (const std::string& folder : {dir_, localDir_}) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            EXPECT_TRUE(!entry.is_regular_file() || entry.path() == plain)
                << entry.path();  // no log elsewhere
        }
    }

    openToFile("first");
    const std::string first = quil_event_get_log_file_path();
    EXPECT_EQ(quil_event_init(&p), QUIL_ERR_FAILURE);
    EXPECT_EQ(std::string(quil_event_get_log_file_path()), first);
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "still here");
    EXPECT_THAT(closeAndReadLines().back(), HasSubstr(":still here"));
}

// A log with a callback names the folder it was given, as given; the log file's name stays
// that of the last open that wrote a file.
TEST_F(EventLogTest, CallbackLogNamesTheGivenFolderAndKeepsTheLastFileName) {
    openToFile("file_app");
    const std::string file = quil_event_get_log_file_path();
    EXPECT_EQ(std::string(quil_event_get_log_dir()), dir_);
    const std::string given = dir_.substr(0, dir_.size() - 1);  // no final separator
    quil_event_init_params p = params();
    p.log_folder = given.c_str();
    p.callback = [](const quil_event_log_record*, void*) {};
    ASSERT_EQ(quil_event_init(&p), 0);
    EXPECT_EQ(std::string(quil_event_get_log_dir()), given);
    EXPECT_EQ(std::string(quil_event_get_log_file_path()), file);
}

// A log file that cannot be had leaves the log open without one: its lines reach standard
// output only, and the name chosen for the file is still handed out.
TEST_F(EventLogTest, LogWithoutItsFileWritesToTheConsoleOnly) {
    quil_event_log_set_file_hook([](std::unique_ptr<vorna::platform::IAsyncFile>) {
        return std::unique_ptr<vorna::platform::IAsyncFile>();
    });
    quil_event_init_params p = params("fileless");
    p.console = true;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(quil_event_init(&p), 0);
    EXPECT_TRUE(quil_event_is_initialized());
    EXPECT_EQ(mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "console only"), 0);
    quil_event_log_exit();
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("CLIENT :console only\n"));
    EXPECT_EQ(std::string(quil_event_get_log_file_path()).rfind(dir_ + "fileless_", 0), 0u);
}

// The second va_list entry point, called as a module's own variadic logger would.
int32_t userMessageBySecondEntry(int32_t category, int32_t level, int32_t code, uint32_t id, ...) {
    va_list args;
    va_start(args, id);
    const int32_t result = quil_event_log_user_msg_va2(category, level, code, id, args);
    va_end(args);
    return result;
}

TEST_F(EventLogTest, UserMessagesFallBackToLanguageZero) {
    openToCallback();
    static const char* const english[] = {"zero %d", "one %s", "two"};
    static const char* const german[] = {"null %d"};
    EXPECT_EQ(quil_event_register_user_msg_lut(89, 0, english, 3), 0);
    EXPECT_EQ(quil_event_register_user_msg_lut(89, 2, german, 1), 0);
    EXPECT_EQ(quil_event_set_language(2), 0);
    EXPECT_STREQ(quil_event_get_user_msg(89, 0), "null %d");
    EXPECT_STREQ(quil_event_get_user_msg(89, 1), "one %s");
    EXPECT_EQ(quil_event_get_user_msg(89, 3), nullptr);
    EXPECT_EQ(quil_event_get_user_msg(88, 0), nullptr);

    EXPECT_EQ(quil_event_log_user_msg(89, 1, -500, 0, 42), 0);
    EXPECT_EQ(quil_event_log_user_msg(89, 1, -500, 1, "arg"), 0);
    EXPECT_EQ(quil_event_log_user_msg(89, 1, -500, 20), 0);
    EXPECT_EQ(quil_event_log_user_msg(171, 1, 0, 0), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_event_log_user_msg(89, 5, 0, 0), 0);
    EXPECT_EQ(quil_event_log_user_msg(-1, 1, -500, 0), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_event_log_user_msg(89, -1, -500, 0, 7), 0) << "a level below 0 writes nothing";
    EXPECT_EQ(userMessageBySecondEntry(89, 1, -500, 1, "second entry"), 0);
    auto captured = closeAndCapture();
    std::vector<std::string> texts;
    for (const auto& e : captured) {
        if (e.category == "MGMT_SSIG") {
            texts.push_back(e.message);
            EXPECT_EQ(e.code, -500);
        }
    }
    EXPECT_THAT(texts, ::testing::ElementsAre("null 42", "one arg",
                                              "ERROR - could not get user msg for 89 : 20",
                                              "one second entry"));
}

TEST_F(EventLogTest, UserMessageRegistrationChecksItsArguments) {
    static const char* const texts[] = {"a", nullptr};
    EXPECT_EQ(quil_event_register_user_msg_lut(171, 0, texts, 1), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_event_register_user_msg_lut(1, 11, texts, 1), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_event_register_user_msg_lut(-1, 0, texts, 1), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_event_register_user_msg_lut(1, -1, texts, 1), QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_event_register_user_msg_lut(1, 0, nullptr, 1), QUIL_ERR_NULL_PTR);
    EXPECT_EQ(quil_event_register_user_msg_lut(1, 0, texts, 2), QUIL_ERR_NULL_PTR);
    EXPECT_EQ(quil_event_register_user_msg_lut(1, 0, texts, 1), 0);
    EXPECT_EQ(quil_event_set_language(11), QUIL_ERR_INVALID_ARG);
    // A category outside the table has no messages to look up.
    EXPECT_EQ(quil_event_get_user_msg(-1, 0), nullptr);
    EXPECT_EQ(quil_event_get_user_msg(QUIL_EVENT_CAT_MAX, 0), nullptr);
    EXPECT_EQ(quil_event_get_user_msg(171, 0), nullptr);
    EXPECT_STREQ(quil_event_get_user_msg(1, 0), "a");
}

TEST_F(EventLogTest, CallbackModeWritesNoFileButCleansUpOldOnes) {
    std::string old = dir_ + "unit_test_old.txt";
    std::string young = dir_ + "unit_test_young.txt";
    std::string other = dir_ + "other_app_old.txt";
    for (const auto& f : {old, young, other}) {
        std::ofstream(f) << "x";
    }
    auto setAge = [](const std::string& f, int days) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = time(nullptr) - days * 86400 - 60;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        utimensat(AT_FDCWD, f.c_str(), times, 0);
    };
    setAge(old, 11);
    setAge(young, 9);
    setAge(other, 30);
    ::testing::internal::CaptureStdout();
    openToCallback();
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "to the callback");
    auto captured = closeAndCapture();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(other));
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) {
        ++files;
    }
    EXPECT_EQ(files, 2u) << "no log file was created";
    ASSERT_FALSE(captured.empty());
    EXPECT_EQ(captured.back().message, "to the callback");
    EXPECT_EQ(captured.back().category, "CLIENT");
    EXPECT_EQ(captured.front().message.rfind("Quillmar Module name = ", 0), 0u);
}

// A retention of 0 days stands for the default of 7.
TEST_F(EventLogTest, RetentionOfZeroKeepsAWeekOfOldFiles) {
    std::string old = dir_ + "unit_test_old.txt";
    std::string young = dir_ + "unit_test_young.txt";
    std::string halfDayOver = dir_ + "unit_test_half_day_over.txt";
    for (const auto& [file, hours] :
         {std::pair{old, 8 * 24}, std::pair{young, 6 * 24}, std::pair{halfDayOver, 7 * 24 + 12}}) {
        std::ofstream(file) << "x";
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = time(nullptr) - hours * 3600;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    auto p = params();
    p.retention_days = 0;
    ASSERT_EQ(quil_event_init(&p), 0);
    quil_event_log_exit();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(halfDayOver));
    EXPECT_TRUE(fs::exists(young));
}

// The clean-up escapes each wildcard of the name, which makes its pattern longer than the
// name: a name whose plain pattern fits still opens the log and gets its file.
TEST_F(EventLogTest, AppNameFullOfWildcardsStillOpensTheLog) {
    const std::string name = std::string(130, '*') + "app";
    ASSERT_LT(dir_.size() + name.size() + sizeof "*.txt", size_t{256});
    ASSERT_GT(dir_.size() + 2 * name.size() - 3 + sizeof "*.txt", size_t{256});
    openToFile(name.c_str());
    EXPECT_EQ(std::string(quil_event_get_log_file_path()).rfind(dir_ + name + "_", 0), 0u);
}

// The room the escapes take is the escaped pattern's alone: the plain pattern of folder and
// name keeps its limit, so a name one character past it still fails the open. With a callback
// no file is named, so that pattern is the only limit.
TEST_F(EventLogTest, AppNamePastThePlainPatternLimitFailsTheOpen) {
    const size_t longest = 256 - sizeof "*.txt" - dir_.size();
    const std::string fits = std::string(longest - 3, '*') + "app";
    auto p = params(fits.c_str());
    p.callback = [](const quil_event_log_record*, void*) {};
    EXPECT_EQ(quil_event_init(&p), 0);
    EXPECT_TRUE(quil_event_is_initialized());
    quil_event_log_exit();

    const std::string tooLong = std::string(longest - 2, '*') + "app";
    p.app_name = tooLong.c_str();
    EXPECT_EQ(quil_event_init(&p), QUIL_ERR_FAILURE);
    EXPECT_FALSE(quil_event_is_initialized());
}

TEST_F(EventLogTest, AcceptsNothingWhenClosedAndStopIsIdempotent) {
    EXPECT_FALSE(quil_event_is_initialized());
    EXPECT_EQ(quil_event_init(nullptr), QUIL_ERR_NULL_PTR);
    EXPECT_FALSE(quil_event_is_initialized());
    EXPECT_EQ(mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "nobody hears"), 0);
    openToFile();
    EXPECT_TRUE(quil_event_is_initialized());
    quil_event_log_exit();
    EXPECT_FALSE(quil_event_is_initialized());
    quil_event_log_exit();
    EXPECT_EQ(mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "after stop"), 0);
}

TEST_F(EventLogTest, InitWithoutReopenKeepsTheOpenLog) {
    openToFile();
    std::string first = quil_event_get_log_file_path();
    auto p = params("other");
    p.reopen = false;
    EXPECT_EQ(quil_event_init(&p), 0);
    EXPECT_EQ(std::string(quil_event_get_log_file_path()), first);
}

TEST_F(EventLogTest, ReopenStartsASecondFileWithItsOwnBanner) {
    openToFile("first_app");
    std::string first = quil_event_get_log_file_path();
    for (int i = 0; i < 100; ++i) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 2, 0, "before %d", i);
    }
    ASSERT_EQ(quil_event_set_filter_mode(3), QUIL_OK);
    openToFile("second_app");
    std::string second = quil_event_get_log_file_path();
    EXPECT_NE(first, second);
    EXPECT_EQ(quil_event_get_filter_mode(), 2u) << "re-opening resets the filter";
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 2, 0, "after");
    auto secondLines = closeAndReadLines();
    auto firstLines = crlfLines(readFile(first));
    ASSERT_FALSE(firstLines.empty());
    EXPECT_THAT(firstLines.back(), HasSubstr(":Setting vorna.event_filter_mode to 3"));
    EXPECT_EQ(linesWith(firstLines, ":before ").size(), 100u);
    EXPECT_THAT(firstLines.end()[-2], HasSubstr(":before 99"));
    EXPECT_THAT(secondLines[2], HasSubstr(":-- second_app begins."));
    EXPECT_EQ(linesWith(secondLines, ":after").size(), 1u);
    EXPECT_EQ(linesWith(secondLines, ":before").size(), 0u);
}

TEST_F(EventLogTest, MissingAppNameGetsTheDefault) {
    openToFile("");
    auto lines = closeAndReadLines();
    EXPECT_THAT(quil_event_get_log_file_path(), HasSubstr("/vorna_missing_name_"));
    EXPECT_THAT(lines[2], HasSubstr(":-- vorna_missing_name begins."));
}

TEST(EventLogCategoryTest, NamesFollowTheTable) {
    EXPECT_STREQ(quil_event_category_name(0), "UNKNOWN");
    EXPECT_STREQ(quil_event_category_name(34), "IPC");
    EXPECT_STREQ(quil_event_category_name(127), "IPC");
    EXPECT_STREQ(quil_event_category_name(128), "IPOD");
    EXPECT_STREQ(quil_event_category_name(110), "CLIENT");
    EXPECT_STREQ(quil_event_category_name(170), "MGMT_UHDC");
    try {
        quil_event_category_name(171);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Should not use QUIL_EVENT_CAT_MAX");
    }
    try {
        quil_event_category_name(-1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(
            e.what(),
            "Passed in a value which is not in the event category map - should not happen");
    }
}

TEST_F(EventLogTest, AssertWritesItsLineAndAbortsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    std::string dir = dir_;
    EXPECT_EXIT(
        {
            quil_event_log_set_assert_sleep([](uint32_t) {});
            quil_event_init_params p{};
            p.app_name = "assert_app";
            p.log_folder = dir.c_str();
            p.reopen = true;
            if (quil_event_init(&p) != QUIL_OK) _exit(1);  // not the expected abort
            mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "before the assertion");
            quil_assert(0, "failing_function", 123);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        lines = crlfLines(readFile(entry.path()));
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(),
                HasSubstr(" LVL:0 RC:-500          ASSERT :============ Assert in function "
                          "failing_function at line number 123. ============"));
    EXPECT_THAT(lines.end()[-2], HasSubstr(":before the assertion"));
}

// An assertion raised while an earlier one stops the log ends the process at once, with exit
// code 1. Every entry the callback sees logs one more, so the callback is still at work when
// the stop turns entries away: that refusal is its cue to raise the second assertion.
TEST_F(EventLogTest, AssertRaisedWhileAnAssertionStopsTheLogExitsWithOne) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            quil_event_log_set_assert_sleep([](uint32_t) {});
            quil_event_init_params p = params();
            p.callback = [](const quil_event_log_record*, void*) {
                if (mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CLIENT, 0, 0, "probe") ==
                    QUIL_ERR_NOT_INIT) {
                    quil_assert(0, "during_the_stop", 7);
                }
            };
            if (quil_event_init(&p) != QUIL_OK) _exit(2);
            quil_assert(0, "first_failure", 1);
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
