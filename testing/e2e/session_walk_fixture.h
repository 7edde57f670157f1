// The end-to-end tests' fixture: the loopback test host started for each test, the walk
// program run against it through the shipped core library, and the check that no session
// secret reaches the library's log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "testing/e2e/loopback_host.h"
#include "testing/support/built_file.h"
#include "testing/support/child_process.h"
#include "testing/support/private_home.h"
#include "testing/support/temp_folder.h"

namespace vorna::testing {

class VornaSessionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { host_.start(folder_, hostOptions()); }
    virtual std::vector<std::string> hostOptions() { return {}; }
    // The address the client is given for the host, the one the host listens on.
    virtual std::string hostAddress() const { return "127.0.0.1"; }
    // The signalling port the client is given, the host's.
    virtual std::string hostPort() const { return host_.port(); }
    void TearDown() override { host_.stop(); }

    // Runs the walk to its end; its exit status, and its printed lines in walkLines_. With
    // `extra` connect text the walk reads the whole connect text from a file; `environment`
    // adds to the walk's environment; `whileRunning` runs once the walk has started.
    std::optional<int> runWalk(const std::string& extra = {},
                               std::vector<std::string> environment = {},
                               const std::function<void(ChildProcess&)>& whileRunning = {}) {
        const std::string walkProgram = builtFile(VORNA_SESSION_WALK);
        const std::string library = builtFile(VORNA_CORE_LIBRARY);
        std::vector<std::string> arguments{walkProgram, library,     hostAddress(),
                                           hostPort(),  host_.tag(), "localhost"};
        if (!extra.empty()) {
            const std::string text = "<target><ip-address>" + hostAddress() +
                                     "</ip-address><port>" + hostPort() +
                                     "</port><sni>localhost</sni><connect-tag>" + host_.tag() +
                                     "</connect-tag></target>" + extra;
            arguments = {walkProgram, library, "--connect-file",
                         folder_.write("connect.xml", text).string()};
        }
        arguments.insert(arguments.begin(), launcher_.begin(), launcher_.end());
        addPrivateHome(environment, folder_.path());
        ChildProcess walk(
            arguments,
            ChildProcess::Options{
                environment, folder_.file("walk.out"), folder_.file("walk.err"), false, {}});
        if (whileRunning) whileRunning(walk);
        const std::optional<int> status = walk.waitFor(std::chrono::seconds(150));
        const std::string output = walk.output();
        std::printf("%s", output.c_str());  // the states the session passed
        walkLines_ = e2eLinesOf(output);
        expectNoSessionSecretLogged();
        return status;
    }

    // The library logs at every level (the walk's filter mode 3) and the walk writes every line
    // to its standard error: none of them may show the session tag the host gave or the media
    // key or subsession tag of any offer, in the clear or as hex of either letter case.
    void expectNoSessionSecretLogged() {
        std::ifstream in(folder_.file("walk.err"), std::ios::binary);
        const std::string logged((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        std::vector<std::string> secrets{host_.tag()};
        for (const std::string& line : host_.lines()) {
            if (line.rfind("OFFER ", 0) != 0) continue;
            for (const char* record : {"[\"2key\", ", "[\"stag\", "}) {
                const size_t at = line.find(record);
                const size_t open = at == line.npos ? line.npos : line.find('"', at + 9);
                const size_t close = open == line.npos ? line.npos : line.find('"', open + 1);
                if (close == line.npos) continue;
                const std::string value = line.substr(open + 1, close - open - 1);
                if (value.find_first_not_of('0') == std::string::npos) continue;  // a fresh tag
                std::string upper = value;
                std::transform(upper.begin(), upper.end(), upper.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                secrets.push_back(value);
                secrets.push_back(upper);
            }
        }
        for (const std::string& secret : secrets) {
            EXPECT_EQ(logged.find(secret), std::string::npos) << "logged: " << secret;
        }
    }

    // Put in front of the walk's arguments: a program that starts the walk.
    std::vector<std::string> launcher_;
    TempFolder folder_{"vorna-session-e2e"};
    LoopbackTestHost host_;
    std::vector<std::string> walkLines_;
};

}  // namespace vorna::testing
