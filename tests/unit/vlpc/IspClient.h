// A bare host for the ISP protocol over a serial device: raw bytes out,
// exact bytes expected back, and its own uuencoder (shared with nothing
// under test, so that one misreading cannot hide on both sides).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IspClient {
 public:
  explicit IspClient(const std::string& path);  // throws when the port cannot be opened
  ~IspClient();
  IspClient(const IspClient&) = delete;
  IspClient& operator=(const IspClient&) = delete;

  void Send(const std::string& bytes);
  // Exactly n bytes (fewer only when the generous deadline passes).
  std::string Read(size_t n);
  // Bytes up to and including the next CR LF.
  std::string ReadLine();
  // Whether any byte is waiting right now.
  bool Pending();

  // "?", "Synchronized", crystal; true when every answer was as expected.
  bool Sync();
  // Sends "command\r\n", takes its echo when `echo`, and returns the code line.
  std::string Command(const std::string& command, bool echo = true);

 private:
  int fd_ = -1;
};

// Classic uuencoding, grave accent for zero, at most 45 bytes a line.
std::string UuEncode(const uint8_t* bytes, size_t n);
std::vector<uint8_t> UuDecode(const std::string& line);
uint32_t Sum(const std::vector<uint8_t>& bytes, size_t from, size_t n);
