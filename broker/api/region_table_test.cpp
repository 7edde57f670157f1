#include "broker/api/region_table.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "broker/api/region_cache.h"
#include "broker/api/region_download.h"
#include "broker/api/region_service_fake.h"
#include "broker/api/vorna_broker.h"
#include "broker/runtime/broker_log.h"
#include "broker/transport/compressed_text.h"
#include "testing/support/allocation_failures.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/child_process.h"
#include "testing/support/file_size_limit.h"
#include "testing/support/file_text.h"
#include "testing/support/inheritable_while_read.h"
#include "testing/support/temp_folder.h"

namespace vorna::broker {
namespace {

using testing::FileSizeLimit;
using testing::TempFolder;

const std::string kDownloaded =
    R"({"newzone": "https://newzone.example", "wsdub": "https://dub2.example"})";
const std::string kBuiltinWspdt = "https://wspdt.brokers.vorna-cloud.example";

using vorna::testing::fileText;

// Runs a Python snippet with zlib imported, in `folder`.
testing::CommandResult python(const TempFolder& folder, const std::string& snippet) {
    return testing::runCommand("cd '" + folder.str() + "' && python3 -c \"import zlib, struct; " +
                               snippet + "\" 2>&1");
}

// A cache file of `xml`: its zlib stream behind the stream's big-endian length.
std::vector<uint8_t> cacheFileOf(const std::string& xml) {
    const std::vector<uint8_t> compressed = broker_link::compress_string(xml);
    std::vector<uint8_t> file(4);
    for (size_t i = 0; i < 4; ++i) {
        file[i] = static_cast<uint8_t>(compressed.size() >> (8 * (3 - i)));
    }
    file.insert(file.end(), compressed.begin(), compressed.end());
    return file;
}

class RegionTableTest : public ::testing::Test {
protected:
    void TearDown() override { table().reset_for_tests(); }
    static RegionTable& table() { return RegionTable::instance(); }

    NoRegionService noRegionService_;
};

TEST_F(RegionTableTest, BuiltinRegionResolvesWithoutDownload) {
    RegionServiceFake service({RegionServiceFake::answer(kDownloaded)});
    set_region_service_settings(service.settings());
    testing::BrokerLogCapture log;
    EXPECT_EQ(registration_code_to_broker_address("https://wspdt+ABCD-1234"), kBuiltinWspdt);
    EXPECT_EQ(registration_code_to_broker_address("https://WSpdx+X"),
              "https://wspdx.brokers.vorna-cloud.example");
    // The region is what stands before the first plus; later ones belong to the code.
    EXPECT_EQ(registration_code_to_broker_address("https://wspdt+AB+CD"), kBuiltinWspdt);
    EXPECT_EQ(service.connections(), 0);
    const auto found = log.find("Found AWS broker address=" + kBuiltinWspdt);
    ASSERT_TRUE(found) << log.allText();
    EXPECT_EQ(found->module, BROKER_LOG_MODULE_TYPE_FINDER);
    EXPECT_EQ(found->level, BROKER_LOG_INFO);
}

TEST_F(RegionTableTest, BuiltinTableHoldsItsRegions) {
    const RegionTree builtin = table().snapshot();
    EXPECT_EQ(builtin.size(), 24u);
    // Keys compare exactly, so both WSpdx and wspdt are regions of their own.
    const std::vector<std::string> keys = {
        "FRbeta", "FRgamma", "FRiad",   "FRpdt", "FRpdx", "SLbeta", "SLiad", "SLtest",
        "wsdub",  "wsfra",   "WSgamma", "wsgru", "wsicn", "wslhr",  "wsnrt", "wspdt",
        "WSpdx",  "wssin",   "wssyd",   "wsyul", "wszhy", "wsbom",  "wscpt", "wsosu"};
    std::vector<std::string> found;
    for (const auto& entry : builtin) found.push_back(entry.first);
    EXPECT_EQ(found, keys);
    for (const auto& [key, value] : builtin) {
        EXPECT_EQ(value.data().rfind("https://", 0), 0u) << key;
        EXPECT_EQ(value.data().find('/', 8), std::string::npos) << key;
    }
}

TEST_F(RegionTableTest, AddressesThatAreNoCodeNeedNoDownload) {
    RegionServiceFake service({RegionServiceFake::answer(kDownloaded)});
    set_region_service_settings(service.settings());
    for (const char* url : {"https://broker.example", "https://", "https:/", "", "wspdt+1234"}) {
        EXPECT_EQ(registration_code_to_broker_address(url), "") << url;
    }
    EXPECT_EQ(service.connections(), 0);
}

TEST_F(RegionTableTest, UnknownRegionsCostOneDownloadEach) {
    const struct {
        const char* name;
        const char* url;
    } cases[] = {
        {"unknown key", "https://zz9+1234"},
        {"key in the wrong case", "https://wspdx+1234"},
        {"key with a dot reads as a path", "https://ws.pdt+1234"},
        {"empty key", "https://+1234"},
    };
    for (const auto& c : cases) {
        RegionServiceFake service({RegionServiceFake::answer(kDownloaded)});
        set_region_service_settings(service.settings());
        table().reset_for_tests();
        testing::BrokerLogCapture log;
        EXPECT_EQ(registration_code_to_broker_address(c.url), "") << c.name;
        EXPECT_EQ(service.requests(), 1) << c.name;
        EXPECT_TRUE(log.texts("Found AWS broker address").empty()) << c.name;  // nothing found
    }
}

// A conversion that fails on its way (here: no memory for the code's text) answers as for an
// address that is no registration code, with the failure's text in the log; nothing is thrown
// to the caller, and the next conversion finds the region again.
TEST_F(RegionTableTest, AConversionThatFailsIsLoggedAndGivesNoAddress) {
    if (!testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    const std::string code = "https://wspdt+ABCD-1234-EFGH-5678";  // too long to be kept inline
    testing::BrokerLogCapture log;
    std::string address = "unchanged";
    testing::failAllocationNumber(1);
    EXPECT_NO_THROW(address = registration_code_to_broker_address(code));
    ASSERT_TRUE(testing::stopFailingAllocations()) << "the conversion needed no memory";
    EXPECT_EQ(address, "");
    const auto line = log.find("Exception =std::bad_alloc.");
    ASSERT_TRUE(line) << log.allText();
    EXPECT_EQ(line->module, BROKER_LOG_MODULE_TYPE_FINDER);
    EXPECT_EQ(line->level, BROKER_LOG_INFO);
    EXPECT_EQ(line->code, 0);
    EXPECT_TRUE(log.texts("Found AWS broker address").empty());
    EXPECT_EQ(registration_code_to_broker_address(code), kBuiltinWspdt);
}

TEST_F(RegionTableTest, DownloadedTableReplacesTheWholeTable) {
    RegionServiceFake service({RegionServiceFake::answer(kDownloaded)});
    set_region_service_settings(service.settings());
    EXPECT_EQ(registration_code_to_broker_address("https://newzone+77"), "https://newzone.example");
    EXPECT_EQ(registration_code_to_broker_address("https://newzone+78"), "https://newzone.example");
    EXPECT_EQ(service.requests(), 1);
    const RegionTree now = table().snapshot();
    EXPECT_EQ(now.size(), 2u);
    EXPECT_EQ(now.get<std::string>("wsdub"), "https://dub2.example");
    EXPECT_EQ(table().endpoint_for("wspdt"), "");
}

// A refresh asked for while one is pending is that one; a snapshot waits for it to land.
TEST_F(RegionTableTest, ARefreshAskedForTwiceDownloadsOnceAndLandsBeforeASnapshot) {
    RegionServiceFake service({RegionServiceFake::answer(kDownloaded)});
    set_region_service_settings(service.settings());
    table().start_refresh();
    table().start_refresh();
    EXPECT_EQ(table().snapshot().size(), 2u);
    EXPECT_EQ(service.requests(), 1);
}

// A null folder is ignored: the folder set before still takes the downloaded table.
TEST_F(RegionTableTest, ANullCacheFolderKeepsTheFolderSetBefore) {
    TempFolder folder("region_table");
    RegionServiceFake service({RegionServiceFake::answer(kDownloaded)});
    set_region_service_settings(service.settings());
    vorna_broker_set_cache_file_location(folder.str().c_str());
    vorna_broker_set_cache_file_location(nullptr);
    table().start_refresh();
    table().wait_for_refresh();
    EXPECT_TRUE(std::filesystem::exists(folder.file(kRegionCacheFileName)));
}

TEST_F(RegionTableTest, FailedDownloadKeepsTableAndCache) {
    TempFolder folder("region_table");
    RegionServiceFake service({"Content-Length: 4\r\n\r\n{oops"});
    set_region_service_settings(service.settings());
    table().use_cache_folder(folder.str());  // no file yet: the built-in table stays
    testing::BrokerLogCapture log;
    EXPECT_EQ(registration_code_to_broker_address("https://newzone+1"), "");
    EXPECT_EQ(service.requests(), 1);
    EXPECT_EQ(table().endpoint_for("wspdt"), kBuiltinWspdt);
    EXPECT_FALSE(std::filesystem::exists(folder.file(kRegionCacheFileName)));
    const auto lines = log.lines();
    const auto error = std::find_if(lines.begin(), lines.end(), [](const testing::LogLine& l) {
        return l.text.rfind("Error updating table ", 0) == 0;
    });
    ASSERT_NE(error, lines.end()) << log.allText();
    EXPECT_EQ(error->level, BROKER_LOG_ERROR);
    EXPECT_EQ(error->code, kBrokerLogFailureCode);
    EXPECT_EQ(error->module, BROKER_LOG_MODULE_TYPE_FINDER);
}

TEST_F(RegionTableTest, MissingCacheFileLogsOnceAndKeepsTheBuiltinTable) {
    TempFolder folder("region_table");
    testing::BrokerLogCapture log;
    vorna_broker_set_cache_file_location(folder.str().c_str());
    const auto errors = log.texts("Error reading cached table ");
    ASSERT_EQ(errors.size(), 1u) << log.allText();
    const auto lines = log.lines();
    EXPECT_EQ(lines.back().level, BROKER_LOG_ERROR);
    EXPECT_EQ(lines.back().code, kBrokerLogFailureCode);
    EXPECT_EQ(table().endpoint_for("wspdt"), kBuiltinWspdt);
    vorna_broker_set_cache_file_location(nullptr);  // ignored
    EXPECT_EQ(table().endpoint_for("wspdt"), kBuiltinWspdt);
}

// The cache-location setter is an export with no result: without memory for the folder's
// text, the file's contents or the failure's text, nothing is thrown into the application,
// and the table goes on answering. Each allocation of the call fails in turn, for a folder
// without a cache file and for one with a file it cannot read.
TEST_F(RegionTableTest, TheCacheLocationSetWithoutMemoryThrowsNothing) {
    if (!testing::allocationFailuresCanBeMade()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    const LogFunction before = broker_log_function();
    broker_set_log_function([](uint64_t, int32_t, int32_t, const char*, va_list) -> int32_t {
        return 0;  // lines kept in a list would need memory of their own
    });
    TempFolder empty("region_table");
    TempFolder unreadable("region_table");
    unreadable.write(kRegionCacheFileName, std::string("\0\0\0\11short", 9));  // 9 bytes said
    for (const TempFolder* folder : {&empty, &unreadable}) {
        const std::string path = folder->str();
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message() << path << ", allocation " << nth);
            const char* outcome = "returned";
            testing::failAllocationNumber(nth);
            try {
                vorna_broker_set_cache_file_location(path.c_str());
            } catch (const std::bad_alloc&) {
                outcome = "threw std::bad_alloc";
            }
            const bool failed = testing::stopFailingAllocations();
            EXPECT_STREQ(outcome, "returned");
            EXPECT_EQ(table().endpoint_for("wspdt"), kBuiltinWspdt);
            if (!failed) {
                ASSERT_GT(nth, 1) << "no allocation of the call was failed";
                break;
            }
            table().reset_for_tests();
        }
    }
    broker_set_log_function(before);
}

// A program started while the cache file is read does not get it. The file here is a pipe;
// read or turned away, the descriptor is not handed on.
TEST_F(RegionTableTest, AProgramStartedMidReadDoesNotInheritTheCacheFile) {
    TempFolder folder("region_table");
    const std::filesystem::path canonical = std::filesystem::canonical(folder.path());
    testing::InheritableWhileRead probe(canonical / kRegionCacheFileName, "cache");
    EXPECT_ANY_THROW(read_region_cache(canonical.string()));
    EXPECT_EQ(probe.inheritableOnceRead(), 0);
}

TEST_F(RegionTableTest, DownloadIsCachedForTheNextProcessAndPythonReadsIt) {
    TempFolder folder("region_table");
    {
        RegionServiceFake service({RegionServiceFake::answer(kDownloaded)});
        set_region_service_settings(service.settings());
        load_cached_region_table(folder.str());
        EXPECT_EQ(registration_code_to_broker_address("https://newzone+1"),
                  "https://newzone.example");
    }
    const std::string file = fileText(folder.file(kRegionCacheFileName));
    ASSERT_GT(file.size(), 4u);
    const auto result =
        python(folder,
               "d = open('conversion_table.dat','rb').read(); "
               "n = struct.unpack('>I', d[:4])[0]; assert n == len(d) - 4; "
               "assert d[4:6] == bytes([0x78, 0x9c]), d[4:6]; "  // zlib's default level
               "import sys; sys.stdout.write(zlib.decompress(d[4:4 + n]).decode())");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<newzone>https://newzone.example</newzone>\n"
              "<wsdub>https://dub2.example</wsdub>\n");

    // A later process that sets the same folder starts from the downloaded table.
    table().reset_for_tests();
    EXPECT_EQ(table().endpoint_for("wspdt"), kBuiltinWspdt);
    vorna_broker_set_cache_file_location(folder.str().c_str());
    EXPECT_EQ(table().endpoint_for("newzone"), "https://newzone.example");
    EXPECT_EQ(table().endpoint_for("wspdt"), "");
}

TEST_F(RegionTableTest, ReadsTheCacheFilePythonWrites) {
    TempFolder folder("region_table");
    folder.write("table.xml", std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                          "<pyzone>https://py.example</pyzone>\n"
                                          "<Other>https://o.example</Other>\n"));
    const auto result =
        python(folder,
               "c = zlib.compress(open('table.xml','rb').read()); "
               "open('conversion_table.dat','wb').write(struct.pack('>I', len(c)) + c)");
    ASSERT_EQ(result.status, 0) << result.output;
    load_cached_region_table(folder.str());
    EXPECT_EQ(table().endpoint_for("pyzone"), "https://py.example");
    EXPECT_EQ(table().endpoint_for("Other"), "https://o.example");
    EXPECT_EQ(table().endpoint_for("wspdt"), "");
}

TEST_F(RegionTableTest, DamagedCacheFiles) {
    const std::vector<uint8_t> good = render_region_cache(table().snapshot());
    std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
    std::vector<uint8_t> notXml = {0, 0, 0, 0};
    // The length's top byte counts as much as the others: 16 MiB more than the 64 KiB of
    // padding behind the stream.
    std::vector<uint8_t> topByteSet = good;
    topByteSet[0] = 1;
    topByteSet.resize(good.size() + 65536);
    const std::vector<uint8_t> streamOfText = [] {
        RegionTree tree;
        std::vector<uint8_t> bytes = render_region_cache(tree);
        return bytes;
    }();
    // A downloaded key holding markup is written as it is; this one opens 80000 elements.
    const std::vector<uint8_t> deepMarkup = [] {
        std::string body = "{\"a";
        for (int i = 0; i < 80000; ++i) body += "><a";
        body += "\": \"https://deep.example\"}";
        RegionResponseError error;
        const std::optional<RegionTree> downloaded = parse_region_body(body, error);
        EXPECT_TRUE(downloaded) << error.message;
        return render_region_cache(downloaded.value_or(RegionTree()));
    }();
    // A character reference to NUL decodes into the endpoint, which a download never gives.
    const std::vector<uint8_t> nulEndpoint = cacheFileOf(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<wspdt>https://wspdt.example&#0;.other.example</wspdt>\n");
    // Text past the 16 MiB a cache file may inflate to (a small stream of repeated bytes).
    const std::vector<uint8_t> pastTheBound = cacheFileOf(std::string(16 * 1024 * 1024 + 1, 'a'));
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool logged;        // "Error reading cached table" and the table kept
        bool emptiesTable;  // the file read as an empty table
        bool notInflated;   // "Error inflating cached table": a stream that gave no text
    } cases[] = {
        {"shorter than its length", shorter, true, false, false},
        {"shorter than its length by the top byte", topByteSet, true, false, false},
        {"no length", {0, 0}, true, false, false},
        {"a length one byte short", {0, 0, 0}, true, false, false},
        {"length of 0 (nothing inflates)", notXml, false, true, false},
        {"damaged stream", {0, 0, 0, 3, 1, 2, 3}, false, true, true},
        {"stream inflating past its bound", pastTheBound, false, true, true},
        {"table with no regions", streamOfText, false, true, false},
        {"markup nested deeper than a table", deepMarkup, true, false, false},
        {"an endpoint holding a NUL", nulEndpoint, true, false, false},
    };
    for (const auto& c : cases) {
        TempFolder folder("region_table");
        folder.write(kRegionCacheFileName, c.bytes);
        table().reset_for_tests();
        testing::BrokerLogCapture log;
        table().use_cache_folder(folder.str());
        EXPECT_EQ(log.texts("Error reading cached table ").size(), c.logged ? 1u : 0u) << c.name;
        EXPECT_EQ(table().endpoint_for("wspdt"), c.emptiesTable ? "" : kBuiltinWspdt) << c.name;
        const auto notInflated = log.texts("Error inflating cached table");
        EXPECT_EQ(notInflated.size(), c.notInflated ? 1u : 0u) << c.name << "\n" << log.allText();
        if (c.notInflated && !notInflated.empty()) {
            EXPECT_EQ(notInflated.front(),
                      "Error inflating cached table (" + std::to_string(c.bytes.size() - 4) +
                          " bytes): the table is empty until the next download")
                << c.name;
            const auto line = log.find(notInflated.front());
            EXPECT_EQ(line->module, BROKER_LOG_MODULE_TYPE_FINDER);
            EXPECT_EQ(line->level, BROKER_LOG_ERROR);
            EXPECT_EQ(line->code, kBrokerLogFailureCode);
        }
    }
}

// A table is one level deep; a file nested as deep as the reader's bound still reads, one level
// more is refused before the recursive reader sees it.
TEST_F(RegionTableTest, CacheFilesNestedUpToTheBoundRead) {
    const auto nested = [](int depth) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
        for (int i = 0; i < depth; ++i) xml += "<a>";
        xml += "https://deep.example";
        for (int i = 0; i < depth; ++i) xml += "</a>";
        return cacheFileOf(xml + "\n");
    };
    const RegionTree read = parse_region_cache(nested(16));
    std::string path = "a";
    for (int i = 1; i < 16; ++i) path += ".a";
    EXPECT_EQ(read.get(path, std::string()), "https://deep.example");
    EXPECT_THROW(parse_region_cache(nested(17)), std::runtime_error);
}

// A cache file longer than 64 KiB: every byte of its length counts.
TEST_F(RegionTableTest, ALargeTableReadsBackFromItsCacheFile) {
    RegionTree large;
    uint32_t state = 12345;  // text that does not compress, so the file grows past 64 KiB
    for (int i = 0; i < 2000; ++i) {
        std::string endpoint = "https://";
        for (int j = 0; j < 100; ++j) {
            state = state * 1103515245u + 12345u;
            endpoint += "0123456789abcdef"[(state >> 16) & 15];
        }
        large.put("k" + std::to_string(i), endpoint);
    }
    const std::vector<uint8_t> file = render_region_cache(large);
    ASSERT_GT(file.size(), 4u + 65536u);
    EXPECT_NE(file[1], 0);
    EXPECT_EQ(parse_region_cache(file), large);
}

TEST_F(RegionTableTest, CacheFileThatInflatesPast16MiBReadsAsEmpty) {
    const std::string table =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<bigzone>https://big.example</bigzone>\n";
    const struct {
        size_t padding;
        bool reads;
    } cases[] = {
        {1024, true},
        {16 * 1024 * 1024 - table.size(), true},
        {16 * 1024 * 1024 - table.size() + 1, false},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> compressed =
            broker_link::compress_string(table + std::string(c.padding, ' '));
        std::vector<uint8_t> file = {0, 0, 0, 0};
        for (size_t i = 0; i < 4; ++i) {
            file[i] = static_cast<uint8_t>(compressed.size() >> (8 * (3 - i)));
        }
        file.insert(file.end(), compressed.begin(), compressed.end());
        const RegionTree read = parse_region_cache(file);
        EXPECT_EQ(read.get("bigzone", std::string()), c.reads ? "https://big.example" : "")
            << c.padding;
    }
}

TEST_F(RegionTableTest, ACacheWriteThatFailsHalfWayKeepsTheOlderFile) {
    TempFolder folder("region_table");
    RegionTree older;
    older.put("oldzone", "https://old.example");
    write_region_cache(folder.str(), older);
    RegionTree larger;
    for (int i = 0; i < 4000; ++i) {
        larger.put("zone" + std::to_string(i * 7919), "https://" + std::to_string(i * 104729));
    }
    ASSERT_GT(render_region_cache(larger).size(), 8192u);
    {
        const FileSizeLimit fullDisk(4096);
        write_region_cache(folder.str(), larger);
    }
    EXPECT_EQ(read_region_cache(folder.str()).get("oldzone", std::string()), "https://old.example");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{kRegionCacheFileName});  // nothing half-written

    write_region_cache(folder.str(), larger);
    EXPECT_EQ(read_region_cache(folder.str()).get("zone7919", std::string()), "https://104729");
}

// Runs `write` in a child whose files may not grow past `bytes`, with the limit's signal at its
// default: the child is killed inside the write, as a process killed mid-save is. Returns
// whether it died by that signal.
template <class Write>
bool killedMidWrite(rlim_t bytes, Write write) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const rlimit noCore{0, 0};
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_DFL);
        write();
        _exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGXFSZ;
}

RegionTree largeTable() {
    RegionTree larger;
    for (int i = 0; i < 4000; ++i) {
        larger.put("zone" + std::to_string(i * 7919), "https://" + std::to_string(i * 104729));
    }
    return larger;
}

std::vector<std::string> fileNames(const TempFolder& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A cache folder that is not there, or is a file, gets no cache: nothing is made in its place
// and the file stays as it was.
TEST_F(RegionTableTest, ACacheFolderThatIsNoFolderGetsNoCache) {
    TempFolder folder("region_table");
    RegionTree table;
    table.put("zone", "https://zone.example");
    const std::string missing = folder.file("missing").string();
    write_region_cache(missing, table);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_THROW(read_region_cache(missing), std::ios_base::failure);  // no cache to read
    const std::string file = folder.file("file").string();
    std::ofstream(file) << "not a folder";
    write_region_cache(file, table);
    EXPECT_EQ(fileText(file), "not a folder");
    EXPECT_EQ(fileNames(folder), (std::vector<std::string>{"file"}));
}

// A writer killed mid-save leaves its temporary file behind. A later process may get the dead
// one's process id again (the same id in a container at every start): its temporary name is
// then taken, and the cache must still be written.
TEST_F(RegionTableTest, ACacheWriterKilledMidSaveLeavesNoNameTakenForLaterWriters) {
    TempFolder folder("region_table");
    RegionTree older;
    older.put("oldzone", "https://old.example");
    write_region_cache(folder.str(), older);
    const RegionTree larger = largeTable();
    ASSERT_GT(render_region_cache(larger).size(), 8192u);
    ASSERT_TRUE(killedMidWrite(4096, [&] { write_region_cache(folder.str(), larger); }));
    EXPECT_EQ(read_region_cache(folder.str()).get("oldzone", std::string()), "https://old.example");

    const std::vector<std::string> names = fileNames(folder);
    ASSERT_EQ(names.size(), 2u);
    const std::string leftover = names[0] == kRegionCacheFileName ? names[1] : names[0];
    const std::string prefix = std::string(kRegionCacheFileName) + ".tmp";
    ASSERT_EQ(leftover.rfind(prefix, 0), 0u) << leftover;
    // The child's name with this process's id: the name this process writes next.
    const std::string counter = leftover.substr(leftover.find('.', prefix.size()));
    const std::string taken = prefix + std::to_string(::getpid()) + counter;
    std::filesystem::rename(folder.file(leftover), folder.file(taken));

    RegionTree newer;
    newer.put("newzone", "https://new.example");
    write_region_cache(folder.str(), newer);
    EXPECT_EQ(read_region_cache(folder.str()).get("newzone", std::string()), "https://new.example");
    EXPECT_TRUE(std::filesystem::exists(folder.file(taken)));  // another's file stays
}

// One client downloads the table and writes the cache again and again while another starts
// and reads it: every read finds one whole table, the older or the newer, never a file cut
// short or one of each.
constexpr const char* kCacheWriterFolder = "VORNA_REGION_CACHE_WRITER_FOLDER";
constexpr int kCacheWrites = 200;

TEST(RegionCacheAcrossProcesses, ChildWritesTheCacheAgainAndAgain) {
    const char* folder = std::getenv(kCacheWriterFolder);
    if (folder == nullptr) GTEST_SKIP() << "run by AReaderFindsOneWholeTableWhileAnotherWrites";
    RegionTree older;
    older.put("oldzone", "https://old.example");
    const RegionTree larger = largeTable();
    for (int i = 0; i < kCacheWrites; ++i) write_region_cache(folder, i % 2 == 0 ? larger : older);
}

TEST(RegionCacheAcrossProcesses, AReaderFindsOneWholeTableWhileAnotherWrites) {
    TempFolder folder("region_table");
    RegionTree older;
    older.put("oldzone", "https://old.example");
    write_region_cache(folder.str(), older);
    auto children =
        vorna::testing::startThisTest("RegionCacheAcrossProcesses.ChildWritesTheCacheAgainAndAgain",
                                      {{std::string(kCacheWriterFolder) + "=" + folder.str()}});
    ASSERT_TRUE(children.front()->started());
    int larger = 0;
    int smaller = 0;
    while (children.front()->running()) {
        const RegionTree table = read_region_cache(folder.str());
        if (table.size() == 1) {
            EXPECT_EQ(table.get("oldzone", std::string()), "https://old.example");
            ++smaller;
        } else {
            ASSERT_EQ(table.size(), 4000u);
            EXPECT_EQ(table.get("zone7919", std::string()), "https://104729");
            ++larger;
        }
    }
    EXPECT_EQ(vorna::testing::childrenFailures(children, std::chrono::minutes(1)), "");
    EXPECT_GT(larger + smaller, 0);
    EXPECT_EQ(fileNames(folder), std::vector<std::string>{kRegionCacheFileName});
}

TEST_F(RegionTableTest, EmptyFolderMeansNoCacheFile) {
    testing::BrokerLogCapture log;
    table().use_cache_folder("");
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(table().endpoint_for("wspdt"), kBuiltinWspdt);
}

}  // namespace
}  // namespace vorna::broker
