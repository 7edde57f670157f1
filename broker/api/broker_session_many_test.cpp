// Many broker handles at once, as an application with one handle per broker keeps them: each
// handle's answers reach that handle only, whatever other handles are made and freed
// meanwhile, and a broker that holds its answer back stalls only the handle waiting for it.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/api/broker_session_test_util.h"
#include "testing/broker/test_broker.h"
#include "testing/support/broker_log_capture.h"

namespace vorna::broker::session_test::many {
namespace {

using vorna::broker::session_test::handle_of;
using vorna::broker::session_test::hello_answer;
using vorna::broker::session_test::vorna_client_for;

using vorna::testing::ReceivedRequest;
using vorna::testing::ScriptedAnswer;
using vorna::testing::TestBroker;
using vorna::testing::vorna_client_document;

// One desktop, named after the broker that lists it.
std::string desktop_list(const std::string& name) {
    const std::string resource = "<resource><resource-name>" + name +
                                 "</resource-name><resource-id>" + name +
                                 "</resource-id><resource-type>LINUX</resource-type>"
                                 "<resource-state>ON</resource-state>"
                                 "<protocols><protocol>VORNA</protocol></protocols></resource>";
    return vorna_client_document(
        "2.1", "<get-resource-list-resp><result><result-id>LIST_SUCCESSFUL</result-id></result>" +
                   resource + "</get-resource-list-resp>");
}

struct BrokerAndSession {
    explicit BrokerAndSession(const std::string& name, bool holdLists = false) {
        broker.respond_with([name, holdLists](const ReceivedRequest& request) {
            if (request.body.find("<hello>") != std::string::npos) {
                return ScriptedAnswer{200, hello_answer("2.1", "")};
            }
            ScriptedAnswer answer{200, desktop_list(name)};
            answer.held = holdLists;
            return answer;
        });
        session = std::make_unique<BrokerSession>(vorna_client_for(broker));
        aim_at(*session, broker);
    }

    // The name of the one desktop the handle's broker listed, or the export's failure.
    std::string listed_desktop() {
        vorna_broker_desktop_list_t list = nullptr;
        const int32_t result = vorna_broker_request_desktop_list(handle_of(*session), &list);
        if (result != VORNA_BROKER_ERROR_NONE) return "error " + std::to_string(result);
        char name[64] = {};
        uint32_t length = sizeof name;
        int32_t count = 0;
        std::string text;
        if (vorna_broker_get_num_desktops(list, &count) == VORNA_BROKER_ERROR_NONE && count == 1 &&
            vorna_broker_get_desktop_name(list, 0, name, &length) == VORNA_BROKER_ERROR_NONE) {
            text = name;  // the length counts the terminator
        }
        vorna_broker_free_desktop_list(list);
        return text;
    }

    TestBroker broker;
    std::unique_ptr<BrokerSession> session;
};

TEST(ManySessions, EachHandleOnItsThreadGetsItsOwnBrokersAnswers) {
    vorna::testing::BrokerLogCapture log;
    constexpr int kThreads = 16;
    constexpr int kHandlesEach = 4;
    constexpr int kRounds = 2;
    std::vector<std::unique_ptr<BrokerAndSession>> handles;
    for (int i = 0; i < kThreads * kHandlesEach; ++i) {
        handles.push_back(std::make_unique<BrokerAndSession>("desk-" + std::to_string(i)));
    }
    std::vector<std::vector<std::string>> listed(handles.size());
    std::barrier start(kThreads + 1);
    std::vector<std::thread> threads;
    // Meanwhile another thread makes and frees handles of its own, as an application adding
    // and dropping brokers does.
    std::vector<int32_t> created;
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 32; ++i) {
            vorna_broker_handle_t other = nullptr;
            created.push_back(vorna_broker_create(VORNA_BROKER_TYPE_VORN, &other));
            vorna_broker_free(other);
        }
    });
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                for (int h = t * kHandlesEach; h < (t + 1) * kHandlesEach; ++h) {
                    listed[h].push_back(handles[h]->listed_desktop());
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(created, std::vector<int32_t>(32, VORNA_BROKER_ERROR_NONE));
    for (size_t h = 0; h < handles.size(); ++h) {
        EXPECT_EQ(listed[h], std::vector<std::string>(kRounds, "desk-" + std::to_string(h)))
            << "handle " << h;
    }
}

TEST(ManySessions, ABrokerHoldingItsAnswerStallsOnlyItsOwnHandle) {
    vorna::testing::BrokerLogCapture log;
    BrokerAndSession slow("slow", /*holdLists=*/true);
    std::string slowListed;
    std::thread waiting([&] { slowListed = slow.listed_desktop(); });
    // The slow handle's request is in the broker's hands before the others start.
    if (!slow.broker.wait_for_requests(2)) {
        slow.broker.release();
        waiting.join();
        FAIL() << "the slow handle's request never reached its broker";
    }

    constexpr int kOthers = 8;
    std::vector<std::unique_ptr<BrokerAndSession>> others;
    for (int i = 0; i < kOthers; ++i) {
        others.push_back(std::make_unique<BrokerAndSession>("quick-" + std::to_string(i)));
    }
    std::vector<std::string> listed(kOthers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOthers; ++i) {
        threads.emplace_back([&, i] { listed[i] = others[i]->listed_desktop(); });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kOthers; ++i) {
        EXPECT_EQ(listed[i], "quick-" + std::to_string(i));
    }

    slow.broker.release();
    waiting.join();
    EXPECT_EQ(slowListed, "slow");
}

// A cancel from another thread, which the handle allows, again and again while the handle's own
// thread makes its requests: every request ends with the desktop or one of the failures, and
// the handle lists its broker's desktop afterwards.
TEST(ManySessions, CancelsFromAnotherThreadBesideTheRequestsOfOneHandle) {
    vorna::testing::BrokerLogCapture log;
    BrokerAndSession shared("desk");
    constexpr int kRounds = 40;
    std::vector<std::string> listed;
    std::atomic<bool> done{false};
    std::barrier start(2);
    std::thread cancelling([&] {
        start.arrive_and_wait();
        while (!done.load()) {
            vorna_broker_cancel(handle_of(*shared.session));
            std::this_thread::yield();
        }
    });
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) listed.push_back(shared.listed_desktop());
    done = true;
    cancelling.join();
    for (const std::string& result : listed) {
        EXPECT_TRUE(result == "desk" || result == "error 5") << result;
    }
    EXPECT_EQ(shared.listed_desktop(), "desk");
}

}  // namespace
}  // namespace vorna::broker::session_test::many
