// The TLS library's passphrase prompts, answered and counted for one scope. A PEM reader given
// no passphrase callback asks the user on the terminal (or reads standard input); with this in
// place such a prompt is answered with a known passphrase instead, and a test sees that it was
// asked at all.
#pragma once

#include <openssl/ui.h>

#include <atomic>
#include <string>
#include <utility>

namespace vorna::testing {

class PassphrasePrompts {
public:
    explicit PassphrasePrompts(std::string passphrase) : passphrase_(std::move(passphrase)) {
        method_ = UI_create_method("test passphrase prompts");
        UI_method_set_reader(method_, &PassphrasePrompts::answer);
        previous_ = UI_get_default_method();
        active_ = this;
        UI_set_default_method(method_);
    }
    ~PassphrasePrompts() {
        UI_set_default_method(previous_);
        active_ = nullptr;
        UI_destroy_method(method_);
    }
    PassphrasePrompts(const PassphrasePrompts&) = delete;
    PassphrasePrompts& operator=(const PassphrasePrompts&) = delete;

    int asked() const { return asked_.load(); }

private:
    static int answer(UI* ui, UI_STRING* prompt) {
        const UI_string_types type = UI_get_string_type(prompt);
        if (active_ == nullptr || (type != UIT_PROMPT && type != UIT_VERIFY)) return 1;
        ++active_->asked_;
        return UI_set_result(ui, prompt, active_->passphrase_.c_str()) == 0 ? 1 : -1;
    }

    static inline PassphrasePrompts* active_ = nullptr;
    std::string passphrase_;
    std::atomic<int> asked_{0};
    UI_METHOD* method_ = nullptr;
    const UI_METHOD* previous_ = nullptr;
};

}  // namespace vorna::testing
