// The version texts the client shows: one source for all, and a revision that follows commits.
#include <gtest/gtest.h>
#include <utime.h>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <regex>
#include <string>

#include "client/app/settings_manager.h"
#include "client/app/settings_register.h"
#include "client/app/settings_test_support.h"
#include "core/runtime/build_info.h"
#include "testing/support/built_file.h"

using namespace vorna::app;

namespace {

using vorna::app::settings_testing::SettingsTest;

TEST_F(SettingsTest, BannerShowsTheProductVersionAndTheBuildTag) {
    SettingsManager store(options());
    EXPECT_STREQ(kVornaProductVersion, "25.03.0");
    const std::string tag = kVornaInternalVersion;
    EXPECT_TRUE(std::regex_match(tag, std::regex(R"(release/25\.03\.0-rc\d+@[0-9a-f]{10})")))
        << tag;
    EXPECT_TRUE(logged(
        SettingsLogLevel::Info,
        "Quillmar Module Name = Zo Solvane Vorna Client Session Base, Version Number = 25.03.0, "
        "Internal product version = " +
            tag));
    EXPECT_EQ(readSetting(store, keys::kCustomVersion), kVornaProductVersion);
}

#if defined(VORNA_CMAKE_COMMAND) && defined(VORNA_REVISION_SCRIPT)
struct ProcessResult {
    int code;
    std::string out;
};

ProcessResult runProcess(const QString& program, const QStringList& args, const QString& folder) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, args);
    if (!process.waitForStarted() || !process.waitForFinished(30000)) {
        return {-1, {}};
    }
    return {process.exitCode(), process.readAllStandardOutput().trimmed().toStdString()};
}

class RevisionScriptTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home_.isValid()); }

    // Runs the build step for the repository `source`; returns the header it left.
    std::string readRevision(const QString& source) {
        EXPECT_EQ(
            runProcess(VORNA_CMAKE_COMMAND,
                       {"-DSOURCE_DIR=" + source, "-DOUTPUT=" + header(), "-P",
                        QString::fromStdString(vorna::testing::builtFile(VORNA_REVISION_SCRIPT))},
                       home_.path())
                .code,
            0);
        QFile file(header());
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

    ProcessResult git(const QStringList& args) {
        return runProcess(
            "git", QStringList{"-c", "user.name=t", "-c", "user.email=t@example.invalid"} + args,
            repo());
    }

    std::string defineFor(const std::string& revision) const {
        return "#define VORNA_SOURCE_REVISION \"" + revision.substr(0, 10) + "\"\n";
    }

    QString repo() const { return home_.path() + "/repo"; }
    QString header() const { return home_.path() + "/build_info_revision.h"; }

    QTemporaryDir home_;
};

TEST_F(RevisionScriptTest, FollowsCommitsAndRewritesOnlyOnAChange) {
    ASSERT_TRUE(QDir().mkpath(repo()));
    if (git({"init", "-q"}).code != 0) GTEST_SKIP() << "git is not installed";
    ASSERT_EQ(git({"commit", "-q", "--allow-empty", "-m", "first"}).code, 0);
    const std::string first = git({"rev-parse", "HEAD"}).out;
    EXPECT_NE(readRevision(repo()).find(defineFor(first)), std::string::npos);

    // Unchanged revision: the header keeps its old time stamp, so nothing that includes it
    // rebuilds.
    const struct utimbuf old { 1000000000, 1000000000 };
    ASSERT_EQ(utime(QFile::encodeName(header()).constData(), &old), 0);
    readRevision(repo());
    EXPECT_EQ(QFileInfo(header()).lastModified().toSecsSinceEpoch(), 1000000000);

    ASSERT_EQ(git({"commit", "-q", "--allow-empty", "-m", "second"}).code, 0);
    const std::string second = git({"rev-parse", "HEAD"}).out;
    ASSERT_NE(first, second);
    EXPECT_NE(readRevision(repo()).find(defineFor(second)), std::string::npos);

    // Outside a repository the revision is zeros.
    EXPECT_NE(readRevision(home_.path() + "/no-repo").find(defineFor("0000000000")),
              std::string::npos);
}
#endif

}  // namespace
