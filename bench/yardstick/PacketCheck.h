// The yardstick is only fair while the client does what the product does:
// this check runs one phase each way against an in-process virtual module
// that records every packet it receives, for every mode and block size, and
// compares the two records packet for packet (connection start and end
// included).
#pragma once

#include <cstdint>
#include <string>

#include "bench/yardstick/Loads.h"

namespace yardstick {

enum class Mode { kPlain, kUei, kUeiPooled };

struct Cell {
  Mode mode;
  uint16_t blockSize;
};

inline constexpr Cell kCells[] = {{Mode::kPlain, 512}, {Mode::kPlain, 4096},    {Mode::kUei, 512},
                                  {Mode::kUei, 4096},  {Mode::kUeiPooled, 512}, {Mode::kUeiPooled, 4096}};

const char* ModeName(Mode mode);
inline bool UsesUei(Mode mode) { return mode != Mode::kPlain; }
// A module offers pooled packets unless it stands for one that does not
// (the UEI mode without them).
inline bool OffersPooled(Mode mode) { return mode != Mode::kUei; }

// "" when the client sent the product's packets in every cell, else what
// differed first. Prints one line per cell.
std::string CheckSamePackets(uint32_t serial, const Bytes& block);

}  // namespace yardstick
