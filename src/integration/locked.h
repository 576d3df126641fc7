// A read-write lock around a value that remembers an interrupted writer.
//
// If an exception leaves a write section, the value may be half-updated, so
// the lock is marked poisoned and every later read or write access throws the
// Fault text given at construction ("geometry state lock poisoned", ...).
// Expected failures (for example a q unit without a wavelength) must therefore
// be detected before a write section starts, or be computed into locals and
// committed only when complete.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "common/error.h"

namespace quelvane {

template <class T>
class PoisonRwLock {
public:
    explicit PoisonRwLock(const char* poisoned_text, T value = T{})
        : value_(std::move(value)), poisoned_text_(poisoned_text) {}

    PoisonRwLock(const PoisonRwLock&) = delete;
    PoisonRwLock& operator=(const PoisonRwLock&) = delete;

    class ReadGuard {
    public:
        const T& operator*() const noexcept { return owner_.value_; }
        const T* operator->() const noexcept { return &owner_.value_; }

    private:
        friend class PoisonRwLock;
        explicit ReadGuard(const PoisonRwLock& owner) : owner_(owner), lock_(owner.mutex_) { owner_.check(); }
        const PoisonRwLock& owner_;
        std::shared_lock<std::shared_mutex> lock_;
    };

    class WriteGuard {
    public:
        // Runs before the lock member is released, so no reader can slip in
        // between the interruption and the poisoning.
        ~WriteGuard() {
            if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_.store(true);
        }
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        T& operator*() const noexcept { return owner_.value_; }
        T* operator->() const noexcept { return &owner_.value_; }

    private:
        friend class PoisonRwLock;
        explicit WriteGuard(PoisonRwLock& owner)
            : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
            owner_.check();
        }
        PoisonRwLock& owner_;
        std::unique_lock<std::shared_mutex> lock_;
        int exceptions_at_entry_;
    };

    ReadGuard read() const { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }
    bool poisoned() const noexcept { return poisoned_.load(); }

private:
    void check() const {
        if (poisoned_.load()) fault(poisoned_text_);
    }

    T value_;
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    const char* poisoned_text_;
};

}  // namespace quelvane
