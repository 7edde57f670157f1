#include "platform/time_zone.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <barrier>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/time_zone_fake.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_folder.h"

namespace vorna::platform {
namespace {

// Pairs from CLDR's windowsZones table, which ICU carries.
TEST(WindowsTimeZone, MapsIanaZonesByTheCldrTable) {
    const struct {
        const char* iana;
        const char* windows;
    } cases[] = {
        {"Europe/Berlin", "W. Europe Standard Time"},
        {"Europe/London", "GMT Standard Time"},
        {"America/New_York", "Eastern Standard Time"},
        {"America/St_Johns", "Newfoundland Standard Time"},
        {"Asia/Kolkata", "India Standard Time"},
        {"Asia/Calcutta", "India Standard Time"},
        {"Asia/Kathmandu", "Nepal Standard Time"},
        {"Pacific/Chatham", "Chatham Islands Standard Time"},
        {"Asia/Tokyo", "Tokyo Standard Time"},
        {"Australia/Adelaide", "Cen. Australia Standard Time"},
        {"Etc/UTC", "UTC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowsTimeZoneForIana(c.iana).value_or("<none>"), c.windows) << c.iana;
    }
}

TEST(WindowsTimeZone, UnknownZonesHaveNoName) {
    EXPECT_FALSE(windowsTimeZoneForIana("Mars/Olympus_Mons"));
    EXPECT_FALSE(windowsTimeZoneForIana(""));
    EXPECT_FALSE(windowsTimeZoneForIana(std::string(300, 'x')));
    // A name that is no UTF-8 is no zone, not the zone its valid start names.
    EXPECT_FALSE(windowsTimeZoneForIana("Europe/Berlin\xff"));
    EXPECT_FALSE(windowsTimeZoneForIana("Europe/Berlin\xc3"));
}

TEST(WindowsTimeZone, SystemZoneFollowsTz) {
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", "Asia/Tokyo", 1);
    EXPECT_EQ(timeZoneInfo().dynamicTimeZoneKeyName().value_or("<none>"), "Tokyo Standard Time");
    setenv("TZ", "Europe/Berlin", 1);
    EXPECT_EQ(timeZoneInfo().dynamicTimeZoneKeyName().value_or("<none>"),
              "W. Europe Standard Time");
    old != nullptr ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
}

// Every spelling of TZ that the C library reads as a zone names that zone. A rule string
// without daylight saving is its Etc zone; any other names no zone of the table, and
// /etc/localtime, which TZ overrides, must not stand in.
TEST(WindowsTimeZone, SystemZoneFollowsEveryFormOfTz) {
    const struct {
        const char* tz;
        const char* windows;
    } cases[] = {
        {"Europe/Paris", "Romance Standard Time"},
        {":Europe/Paris", "Romance Standard Time"},
        {"/usr/share/zoneinfo/Europe/Paris", "Romance Standard Time"},
        {":/usr/share/zoneinfo/Europe/Paris", "Romance Standard Time"},
        {"/usr/share/zoneinfo//Europe/Paris", "Romance Standard Time"},
        {"/usr/share/zoneinfo/posix/Europe/Paris", "Romance Standard Time"},
        {"/usr/share/zoneinfo/right/Europe/Paris", "Romance Standard Time"},
        {"posix/Europe/Paris", "Romance Standard Time"},
        {"posix/right/Europe/Paris", "<none>"},  // one copy's folder, not both
        {"", "UTC"},
        {"UTC", "UTC"},
        {"Etc/UTC", "UTC"},
        {"Etc/GMT+5", "SA Pacific Standard Time"},
        {"EST5EDT", "Eastern Standard Time"},
        {"Europe/Kyiv", "FLE Standard Time"},
        {"Europe/Kiev", "FLE Standard Time"},
        {"Asia/Kolkata", "India Standard Time"},
        {"Asia/Calcutta", "India Standard Time"},
        {"UTC0", "UTC"},
        {"GMT+0", "UTC"},
        {"JST-9", "Tokyo Standard Time"},
        {"EST5", "SA Pacific Standard Time"},
        {"<-03>3", "SA Eastern Standard Time"},
        {"<+14>-14:00", "Line Islands Standard Time"},
        {"XYZ13", "<none>"},
        {"XYZ25", "<none>"},  // past the C library's 24 hours
        {"EST5:30", "<none>"},
        {"EST5EDT4", "<none>"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "<none>"},
        {"EST+5EDT,M3.2.0/2,M11.1.0/2", "<none>"},
        {"<+0530>-5:30", "<none>"},
        {"<abc>3", "SA Eastern Standard Time"},
        {"<ab>3", "<none>"},
        {"<abc-9", "<none>"},  // a quoted name never closed
        {"AB-9", "<none>"},    // a name shorter than the C library takes
        {"XYZ-9:00:00", "Tokyo Standard Time"},
        {"XYZ-9:05", "<none>"},
        {"XYZ-9:00:00:00", "<none>"},  // no more than hours, minutes and seconds
        {"XYZ", "<none>"},
        {"XYZ+", "<none>"},
        {"Mars/Olympus_Mons", "<none>"},
        {"/nowhere/Europe/Paris", "<none>"},  // a zone file that is not there
        {"/usr/share/zoneinfo", "<none>"},    // the zone folder itself
        {"/usr/share/zoneinfo/.", "<none>"},
    };
    const testing::ScopedEnv noZoneFolder("TZDIR", nullptr);
    for (const auto& c : cases) {
        const testing::ScopedEnv tz("TZ", c.tz);
        EXPECT_EQ(timeZoneInfo().dynamicTimeZoneKeyName().value_or("<none>"), c.windows)
            << "TZ=" << c.tz;
    }
}

// TZ of a colon alone is the system's default zone, as the C library reads it.
TEST(WindowsTimeZone, AColonAloneIsTheSystemsZone) {
    const std::optional<std::string> system = windowsTimeZoneForTz("/etc/localtime");
    if (!system) GTEST_SKIP() << "this system's zone file names no zone";
    EXPECT_EQ(windowsTimeZoneForTz(":").value_or("<none>"), *system);
}

// A zone file reached through a link (as /etc/localtime is) or under the folder TZDIR names.
TEST(WindowsTimeZone, SystemZoneFollowsTzThroughLinksAndTzdir) {
    const testing::TempFolder folder;
    const std::string link = folder.file("localtime").string();
    ASSERT_EQ(symlink("/usr/share/zoneinfo/Europe/Paris", link.c_str()), 0);
    {
        const testing::ScopedEnv tz("TZ", link.c_str());
        EXPECT_EQ(timeZoneInfo().dynamicTimeZoneKeyName().value_or("<none>"),
                  "Romance Standard Time");
    }
    {
        const testing::ScopedEnv zoneFolder("TZDIR", folder.str().c_str());
        const std::string path = folder.file("Asia/Tokyo").string();
        const testing::ScopedEnv tz("TZ", path.c_str());
        EXPECT_EQ(timeZoneInfo().dynamicTimeZoneKeyName().value_or("<none>"),
                  "Tokyo Standard Time");
    }
    {
        // A link under TZDIR by a name no table knows is the zone it leads to.
        const std::string mine = folder.file("Mine").string();
        ASSERT_EQ(symlink("/usr/share/zoneinfo/Asia/Tokyo", mine.c_str()), 0);
        const testing::ScopedEnv zoneFolder("TZDIR", folder.str().c_str());
        const testing::ScopedEnv tz("TZ", mine.c_str());
        EXPECT_EQ(timeZoneInfo().dynamicTimeZoneKeyName().value_or("<none>"),
                  "Tokyo Standard Time");
        // A TZDIR that names no folder is passed over for the system's zone folder.
        const testing::ScopedEnv noFolder("TZDIR", folder.file("none").c_str());
        EXPECT_EQ(timeZoneInfo().dynamicTimeZoneKeyName().value_or("<none>"),
                  "Tokyo Standard Time");
    }
}

// Broker connections on threads of their own each read the zone for their hello at once.
TEST(WindowsTimeZone, SystemZoneIsReadFromSeveralThreadsAtOnce) {
    const std::optional<std::string> expected = timeZoneInfo().dynamicTimeZoneKeyName();
    constexpr int kThreads = 3;
    constexpr int kReads = 200;
    std::barrier start(kThreads);
    std::vector<int> differing(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            for (int read = 0; read < kReads; ++read) {
                if (timeZoneInfo().dynamicTimeZoneKeyName() != expected) ++differing[i];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(differing, std::vector<int>(kThreads, 0));
}

TEST(WindowsTimeZone, FakeStandsInForTheSystem) {
    FakeTimeZoneInfo fake;
    fake.keyName = "Tokyo Standard Time";
    ScopedProvider<ITimeZoneInfo> installed(fake);
    EXPECT_EQ(timeZoneInfo().dynamicTimeZoneKeyName(), "Tokyo Standard Time");
}

}  // namespace
}  // namespace vorna::platform
