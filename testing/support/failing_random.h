// A cryptographic random generator that fails, for tests of what its callers do then: while a
// FailingRandom lives, the library's generator says it is not seeded, or refuses the calling
// thread's draws after a given number of good ones. Every byte it does hand out comes from the
// usual source, and other threads keep drawing as before, so that the other users of the
// process (a test peer's TLS) see no change. The random-method hooks are the only way to make
// the library's generator fail, deprecated or not. One at a time.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace vorna::testing {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class FailingRandom {
public:
    enum class Failure {
        unseeded,  // the generator reports itself unseeded (to every thread); draws still work
        draws,     // the generator refuses draws of the constructing thread after goodDraws
    };

    explicit FailingRandom(Failure failure, int goodDraws = 0) : usual_(RAND_get_rand_method()) {
        state().usual = usual_;
        state().owner = std::this_thread::get_id();
        state().goodDraws = goodDraws;
        state().failedDraws = 0;
        method_ = *usual_;
        if (failure == Failure::unseeded) method_.status = [] { return 0; };
        if (failure == Failure::draws) method_.bytes = method_.pseudorand = draw;
        RAND_set_rand_method(&method_);
    }
    ~FailingRandom() { RAND_set_rand_method(usual_); }
    FailingRandom(const FailingRandom&) = delete;
    FailingRandom& operator=(const FailingRandom&) = delete;

    // How many draws of the constructing thread were refused.
    int failedDraws() const { return state().failedDraws.load(); }

private:
    struct State {
        // Atomic: another thread may be inside a draw of an earlier FailingRandom.
        std::atomic<const RAND_METHOD*> usual{nullptr};
        std::atomic<std::thread::id> owner{};
        std::atomic<int> goodDraws{0};
        std::atomic<int> failedDraws{0};
    };
    static State& state() {
        static State shared;
        return shared;
    }
    static int draw(unsigned char* buffer, int count) {
        State& s = state();
        if (std::this_thread::get_id() == s.owner.load() && s.goodDraws.fetch_sub(1) <= 0) {
            s.failedDraws.fetch_add(1);
            return 0;
        }
        return s.usual.load()->bytes(buffer, count);
    }

    const RAND_METHOD* usual_;
    RAND_METHOD method_{};
};
#pragma GCC diagnostic pop

// Checks that `makeKey` gives no key when the generator fails either way: it throws the key
// makers' error with the text of that failure, never a key of zeros.
template <typename MakeKey>
void expectNoKeyFromAFailingGenerator(MakeKey&& makeKey) {
    const struct {
        FailingRandom::Failure failure;
        const char* text;
    } cases[] = {
        {FailingRandom::Failure::unseeded, "Random number generator not seeded"},
        {FailingRandom::Failure::draws, "Random key generation failed"},
    };
    for (const auto& c : cases) {
        const FailingRandom failing(c.failure);
        try {
            makeKey();
            ADD_FAILURE() << "a key came from a failing generator: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

}  // namespace vorna::testing
