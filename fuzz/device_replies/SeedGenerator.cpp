// Writes the seed corpus: one good reply for each reader (reader number,
// parameter, data bytes) and a few refused ones.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::vector<std::vector<uint8_t>> seeds = {
      {0, 0, 4, 1, 0, 2, 0x04, 0x00},         // slot capacity
      {0, 0, 4, 0x81, 0, 2, 3},               // slot capacity refused by the device
      {1, 0, 4, 3, 0, 1, 5},                  // slot handle
      {2, 0x2A, 4, 7, 9, 0x2A},               // slot write acknowledged
      {3, 0, 4, 6, 9, 1, 2, 3},               // slot chunk
      {4, 0, 4, 8, 9, 0},                     // slot closed
      {5, 0, 0x5E, 3, 1, 2, 3},               // factory chunk
      {6, 0, 0x5E, 3},                        // factory written
      {7, 0, 0x5E, 0x83, 14},                 // factory end refused
      {8, 0, 0x49, 0xFF, 0, 0, 8, 0x35},      // build
      {9, 4, 0x49, 5, 3, 0, 2},               // query answer
      {10, 3, 23, 23, 1, 2},                  // debug echo
      {12, 2, 8, 0, 0x51, 2, 0, 0xAA, 0xBB},  // I2C read
      {13, 4, 8, 0, 0x50, 4, 0},              // I2C write
      {14, 0, 0x5F, 0, 0x20, 0, 0, 0},        // loader INIT
      {15, 0, 0x5F, 1, 26},                   // DATA acknowledged
      {16, 0, 0x5F, 7, 0, 0x02, 0x00},        // PREPARE
      {16, 0, 0x5F, 7, 3},                    // PREPARE refused
      {17, 0, 0x5F, 7, 0, 0, 1, 0xE2, 0x40},  // SUM
      {18, 0, 0x5F, 7, 0},                    // WRITE
  };
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 1;
    std::fwrite(seeds[i].data(), 1, seeds[i].size(), file);
    std::fclose(file);
  }
  return 0;
}
