// Small building blocks shared by every core module: results carrying a
// user-facing message, poison-aware guarded values, an unbounded channel and
// named threads. Everything here is header-only.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>

namespace dorv {

// A fault is a "cannot happen" condition. It is thrown only for internal
// errors and caught at each thread's top and at every exported function.
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The failure side of a Result: a message meant for the user (Chinese).
struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const {
    if (ok()) throw Fault("Result::error on a value");
    return std::get<1>(v_).message;
  }

 private:
  void check() const {
    if (!ok()) throw Fault("Result::value on an error: " + std::get<1>(v_).message);
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    if (ok()) throw Fault("Result::error on success");
    return e_->message;
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

// A value behind a mutex that becomes unusable ("poisoned") when a holder
// leaves by an exception. Poison is never cleared.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Lock&& o) noexcept : g_(std::exchange(o.g_, nullptr)), l_(std::move(o.l_)), exc_(o.exc_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (g_ && std::uncaught_exceptions() > exc_) g_->poisoned_ = true;
    }
    T& operator*() const { return g_->v_; }
    T* operator->() const { return &g_->v_; }

   private:
    friend class Guarded;
    Lock(Guarded* g, std::unique_lock<std::mutex> l) : g_(g), l_(std::move(l)), exc_(std::uncaught_exceptions()) {}
    Guarded* g_;
    std::unique_lock<std::mutex> l_;
    int exc_;
  };

  // Throws Fault when the value was poisoned by an earlier holder.
  Lock lock() {
    std::unique_lock<std::mutex> l(m_);
    if (poisoned_) throw Fault("lock poisoned");
    return Lock(this, std::move(l));
  }

  // For readers that may answer "empty" instead of faulting.
  std::optional<Lock> try_lock_or_empty() {
    std::unique_lock<std::mutex> l(m_);
    if (poisoned_) return std::nullopt;
    return Lock(this, std::move(l));
  }

  bool poisoned() {
    std::lock_guard<std::mutex> l(m_);
    return poisoned_;
  }

 private:
  std::mutex m_;
  T v_{};
  bool poisoned_ = false;
};

// Unbounded multi-producer channel with one consumer.
template <class T>
class Channel {
 public:
  // False once the channel is closed; the message is dropped then.
  bool send(T msg) {
    // Notified under the lock: once the receiver can take the message, the
    // sender no longer touches the channel, which the receiver may then
    // destroy (a core freed from inside its own event callback).
    std::lock_guard<std::mutex> l(m_);
    if (closed_) return false;
    q_.push_back(std::move(msg));
    cv_.notify_one();
    return true;
  }

  // Blocks until a message arrives; nothing once closed and drained.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return !q_.empty() || closed_; });
    return pop(l);
  }

  // Waits at most `d`; nothing on time-out or when closed and drained.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, d, [&] { return !q_.empty() || closed_; });
    return pop(l);
  }

  std::optional<T> try_recv() {
    std::unique_lock<std::mutex> l(m_);
    return pop(l);
  }

  void close() {
    {
      std::lock_guard<std::mutex> l(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> l(m_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard<std::mutex> l(m_);
    return q_.size();
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// Names the calling thread (cut to the 15 bytes the kernel keeps).
inline void name_this_thread(const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

// Starts a named thread. Throws std::system_error when the thread cannot be
// created; callers turn that into their own message.
inline std::thread spawn_named(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)]() {
    name_this_thread(name);
    fn();
  });
}

}  // namespace dorv
