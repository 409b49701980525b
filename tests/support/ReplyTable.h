// Tables of replies for the reply readers: each row gives a reply's data
// bytes and what the reader must make of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "Corvantis2/common/aReply.h"

namespace testsupport {

struct ReplyCase {
  const char* name;
  std::vector<uint8_t> bytes;
  aErr err;          // what the exchange would return
  aRefusal refusal;  // aRefusal::none: accepted
  uint32_t seen;     // accepted: the value read; refused: what was rejected
};

inline std::ostream& operator<<(std::ostream& out, const ReplyCase& c) { return out << c.name; }

// Runs the reader on the bytes in a buffer of exactly their size, so that
// a read beyond them is caught under AddressSanitizer, and checks the
// verdict. `value` turns an accepted reply's value into the number compared.
template <typename Read, typename Value>
void ExpectReply(const ReplyCase& c, Read read, Value value) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.empty() ? 1 : c.bytes.size()]);
  if (!c.bytes.empty()) std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
  const auto reply = read(c.bytes.empty() ? nullptr : exact.get(), c.bytes.size());
  EXPECT_EQ(reply.err, c.err);
  EXPECT_EQ(reply.refusal, c.refusal);
  EXPECT_EQ(reply.ok(), c.refusal == aRefusal::none);
  if (reply.ok()) {
    EXPECT_EQ(value(reply.value), c.seen);
  } else {
    EXPECT_EQ(reply.rejected, c.seen);
  }
}

}  // namespace testsupport
