#include "core/api/per_thread_text.h"

#include <memory>
#include <utility>

namespace vorna::api {

PerThreadText::PerThreadText()
    : created_(pthread_key_create(&key_, &PerThreadText::threadEnded) == 0) {}

PerThreadText::~PerThreadText() {
    if (!created_) return;
    pthread_key_delete(key_);  // no thread's end calls threadEnded from here on
    const std::lock_guard lock(mutex_);
    for (ThreadText* held : texts_) delete held;
}

const char* PerThreadText::set(std::string value) {
    if (!created_) return "";
    auto* held = static_cast<ThreadText*>(pthread_getspecific(key_));
    if (held == nullptr) {
        auto made = std::make_unique<ThreadText>(ThreadText{this, {}});
        if (pthread_setspecific(key_, made.get()) != 0) return "";
        const std::lock_guard lock(mutex_);
        held = made.release();
        texts_.insert(held);
    }
    held->text = std::move(value);
    return held->text.c_str();
}

void PerThreadText::threadEnded(void* held) {
    auto* text = static_cast<ThreadText*>(held);
    PerThreadText& owner = *text->owner;
    const std::lock_guard lock(owner.mutex_);
    owner.texts_.erase(text);
    delete text;
}

}  // namespace vorna::api
