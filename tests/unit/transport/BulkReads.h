// Bulk reads of a transport stream, for its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "Corvantis2/common/aStream.h"
#include "support/Eventually.h"

// Reads what has arrived until `want` bytes came or the time is up.
inline std::vector<uint8_t> ReadAvailableWithin(aStream* stream, size_t want, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<uint8_t> got;
  uint8_t buffer[64];
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    size_t count = 0;
    if (aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 100) == aErrNone)
      got.insert(got.end(), buffer, buffer + count);
  }
  return got;
}

// Whether a read with nothing to read, waiting far longer than the test's
// deadline, ends "not ready" at a wake (made before or during the wait alike).
inline bool WakeEndsAWait(aStream* stream) {
  std::atomic<bool> returned{false};
  std::atomic<aErr> result{aErrNone};
  std::thread reader([&] {
    uint8_t buffer[8];
    size_t count = 0;
    result = aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 120000);
    returned = true;
  });
  const bool woke = aStream_Wake(stream) == aErrNone && Eventually([&] { return returned.load(); });
  reader.join();
  return woke && result == aErrNotReady;
}
