// IdleTracker: ends something that has had nothing in flight for a while.
//
// Used for app back ends and service connections (180 s) and for the proxy
// process (600 s). Holds and releases count calls in flight; the one-shot
// timer restarts at every hold and at every expiry that finds something in
// flight, never at a release. So the callback runs at the first expiry after
// the count has dropped below 1: at least `timeout` after the last hold began
// and at most `timeout` after the last release.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "absl/time/time.h"
#include "proxy_v1/context.h"

namespace proxy_v1 {

using Duration = absl::Duration;

// A restartable one-shot timer with one waiter. Reset and Stop may be called
// from any number of threads at once.
class OneShotTimer {
 public:
  explicit OneShotTimer(Duration d);
  // Stops the timer and starts it again to expire `d` from now.
  void Reset(Duration d);
  void Stop();
  // Blocks until the timer expires (true; the timer is then stopped) or until
  // Interrupt has been called (false, now and for every later call).
  bool Wait();
  void Interrupt();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false;
  bool interrupted_ = false;
};

class IdleTracker {
 public:
  IdleTracker(std::string name, Duration timeout, std::function<void()> callback);
  IdleTracker(const IdleTracker&) = delete;
  IdleTracker& operator=(const IdleTracker&) = delete;

  // Watches until the tracker fires or `ctx` ends; run it on a thread of its
  // own. Context ended: stop the timer, log, callback (`cancel` is not
  // called). Expired with nothing held: log, callback, then `cancel`.
  void Run(std::shared_ptr<Context> ctx, CancelFunc cancel);

  // One more call in flight; restarts the timer.
  void Hold();
  // One call fewer in flight; the timer is left alone.
  void Release();

  int32_t Holding() const { return holding.load(); }
  const std::string& Name() const { return name; }

 private:
  void reset();

  std::function<void()> callback;
  Duration timeout;
  std::string name;
  OneShotTimer t;
  std::atomic<int32_t> holding{0};
};

// A tracker whose timer already runs with `timeout` and whose count is 0.
std::shared_ptr<IdleTracker> NewIdleTracker(std::string name, Duration timeout,
                                            std::function<void()> callback);

}  // namespace proxy_v1
