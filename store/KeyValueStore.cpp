/*
 * Reads "key=value" lines into the ordered entries map and writes the whole map back as text
 * through ReplaceFile. Load falls back to creating the file when LoadExisting cannot open one. The
 * typed getters go through Touch, so reading a key inserts it empty. The Add setters set the dirty
 * flag, which decides whether SaveWithTime stamps UPDATED_TIME. That stamp and the cleared flag
 * reach memory only after the write succeeds.
 */
#include "store/KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/Log.h"
#include "store/AtomicFile.h"
#include "store/RegularFile.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

constexpr size_t kLineBufferSize = 2048;
// A two-byte line such as "x\n" is dropped, while "xy\n" becomes key "xy" with an empty value.
constexpr size_t kShortestLine = 3;  // line feed included

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Trim(const char* begin, const char* end) {
  while (begin < end && IsSpace(*begin)) ++begin;
  while (end > begin && IsSpace(end[-1])) --end;
  return std::string(begin, end);
}

enum class LineRead { kLine, kTooLong, kEnd };

// The next line, line feed included, into buffer (NUL-terminated);
// kTooLong when the buffer filled up before the line ended, the rest then
// following with the next reads. A NUL byte inside a line does not hide its
// length.
LineRead ReadLine(FILE* file, char* buffer, size_t size, size_t* length) {
  size_t n = 0;
  int c = EOF;
  while (n + 1 < size && (c = std::getc(file)) != EOF) {
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  *length = n;
  // Every line read yields at least one byte, so n is 0 only at end of file.
  if (n == 0) return LineRead::kEnd;
  // A full buffer without a line feed is kTooLong. With the 2048-byte buffer, a 3000-byte line
  // comes back as 2047 bytes (kTooLong) and then 953 bytes ending in the line feed (kLine).
  return n + 1 == size && c != '\n' ? LineRead::kTooLong : LineRead::kLine;
}

std::string Format(const char* format, auto value) {
  // This sizing call writes nothing, and a negative result gives an empty string. Format("%d",
  // -42) measures 3 and returns "-42".
  int n = std::snprintf(nullptr, 0, format, value);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::snprintf(text.data(), text.size() + 1, format, value);
  return text;
}

}  // namespace

std::string CurrentTimeText() {
  time_t now = std::time(nullptr);
  char text[64] = {};
  // ctime_r needs at least 26 bytes, and its text ends in a line feed, which is stripped below.
  if (ctime_r(&now, text) == nullptr) return std::string();
  std::string result(text);
  if (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

KeyValueStore::KeyValueStore(const char* filePath) {
  if (filePath != nullptr) Load(filePath);
}

void KeyValueStore::Load(const char* filePath) {
  if (LoadExisting(filePath)) return;
  // Created on the spot; both stamps carry the same time. When the file
  // cannot be created the entries stay as they were.
  std::string target = filePath ? filePath : "";
  std::string now = CurrentTimeText();
  // Add dirties the store when the stamp is new, so SaveWithTime also writes UPDATED_TIME with the
  // same now.
  auto saved = entries;
  Add(KEY_CREATED_TIME, now);
  if (!SaveWithTime(target, now)) entries = std::move(saved);
}

bool KeyValueStore::LoadExisting(const char* filePath) {
  std::string target = filePath ? filePath : "";
  // Cleared so that a null or empty path logs 0, not a stale code.
  errno = 0;
  FilePtr file = target.empty() ? nullptr : OpenRegularFile(target);
  if (!file) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", target.c_str(),
             errno);
    return false;
  }
  // Existing entries are kept and merged with the file's lines, not cleared.
  path = target;
  dirty = false;
  char line[kLineBufferSize];
  size_t length = 0;
  bool skipping = false;
  for (LineRead read; (read = ReadLine(file.get(), line, sizeof line, &length)) != LineRead::kEnd;) {
    // A line too long for the buffer is skipped whole, never the rest of the
    // file: a save would otherwise drop every entry after it.
    if (read == LineRead::kTooLong) {
      if (!skipping) {
        Log::log(DEBUG_Attributes, "Attributes: skipping a line longer than %zu bytes in '%s'\n",
                 sizeof line - 1, target.c_str());
      }
      skipping = true;
      continue;
    }
    if (skipping) {  // the end of the long line
      skipping = false;
      continue;
    }
    // Only a '#' in the first byte marks a comment; "  #a=1" is read as key "#a".
    if (length < kShortestLine || line[0] == '#') continue;
    const char* begin = line;
    // Bytes after an embedded NUL are ignored.
    const char* end = line + std::strlen(line);  // a NUL byte ends the line
    while (begin < end && IsSpace(*begin)) ++begin;
    const char* equals = begin;
    while (equals < end && *equals != '=') ++equals;
    std::string key = Trim(begin, equals);
    // A blank line has no key; an entry named "" would only save as "=".
    if (key.empty()) continue;
    // The split is at the first '=': "a=b=c" gives "a" and "b=c". Trim also removes the trailing
    // line feed.
    entries[key] = equals < end ? Trim(equals + 1, end) : std::string();
  }
  return true;
}

bool KeyValueStore::Save(const char* filePath) {
  if (filePath != nullptr) {
    path = filePath;
  } else if (path.empty()) {
    if (!allowDefaultFile) {
      Log::log(DEBUG_Attributes, "Attributes: no filename given for attributes, not saving\n");
      return false;
    }
    path = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             path.c_str());
  }
  return SaveWithTime(path, CurrentTimeText());
}

bool KeyValueStore::SaveWithTime(const std::string& target, const std::string& now) {
  path = target;
  // The stamp goes into memory only when the file holding it was written.
  std::map<std::string, std::string> written = entries;
  // Working on a copy leaves entries and dirty unchanged when the write fails.
  if (dirty) written[KEY_UPDATED_TIME] = now;
  std::string text;
  for (const auto& [key, value] : written) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  }
  int sysErr = 0;
  aErr err = ReplaceFile(target, text.data(), text.size(), &sysErr);
  // Only the log message differs between an open failure and a write failure; both return false.
  if (err == aErrNotFound) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             target.c_str(), sysErr);
    return false;
  }
  if (err != aErrNone) {
    Log::log(DEBUG_Attributes, "Attributes: Error - cannot write attributes file: '%s' (%d)\n", target.c_str(),
             sysErr);
    return false;
  }
  entries = std::move(written);
  dirty = false;
  return true;
}

const char* KeyValueStore::operator[](const std::string& key) const {
  auto it = entries.find(key);
  // The pointer stays valid until that entry is changed or the store is cleared.
  return it == entries.end() ? nullptr : it->second.c_str();
}

std::string KeyValueStore::GetString(const std::string& key, const char* defaultValue) const {
  auto it = entries.find(key);
  if (it != entries.end()) return it->second;
  return defaultValue ? defaultValue : "";
}

// Inserting here does not dirty the store, but the next save writes a "key=" line for every key
// that was queried.
const std::string& KeyValueStore::Touch(const std::string& key) { return entries[key]; }

int KeyValueStore::GetInt(const std::string& key, int defaultValue) {
  const std::string& value = Touch(key);
  if (value.empty()) return defaultValue;
  // atoi's reading, without its undefined behaviour on overflow.
  long n = std::strtol(value.c_str(), nullptr, 10);
  // These clamps matter only where long is wider than int; "99999999999" then gives INT_MAX. Text
  // with no leading number gives 0.
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

uint32_t KeyValueStore::GetHex(const std::string& key, uint32_t defaultValue) {
  const std::string& value = Touch(key);
  if (value.empty()) return defaultValue;
  // Base 16 accepts the "0x" prefix that AddHex writes, so "0x0000002A" reads back as 42.
  return static_cast<uint32_t>(std::strtol(value.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const std::string& key, bool defaultValue) {
  if (Touch(key).empty()) return defaultValue;
  // Only a number counts: "true" parses as 0 and gives false.
  return GetInt(key, 0) != 0;
}

double KeyValueStore::GetDouble(const std::string& key, double defaultValue) {
  const std::string& value = Touch(key);
  if (value.empty()) return defaultValue;
  return std::strtod(value.c_str(), nullptr);
}

bool KeyValueStore::Add(const std::string& key, int value) { return Add(key, Format("%d", value)); }

// "%f" keeps six decimals, so 0.5 is stored as "0.500000".
bool KeyValueStore::Add(const std::string& key, double value) { return Add(key, Format("%f", value)); }

bool KeyValueStore::Add(const std::string& key, const char* value) {
  return Add(key, std::string(value ? value : ""));
}

bool KeyValueStore::Add(const std::string& key, const std::string& value) {
  std::string& current = entries[key];
  // Storing the same text again leaves dirty as it was.
  if (current != value) {
    dirty = true;
    current = value;
  }
  return true;
}

bool KeyValueStore::AddHex(const std::string& key, uint32_t value) {
  return Add(key, Format("0x%08X", value));
}

bool KeyValueStore::Add(const KeyValueStore& other) {
  if (&other == this) return true;
  for (const auto& [key, value] : other.entries) {
    entries[key] = value;
    // Each copied key dirties the store even when its value is unchanged; an empty other changes
    // nothing.
    dirty = true;
  }
  return true;
}

bool KeyValueStore::Clear() {
  entries.clear();
  // The store is dirtied even when it was already empty, so the next save stamps UPDATED_TIME.
  dirty = true;
  return true;
}
