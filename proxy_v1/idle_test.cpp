// IdleTracker with millisecond timeouts. Bounds are taken from the times at
// which holds and releases really happened, so a slow machine only widens
// the gaps, never flips a result.
#include "proxy_v1/idle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "proxy_v1/context.h"

namespace proxy_v1 {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A tracker running on its own thread, recording when and how often it fired.
struct Watched {
  std::atomic<int> fired{0};
  std::atomic<int> cancels{0};
  std::mutex mu;
  std::optional<Clock::time_point> fired_at;
  std::shared_ptr<Context> ctx;
  CancelFunc cancel_ctx;
  std::shared_ptr<IdleTracker> it;
  std::thread runner;
  Clock::time_point started;

  Watched(const std::string& name, absl::Duration timeout) {
    auto [c, cancel] = Context::WithCancel();
    ctx = c;
    cancel_ctx = cancel;
    it = NewIdleTracker(name, timeout, [this] {
      std::lock_guard<std::mutex> lock(mu);
      fired_at = Clock::now();
      fired.fetch_add(1);
    });
    started = Clock::now();
    runner = std::thread([this] {
      it->Run(ctx, [this] {
        cancels.fetch_add(1);
        cancel_ctx();
      });
    });
  }
  ~Watched() {
    if (runner.joinable()) runner.join();
  }
  Clock::time_point FiredAt() {
    std::lock_guard<std::mutex> lock(mu);
    return *fired_at;
  }
};

TEST(IdleTrackerTest, FiresOnceWhenNothingIsHeld) {
  testing::internal::CaptureStdout();
  Watched w("demo@0123", absl::Milliseconds(60));
  w.runner.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(w.fired.load(), 1);
  EXPECT_EQ(w.cancels.load(), 1);
  EXPECT_TRUE(w.ctx->Done());
  EXPECT_GE(w.FiredAt() - w.started, milliseconds(60));
  EXPECT_EQ(out, "The IdleTracker of \"demo@0123\" has done.\n");
  // Nothing runs after Run has returned.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(w.fired.load(), 1);
}

TEST(IdleTrackerTest, ContextEndedFromOutside) {
  testing::internal::CaptureStdout();
  Watched w("service:x@127.0.0.1:1", absl::Seconds(30));
  std::this_thread::sleep_for(milliseconds(20));
  w.cancel_ctx();
  w.runner.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(w.fired.load(), 1);
  EXPECT_EQ(w.cancels.load(), 0) << "the cancel operation is not called on this path";
  EXPECT_LT(w.FiredAt() - w.started, milliseconds(10000));
  EXPECT_EQ(out, "The IdleTracker of \"service:x@127.0.0.1:1\" has context done.\n");
}

TEST(IdleTrackerTest, ContextEndedBeforeRun) {
  auto [ctx, cancel] = Context::WithCancel();
  cancel();
  std::atomic<int> fired{0};
  auto it = NewIdleTracker("proxy", absl::Seconds(30), [&] { fired++; });
  testing::internal::CaptureStdout();
  it->Run(ctx, [] { FAIL() << "cancel called"; });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The IdleTracker of \"proxy\" has context done.\n");
  EXPECT_EQ(fired.load(), 1);
}

TEST(IdleTrackerTest, NameIsQuoted) {
  testing::internal::CaptureStdout();
  Watched w("a\"b\n", absl::Milliseconds(5));
  w.runner.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "The IdleTracker of \"a\\\"b\\n\" has done.\n");
}

// Restart at a hold moves the end to hold+T; a restart at the release would
// move it to release+T; no restart at the hold would end it at start+T.
TEST(IdleTrackerTest, RestartsAtHoldNeverAtRelease) {
  const auto T = milliseconds(400);
  Watched w("demo@h", absl::Milliseconds(400));
  std::this_thread::sleep_for(milliseconds(100));
  const auto hold_at = Clock::now();
  w.it->Hold();
  std::this_thread::sleep_for(milliseconds(200));
  const auto release_at = Clock::now();
  w.it->Release();
  w.runner.join();
  ASSERT_EQ(w.fired.load(), 1);
  EXPECT_GE(w.FiredAt(), hold_at + T) << "a hold restarts the timer";
  EXPECT_LT(w.FiredAt(), release_at + T) << "a release must not restart the timer";
  EXPECT_EQ(w.it->Holding(), 0);
}

// Something in flight across several expiries: every expiry restarts the
// timer; the first expiry after the release fires.
TEST(IdleTrackerTest, LongHoldAcrossSeveralExpiries) {
  const auto T = milliseconds(50);
  Watched w("demo@long", absl::Milliseconds(50));
  w.it->Hold();
  std::this_thread::sleep_for(milliseconds(400));  // about eight expiries
  EXPECT_EQ(w.fired.load(), 0);
  EXPECT_FALSE(w.ctx->Done());
  const auto release_at = Clock::now();
  w.it->Release();
  w.runner.join();
  ASSERT_EQ(w.fired.load(), 1);
  EXPECT_GT(w.FiredAt(), release_at);
  // At most one period after the release, plus scheduling slack.
  EXPECT_LT(w.FiredAt() - release_at, T + milliseconds(500));
}

// Two holds, one release: still held, so expiries keep restarting.
TEST(IdleTrackerTest, CountsHoldsAndReleases) {
  Watched w("demo@count", absl::Milliseconds(30));
  w.it->Hold();
  w.it->Hold();
  w.it->Release();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(w.fired.load(), 0);
  EXPECT_EQ(w.it->Holding(), 1);
  w.it->Release();
  w.runner.join();
  EXPECT_EQ(w.fired.load(), 1);
}

TEST(IdleTrackerTest, ManyThreadsHoldAndReleaseAtOnce) {
  Watched w("demo@many", absl::Milliseconds(20));
  w.it->Hold();  // keeps it alive while the threads work
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        w.it->Hold();
        if (k % 100 == 0) std::this_thread::yield();
        w.it->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(w.fired.load(), 0);
  EXPECT_EQ(w.it->Holding(), 1);
  w.it->Release();
  w.runner.join();
  EXPECT_EQ(w.fired.load(), 1);
  EXPECT_EQ(w.cancels.load(), 1);
}

TEST(OneShotTimerTest, ResetFromManyThreadsMovesTheDeadline) {
  OneShotTimer t(absl::Milliseconds(100));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        t.Reset(absl::Milliseconds(100));
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  std::atomic<bool> expired{false};
  std::thread waiter([&] { expired = t.Wait(); });
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(expired.load()) << "kept being reset, must not expire";
  const auto stopped_at = Clock::now();
  stop = true;
  for (auto& th : threads) th.join();
  waiter.join();
  EXPECT_TRUE(expired.load());
  EXPECT_GE(Clock::now() - stopped_at, milliseconds(90));
}

TEST(OneShotTimerTest, InterruptWakesAStoppedTimer) {
  OneShotTimer t(absl::Seconds(30));
  t.Stop();
  std::thread waiter([&] { EXPECT_FALSE(t.Wait()); });
  std::this_thread::sleep_for(milliseconds(20));
  t.Interrupt();
  waiter.join();
  EXPECT_FALSE(t.Wait());
}

}  // namespace
}  // namespace proxy_v1
