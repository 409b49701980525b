/*
 * Reads a BIRD firmware package (a six-byte header, then a zlib stream), inflates the stream and
 * splits the result into typed blocks. Load streams the file through PayloadInflater,
 * FinishInflate takes ownership of the inflated payload, ScanBlocks walks it into BirdBlock
 * records and FindSerialNumberOffsets reads the two patch addresses. Each BirdBlock holds a raw
 * pointer into `payload`, so blocks are cleared whenever the payload is reset or replaced. The
 * descriptor getters parse the first 64-byte descriptor block. ReplaceSerialNumber,
 * DecodeFirmwareBlocks and ReplaceVectorChecksum rewrite firmware bytes in place inside that
 * payload.
 */
#include "store/BirdFile.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Corvantis2/common/aByteOrder.h"
#include "Corvantis2/unix/aFile.h"
#include "app/Log.h"
#include "store/PayloadInflater.h"
#include "store/RegularFile.h"

namespace {

// Four signature bytes followed by a two-byte big-endian version.
constexpr size_t kHeaderSize = 6;
// One type/flags byte followed by a four-byte big-endian data length.
constexpr uint32_t kBlockHeaderSize = 5;
// Four 16-byte text fields: build, version, serial number and model.
constexpr uint32_t kDescriptorSize = 64;
// Two big-endian addresses: the serial number word, then the string descriptor.
constexpr uint32_t kSerialOffsetsSize = 8;
// Loader and firmware blocks begin their data with a big-endian load address; the image bytes
// follow it.
constexpr uint32_t kAddressSize = 4;
// Only this much compressed input is held at a time, however large the file is.
constexpr size_t kReadSlice = 64 * 1024;

// "bird" and a format version with both bytes non-zero.
bool IsHeader(const uint8_t* header) {
  // A signature match with a zero version byte still fails, so a truncated or blanked header is
  // rejected.
  return GetInt(header) == BIRD_FILE_SIGNATURE && header[4] != 0 && header[5] != 0;
}

// "1 byte", "2 bytes".
std::string Count(uint64_t n, const char* noun) {
  // Count(1, "byte") gives "1 byte" and Count(3, "block") gives "3 blocks".
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Only these two types carry a leading load address, which ScanBlocks reads into block.address.
bool IsImage(uint8_t type) { return type == BLOCK_TYPE_LOADER || type == BLOCK_TYPE_FIRMWARE; }

// Image bytes of a loader or firmware block (after the address), or 0.
uint32_t ImageLength(const BirdBlock& block) {
  // A block shorter than its address has no image, so ImageCovers rejects every address for it.
  return block.length >= kAddressSize ? block.length - kAddressSize : 0;
}

// True when [address, address + size) lies inside the block's image; the
// offset of its first byte within the block's data goes to *dataOffset.
bool ImageCovers(const BirdBlock& block, uint32_t address, uint32_t size, uint32_t* dataOffset) {
  // The bounds are computed in 64 bits so that an image ending at the top of the address space
  // does not wrap. For example, address 0xFFFFFFF0 with 16 image bytes ends at 0x100000000.
  uint64_t start = block.address;
  uint64_t end = start + ImageLength(block);
  if (address < start || uint64_t{address} + size > end) return false;
  *dataOffset = address - block.address + kAddressSize;
  return true;
}

// Unsigned decimal: leading white space, digits up to the first non-digit,
// saturating at 2^32 - 1.
uint32_t ParseDecimal(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  // The value is kept in 64 bits so that the overflow test below can see it. "4294967296" stops at
  // the last digit and returns UINT32_MAX.
  uint64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
    value = value * 10 + static_cast<uint64_t>(*text - '0');
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

// Returns the value of one hexadecimal digit in either case, or -1 for any other character, which
// ends a hex field.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// All header, length and address fields of the format are big-endian.
uint32_t GetInt(const uint8_t* bytes) { return aByteOrder_GetBig32(bytes); }

uint16_t GetShort(const uint8_t* bytes) { return aByteOrder_GetBig16(bytes); }

void BirdFile::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

// A file that cannot be loaded makes the object unusable, so construction throws instead of
// leaving an empty BirdFile.
BirdFile::BirdFile(const std::string& filePath) : path(filePath) {
  if (!Load()) throw std::runtime_error("Failed to load bird data");
}

bool BirdFile::Load() {
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
  // A reload must not leave blocks pointing into a payload it replaces.
  blocks.clear();
  blockCount = 0;
  payload.reset();
  payloadSize = 0;
  checksum = 0;
  hasSerialOffsets = false;
  serialNumberAddress = 0;
  descriptorAddress = 0;
  headerProblem.clear();
  scanProblem.clear();

  if (!aFile_Exists(path.c_str())) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
    return false;
  }
  // Only a regular file: a FIFO would block the open for ever.
  FilePtr file = OpenRegularFile(path);
  // Fails on a missing path, and on anything that is not a regular file, before any read is
  // attempted.
  if (!file) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
    return false;
  }
  struct stat st {};
  if (fstat(fileno(file.get()), &st) != 0) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", aErrIO, path.c_str());
    return false;
  }
  // This size bounds the reads and sizes the inflater, and it is used to count the compressed
  // bytes that follow the end of the stream.
  const size_t size = static_cast<size_t>(st.st_size);

  // The file is inflated as it is read, in slices: the compressed bytes are
  // never all in memory at once, so a load costs little more than its payload.
  bool result = false;
  uint8_t header[kHeaderSize] = {};
  // Reads min(size, 6) header bytes. A file shorter than the header reads whole, takes neither
  // branch below and returns false.
  size_t got = size > 0 ? std::fread(header, 1, size < kHeaderSize ? size : kHeaderSize, file.get()) : 0;
  if (std::ferror(file.get())) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", aErrIO, path.c_str());
  } else if (got < size && got < kHeaderSize) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path.c_str(),
             got, size);
  } else if (size >= kHeaderSize) {
    // The signature and version are stored only when a payload follows the header. A file of
    // exactly six bytes still goes through the inflater with no input.
    if (size > kHeaderSize) {
      signature = GetInt(header);
      version = GetShort(header + 4);
    }
    // A missing header is recorded but not fatal. The bytes after the first six are still
    // inflated, and this problem takes precedence in FramingProblem.
    if (!IsHeader(header)) headerProblem = "it has no BIRD header";
    PayloadInflater inflater(size - kHeaderSize);
    int rc = inflater.Start();
    std::unique_ptr<uint8_t[]> slice(new (std::nothrow) uint8_t[kReadSlice]);
    size_t done = kHeaderSize;
    if (!slice) rc = Z_MEM_ERROR;
    // Stops at the end of the zlib stream, on an inflate error, or when the whole file has been
    // fed. Anything unread after the stream end is handled by NoteTrailing.
    while (rc == Z_OK && !inflater.Ended() && done < size) {
      size_t want = size - done < kReadSlice ? size - done : kReadSlice;
      got = std::fread(slice.get(), 1, want, file.get());
      if (got == 0) break;
      done += got;
      rc = inflater.Feed(slice.get(), got);
    }
    // Reaching this branch means fread returned 0 before the stream ended: either an I/O error or
    // a file that shrank while it was read.
    if (rc == Z_OK && !inflater.Ended() && done < size) {
      if (std::ferror(file.get())) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", aErrIO, path.c_str());
      } else {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path.c_str(),
                 done, size);
      }
    } else if (FinishInflate(inflater, rc)) {
      // Bytes the inflater was not given are after the stream's end too.
      NoteTrailing(inflater.Trailing() + (size - done));
      // A framing mismatch is logged by the scan; the blocks that fit count.
      ScanBlocks(payload.get(), payloadSize);
      FindSerialNumberOffsets();
      result = true;
    }
  }
  // hasSerialOffsets is set whenever a serial-offsets block exists, even one shorter than the
  // eight bytes FindSerialNumberOffsets needs.
  for (const BirdBlock& block : blocks) {
    if (block.type == BLOCK_TYPE_SERIAL_OFFSETS) {
      hasSerialOffsets = true;
      FindSerialNumberOffsets();
      break;
    }
  }
  return result;
}

bool BirdFile::VerifyFile(const std::string& filePath) {
  FilePtr file = OpenRegularFile(filePath);
  if (!file) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", filePath.c_str());
    return false;
  }
  uint8_t header[kHeaderSize] = {};
  // Only the six header bytes are checked; the payload is neither read nor inflated.
  return std::fread(header, 1, sizeof header, file.get()) == kHeaderSize && IsHeader(header);
}

// Unlike Load, this neither scans blocks nor reads offsets, so it leaves blocks empty until
// ScanBlocks is called on the new payload.
bool BirdFile::DecompressData(const uint8_t* compressed, size_t compressedSize) {
  PayloadInflater inflater(compressedSize);
  int rc = inflater.Start();
  if (rc == Z_OK) rc = inflater.Feed(compressed, compressedSize);
  headerProblem.clear();
  if (!FinishInflate(inflater, rc)) return false;
  NoteTrailing(inflater.Trailing());
  return true;
}

void BirdFile::NoteTrailing(uint64_t count) {
  // The first problem recorded wins: a missing header stays the reported problem over trailing
  // bytes.
  if (count == 0) return;
  Log::log(DEBUG_BirdFile, "BIRDFILE: %llu bytes after the compressed payload\n",
           static_cast<unsigned long long>(count));
  if (headerProblem.empty())
    headerProblem = "it has " + Count(count, "byte") + " after its compressed payload";
}

// Header problems (no header, trailing bytes) are reported before block-layout problems.
std::string BirdFile::FramingProblem() const { return headerProblem.empty() ? scanProblem : headerProblem; }

bool BirdFile::FinishInflate(PayloadInflater& inflater, int rc) {
  // The old blocks point into the payload that is about to be freed, so they go first, even when
  // inflating fails.
  blocks.clear();
  blockCount = 0;
  payload.reset();
  payloadSize = 0;
  if (rc == Z_OK) rc = inflater.Finish();
  if (rc != Z_OK) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
    return false;
  }
  payloadSize = inflater.Produced();
  // From here the BirdFile owns the inflater's buffer, and that buffer is freed through
  // FreeDeleter.
  payload.reset(inflater.Release());
  return true;
}

bool BirdFile::ScanBlocks(uint8_t* bytes, uint32_t size) {
  blockCount = 0;
  blocks.clear();
  scanProblem.clear();
  if (bytes == nullptr || size < 4) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             static_cast<int>(size));
    scanProblem = "its payload is too short for a block count";
    return false;
  }
  // Payload layout: a big-endian block count, the blocks, then an optional four-byte checksum.
  uint32_t reported = GetInt(bytes);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(reported));
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  uint32_t pos = 4;
  // More than four bytes left means a block header must follow; exactly four is taken as the
  // checksum. For a 16-byte payload with one 3-byte block: pos goes 4, then 12, leaving 4 bytes
  // for the checksum and 0 remaining.
  while (size - pos > 4) {
    uint32_t length = GetInt(bytes + pos + 1);
    // Written as a subtraction so that a huge length cannot overflow pos. Blocks already accepted
    // stay in `blocks`.
    if (length > size - pos - kBlockHeaderSize) {  // data would run past the payload
      scanProblem = "block " + std::to_string(blockCount + 1) + " runs past the end of its payload";
      break;
    }
    BirdBlock block;
    block.type = bytes[pos] & BIRD_FILE_TYPE_MASK;
    // The flags are the bits above the type mask, shifted down by five.
    block.flags = static_cast<uint8_t>((bytes[pos] & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = length;
    block.data = bytes + pos + kBlockHeaderSize;
    if (IsImage(block.type) && length >= kAddressSize) block.address = GetInt(block.data);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             static_cast<int>(length));
    if (block.type == BLOCK_TYPE_DESCRIPTOR) {
      // Logs only the whole 16-byte fields that fit; a short descriptor block logs fewer of them.
      for (uint32_t field = 0; field < 4 && (field + 1) * 16 <= length; ++field) {
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                 reinterpret_cast<const char*>(block.data + field * 16));
      }
    }
    pos += kBlockHeaderSize + length;
    ++blockCount;
    blocks.push_back(block);
  }
  // After a scan that stopped early, the unparsed block bytes count as "remaining" here, though
  // the overrun message is the one kept.
  uint32_t remaining = size - pos;
  if (remaining >= 4) {
    checksum = GetInt(bytes + pos);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
    remaining -= 4;
  }
  if (remaining > 0) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             static_cast<int>(remaining));
    if (scanProblem.empty()) scanProblem = "it has " + Count(remaining, "byte") + " after its last block";
    return false;
  }
  if (blockCount != reported) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             static_cast<int>(blockCount), static_cast<int>(reported));
    if (scanProblem.empty()) {
      scanProblem = "it reports " + Count(reported, "block") + " but holds " + std::to_string(blockCount);
    }
    return false;
  }
  return scanProblem.empty();
}

const BirdBlock* BirdFile::FirstBlock(BLOCK_TYPE type, uint32_t minLength) const {
  for (const BirdBlock& block : blocks) {
    // Only the first block of the type is considered. If that block is too short, the result is
    // null even when a later block of the same type would be long enough.
    if (block.type == type) return block.length >= minLength ? &block : nullptr;
  }
  return nullptr;
}

const uint8_t* BirdFile::Descriptor() const {
  const BirdBlock* block = FirstBlock(BLOCK_TYPE_DESCRIPTOR, kDescriptorSize);
  return block ? block->data : nullptr;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& block : blocks) {
    if (block.type == type) found.push_back(block);
  }
  return found;
}

uint32_t BirdFile::GetBuild() const {
  const uint8_t* descriptor = Descriptor();
  if (descriptor == nullptr) return 0;
  char text[16] = {};
  // Only the first 15 bytes of the build field are parsed, so at most 15 digits are read, and
  // parsing saturates on overflow.
  std::memcpy(text, descriptor, 15);
  return ParseDecimal(text);
}

std::string BirdFile::GetVersion() const {
  const uint8_t* descriptor = Descriptor();
  if (descriptor == nullptr) return std::string();
  const char* field = reinterpret_cast<const char*>(descriptor + 16);
  size_t length = 0;
  while (length < 15 && field[length] != ' ' && field[length] != '\0') ++length;
  return std::string(field, length);
}

uint32_t BirdFile::GetSerialNumber() const {
  const uint8_t* descriptor = Descriptor();
  if (descriptor == nullptr) return 0;
  const char* field = reinterpret_cast<const char*>(descriptor + 32);
  size_t i = 0;
  while (i < 8 && std::isspace(static_cast<unsigned char>(field[i]))) ++i;
  uint32_t value = 0;
  for (; i < 8 && HexDigit(field[i]) >= 0; ++i)
    value = (value << 4) | static_cast<uint32_t>(HexDigit(field[i]));
  return value;
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const { return serial == GetSerialNumber(); }

std::string BirdFile::GetModel() const {
  const uint8_t* descriptor = Descriptor();
  if (descriptor == nullptr) return std::string();
  char text[17] = {};
  std::memcpy(text, descriptor + 48, 16);
  // Only trailing spaces are trimmed; a NUL inside the field ends the string earlier.
  for (size_t end = std::strlen(text); end > 0 && text[end - 1] == ' '; --end) text[end - 1] = '\0';
  return text;
}

bool BirdFile::ValidateModel(const std::string& model) const {
  if (Descriptor() == nullptr || model.size() > 16) return false;
  const std::string text = GetModel();
  // This is a prefix test: "AB" matches a model "ABC", and an empty model matches any descriptor.
  if (text.compare(0, model.size(), model) != 0) return false;
  Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", text.c_str(), model.c_str());
  return true;
}

bool BirdFile::FindSerialNumberOffsets() {
  // Addresses of zero mean "not present" to ReplaceSerialNumber; they stay as previously set when
  // this returns false.
  if (blockCount == 0) return false;
  const BirdBlock* block = FirstBlock(BLOCK_TYPE_SERIAL_OFFSETS, kSerialOffsetsSize);
  if (block == nullptr) return false;
  serialNumberAddress = GetInt(block->data);
  descriptorAddress = GetInt(block->data + 4);
  Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
           static_cast<int>(serialNumberAddress), static_cast<int>(descriptorAddress));
  return true;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
  char text[9];
  // Eight upper-case hex digits plus a NUL; serial 0x2A becomes "0000002A".
  std::snprintf(text, sizeof text, "%08X", serial);
  bool serialWritten = false;
  bool descriptorWritten = false;
  for (BirdBlock& block : blocks) {
    if (block.type != BLOCK_TYPE_FIRMWARE) continue;
    uint32_t at = 0;
    // The binary serial is stored little-endian. At block address 0x1000 and serial address
    // 0x1010, `at` is 0x10 + 4 = 0x14 into the block data.
    if (serialNumberAddress != 0 && ImageCovers(block, serialNumberAddress, 4, &at)) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
               aByteOrder_GetLittle32(block.data + at), serial);
      // Every firmware block covering the address is patched, not just the first one.
      aByteOrder_PutLittle32(block.data + at, serial);
      serialWritten = true;
    }
    if (descriptorAddress != 0 && ImageCovers(block, descriptorAddress, 16, &at)) {
      // UTF-16LE characters of a USB string descriptor: the high bytes stay.
      for (int i = 0; i < 8; ++i) block.data[at + 2 * i] = static_cast<uint8_t>(text[i]);
      descriptorWritten = true;
    }
  }
  // An address that no image covers means the device would get a wrong
  // serial number: that is a failure, not a success.
  if (serialNumberAddress != 0 && !serialWritten) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: serial number address %08X lies in no firmware image\n",
             serialNumberAddress);
  }
  if (descriptorAddress != 0 && !descriptorWritten) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: descriptor address %08X lies in no firmware image\n",
             descriptorAddress);
  }
  // Succeeds only when at least one address is known and every known address was patched.
  bool any = serialNumberAddress != 0 || descriptorAddress != 0;
  return any && (serialNumberAddress == 0 || serialWritten) && (descriptorAddress == 0 || descriptorWritten);
}

bool BirdFile::DecodeFirmwareBlocks(uint32_t key0, uint32_t key1, uint32_t key2, uint32_t key3) {
  const uint32_t words[4] = {key0, key1, key2, key3};
  uint8_t key[16];
  // The four key words are laid out big-endian into a 16-byte key, which is cycled byte by byte.
  for (int w = 0; w < 4; ++w) aByteOrder_PutBig32(key + 4 * w, words[w]);
  for (BirdBlock& block : blocks) {
    if (block.type != BLOCK_TYPE_FIRMWARE) continue;
    uint8_t previous = 0;
    uint32_t k = 0;
    // The address bytes are left as they are. Each image byte is XORed with the key byte and with
    // the previous decoded byte, so a second call transforms the already-decoded bytes again.
    for (uint32_t i = kAddressSize; i < block.length; ++i) {
      uint8_t decoded = static_cast<uint8_t>(block.data[i] ^ key[k] ^ previous);
      block.data[i] = decoded;
      previous = decoded;
      k = (k + 1) % 16;
    }
  }
  return true;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
  std::printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
  std::string text;
  for (const BirdBlock& block : blocks) {
    if (block.type != type) continue;
    // Fifty bytes per line. Each line's printable text (other bytes shown as spaces) is printed at
    // the start of the next line, and the last line's text after the loop.
    for (uint32_t i = 0; i < block.length; ++i) {
      if (i % 50 == 0) {
        std::printf(" %s\r\n%06d: ", text.c_str(), static_cast<int>(i));
        text.clear();
      }
      uint8_t byte = block.data[i];
      text += std::isprint(byte) ? static_cast<char>(byte) : ' ';
      std::printf("%02X ", byte);
    }
    std::printf(" %s\n", text.c_str());
    text.clear();
  }
  std::printf("\n");
  return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, size_t length) const {
  Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
  bool found = false;
  if (pattern != nullptr && length > 0) {
    for (const BirdBlock& block : blocks) {
      // The search covers the whole block data, address bytes included, and logs every match
      // rather than stopping at the first.
      if (block.type != BLOCK_TYPE_FIRMWARE || length > block.length) continue;
      // Every start at which the whole pattern fits, the last one included.
      for (size_t start = 0; start + length <= block.length; ++start) {
        if (std::memcmp(block.data + start, pattern, length) == 0) {
          Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(start));
          found = true;
        }
      }
    }
  }
  Log::log(DEBUG_BirdFile, "\n");
  return found;
}

uint32_t VectorChecksum(const uint8_t* vectors) {
  uint32_t sum = 0;
  // Negating the sum makes all the words, the checksum included, add up to zero modulo 2^32. Words
  // summing to 0x10 give 0xFFFFFFF0.
  for (uint32_t at = 0; at < VECTOR_CHECKSUM_AT; at += 4) sum += aByteOrder_GetLittle32(vectors + at);
  return 0u - sum;
}

// Every one of the seven words before the checksum counts (word 5 too): the
// boot ROM adds all eight.
bool BirdFile::ReplaceVectorChecksum() {
  for (BirdBlock& block : blocks) {
    // Only firmware images loaded at address 0 and large enough to hold the vector table are
    // patched; every such block is.
    if (block.type != BLOCK_TYPE_FIRMWARE || block.address != 0 || ImageLength(block) < VECTOR_TABLE_BYTES)
      continue;
    uint8_t* vectors = block.data + kAddressSize;
    const uint32_t value = VectorChecksum(vectors);
    Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
             aByteOrder_GetLittle32(vectors + VECTOR_CHECKSUM_AT), value);
    aByteOrder_PutLittle32(vectors + VECTOR_CHECKSUM_AT, value);
  }
  return true;
}

uint32_t BirdFile::GetLoaderStart() const {
  // A missing loader-start block, or a first one shorter than four bytes, yields
  // BIRD_DEFAULT_LOADER_START.
  const BirdBlock* block = FirstBlock(BLOCK_TYPE_LOADER_START, 4);
  return block ? GetInt(block->data) : BIRD_DEFAULT_LOADER_START;
}
