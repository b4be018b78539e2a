// Channel<T>: hand-over between threads, on a mutex and a condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace util {

template <class T>
class Channel {
public:
    // capacity 0: unbounded.
    explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}

    // Blocks while full; false once the channel is closed.
    bool send(T value) {
        std::unique_lock lk(mu_);
        not_full_.wait(lk, [&] { return closed_ || capacity_ == 0 || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    // Never blocks: false when full or closed.
    bool try_send(T value) {
        std::lock_guard lk(mu_);
        if (closed_ || (capacity_ != 0 && items_.size() >= capacity_)) return false;
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    // Blocks for the next value; nothing once closed and drained.
    std::optional<T> recv() {
        std::unique_lock lk(mu_);
        not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
        return pop_locked();
    }

    // Nothing when the time runs out, or when closed and drained.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(mu_);
        not_empty_.wait_for(lk, timeout, [&] { return closed_ || !items_.empty(); });
        return pop_locked();
    }

    std::optional<T> try_recv() {
        std::lock_guard lk(mu_);
        return pop_locked();
    }

    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

    // The receiver's word that it takes nothing more: it has handled all it took, or gave up.
    // Closes the channel and drops what is left in it.
    void finish() {
        std::lock_guard lk(mu_);
        closed_ = finished_ = true;
        items_.clear();
        not_empty_.notify_all();
        not_full_.notify_all();
        finished_cv_.notify_all();
    }

    // Blocks until the receiver has finished.
    void wait_finished() {
        std::unique_lock lk(mu_);
        finished_cv_.wait(lk, [&] { return finished_; });
    }

private:
    std::optional<T> pop_locked() {
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return v;
    }

    mutable std::mutex mu_;
    std::condition_variable not_empty_, not_full_, finished_cv_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
    bool finished_ = false;
};

}  // namespace util
