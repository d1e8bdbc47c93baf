// Manual-reset event and a thread-safe FIFO queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace kvitor {

class Event {
 public:
  void set() {
    std::lock_guard<std::mutex> g(m_);
    flag_ = true;
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    flag_ = false;
  }
  bool is_set() const {
    std::lock_guard<std::mutex> g(m_);
    return flag_;
  }
  // True when set within the time.
  template <class Rep, class Period>
  bool wait(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, timeout, [this] { return flag_; });
  }
  void wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return flag_; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool flag_ = false;
};

template <class T>
class Queue {
 public:
  void put(T item) {
    {
      std::lock_guard<std::mutex> g(m_);
      items_.push_back(std::move(item));
    }
    if (on_put_) on_put_();
  }
  // Called on the putting thread after every put, outside the queue's lock: it wakes whoever
  // takes the items. Set it before any other thread can reach the queue.
  void on_put(std::function<void()> fn) { on_put_ = std::move(fn); }
  std::optional<T> try_get() {
    std::lock_guard<std::mutex> g(m_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> g(m_);
    return items_.size();
  }

 private:
  mutable std::mutex m_;
  std::deque<T> items_;
  std::function<void()> on_put_;
};

}  // namespace kvitor
