// BIRD files whose framing does not add up, made from a good one, for the
// tests that show such a file is neither stored nor sent to a device. Users
// link the birdwriter library.
#pragma once

#include <stdexcept>

#include "sim/birdwriter/BirdWriter.h"

enum class BirdDamage {
  kPayloadCutInHalf,    // the payload's first half, compressed again behind the same header
  kCutInsideLastBlock,  // the payload ends halfway through its last block
  kWrongBlockCount,     // the payload reports one block more than it holds
  kBytesAfterStream,    // 16 bytes follow the zlib stream
  kBadMagic,            // "BIRD" instead of "bird"
  kZeroVersionByte,     // format version 0x0100
};

inline birdwriter::Bytes DamagedBird(const birdwriter::Writer& writer, BirdDamage damage) {
  using birdwriter::Bytes;
  const Bytes payload = writer.Payload();
  const auto behindHeader = [](const Bytes& part) {
    return birdwriter::FileFromCompressed(birdwriter::Compress(part));
  };
  Bytes file = writer.File();
  switch (damage) {
    case BirdDamage::kPayloadCutInHalf:
      return behindHeader(Bytes(payload.begin(), payload.begin() + payload.size() / 2));
    case BirdDamage::kCutInsideLastBlock: {
      if (writer.Blocks().empty()) throw std::invalid_argument("no block to cut");
      const size_t keep = payload.size() - 4 - writer.Blocks().back().data.size() / 2;
      return behindHeader(Bytes(payload.begin(), payload.begin() + keep));
    }
    case BirdDamage::kWrongBlockCount: {
      birdwriter::Writer lying = writer;
      return lying.ReportBlockCount(static_cast<uint32_t>(writer.Blocks().size() + 1)).File();
    }
    case BirdDamage::kBytesAfterStream: file.insert(file.end(), 16, 0x5A); return file;
    case BirdDamage::kBadMagic: file[0] = 'B'; return file;
    case BirdDamage::kZeroVersionByte:
      return birdwriter::FileFromCompressed(birdwriter::Compress(payload), 0x0100);
  }
  return file;
}
