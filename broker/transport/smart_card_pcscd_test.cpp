// SmartCardAuthenticator over the library's own resource manager and a real pcscd, with the
// vpcd reader driver and a scripted virtual card (testing/fakes/virtual_card.py). The test runs
// its own pcscd in a private mount namespace so that it never meets the system's daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "broker/transport/smart_card_authenticator.h"
#include "platform/smart_card.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/child_process.h"
#include "testing/support/heap_growth.h"
#include "testing/support/open_descriptors.h"
#include "testing/support/system_program.h"
#include "testing/support/temp_folder.h"
#include "testing/support/thread_limit.h"

namespace vorna::broker {
namespace {

constexpr const char* kPcscdReader = "Vorna Test PCD 00 00";
constexpr const char* kEmptyReader = "Vorna Test PCD 00 01";
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

bool portFree(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// vpcd listens on the given port for slot 0 and the next one for slot 1.
uint16_t twoFreePorts() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        const uint16_t port = ntohs(address.sin_port);
        if (port < 65535 && portFree(port) && portFree(static_cast<uint16_t>(port + 1)))
            return port;
    }
    return 0;
}

// Standard output and error both appended to `log`.
vorna::testing::ChildProcessOptions loggingTo(const std::filesystem::path& log) {
    vorna::testing::ChildProcessOptions options;
    options.outputFile = log;
    options.errorToOutput = true;
    return options;
}

class PcscdPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kVpcdDriver))
            GTEST_SKIP() << "vsmartcard-vpcd is not installed";
        if (vorna::testing::runCommand("command -v '" + pcscd() +
                                       "' >/dev/null && command -v unshare >/dev/null")
                .status != 0)
            GTEST_SKIP() << "pcscd or unshare is not installed";
        const char* source = std::getenv("VORNA_SOURCE_DIR");
        ASSERT_NE(source, nullptr);
        port_ = twoFreePorts();
        ASSERT_NE(port_, 0);
        source_ = source;

        std::filesystem::create_directories(dir_.file("conf"));
        std::filesystem::create_directories(runFolder());
        std::ofstream(dir_.file("conf") / "vpcd")
            << "FRIENDLYNAME \"Vorna Test PCD\"\n"
            << "DEVICENAME /dev/null:0x" << std::hex << port_ << "\n"
            << "LIBPATH " << kVpcdDriver << "\n"
            << "CHANNELID 0x" << port_ << "\n";
        ASSERT_TRUE(startPcscd());
        ASSERT_TRUE(startCard(card_, "123456", dir_.file("journal")));

        setenv("PCSCLITE_CSOCK_NAME", socket().c_str(), 1);
        if (!waitForCard()) {
            const std::string log = pcscd_->output();
            GTEST_SKIP() << "could not start a private pcscd with the virtual card (needs mount "
                            "namespaces):\n"
                         << log;
        }
    }

    // pcscd lives in /usr/sbin, which an ordinary account's PATH leaves out.
    static std::string pcscd() { return vorna::testing::systemProgram("pcscd"); }

    bool startPcscd() {
        // pcscd always serves /run/pcscd; a private mount namespace points that at our folder.
        // Root makes the namespace directly; another account makes it inside a user namespace
        // of its own, where it may mount (its pcscd then sees every client as that namespace's
        // root, which is this account).
        const std::string script = "mkdir -p /run/pcscd && mount --bind '" + runFolder().string() +
                                   "' /run/pcscd && exec '" + pcscd() + "' -f -c '" +
                                   dir_.file("conf").string() + "'";
        std::vector<std::string> command{"unshare", "-m", "--propagation", "private"};
        if (::geteuid() != 0) command.insert(command.begin() + 1, "-r");
        for (const char* part : {"sh", "-c"}) command.emplace_back(part);
        command.push_back(script);
        pcscd_.emplace(command, loggingTo(dir_.file("pcscd.log")));
        return pcscd_->started();
    }

    // A virtual card that puts itself into slot 0 with its PIN, its journal and, to tell it from
    // another card, the historical bytes of its ATR.
    bool startCard(std::optional<vorna::testing::ChildProcess>& card, const std::string& pin,
                   const std::filesystem::path& journal,
                   const std::string& historical = "VORNA-CARD") {
        card.emplace(
            std::vector<std::string>{"python3", source_ + "/testing/fakes/virtual_card.py",
                                     std::to_string(port_), pin, journal.string(), historical},
            loggingTo(dir_.file("card.log")));
        return card->started();
    }

    static std::filesystem::path socket() { return runFolder() / "pcscd.comm"; }

    void TearDown() override {
        card_.reset();
        pcscd_.reset();
    }

    // pcscd is up and the card sits in slot 0: bounded by generous polling, since a loaded
    // machine may take seconds to start both.
    bool waitForCard() {
        auto& pcsc = platform::smartCardSubsystem();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (!pcscd_->running()) return false;
            if (std::filesystem::exists(socket())) {
                uint64_t context = 0, card = 0;
                uint32_t protocol = 0;
                if (pcsc.establishContext(platform::kScardScopeUser, &context) == 0) {
                    const uint32_t rv = pcsc.connect(context, kPcscdReader, 2, 3, &card, &protocol);
                    if (rv == 0) pcsc.disconnect(card, 0);
                    pcsc.releaseContext(context);
                    if (rv == 0) return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits on pcscd's own reader events until slot 0 holds no card (historical empty) or a card
    // whose ATR ends in the given historical bytes and their check byte.
    static bool waitForSlot(const std::string& historical) {
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
            return false;
        SCARD_READERSTATE state{};
        state.szReader = kPcscdReader;
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < until) {
            const LONG rv = SCardGetStatusChange(context, 1000, &state, 1);
            if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) break;
            const std::string atr(reinterpret_cast<const char*>(state.rgbAtr), state.cbAtr);
            seen = historical.empty() ? (state.dwEventState & SCARD_STATE_EMPTY) != 0
                                      : (state.dwEventState & SCARD_STATE_PRESENT) != 0 &&
                                            atr.size() > historical.size() &&
                                            atr.compare(atr.size() - historical.size() - 1,
                                                        historical.size(), historical) == 0;
            state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        }
        SCardReleaseContext(context);
        return seen;
    }

    // The folder pcscd serves its socket in: one for the whole test program, since the PC/SC
    // client library reads the socket's name once per process.
    static std::filesystem::path runFolder() {
        static const vorna::testing::TempFolder folder("pcscd_run");
        return folder.path();
    }

    std::vector<std::string> journal(const char* name = "journal") {
        std::vector<std::string> lines;
        std::ifstream in(dir_.file(name));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    vorna::testing::TempFolder dir_;
    uint16_t port_ = 0;
    std::string source_;
    std::optional<vorna::testing::ChildProcess> pcscd_;
    std::optional<vorna::testing::ChildProcess> card_;
    std::optional<vorna::testing::ChildProcess> secondCard_;
    vorna::testing::BrokerLogCapture log_;
};

constexpr const char* kSelect = "00A4040000";
constexpr const char* kVerifyUserPin = "0020008008313233343536FFFF";

// Pulled between two steps of one log-on: every later step fails, none is answered as if the
// card were there.
void expectEveryStepFails(SmartCardAuthenticator& card,
                          const vorna::testing::BrokerLogCapture& log) {
    EXPECT_EQ(std::string(card.relay_apdu(kSelect).c_str()), "");
    EXPECT_EQ(std::string(card.relay_apdu(kVerifyUserPin).c_str()), "");
    EXPECT_TRUE(log.contains_prefix("Smart card: Failed to send APDU with error 0x"));
    EXPECT_EQ(card.sign_nonce("AAAA"), "");
}

TEST_F(PcscdPeer, ACardPulledMidLogonFailsEveryLaterStep) {
    SmartCardAuthenticator card(kPcscdReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
    ASSERT_EQ(std::string(card.relay_apdu(kSelect).c_str()), "9000");
    card_->stop();
    ASSERT_TRUE(waitForSlot(""));
    expectEveryStepFails(card, log_);
    EXPECT_TRUE(log_.contains("Smart card: Failed to send APDU with error 0x80100069"));
}

// The same before pcscd has seen the card go: the reader's own failure ends the step.
TEST_F(PcscdPeer, ACardPulledJustNowFailsEveryLaterStep) {
    SmartCardAuthenticator card(kPcscdReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
    ASSERT_EQ(std::string(card.relay_apdu(kSelect).c_str()), "9000");
    card_->stop();
    expectEveryStepFails(card, log_);
}

// Another card in the place of the first one: what was meant for the first (its PIN above all,
// which would spend the other card's tries) never reaches it; a new log-on uses the new card.
TEST_F(PcscdPeer, ACardPutInThePlaceOfTheFirstGetsNoneOfItsCommands) {
    SmartCardAuthenticator card(kPcscdReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
    ASSERT_EQ(std::string(card.relay_apdu(kSelect).c_str()), "9000");
    card_->stop();
    ASSERT_TRUE(waitForSlot(""));
    ASSERT_TRUE(startCard(secondCard_, "999999", dir_.file("second"), "OTHER-CARD"));
    ASSERT_TRUE(waitForSlot("OTHER-CARD"));

    EXPECT_EQ(std::string(card.relay_apdu(kVerifyUserPin).c_str()), "");
    EXPECT_EQ(std::string(card.relay_apdu(kSelect).c_str()), "");
    EXPECT_EQ(card.sign_nonce("AAAA"), "");
    EXPECT_TRUE(journal("second").empty());

    SmartCardAuthenticator next(kPcscdReader, 0, "999999", QUIL_ICCRM_SHARE_SHARED);
    EXPECT_EQ(next.atr(), "3B8A80014F544845522D4341524476");  // "OTHER-CARD"
    EXPECT_EQ(std::string(next.relay_apdu(kSelect).c_str()), "9000");
    EXPECT_EQ(journal("second"), std::vector<std::string>{kSelect});
}

// A pcscd that goes away fails the steps of the log-on it served, and a new log-on once it is
// back reaches the card: nothing of the old daemon is kept.
TEST_F(PcscdPeer, ALogonAfterPcscdRestartsReachesTheCard) {
    constexpr char kNoService[] = "Smart card: Failed to establish context with error 0x8010001D";
    const std::pair<int, const char*> endings[] = {{SIGTERM, "stopped"}, {SIGKILL, "crashed"}};
    for (const auto& [signal, ending] : endings) {
        SCOPED_TRACE(ending);
        auto card = std::make_unique<SmartCardAuthenticator>(kPcscdReader, 0, "123456",
                                                             QUIL_ICCRM_SHARE_SHARED);
        ASSERT_EQ(std::string(card->relay_apdu(kSelect).c_str()), "9000");
        pcscd_->signal(signal);
        ASSERT_TRUE(pcscd_->waitFor(std::chrono::seconds(10)));
        card_->stop();
        EXPECT_EQ(std::string(card->relay_apdu(kSelect).c_str()), "");
        const size_t refusals = log_.count(kNoService);
        {
            SmartCardAuthenticator meanwhile(kPcscdReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
            EXPECT_TRUE(meanwhile.atr().empty());
            EXPECT_EQ(log_.count(kNoService), refusals + 1);
        }

        ASSERT_TRUE(startPcscd());
        ASSERT_TRUE(startCard(card_, "123456", dir_.file("journal")));
        ASSERT_TRUE(waitForCard());
        SmartCardAuthenticator next(kPcscdReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
        EXPECT_EQ(next.atr(), "3B8A8001564F524E412D4341524476");
        EXPECT_EQ(std::string(next.relay_apdu(kSelect).c_str()), "9000");
        EXPECT_EQ(std::string(card->relay_apdu(kSelect).c_str()), "");
        card.reset();
        EXPECT_EQ(std::string(next.relay_apdu(kSelect).c_str()), "9000");
    }
}

// Another application resets the card: the next step of the log-on is refused, not answered
// (the card may have lost the verified PIN); a new log-on reaches the card.
TEST_F(PcscdPeer, ACardResetByAnotherApplicationFailsTheNextStep) {
    SmartCardAuthenticator card(kPcscdReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
    ASSERT_EQ(std::string(card.relay_apdu(kSelect).c_str()), "9000");

    SCARDCONTEXT context = 0;
    SCARDHANDLE other = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardConnect(context, kPcscdReader, SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &other, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReconnect(other, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             SCARD_RESET_CARD, &protocol),
              SCARD_S_SUCCESS);
    SCardDisconnect(other, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);

    EXPECT_EQ(std::string(card.relay_apdu(kVerifyUserPin).c_str()), "");
    EXPECT_TRUE(log_.contains("Smart card: Failed to send APDU with error 0x80100068"));
    EXPECT_EQ(journal(), std::vector<std::string>{kSelect});

    SmartCardAuthenticator next(kPcscdReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
    EXPECT_EQ(std::string(next.relay_apdu(kSelect).c_str()), "9000");
    EXPECT_EQ(journal(), (std::vector<std::string>{kSelect, kSelect}));
}

TEST_F(PcscdPeer, ConnectsReadsTheAtrAndFindsNoCardEdge) {
    SmartCardAuthenticator card(kPcscdReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
    // 3B 8A 80 01 "VORNA-CARD" TCK
    EXPECT_EQ(card.atr(), "3B8A8001564F524E412D4341524476");
    EXPECT_FALSE(card.is_connected());
    EXPECT_TRUE(card.certificate().empty());
    EXPECT_TRUE(log_.contains("Smart card: Invalid certificate index 0"));
}

TEST_F(PcscdPeer, RelaysApdusToTheCard) {
    SmartCardAuthenticator card(kPcscdReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
    EXPECT_EQ(std::string(card.relay_apdu("00A4040000").c_str()), "9000");
    EXPECT_EQ(std::string(card.relay_apdu("00B0000004").c_str()), "DEADBEEF9000");
    EXPECT_EQ(std::string(card.relay_apdu("0020008008313233343536FFFF").c_str()), "9000");
    EXPECT_EQ(std::string(card.relay_apdu("0020008008393939393939FFFF").c_str()), "63C2");
    EXPECT_TRUE(log_.contains("Smart card: APDU contains a pin request with incorrect pin."));
    EXPECT_EQ(journal(),
              (std::vector<std::string>{"00A4040000", "00B0000004", "0020008008313233343536FFFF",
                                        "0020008008393939393939FFFF"}));
}

// WinSCard's code, not pcsc-lite's own value for it (0x8010001F, WinSCard's SCARD_E_UNEXPECTED).
TEST_F(PcscdPeer, AnAttributeTheReaderLacksIsAnUnsupportedFeature) {
    constexpr uint32_t kNoSuchAttribute = 0x7FFF0001;
    auto& pcsc = platform::smartCardSubsystem();
    uint64_t context = 0, card = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(pcsc.establishContext(platform::kScardScopeUser, &context), platform::kScardSuccess);
    ASSERT_EQ(pcsc.connect(context, kPcscdReader, 2, 3, &card, &protocol), platform::kScardSuccess);
    uint8_t value[4] = {};
    uint32_t length = sizeof value;
    EXPECT_EQ(pcsc.getAttrib(card, kNoSuchAttribute, value, &length),
              platform::kScardUnsupportedFeature);
    EXPECT_EQ(pcsc.disconnect(card, platform::kScardLeaveCard), platform::kScardSuccess);
    EXPECT_EQ(pcsc.releaseContext(context), platform::kScardSuccess);
}

// A buffer larger than pcsc-lite's own for attributes, as a caller asking for an attribute of
// unknown size passes it: the call succeeds and says how much it returned. (The attribute is
// the ATR under the reader driver's own tag, which has no fall-back to the card status.)
TEST_F(PcscdPeer, AnAttributeBufferLargerThanPcscLiteTakesIsServed) {
    constexpr uint32_t kDriverAtr = 0x0303;  // TAG_IFD_ATR
    const std::vector<uint8_t> atr = {0x3B, 0x8A, 0x80, 0x01, 'V', 'O', 'R', 'N',
                                      'A',  '-',  'C',  'A',  'R', 'D', 0x76};
    auto& pcsc = platform::smartCardSubsystem();
    uint64_t context = 0, card = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(pcsc.establishContext(platform::kScardScopeUser, &context), platform::kScardSuccess);
    ASSERT_EQ(pcsc.connect(context, kPcscdReader, 2, 3, &card, &protocol), platform::kScardSuccess);

    std::vector<uint8_t> attribute(1000, 0xEE);
    uint32_t length = static_cast<uint32_t>(attribute.size());
    EXPECT_EQ(pcsc.getAttrib(card, kDriverAtr, attribute.data(), &length), platform::kScardSuccess);
    ASSERT_EQ(length, atr.size());
    EXPECT_EQ(std::vector<uint8_t>(attribute.begin(), attribute.begin() + length), atr);

    EXPECT_EQ(pcsc.disconnect(card, platform::kScardLeaveCard), platform::kScardSuccess);
    EXPECT_EQ(pcsc.releaseContext(context), platform::kScardSuccess);
}

// The reader driver does not answer the ATR attribute, so the card status does, as WinSCard
// would: a null buffer asks the size, a buffer of exactly the size takes it, one byte short is
// too small and is told the size.
TEST_F(PcscdPeer, TheAtrAttributeFromTheCardStatusTakesBuffersAsWinscardDoes) {
    const std::vector<uint8_t> atr = {0x3B, 0x8A, 0x80, 0x01, 'V', 'O', 'R', 'N',
                                      'A',  '-',  'C',  'A',  'R', 'D', 0x76};
    auto& pcsc = platform::smartCardSubsystem();
    uint64_t context = 0, card = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(pcsc.establishContext(platform::kScardScopeUser, &context), platform::kScardSuccess);
    ASSERT_EQ(pcsc.connect(context, kPcscdReader, 2, 3, &card, &protocol), platform::kScardSuccess);

    uint32_t length = 0;
    EXPECT_EQ(pcsc.getAttrib(card, platform::kScardAttrAtrString, nullptr, &length),
              platform::kScardSuccess);
    EXPECT_EQ(length, atr.size());
    std::vector<uint8_t> exact(atr.size(), 0xEE);
    length = static_cast<uint32_t>(exact.size());
    EXPECT_EQ(pcsc.getAttrib(card, platform::kScardAttrAtrString, exact.data(), &length),
              platform::kScardSuccess);
    EXPECT_EQ(length, atr.size());
    EXPECT_EQ(exact, atr);
    std::vector<uint8_t> tooShort(atr.size() - 1, 0xEE);
    length = static_cast<uint32_t>(tooShort.size());
    EXPECT_EQ(pcsc.getAttrib(card, platform::kScardAttrAtrString, tooShort.data(), &length),
              platform::kScardInsufficientBuffer);
    EXPECT_EQ(length, atr.size());

    EXPECT_EQ(pcsc.disconnect(card, platform::kScardLeaveCard), platform::kScardSuccess);
    EXPECT_EQ(pcsc.releaseContext(context), platform::kScardSuccess);
}

// A card pulled and put back, and readers opened with and without it, again and again as over
// weeks of log-ons: every context and card handle is given back (the descriptors of pcscd's
// connections, and an exclusive hold of the reader, which any handle still open would refuse),
// no thread is left, and the heap stays level. A swap of the card takes pcscd about a second to
// see, so the rounds swap it a few times and open the readers many times each.
TEST_F(PcscdPeer, CardsComingAndGoingKeepNothingBehind) {
    constexpr int kSwaps = 4;
    constexpr int kOpensPerSwap = 25;
    auto open = [](const char* reader) {
        SmartCardAuthenticator card(reader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
        return card.atr().empty() ? std::string() : std::string(card.relay_apdu(kSelect).c_str());
    };
    auto round = [&] {
        if (HasFatalFailure()) return;
        const vorna::testing::BrokerLogCapture lines;  // this round's, given back with it
        card_->stop();
        ASSERT_TRUE(waitForSlot(""));
        for (int i = 0; i < kOpensPerSwap; ++i) {
            EXPECT_EQ(open(kPcscdReader), "");
            EXPECT_EQ(open(kEmptyReader), "");
        }
        ASSERT_TRUE(startCard(card_, "123456", dir_.file("journal")));
        ASSERT_TRUE(waitForSlot("VORNA-CARD"));
        for (int i = 0; i < kOpensPerSwap; ++i) EXPECT_EQ(open(kPcscdReader), "9000");
    };
    round();  // the first round sets up what the PC/SC library keeps for the process
    const int descriptors = vorna::testing::openDescriptorsOfThisProcess();
    const long threads = vorna::testing::threadsOfThisProcess();
    const size_t kept = vorna::testing::heapKeptBy(kSwaps, round);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(vorna::testing::openDescriptorsOfThisProcess(), descriptors);
    EXPECT_EQ(vorna::testing::threadsOfThisProcess(), threads);
    if (vorna::testing::kHeapCountable) {
        EXPECT_LT(kept, 4096u) << "the rounds kept " << kept << " bytes";
    }

    auto& pcsc = platform::smartCardSubsystem();
    uint64_t context = 0, card = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(pcsc.establishContext(platform::kScardScopeUser, &context), platform::kScardSuccess);
    EXPECT_EQ(pcsc.connect(context, kPcscdReader, 1, 3, &card, &protocol), platform::kScardSuccess)
        << "a card handle of the rounds is still open";
    pcsc.disconnect(card, platform::kScardLeaveCard);
    pcsc.releaseContext(context);
}

TEST_F(PcscdPeer, ReaderWithoutACard) {
    SmartCardAuthenticator card(kEmptyReader, 0, "123456", QUIL_ICCRM_SHARE_SHARED);
    EXPECT_FALSE(card.is_connected());
    EXPECT_TRUE(card.certificate().empty());
    EXPECT_TRUE(card.atr().empty());
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(log_.lines()[0].text.rfind("Smart card: Failed to connect with error 0x", 0), 0u)
        << log_.lines()[0].text;
}

}  // namespace
}  // namespace vorna::broker
