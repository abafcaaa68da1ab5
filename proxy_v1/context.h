// A cancellable context shared by the tasks of one piece of work.
//
// A Context ends once, when its cancel operation is called; waiting tasks wake
// up and callbacks registered with AfterCancel run. Ending is permanent.
// Thread-safe; pass it around as std::shared_ptr<Context>.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace proxy_v1 {

using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that only its cancel operation ends.
  static std::pair<std::shared_ptr<Context>, CancelFunc> WithCancel() {
    auto ctx = std::shared_ptr<Context>(new Context);
    CancelFunc cancel = [ctx] { ctx->Cancel(); };
    return {ctx, std::move(cancel)};
  }

  bool Done() const {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }

  // Blocks until the context ends.
  void Wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }

  // Blocks until the context ends (true) or `deadline` passes (false).
  bool WaitUntil(Clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return done_; });
  }

  // Runs `fn` once when the context ends; at once, on the calling thread, when
  // it has already ended. `fn` runs under the context's lock: it must not call
  // back into this context. Returns a handle for RemoveCallback.
  uint64_t AfterCancel(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (done_) {
      fn();
      return 0;
    }
    uint64_t id = ++next_id_;
    callbacks_.emplace(id, std::move(fn));
    return id;
  }

  // After this returns the callback is not running and will never run.
  void RemoveCallback(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    callbacks_.erase(id);
  }

 private:
  Context() = default;

  void Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    done_ = true;
    cv_.notify_all();
    for (auto& [id, fn] : callbacks_) fn();
    callbacks_.clear();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

}  // namespace proxy_v1
