#include "core/runtime/message_queue.h"

namespace vorna {

void MessageQueue::post(std::unique_ptr<IMessage> message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(message));
    }
    available_.notify_all();
}

std::unique_ptr<IMessage> MessageQueue::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    available_.wait(lock, [this] { return !messages_.empty(); });
    std::unique_ptr<IMessage> message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

}  // namespace vorna
