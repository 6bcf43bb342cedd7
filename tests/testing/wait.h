#pragma once
// Waiting in tests for something another thread or process does, always with a bound.

#include <chrono>
#include <thread>

namespace vexolt::testing {

// Polls pred every step until it holds or timeout has passed; the last answer of pred.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace vexolt::testing
