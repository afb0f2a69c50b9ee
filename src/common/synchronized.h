// Synchronized<T>: a value reachable only under its mutex.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ds {

template <typename T, typename Mutex = std::mutex>
class Synchronized {
 public:
  Synchronized() = default;
  explicit Synchronized(T v) : value_(std::move(v)) {}

  template <typename F>
  decltype(auto) With(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) WithShared(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable Mutex mu_;
  T value_;  // guarded by mu_
};

}  // namespace ds
