/*
 * Implements the restartable timer and the idle watcher built on it. OneShotTimer keeps a
 * deadline, an armed flag and a permanent interrupted flag under one mutex, and every change
 * notifies the condition variable so that the single Wait loop checks again. IdleTracker::Run arms
 * the timer and makes the end of the context interrupt it. On each expiry it restarts the timer
 * while holds are outstanding, and fires once the count is below 1.
 */
#include "proxy_v1/idle.h"

#include <cstdio>
#include <utility>

#include "textfmt/textfmt.h"

namespace proxy_v1 {
namespace {

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

OneShotTimer::OneShotTimer(Duration d) { Reset(d); }

void OneShotTimer::Reset(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  deadline_ = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  absl::ToChronoNanoseconds(d));
  armed_ = true;
  cv_.notify_all();
}

void OneShotTimer::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  armed_ = false;
  cv_.notify_all();
}

bool OneShotTimer::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Interrupt is checked first and never cleared, so an ended context wins even over a deadline
    // that has already passed.
    if (interrupted_) return false;
    if (armed_) {
      if (std::chrono::steady_clock::now() >= deadline_) {
        armed_ = false;
        return true;
      }
      // A Reset moves the deadline and wakes this wait to look again.
      cv_.wait_until(lock, deadline_);
    } else {
      // When stopped, the loop sleeps until a Reset arms the timer or Interrupt is called;
      // spurious wakeups just loop again.
      cv_.wait(lock);
    }
  }
}

void OneShotTimer::Interrupt() {
  std::lock_guard<std::mutex> lock(mu_);
  interrupted_ = true;
  cv_.notify_all();
}

IdleTracker::IdleTracker(std::string name, Duration timeout, std::function<void()> callback)
    : callback(std::move(callback)), timeout(timeout), name(std::move(name)), t(timeout) {}

std::shared_ptr<IdleTracker> NewIdleTracker(std::string name, Duration timeout,
                                            std::function<void()> callback) {
  return std::make_shared<IdleTracker>(std::move(name), timeout, std::move(callback));
}

void IdleTracker::Run(std::shared_ptr<Context> ctx, CancelFunc cancel) {
  t.Reset(timeout);
  // Lock order: the context's lock, then the timer's; Run holds neither when
  // it calls into the context.
  const uint64_t watch = ctx->AfterCancel([this] { t.Interrupt(); });
  for (;;) {
    if (!t.Wait()) {
      ctx->RemoveCallback(watch);
      t.Stop();
      printLine("The IdleTracker of " + textfmt::Quote(name) + " has context done.\n");
      callback();
      return;
    }
    // The count is read only at expiry. With 180 s, a call held at 0 s and released at 30 s
    // restarts the timer at 0 s, so the expiry at 180 s finds 0 and fires.
    if (holding.load() < 1) {
      ctx->RemoveCallback(watch);
      printLine("The IdleTracker of " + textfmt::Quote(name) + " has done.\n");
      callback();
      cancel();
      return;
    }
    reset();
  }
}

void IdleTracker::Hold() {
  holding.fetch_add(1);
  reset();
}

void IdleTracker::Release() { holding.fetch_sub(1); }

void IdleTracker::reset() { t.Reset(timeout); }

}  // namespace proxy_v1
