// An unbounded, blocking queue of owned messages for the class-based code.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace vorna {

// A message; its users derive from it.
class IMessage {
public:
    virtual ~IMessage() = default;
};

class IMessageQueue {
public:
    virtual ~IMessageQueue() = default;
    // Takes ownership of the message.
    virtual void post(std::unique_ptr<IMessage> message) = 0;
    // Returns the oldest message, waiting until there is one.
    virtual std::unique_ptr<IMessage> take() = 0;
};

class MessageQueue final : public IMessageQueue {
public:
    MessageQueue() = default;
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    void post(std::unique_ptr<IMessage> message) override;
    std::unique_ptr<IMessage> take() override;

private:
    std::mutex mutex_;
    std::deque<std::unique_ptr<IMessage>> messages_;
    std::condition_variable available_;
};

}  // namespace vorna
