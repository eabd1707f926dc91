#pragma once
// Channel<T>: a hand-over queue between threads, with or without capacity.
//
// With capacity 0, Send waits until a receiver has taken the item (a
// rendezvous: the sender never runs ahead of the receivers). With capacity
// n > 0, Send waits only while n items are already waiting. Close wakes every
// waiter: receivers drain what is left, then Receive returns false; a Send
// after Close drops the item and returns false.
//
//   util::Channel<Row> rows(0);
//   std::thread worker([&] { Row r; while (rows.Receive(&r)) Use(r); });
//   rows.Send(std::move(row));
//   rows.Close();
//   worker.join();
//
// Thread rule: any number of senders and receivers at once.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace ostcli::util {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Hands item over; false (item dropped) when the channel is closed.
  bool Send(T item) {
    std::unique_lock<std::mutex> l(mu_);
    // Without capacity one item at a time waits in the queue, for a receiver.
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    not_full_.wait(l, [&] { return closed_ || items_.size() < room; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    const uint64_t mine = ++sent_;
    not_empty_.notify_one();
    if (capacity_ == 0) {
      taken_cv_.wait(l, [&] { return taken_ >= mine || closed_; });
      // Closed before anyone took it: the item is dropped with the rest.
      if (taken_ < mine) return false;
    }
    return true;
  }

  // Takes the next item; false once the channel is closed and empty.
  bool Receive(T* out) {
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait(l, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    *out = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    not_full_.notify_one();
    if (capacity_ == 0) taken_cv_.notify_all();
    return true;
  }

  // No more sends. Items already waiting in a channel with capacity are still
  // received; in a channel without capacity, a sender still waiting for a
  // receiver gets false and its item is dropped.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    if (capacity_ == 0) items_.clear();
    not_full_.notify_all();
    not_empty_.notify_all();
    taken_cv_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::condition_variable taken_cv_;
  std::deque<T> items_;  // guarded by mu_
  uint64_t sent_ = 0;    // guarded by mu_
  uint64_t taken_ = 0;   // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace ostcli::util
