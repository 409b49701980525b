// Waiting for an event instead of sleeping a fixed time. The deadline is
// generous: on a loaded machine a thread can stay off the CPU for seconds,
// and a test that passes only on an idle machine is a broken test.
#pragma once

#include <chrono>
#include <thread>

inline constexpr std::chrono::milliseconds kEventDeadline{20000};

// Polls condition until it holds or timeout passes; whether it held.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = kEventDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
