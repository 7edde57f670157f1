#include "core/runtime/bounded_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Report {
    std::string message;
    vorna_errno_t code;
};

std::vector<Report> g_reports;

void recordConstraint(const char* message, void* always_null, vorna_errno_t code) {
    EXPECT_EQ(always_null, nullptr);
    g_reports.push_back({message, code});
}

// Records every report of both slots and restores the default handlers afterwards.
class BoundedTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_reports.clear();
        vorna_safe_api_set_str_handler(recordConstraint);
        vorna_safe_api_set_mem_handler(recordConstraint);
    }
    void TearDown() override {
        vorna_safe_api_set_str_handler(vorna_safe_api_error_handler);
        vorna_safe_api_set_mem_handler(vorna_safe_api_error_handler);
    }
    // The single report of the call, or an empty message when there was none.
    static Report onlyReport() {
        EXPECT_LE(g_reports.size(), 1u);
        return g_reports.empty() ? Report{"", 0} : g_reports.front();
    }
};

constexpr const char* kUntouched = "XXXXXXXX";

struct CopyCase {
    const char* name;
    vorna_errno_t (*call)(char* buf, vorna_rsize_t size);
    vorna_errno_t code;
    const char* message;  // empty: no report
    const char* after;    // expected text of the buffer afterwards
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

char g_src300[301];

const CopyCase kCopyCases[] = {
    {"strcpy null dest", [](char*, vorna_rsize_t) { return vorna_strcpy_s(nullptr, 8, "a"); }, 400,
     "vorna_strcpy_s: dest is null", kUntouched},
    {"strcpy dmax 0", [](char* b, vorna_rsize_t) { return vorna_strcpy_s(b, 0, "a"); }, 401,
     "vorna_strcpy_s: dmax is 0", kUntouched},
    {"strcpy null src", [](char* b, vorna_rsize_t n) { return vorna_strcpy_s(b, n, nullptr); }, 400,
     "vorna_strcpy_s: src is null", ""},
    {"strcpy same pointer", [](char* b, vorna_rsize_t n) { return vorna_strcpy_s(b, n, b); }, 0, "",
     kUntouched},
    {"strcpy dmax equal to length",
     [](char* b, vorna_rsize_t) { return vorna_strcpy_s(b, 5, "hello"); }, 406,
     "vorna_strcpy_s: not enough space for src", ""},
    {"strcpy dmax one larger", [](char* b, vorna_rsize_t) { return vorna_strcpy_s(b, 6, "hello"); },
     0, "", "hello"},
    {"strcpy empty source", [](char* b, vorna_rsize_t) { return vorna_strcpy_s(b, 1, ""); }, 0, "",
     ""},
    {"strcpy source inside dest above",
     [](char* b, vorna_rsize_t) { return vorna_strcpy_s(b, 9, b + 2); }, 404,
     "vorna_strcpy_s: overlapping objects", ""},
    {"strcpy one character source next to dest",
     [](char* b, vorna_rsize_t) {
         b[2] = '\0';
         return vorna_strcpy_s(b, 9, b + 1);  // the terminator would land on the source
     },
     404, "vorna_strcpy_s: overlapping objects", ""},
    // The source starts right after a dest too small for it: no overlap, but no room.
    {"strcpy source just past a dest too small",
     [](char* b, vorna_rsize_t) { return vorna_strcpy_s(b, 2, b + 2); }, 406,
     "vorna_strcpy_s: not enough space for src", ""},
    {"strcpy dest inside source",
     [](char* b, vorna_rsize_t) { return vorna_strcpy_s(b + 2, 6, b); }, 404,
     "vorna_strcpy_s: overlapping objects", "XX"},
    {"strncpy null dest", [](char*, vorna_rsize_t) { return vorna_strncpy_s(nullptr, 8, "a", 1); },
     400, "vorna_strncpy_s: dest is null", kUntouched},
    {"strncpy dmax 0", [](char* b, vorna_rsize_t) { return vorna_strncpy_s(b, 0, "a", 1); }, 401,
     "vorna_strncpy_s: dmax is 0", kUntouched},
    {"strncpy null src", [](char* b, vorna_rsize_t n) { return vorna_strncpy_s(b, n, nullptr, 1); },
     400, "vorna_strncpy_s: src is null", ""},
    {"strncpy slen 0", [](char* b, vorna_rsize_t n) { return vorna_strncpy_s(b, n, "a", 0); }, 401,
     "vorna_strncpy_s: slen is zero", ""},
    {"strncpy same pointer", [](char* b, vorna_rsize_t n) { return vorna_strncpy_s(b, n, b, 3); },
     404, "vorna_strncpy_s: overlapping objects", ""},
    {"strncpy cuts at slen",
     [](char* b, vorna_rsize_t n) { return vorna_strncpy_s(b, n, "abcdef", 3); }, 0, "", "abc"},
    {"strncpy slen dmax-1 of long source",
     [](char* b, vorna_rsize_t) { return vorna_strncpy_s(b, 4, "abcdef", 3); }, 0, "", "abc"},
    {"strncpy slen dmax of long source",
     [](char* b, vorna_rsize_t) { return vorna_strncpy_s(b, 4, "abcdef", 4); }, 406,
     "vorna_strncpy_s: not enough space for src", ""},
    {"strncpy short source",
     [](char* b, vorna_rsize_t n) { return vorna_strncpy_s(b, n, "ab", 7); }, 0, "", "ab"},
    {"strcat null dest", [](char*, vorna_rsize_t) { return vorna_strcat_s(nullptr, 8, "a"); }, 400,
     "vorna_strcat_s: dest is null", kUntouched},
    {"strcat null src before dmax",
     [](char* b, vorna_rsize_t) { return vorna_strcat_s(b, 0, nullptr); }, 400,
     "vorna_strcat_s: src is null", kUntouched},
    {"strcat dmax 0", [](char* b, vorna_rsize_t) { return vorna_strcat_s(b, 0, "a"); }, 401,
     "vorna_strcat_s: dmax is 0", kUntouched},
    {"strcat unterminated dest", [](char* b, vorna_rsize_t) { return vorna_strcat_s(b, 8, "a"); },
     407, "vorna_strcat_s: dest unterminated", ""},
    {"strcat appends",
     [](char* b, vorna_rsize_t n) {
         b[3] = '\0';
         return vorna_strcat_s(b, n, "ab");
     },
     0, "", "XXXab"},
    {"strcat just fits",
     [](char* b, vorna_rsize_t) {
         b[3] = '\0';
         return vorna_strcat_s(b, 6, "ab");
     },
     0, "", "XXXab"},
    {"strcat empty source onto a full dest",
     [](char* b, vorna_rsize_t) {
         b[3] = '\0';
         return vorna_strcat_s(b, 4, "");
     },
     0, "", "XXX"},
    {"strcat does not fit",
     [](char* b, vorna_rsize_t) {
         b[3] = '\0';
         return vorna_strcat_s(b, 5, "ab");
     },
     406, "vorna_strcat_s: not enough space for src", ""},
    {"strcat source is dest's own tail",
     [](char* b, vorna_rsize_t n) {
         b[4] = '\0';
         return vorna_strcat_s(b, n, b + 2);
     },
     404, "vorna_strcat_s: overlapping objects", ""},
    {"strcat onto itself",
     [](char* b, vorna_rsize_t n) {
         b[2] = '\0';
         return vorna_strcat_s(b, n, b);
     },
     404, "vorna_strcat_s: overlapping objects", ""},
    {"strncpy 300 characters into 256 with slen 255",
     [](char*, vorna_rsize_t) {
         static char big[256];
         std::memset(g_src300, 'q', 300);
         const vorna_errno_t rc = vorna_strncpy_s(big, sizeof big, g_src300, 255);
         EXPECT_EQ(std::strlen(big), 255u);
         return rc;
     },
     0, "", kUntouched},
};

class CopyTable : public BoundedTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyTable, CodeReportAndEffect) {
    const CopyCase& c = GetParam();
    char buf[16];
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, kUntouched, 8);  // eight characters, terminated at index 8
    EXPECT_EQ(c.call(buf, 9), c.code);
    const Report r = onlyReport();
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.code, *c.message ? c.code : 0);
    EXPECT_STREQ(buf, c.after);
}

INSTANTIATE_TEST_SUITE_P(Bounded, CopyTable, ::testing::ValuesIn(kCopyCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// With several rules broken at once, the first check in order reports.
TEST_F(BoundedTest, FirstBrokenRuleInCheckOrderWins) {
    char b[8] = "abc";
    int out = 0;
    struct Case {
        vorna_errno_t code;
        const char* message;
    };
    const std::vector<std::pair<std::function<int()>, Case>> cases = {
        {[&] { return vorna_strcpy_s(nullptr, 0, nullptr); },
         {400, "vorna_strcpy_s: dest is null"}},
        {[&] { return vorna_strcpy_s(b, 0, nullptr); }, {401, "vorna_strcpy_s: dmax is 0"}},
        {[&] { return vorna_strncpy_s(b, 0, nullptr, 0); }, {401, "vorna_strncpy_s: dmax is 0"}},
        {[&] { return vorna_strncpy_s(b, 8, nullptr, 0); }, {400, "vorna_strncpy_s: src is null"}},
        {[&] { return vorna_strcat_s(b, 0, nullptr); }, {400, "vorna_strcat_s: src is null"}},
        {[&] { return vorna_strcmp_s(nullptr, 0, nullptr, &out); },
         {400, "vorna_strcmp_s: dest is null"}},
        {[&] { return vorna_strcmp_s(b, 0, nullptr, &out); }, {400, "vorna_strcmp_s: src is null"}},
        {[&] { return vorna_memcpy_s(b, 4, nullptr, 5); },
         {403, "vorna_memcpy_s: smax exceeds dmax"}},
        {[&] { return vorna_memcpy_s(b, 8, nullptr, 0); }, {0, ""}},
        {[&] { return vorna_memcmp_s(nullptr, 0, nullptr, 0, &out); },
         {400, "vorna_memcmp_s: dest is null"}},
        {[&] { return vorna_memcmp_s(b, 0, b, 0, &out); }, {401, "vorna_memcmp_s: dmax is 0"}},
        {[&] { return vorna_memcmp_s(b, 2, b, 0, &out); }, {401, "vorna_memcmp_s: smax is 0"}},
    };
    for (const auto& [call, expected] : cases) {
        g_reports.clear();
        EXPECT_EQ(call(), expected.code) << expected.message;
        EXPECT_EQ(onlyReport().message, expected.message);
    }
}

TEST_F(BoundedTest, StrnlenCountsUpToTheBound) {
    EXPECT_EQ(vorna_strnlen_s("hello", 10), 5u);
    EXPECT_EQ(vorna_strnlen_s("hello", 3), 3u);
    EXPECT_EQ(vorna_strnlen_s(nullptr, 10), 0u);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(vorna_strnlen_s("hello", 0), 0u);
    EXPECT_EQ(onlyReport().message, "vorna_strnlen_s: dmax is 0");
    EXPECT_EQ(onlyReport().code, 401);
}

struct CompareCase {
    const char* s1;
    vorna_rsize_t dmax;
    const char* s2;
    vorna_errno_t code;
    int indicator;
    const char* message;
};

TEST_F(BoundedTest, StrcmpTable) {
    const CompareCase cases[] = {
        {"abc", 3, "abc", 0, 0, ""},
        {"ab", 5, "abc", 0, -'c', ""},
        {"abd", 5, "abc", 0, 1, ""},
        {"abcX", 3, "abcY", 0, 0, ""},        // differ only after dmax characters
        {"\x80", 2, "a", 0, -128 - 'a', ""},  // bytes compare as signed values
        {nullptr, 3, "a", 400, 0, "vorna_strcmp_s: dest is null"},
        {"a", 3, nullptr, 400, 0, "vorna_strcmp_s: src is null"},
        {"a", 0, "a", 401, 0, "vorna_strcmp_s: dmax is 0"},
    };
    for (const auto& c : cases) {
        g_reports.clear();
        int indicator = 77;
        EXPECT_EQ(vorna_strcmp_s(c.s1, c.dmax, c.s2, &indicator), c.code) << c.message;
        EXPECT_EQ(indicator, c.indicator) << (c.s1 ? c.s1 : "null");
        EXPECT_EQ(onlyReport().message, c.message);
    }
    g_reports.clear();
    EXPECT_EQ(vorna_strcmp_s(nullptr, 0, nullptr, nullptr), 400);
    EXPECT_EQ(onlyReport().message, "vorna_strcmp_s: indicator is null");
}

TEST_F(BoundedTest, StrcasecmpTable) {
    EXPECT_EQ(vorna_strcasecmp_s("Hello", "hELLO", 10), 0);
    EXPECT_EQ(vorna_strcasecmp_s("abcX", "ABCY", 3), 0);
    EXPECT_EQ(vorna_strcasecmp_s("az", "AZ", 10), 0);  // both ends of the letters fold
    EXPECT_EQ(vorna_strcasecmp_s("abd", "ABC", 10), 'D' - 'C');
    EXPECT_EQ(vorna_strcasecmp_s("ab", "ABC", 10), -'C');
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(vorna_strcasecmp_s(nullptr, "a", 1), -1);
    EXPECT_EQ(vorna_strcasecmp_s("a", nullptr, 1), -1);
    EXPECT_EQ(vorna_strcasecmp_s("a", "a", 0), -1);
    ASSERT_EQ(g_reports.size(), 3u);
    EXPECT_EQ(g_reports[0].message, "vorna_strcasecmp_s: dest is null");
    EXPECT_EQ(g_reports[1].message, "vorna_strcasecmp_s: src is null");
    EXPECT_EQ(g_reports[2].message, "vorna_strcasecmp_s: count is 0");
    EXPECT_EQ(g_reports[2].code, 401);
}

TEST_F(BoundedTest, MemsetAndMemzero) {
    unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(vorna_memset_s(buf, 4, 0x1AB), 0);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[3], 0xAB);
    EXPECT_EQ(buf[4], 5);
    EXPECT_EQ(vorna_memzero_s(buf, 2), 0);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[2], 0xAB);
    EXPECT_EQ(vorna_memzero_s(buf, 0), 0);
    EXPECT_EQ(vorna_memset_s(buf, 0, 1), 0);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(vorna_memzero_s(nullptr, 4), 400);
    EXPECT_EQ(vorna_memset_s(nullptr, 4, 0), 400);
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0].message, "vorna_memzero_s: dest is null");
    EXPECT_EQ(g_reports[1].message, "vorna_memset_s: dest is null");
}

TEST_F(BoundedTest, MemcpyTable) {
    struct Case {
        int destOffset;  // into a 32-byte arena holding 0..31; -1: null
        vorna_rsize_t dmax;
        int srcOffset;  // -1: null
        vorna_rsize_t smax;
        vorna_errno_t code;
        const char* message;
        bool zeroed;
    } const cases[] = {
        {-1, 8, 16, 4, 400, "vorna_memcpy_s: dest is NULL", false},
        {0, 8, -1, 0, 0, "", false},  // smax 0: nothing to do, even without a source
        {0, 4, 16, 5, 403, "vorna_memcpy_s: smax exceeds dmax", true},
        {0, 8, -1, 4, 400, "vorna_memcpy_s: src is NULL", true},
        {4, 8, 0, 8, 404, "vorna_memcpy_s: overlap undefined", true},  // dest above src
        {0, 8, 4, 2, 404, "vorna_memcpy_s: overlap undefined", true},  // src inside dest
        {7, 8, 0, 8, 404, "vorna_memcpy_s: overlap undefined",
         true},  // last src byte is dest's first
        {0, 8, 7, 1, 404, "vorna_memcpy_s: overlap undefined", true},  // src is dest's last byte
        {0, 4, 4, 4, 0, "", false},                                    // adjacent
        {8, 8, 8, 8, 0, "", false},                                    // same pointer
    };
    for (const auto& c : cases) {
        unsigned char arena[32];
        for (int i = 0; i < 32; ++i) arena[i] = static_cast<unsigned char>(i + 1);
        g_reports.clear();
        unsigned char* dest = c.destOffset < 0 ? nullptr : arena + c.destOffset;
        const unsigned char* src = c.srcOffset < 0 ? nullptr : arena + c.srcOffset;
        EXPECT_EQ(vorna_memcpy_s(dest, c.dmax, src, c.smax), c.code) << c.message;
        EXPECT_EQ(onlyReport().message, c.message);
        if (c.zeroed) {
            for (vorna_rsize_t i = 0; i < c.dmax; ++i) EXPECT_EQ(dest[i], 0) << c.message;
        }
        if (c.code == 0 && src && c.smax) {
            EXPECT_EQ(0, std::memcmp(dest, src, c.smax));
        }
    }
    unsigned char a[4] = {9, 8, 7, 6}, b[4] = {};
    EXPECT_EQ(vorna_memcpy_s(b, 4, a, 4), 0);
    EXPECT_EQ(0, std::memcmp(a, b, 4));
}

TEST_F(BoundedTest, MemcmpTable) {
    const unsigned char lo[] = {1, 2, 3}, hi[] = {1, 2, 0x80}, same[] = {1, 2, 3};
    int diff = 99;
    EXPECT_EQ(vorna_memcmp_s(lo, 3, same, 3, &diff), 0);
    EXPECT_EQ(diff, 0);
    EXPECT_EQ(vorna_memcmp_s(lo, 3, hi, 3, &diff), 0);
    EXPECT_EQ(diff, -1);  // unsigned bytes: 3 < 0x80
    EXPECT_EQ(vorna_memcmp_s(hi, 3, lo, 3, &diff), 0);
    EXPECT_EQ(diff, 1);
    EXPECT_EQ(vorna_memcmp_s(lo, 3, hi, 2, &diff), 0);
    EXPECT_EQ(diff, 0);
    EXPECT_EQ(vorna_memcmp_s(lo, 3, lo, 3, &diff), 0);
    EXPECT_EQ(diff, 0);
    EXPECT_TRUE(g_reports.empty());

    struct Case {
        const void* s1;
        vorna_rsize_t dmax;
        const void* s2;
        vorna_rsize_t smax;
        vorna_errno_t code;
        const char* message;
    } const failing[] = {
        {nullptr, 3, lo, 3, 400, "vorna_memcmp_s: dest is null"},
        {lo, 3, nullptr, 3, 400, "vorna_memcmp_s: src is null"},
        {lo, 0, hi, 3, 401, "vorna_memcmp_s: dmax is 0"},
        {lo, 3, hi, 0, 401, "vorna_memcmp_s: smax is 0"},
        {lo, 2, hi, 3, 403, "vorna_memcmp_s: smax exceeds dmax"},
    };
    for (const auto& c : failing) {
        g_reports.clear();
        diff = 99;
        EXPECT_EQ(vorna_memcmp_s(c.s1, c.dmax, c.s2, c.smax, &diff), c.code);
        EXPECT_EQ(diff, -1) << c.message;
        EXPECT_EQ(onlyReport().message, c.message);
    }
    g_reports.clear();
    EXPECT_EQ(vorna_memcmp_s(lo, 3, hi, 3, nullptr), 400);
    EXPECT_EQ(onlyReport().message, "vorna_memcmp_s: diff is null");
}

TEST_F(BoundedTest, SprintfFitsAndCuts) {
    char buf[6];
    EXPECT_EQ(vorna_sprintf_s(buf, sizeof buf, "%s", "abcde"), 5);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_TRUE(g_reports.empty());

    EXPECT_EQ(vorna_sprintf_s(buf, sizeof buf, "%s%d", "abcde", 7), -1);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(onlyReport().message, "vorna_sprintf_s: not enough space");
    EXPECT_EQ(onlyReport().code, 406);

    g_reports.clear();
    EXPECT_EQ(vorna_sprintf_s(nullptr, 4, "x"), -1);
    EXPECT_EQ(onlyReport().message, "vorna_sprintf_s: buffer is NULL");
    EXPECT_EQ(onlyReport().code, 400);

    g_reports.clear();
    EXPECT_EQ(vorna_sprintf_s(buf, 0, "x"), -1);
    EXPECT_EQ(onlyReport().message, "vorna_sprintf_s: buffer size n is less than or equal to zero");
    EXPECT_EQ(onlyReport().code, 401);
}

// Forwards whatever format a case gives, a null one included.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int callVsprintf(char* buf, vorna_rsize_t n, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = vorna_vsprintf_s(buf, n, format, args);
    va_end(args);
    return rc;
}
#pragma GCC diagnostic pop

TEST_F(BoundedTest, VsprintfNamesItselfAndRejectsNullFormat) {
    char buf[4] = "zzz";
    EXPECT_EQ(callVsprintf(buf, sizeof buf, "%d", 123), 3);
    EXPECT_EQ(callVsprintf(buf, sizeof buf, "%d", 1234), -1);
    EXPECT_STREQ(buf, "123");
    EXPECT_EQ(onlyReport().message, "vorna_vsprintf_s: not enough space");
    g_reports.clear();
    EXPECT_EQ(callVsprintf(buf, sizeof buf, nullptr), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(onlyReport().code, 400);
}

TEST_F(BoundedTest, RegexHookAlwaysFails) {
    vorna_regex_storage storage{};
    storage.n_storage_provided = 2;
    EXPECT_EQ(vorna_safe_api_sscanf_regex("", 8, "x", &storage), -1);
    EXPECT_EQ(onlyReport().message,
              "vorna_safe_api_sscanf_regex: string_for_checking has zero length");
    EXPECT_EQ(onlyReport().code, 405);
    g_reports.clear();
    EXPECT_EQ(vorna_safe_api_sscanf_regex("abc", 8, "x", &storage), -1);
    EXPECT_EQ(onlyReport().code, 409);
    EXPECT_EQ(onlyReport().message,
              "vorna_safe_api_sscanf_regex: Please customize implementation "
              "of RegEx API for your platform");
    g_reports.clear();
    storage.n_storage_provided = 10;  // the maximum itself is allowed
    EXPECT_EQ(vorna_safe_api_sscanf_regex("abc", 8, "x", &storage), -1);
    EXPECT_EQ(onlyReport().code, 409);
    g_reports.clear();
    storage.n_storage_provided = 11;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vorna_safe_api_sscanf_regex("abc", 8, "x", &storage), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "vorna_safe_api_sscanf_regex: n_storage_provided(11) is bigger than maximum(10)\n");
    EXPECT_TRUE(g_reports.empty());
}

TEST(BoundedHandlers, DefaultHandlerPrintsOneLine) {
    char buf[4];
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vorna_sprintf_s(buf, sizeof buf, "%s", "abcd"), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "vorna_safe_api_error_handler: [406] vorna_sprintf_s: not enough space\n");
}

TEST(BoundedHandlers, NullHandlerSilencesAndSetterReturnsPrevious) {
    EXPECT_EQ(vorna_safe_api_set_str_handler(nullptr), &vorna_safe_api_error_handler);
    EXPECT_EQ(vorna_safe_api_set_mem_handler(nullptr), &vorna_safe_api_error_handler);
    char buf[4];
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vorna_strcpy_s(buf, sizeof buf, "abcd"), 406);
    EXPECT_EQ(vorna_memcpy_s(buf, 2, "abc", 3), 403);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The memory slot is separate from the string slot.
    EXPECT_NE(vorna_safe_api_set_mem_handler(vorna_safe_api_error_handler), nullptr);
    EXPECT_NE(vorna_safe_api_set_str_handler(vorna_safe_api_error_handler),
              &vorna_safe_api_error_handler);
}

}  // namespace
