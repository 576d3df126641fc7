// A multi-producer multi-consumer channel with disconnection, bounded or not.
//
// The sending and receiving ends are counted handles: copying one adds an
// end, destroying one removes it. A receiver sees the channel disconnected
// once every sender is gone and nothing is left in it; a sender sees it
// disconnected once every receiver is gone. Bounded channels block senders
// while full; receivers always block while empty. Waits end on
// disconnection, so no thread can be left waiting for a peer that is gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quelvane::batch {

template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable readable;  // an item arrived or the last sender left
        std::condition_variable writable;  // room was made or the last receiver left
        std::deque<T> items;
        std::size_t capacity = 0;  // 0: unbounded
        std::size_t senders = 0;
        std::size_t receivers = 0;
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : state_(other.state_) { attach(); }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { reset(); }

        // Queues the item, blocking while a bounded channel is full. Returns
        // false (dropping the item) when every receiver is gone.
        bool send(T item) {
            if (!state_) return false;
            std::unique_lock lock(state_->mutex);
            state_->writable.wait(lock, [&] {
                return state_->receivers == 0 || state_->capacity == 0 || state_->items.size() < state_->capacity;
            });
            if (state_->receivers == 0) return false;
            state_->items.push_back(std::move(item));
            lock.unlock();
            state_->readable.notify_one();
            return true;
        }

        // Drops this end now.
        void reset() {
            if (!state_) return;
            bool last = false;
            {
                std::lock_guard lock(state_->mutex);
                last = --state_->senders == 0;
            }
            if (last) state_->readable.notify_all();
            state_.reset();
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
        void attach() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(const Receiver& other) : state_(other.state_) { attach(); }
        Receiver(Receiver&& other) noexcept = default;
        Receiver& operator=(Receiver other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Receiver() { reset(); }

        // The next item, blocking while the channel is empty; nothing once it
        // is empty and every sender is gone.
        std::optional<T> receive() {
            if (!state_) return std::nullopt;
            std::unique_lock lock(state_->mutex);
            state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
            if (state_->items.empty()) return std::nullopt;
            T item = std::move(state_->items.front());
            state_->items.pop_front();
            lock.unlock();
            state_->writable.notify_one();
            return item;
        }

        // The next item if one is waiting and `wanted(item)` holds, without
        // waiting; nothing otherwise (the item stays for the next receive).
        template <class Pred>
        std::optional<T> try_receive_if(Pred&& wanted) {
            if (!state_) return std::nullopt;
            std::unique_lock lock(state_->mutex);
            if (state_->items.empty() || !wanted(std::as_const(state_->items.front()))) return std::nullopt;
            T item = std::move(state_->items.front());
            state_->items.pop_front();
            lock.unlock();
            state_->writable.notify_one();
            return item;
        }

        void reset() {
            if (!state_) return;
            std::deque<T> dropped;
            bool last = false;
            {
                std::lock_guard lock(state_->mutex);
                last = --state_->receivers == 0;
                // Nobody will read what is left: free it now, outside the lock.
                if (last) dropped.swap(state_->items);
            }
            if (last) state_->writable.notify_all();
            state_.reset();
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
        void attach() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            ++state_->receivers;
        }
        std::shared_ptr<State> state_;
    };

    // A new channel holding at most `capacity` items (0: unbounded).
    static std::pair<Sender, Receiver> open(std::size_t capacity = 0) {
        auto state = std::make_shared<State>();
        state->capacity = capacity;
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace quelvane::batch
