/*
 * Turns the command line into a Parameters record. The CSimpleOpt table below drives the parse,
 * long names are mapped to their single letter so that one switch on the second character handles
 * both forms, and each value is checked as it is read. A refused option word, a bad value, a stray
 * word or more than one server choice sets a failure, and _get_params returns 1 once every word
 * has been seen; help and version return at once. Misspelt options get a suggestion built from
 * edit distance, a case flip or split letters. The usage text is written straight to stderr.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "Corvantis2/unix/aDirectory.h"
#include "app/Log.h"
#include "app/ServerUrl.h"

// Every option the parser accepts, ended by the entry with a null name that FindOption,
// NearestOption and Candidates stop at. Table order decides which option wins a tie in
// NearestOption and the order in which Candidates lists matches. SO_REQ entries take a value;
// SO_NONE entries take none.
const CSimpleOpt::SOption g_rgOptions[] = {
    {OPT_COMMAND, "-B", SO_NONE},        {OPT_COMMAND, "-L", SO_NONE},    {OPT_COMMAND, "-D", SO_NONE},
    {OPT_COMMAND, "-G", SO_NONE},        {OPT_COMMAND, "-I", SO_NONE},    {OPT_COMMAND, "-U", SO_NONE},
    {OPT_COMMAND, "-OVERRIDE", SO_NONE}, {OPT_COMMAND, "-N", SO_NONE},    {OPT_COMMAND, "-Y", SO_NONE},
    {OPT_COMMAND, "-C", SO_NONE},        {OPT_COMMAND, "-J", SO_NONE},    {OPT_HELP, "-h", SO_NONE},
    {OPT_HELP, "-H", SO_NONE},           {OPT_PARAM, "-n", SO_NONE},      {OPT_PARAM, "-X", SO_REQ},
    {OPT_PARAM, "-Z", SO_REQ},           {OPT_PARAM, "-m", SO_REQ},       {OPT_PARAM, "-i", SO_REQ},
    {OPT_PARAM, "-b", SO_REQ},           {OPT_PARAM, "-d", SO_REQ},       {OPT_PARAM, "-t", SO_REQ},
    {OPT_PARAM, "-f", SO_REQ},           {OPT_PARAM, "-r", SO_REQ},       {OPT_PARAM, "-s", SO_REQ},
    {OPT_PARAM, "-o", SO_REQ},           {OPT_PARAM, "-e", SO_NONE},      {OPT_PARAM, "-l", SO_REQ},
    {OPT_PARAM, "-k", SO_REQ},           {OPT_PARAM, "-u", SO_REQ},       {OPT_HELP, "--help", SO_NONE},
    {OPT_HTTP, "--http", SO_NONE},       {OPT_HTTPS, "--https", SO_NONE}, {OPT_CACERT, "--cacert", SO_REQ},
    {OPT_VERSION, "--version", SO_NONE}, {OPT_PARAM, "--build", SO_REQ},  {OPT_PARAM, "--device", SO_REQ},
    {OPT_PARAM, "--transport", SO_REQ},  {OPT_PARAM, "--file", SO_REQ},   {OPT_PARAM, "--router", SO_REQ},
    {OPT_PARAM, "--port", SO_REQ},       {OPT_PARAM, "--baud", SO_REQ},
    {OPT_CHIP_ID, "--chip-id", SO_REQ},  {-1, nullptr, SO_NONE},
};

namespace {

constexpr const char* kApplicationName = "Updater";
// Adjacent literals join at compile time into one string holding the release and the build's
// __DATE__.
constexpr const char* kVersionText = "Version: " CORVANTIS_RELEASE " " __DATE__;
constexpr size_t kHomeBufferSize = 2048;

// These are the same eight rates as serial speed codes 0 to 7, and -o accepts no others.
constexpr uint32_t kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr const char* kBaudRateList = "2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400";

// Parameters people type in full; each is its letter under another name.
struct LongName {
  const char* longText;
  const char* shortText;
};
// Each long name maps to the letter whose case in _get_params handles it, so --port sets the
// serial port like -s and --baud sets the rate like -o.
constexpr LongName kLongNames[] = {
    {"--build", "-b"},  {"--device", "-d"}, {"--transport", "-t"}, {"--file", "-f"},
    {"--router", "-r"}, {"--port", "-s"},   {"--baud", "-o"},
};

// Any other text is returned as it came, so single letters and unmapped long options pass through
// unchanged.
const char* ShortName(const char* text) {
  for (const LongName& name : kLongNames)
    if (strcmp(text, name.longText) == 0) return name.shortText;
  return text;
}

// Matches the whole word exactly, dashes and case included, and returns null when the table has no
// such word.
const CSimpleOpt::SOption* FindOption(const std::string& text) {
  for (const CSimpleOpt::SOption* o = g_rgOptions; o->pszArg != nullptr; ++o)
    if (text == o->pszArg) return o;
  return nullptr;
}

std::string Lower(std::string text) {
  // The cast to unsigned char keeps bytes above 127 in the range tolower accepts.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Insertions, deletions, replacements and swaps of neighbours that turn a into b.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] holds the distance between the first i characters of a and the first j characters of
  // b. Row and column zero count pure deletions or insertions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t replace = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replace});
      // Two neighbours in the other order cost one, so "bulid" against "build" comes to 1 rather
      // than the 2 that two replacements would give.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The word must hold a character other than a dash, because find_first_not_of would otherwise give
// npos. Callers check this before passing user text.
std::string WithoutDashes(const std::string& word) { return word.substr(word.find_first_not_of('-')); }

// A misspelt name, "--bulid" or "-override" (the dashes may be wrong too),
// or "" when no option is that close.
std::string NearestOption(const std::string& name) {
  // The allowed distance is a third of the name's length and at least one, so "bulid" allows 1 and
  // "override" allows 2.
  const size_t allowed = std::max<size_t>(1, name.size() / 3);
  std::string best;
  // Starting one past the limit means only a distance within the limit is taken, and the strict
  // comparison keeps the first table entry among equals.
  size_t bestDistance = allowed + 1;
  for (const CSimpleOpt::SOption* o = g_rgOptions; o->pszArg != nullptr; ++o) {
    const std::string candidate = WithoutDashes(o->pszArg);
    // Single letters are left to the case flip in Suggestion and to SplitLetters.
    if (candidate.size() < 2) continue;
    // Both sides are lowered, so case alone never adds distance: "-override" matches "-OVERRIDE"
    // at distance 0.
    const size_t distance = EditDistance(Lower(name), Lower(candidate));
    if (distance < bestDistance) {
      bestDistance = distance;
      best = o->pszArg;
    }
  }
  // Returns the option as the table writes it, dashes included, even though only the names without
  // dashes were compared.
  return best;
}

// Letters joined as other tools allow: "-DG" for "-D -G", "-d40F5849A" for
// "-d 40F5849A"; "" when the word cannot be read so.
std::string SplitLetters(const std::string& word) {
  const std::string name = WithoutDashes(word);
  // Only words with exactly one leading dash and at least two characters after it are split.
  if (word.size() - name.size() != 1 || name.size() < 2) return "";
  const CSimpleOpt::SOption* first = FindOption(word.substr(0, 2));
  // A first letter that takes a value claims the rest of the word as that value, so "-d40F5849A"
  // becomes "-d 40F5849A".
  if (first != nullptr && first->nArgType == SO_REQ) return word.substr(0, 2) + " " + name.substr(1);
  std::string split;
  for (char letter : name) {
    const CSimpleOpt::SOption* option = FindOption(std::string{'-', letter});
    // Every letter must be a valueless option, or the word is not read as a group: "-DG" gives "-D
    // -G" and "-Dq" gives "".
    if (option == nullptr || option->nArgType != SO_NONE) return "";
    split += (split.empty() ? "-" : " -") + std::string(1, letter);
  }
  return split;
}

// What an option word the table does not know was probably meant to be, or
// "" when nothing is close enough to be worth saying.
std::string Suggestion(const std::string& word) {
  // A word made only of dashes gets no suggestion, which also keeps such a word away from
  // WithoutDashes.
  if (word.find_first_not_of('-') == std::string::npos) return "";
  const std::string name = WithoutDashes(word);
  // One letter in the other case: "-x" for "-X".
  if (name.size() == 1) {
    const unsigned char letter = static_cast<unsigned char>(name[0]);
    // For "-x" the flip gives "-X". A letter whose other case is not in the table gives "".
    const char flipped =
        static_cast<char>(std::islower(letter) ? std::toupper(letter) : std::tolower(letter));
    const CSimpleOpt::SOption* option = FindOption(std::string{'-', flipped});
    return option != nullptr ? option->pszArg : "";
  }
  const std::string nearest = NearestOption(name);
  // Near names are tried first; letter splitting is tried only when no name is close.
  return nearest.empty() ? SplitLetters(word) : nearest;
}

// The options an abbreviation could stand for: "--help, --http or --https".
std::string Candidates(const std::string& word) {
  // A match needs the same number of dashes as the word and must start with the word, so "--h"
  // gives "--help, --http or --https".
  const size_t dashes = word.size() - WithoutDashes(word).size();
  std::vector<std::string> found;
  for (const CSimpleOpt::SOption* o = g_rgOptions; o->pszArg != nullptr; ++o) {
    const std::string text = o->pszArg;
    if (text.size() - WithoutDashes(text).size() == dashes && text.rfind(word, 0) == 0) found.push_back(text);
  }
  std::string list;
  for (size_t i = 0; i < found.size(); ++i)
    list += (i == 0 ? "" : i + 1 == found.size() ? " or " : ", ") + found[i];
  return list;
}

// Says why an option word was refused; the run then stops before any command.
void ReportOptionError(CLI_Display& display, const CSimpleOpt& args) {
  const std::string text = args.OptionText();
  // An option given as --name=value is reported by its name only.
  const std::string word = text.substr(0, text.find('='));
  const auto error = [&display](const std::string& line) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", line.c_str());
  };
  switch (args.LastError()) {
    // With SO_ARG_INVALID and SO_ARG_MISSING the option itself is known and only its value is at
    // fault, so no suggestion follows.
    case SO_ARG_INVALID: error("Option " + word + " takes no value (see -h)"); return;
    case SO_ARG_MISSING: error("Option " + word + " needs a value (see -h)"); return;
    case SO_OPT_MULTIPLE:
      // A word made only of dashes falls through to the unknown-option report, without candidates.
      if (word.find_first_not_of('-') != std::string::npos) {
        error("Ambiguous option " + word + " (did you mean " + Candidates(word) + "? see -h)");
        return;
      }
      break;
    default: break;
  }
  const std::string suggestion = Suggestion(word);
  // With a suggestion the line reads "Unknown option --bulid (did you mean --build? see -h)".
  error("Unknown option " + word + (suggestion.empty() ? "" : " (did you mean " + suggestion + "?") +
        (suggestion.empty() ? " (see -h)" : " see -h)"));
}

// Compares only the prefix's length, so "TCPIP" starts with "TCP".
bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The leading digits of `base` in text, as long as the value still fits in
// 32 bits: the value goes to *value, the count of characters used is the
// result. A number wider than 32 bits stops at the digit that would overflow,
// so that it is never cut to a different number.
size_t LeadingNumber(const char* text, const char* digits, unsigned base, uint32_t* value) {
  uint64_t number = 0;
  size_t used = 0;
  // The terminator is checked first because strchr would also find the zero byte that ends digits.
  for (; text[used] != '\0' && strchr(digits, text[used]) != nullptr; ++used) {
    const unsigned c = static_cast<unsigned char>(text[used]);
    // Setting bit 0x20 folds a letter to lower case, so "a" to "f" and "A" to "F" map to 10 to 15.
    // Only characters listed in digits reach this line.
    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // Working in 64 bits lets an overflow be seen before it happens: "4294967296" stops after nine
    // digits, with value 429496729 and used 9.
    if (number * base + digit > UINT32_MAX) break;
    number = number * base + digit;
  }
  *value = static_cast<uint32_t>(number);
  // A text that starts with no digit gives used 0 and value 0.
  return used;
}

// Digits of `base` only, within 32 bits; anything else gives 0 and leaves *end alone.
uint32_t ConvertDigits(const char* text, const char* digits, unsigned base, char** end) {
  if (end == nullptr || text == nullptr) return 0;
  uint32_t value = 0;
  const size_t used = LeadingNumber(text, digits, base, &value);
  // Any leftover character, including one that an overflow stopped at, makes the whole result 0.
  if (text[used] != '\0') return 0;
  *end = const_cast<char*>(text + used);
  // *end is set only on success, so a caller can tell a valid 0 from a refusal by whether end is
  // still null.
  return value;
}

// "--chip-id W0,W1,W2,W3": four hexadecimal words (each with an optional
// 0x), exactly four.
bool ParseChipId(const char* text, uint32_t (&words)[4]) {
  const char* at = text;
  for (int i = 0; i < 4; ++i) {
    // The 0x prefix is skipped separately for each word.
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) at += 2;
    const size_t used = LeadingNumber(at, "0123456789ABCDEFabcdef", 16, &words[i]);
    // More than eight digits can only mean leading zeros, because a wider value stops at eight,
    // and such a word is refused: "000000001" gives used 9.
    if (used == 0 || used > 8) return false;
    at += used;
    // Each of the first three words must end in a comma and the fourth in the end of the text, so
    // three words or five words are refused.
    if (*at != (i < 3 ? ',' : '\0')) return false;
    ++at;
  }
  return true;
}

// "-d" and "-r": an optional 0x prefix is dropped, the rest must be hexadecimal and non-zero.
bool ParseSerial(const char* value, const char* prefixLog, const char* errorFormat, uint32_t* out,
                 CLI_Display& display) {
  // The prefix is dropped and logged, so "0x40F5849A" and "40F5849A" give the same serial.
  if (StartsWith(value, "0x") || StartsWith(value, "0X")) {
    Log::log(DEBUG_Updater, "%s", prefixLog);
    value += 2;
  }
  char* end = nullptr;
  *out = _get_hex_arg(value, &end);
  // A zero result covers both a malformed value and a serial of zero, and both are refused alike.
  if (*out != 0) return true;
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, errorFormat, value);
  return false;
}

// "-X": hexadecimal after 0x, else decimal; anything left over is reported.
void ParseDebugMask(const char* optionText, const char* value, Parameters* params, CLI_Display& display) {
  // The mask is marked as given even when the value is then refused.
  params->debug_given = true;
  unsigned base = 10;
  const char* digits = "0123456789";
  if (StartsWith(value, "0x") || StartsWith(value, "0X")) {
    base = 16;
    digits = "0123456789ABCDEFabcdef";
    value += 2;
  }
  // The digits read are stored as the mask before the leftover characters are checked.
  const size_t used = LeadingNumber(value, digits, base, &params->debug_mask);
  if (value[used] != '\0') {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Invalid format for \"%s\" parameter, unprocessed characters [%s]", optionText,
                    value + used);
    return;
  }
  // The mask reaches logging only when the value was read to its end.
  Log::ActivatePackage(params->debug_mask);
}

int32_t ParseTransport(const char* value) {
  // Matching is by prefix and case-sensitive: "TCPIP" and "TCP" both give TCP/IP, while "usb" is
  // invalid.
  if (StartsWith(value, "USB")) return TRANSPORT_USB;
  if (StartsWith(value, "TCP")) return TRANSPORT_TCPIP;
  if (StartsWith(value, "RECOVER")) return TRANSPORT_RECOVER;
  return TRANSPORT_INVALID;
}

const char* AppNameOf(const char* argv0) {
  if (argv0 == nullptr) return "";
  const char* name = argv0;
  // Keeps what follows the last slash or backslash, so "./bin/updater" gives "updater".
  for (const char* p = argv0; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

void WriteLines(const char* const* lines, size_t count) {
  for (size_t i = 0; i < count; ++i) fprintf(stderr, "%s\n", lines[i]);
}

// N is deduced from the array, so lines added to a table are written without a count to update.
template <size_t N>
void WriteLines(const char* const (&lines)[N]) {
  WriteLines(lines, N);
}

}  // namespace

uint32_t _get_hex_arg(const char* text, char** end) {
  return ConvertDigits(text, "0123456789ABCDEFabcdef", 16, end);
}

uint32_t _get_int_arg(const char* text, char** end) { return ConvertDigits(text, "0123456789", 10, end); }

// Always accepts. _get_params returns this result only when nothing else failed.
int _validate_params(Parameters*) { return 0; }

int _release_params(Parameters*) { return 0; }

// Resets params first, so fields not given keep the defaults of Parameters, and sets the HTTP
// server and the program's own name up front. The loop goes on after a refusal so that every bad
// word is reported. Only help or version returns early, with 0, leaving the words after them
// unread.
int _get_params(CLI_Display& display, int argc, char* argv[], Parameters* params) {
  using Level = UpdaterDisplayInterface::Level;
  *params = Parameters{};
  params->update_server = DefaultHttpUrl();
  params->app_name = AppNameOf(argc > 0 ? argv[0] : nullptr);
  // home holds an empty string before the call, so home_dir is at worst empty.
  char home[kHomeBufferSize] = "";
  aDirectory_GetHomeDirectory(home, sizeof home);
  params->home_dir = home;
  Log::log(DEBUG_APP, "Home directory:[%s]\n", home);

  bool failed = false;
  // Server choices are counted so that a conflict can be reported once every word has been read.
  int serverChoices = 0;
  // CSimpleOpt walks argv using the table. Words that are not options are collected as files for
  // the check after the loop.
  CSimpleOpt args(argc, argv, g_rgOptions);
  while (args.Next()) {
    // A word the table does not take would otherwise be dropped, and the
    // run would go on to flash some other build than the one meant.
    if (args.LastError() != SO_SUCCESS) {
      ReportOptionError(display, args);
      failed = true;
      continue;
    }
    // Long names are mapped to their letter so that text[1] picks the case: "--build" becomes
    // "-b".
    const char* text = ShortName(args.OptionText());
    const char* value = args.OptionArg();
    switch (args.OptionId()) {
      case OPT_HELP:
        params->commands.Set(CMD_HELP);
        params->help = true;
        // Help returns at once with CMD_HELP set, skipping the checks after the loop.
        return 0;
      case OPT_VERSION: params->version = true; return 0;
      case OPT_HTTPS:
        params->update_server = DefaultHttpsUrl();
        ++serverChoices;
        continue;
      case OPT_HTTP:
        params->update_server = DefaultHttpUrl();
        ++serverChoices;
        continue;
      case OPT_CACERT:
        params->ca_bundle = value;
        continue;
      case OPT_CHIP_ID:
        // chip_id_given records whether all four words parsed; a failure leaves it false and also
        // sets failed.
        params->chip_id_given = ParseChipId(value, params->chip_id);
        if (!params->chip_id_given) {
          display.message(
              Level::LEVEL_ERROR,
              "Invalid chip identifier [%s]: give four hexadecimal words W0,W1,W2,W3 as -N prints them",
              value);
          failed = true;
        }
        continue;
      case OPT_COMMAND:
        switch (text[1]) {
          case 'B': params->commands.Set(CMD_LIST_BUILDS); break;
          case 'L': params->commands.Set(CMD_LIST_LOCAL_BUILDS); break;
          case 'D': params->commands.Set(CMD_DISCOVER); break;
          case 'G': params->commands.Set(CMD_GET_BUILD); break;
          case 'I': params->commands.Set(CMD_INFO); break;
          case 'U': params->commands.Set(CMD_UPDATE); break;
          // -OVERRIDE is matched by its second character alone and sets a flag, not a command.
          case 'O': params->override = true; break;
          case 'N': params->commands.Set(CMD_FINGERPRINT); break;
          case 'C': params->commands.Set(CMD_CHECK_BIRD); break;
          case 'J': params->commands.Set(CMD_JWT); break;
          default:
            display.message(Level::LEVEL_ERROR, "Unhandled command: [%s]", text);
            failed = true;
            break;
        }
        continue;
      default: break;
    }
    // Parameters.
    switch (text[1]) {
      case 'n': params->flag_n = true; break;
      case 'e': params->echo = true; break;
      case 'X': ParseDebugMask(text, value, params, display); break;
      case 'Z': params->commands.Set(CMD_Z); break;
      // True for any value that starts with "1" or "true", such as "10" or "trueish"; anything
      // else gives false.
      case 'm': params->uei_bytes = StartsWith(value, "1") || StartsWith(value, "true"); break;
      case 'i': params->updater_dir = value; break;
      case 'f': params->bird_file = value; break;
      case 's': params->serial_port = value; break;
      case 'l': params->log_message = value; break;
      case 'k': params->log_file = value; break;
      case 'u':
        params->update_server = value;
        ++serverChoices;
        break;
      case 'd':
        // The result is ORed into failed, so a good serial cannot clear an earlier refusal.
        failed |=
            !ParseSerial(value, "Discarding '0x' serial number prefix\n",
                         "Invalid serial number obtained from argument [%s]", &params->serial_num, display);
        break;
      case 'r':
        failed |= !ParseSerial(value, "Discarding '0x' router serial number prefix\n",
                               "Invalid router serial number obtained from argument [%s]",
                               &params->router_serial, display);
        break;
      case 'b': {
        // Only a whole number names a build: "1002x" must not become the
        // latest build, nor a number too wide for 32 bits some other one.
        char* end = nullptr;
        const uint32_t build = _get_int_arg(value, &end);
        // end stays null when a character is not a digit or the value is too wide. An empty value
        // converts to 0 with end set, so it is checked on its own: "1002x" and "" are both
        // refused.
        if (end == nullptr || value[0] == '\0') {
          display.message(Level::LEVEL_ERROR, "Build number '%s' must be a number", value);
          display.message(Level::LEVEL_ERROR, "The builds of a device: -B (on the server) or -L (stored)");
          failed = true;
        }
        // The build is stored even after a refusal, as "0", but the call then returns 1.
        params->build_num = std::to_string(build);
        break;
      }
      case 'o': {
        // The serial ports take these rates only; anything else used to
        // become another rate without a word.
        char* end = nullptr;
        params->baud_rate = _get_int_arg(value, &end);
        // A non-number and a number outside the list both fail: "115200" passes and "1152000" does
        // not.
        if (end == nullptr || std::find(std::begin(kBaudRates), std::end(kBaudRates), params->baud_rate) ==
                                  std::end(kBaudRates)) {
          display.message(Level::LEVEL_ERROR, "Invalid baud rate [%s]", value);
          display.message(Level::LEVEL_ERROR, "Must be one of the following: %s", kBaudRateList);
          failed = true;
        }
        break;
      }
      case 't':
        // The transport is marked as given before its value is checked.
        params->transport_given = true;
        params->transport = ParseTransport(value);
        if (params->transport == TRANSPORT_INVALID) {
          display.message(Level::LEVEL_ERROR,
                          "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                          value);
          failed = true;
        }
        break;
      default: break;
    }
  }

  // A word that is no option and no option's value was meant as one: "-U
  // -d 40F5849A 1001" without -b would otherwise flash the latest build.
  // After another refusal it is most likely that option's value ("--bulid
  // 1001"), not worth a line of its own.
  const bool refusedBefore = failed;
  for (size_t i = 0; !refusedBefore && i < args.FileCount(); ++i) {
    const std::string word = args.File(i);
    // All-digit words suggest -b. Words longer than ".bird" that end in it suggest -f, while a
    // word of just ".bird" gets the general hint.
    const bool number = !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
    const bool bird = word.size() > 5 && word.compare(word.size() - 5, 5, ".bird") == 0;
    const std::string suggestion = number ? " (did you mean -b " + word + "? see -h)"
                                   : bird ? " (did you mean -f " + word + "? see -h)"
                                          : " (options begin with -; see -h)";
    display.message(Level::LEVEL_ERROR, "Unexpected argument %s%s", word.c_str(), suggestion.c_str());
    failed = true;
  }

  // --http, --https and -u each count as one choice even when they name the same server, so giving
  // --https twice also fails.
  if (serverChoices > 1) {
    display.message(Level::LEVEL_ERROR,
                    "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.");
    failed = true;
  }

  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->app_name.c_str());
  // Every argument is logged, refused ones included.
  for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);

  // Any failure returns 1 without consulting _validate_params.
  return failed ? 1 : _validate_params(params);
}

// Writes straight to stdout, showing only the release and the compile date.
void _display_version_only() { printf("updater %s (%s)\n", CORVANTIS_RELEASE, __DATE__); }

void _display_app_version(CLI_Display& display) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s (%s)", kApplicationName, kVersionText);
}

void _display_notice(CLI_Display& display) {
  display.message(
      UpdaterDisplayInterface::LEVEL_INFO,
      "Notice: use --https for update-server connections; it becomes the default in the next major version.");
}

// The usage texts are kept one output line per literal.
// clang-format off
void _display_usage(bool extended, bool full) {
  // The short form prints the header alone. Full usage adds parameters and commands, and extended
  // usage adds its own sections before the samples.
  fprintf(stderr, "\n");
  fprintf(stderr, "Application Usage:\n");
  fprintf(stderr, "%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n", kApplicationName);
  static const char* const kHeaderRest[] = {
      "    [-d serial_num]",
      "    [-t transport] [-r router_serial]",
      "    [-s serial_port] [-o baud_rate]",
      "",
      "  Corvantis Update and Maintenance Application",
      "    -H -h or --help for full usage information.",
      "",
  };
  WriteLines(kHeaderRest);
  // Short usage ends after the header.
  if (!full) return;

  static const char* const kParameters[] = {
      "  Parameters to commands:",
      "     -i <vorantix_directory>  - The Vorantix directory used for storage of ",
      "                                firmware files. [Default: ~/.vorantix ].",
      "     -b <build number>        - Build version of the firmware to transfer.",
      "                                [Default: latest version available].",
      "     -d <device>              - Device serial number of the device to access.",
      "     -t <transport type>      - communications method [USB,TCP,RECOVER].",
      "     -f <bird file>           - Firmware file to be transferred to device.",
      "     -r <router serial>       - indirect connection through router device",
      "     -s <serial port>         - name of serial port to use for recovery",
      "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,",
      "                                19200, 38400, 57600, 115200, 230400)",
      "  Commands:",
      "     -B                       - list the Builds available for given device.",
      "",
      "     -L                       - list the local Builds available for given device.",
      "",
      "     -D                       - Discover devices that are currently connected.",
      "",
      "     -G                       - Get build file from the Vorantix server and",
      "                                store on local machine for download to device.",
      "                                Must specify a specific device [\"-d\" option].",
      "                                Default is to obtain the latest build for the",
      "                                given device, override with \"-b\" option.",
      "",
      "     -U                       - Update the firmware on device specified.",
      "                                Must specify a specific device [\"-d\" option].",
      "                                Default is to download the latest build for the",
      "                                given device, override with \"-b\" option or",
      "                                specify specific BIRD file using \"-f\" option.",
      "     -J                       - Get a JWT containing the devices software features",
      "     -H or -h                 - Display extended usage information.",
      "",
  };
  WriteLines(kParameters);
  // The server URLs come from calls made at run time, so these lines are printed with their values
  // instead of from a static table.
  fprintf(stderr, "     --http                   - Use HTTP for the update server (%s).\n",
          DefaultHttpUrl().c_str());
  fprintf(stderr, "     --https                  - Use HTTPS for the update server (%s).\n",
          DefaultHttpsUrl().c_str());
  static const char* const kHttpsNote[] = {
      "                                Recommended; HTTPS will be the default in the next major version.",
      "     --version                - Show the version of the updater.",
      "     --build, --device, --transport, --file, --router, --port, --baud",
      "                              - Long names of -b, -d, -t, -f, -r, -s and -o.",
      "",
  };
  WriteLines(kHttpsNote);

  if (extended) {
    static const char* const kExtendedHead[] = {
        "  Extended Parameters:",
        "     -e                       - echoing of bytes enabled during recovery.",
        "",
        "     -m                       - Attemps to use UEIBytes for faster loading",
        "     -l 'log message'         - message to place in device history log",
        "     -k <filename>            - log messages written into given filename",
        "                                Default:[APP.log]",
        "     -u <host:port>           - The hostname and port of the update server",
    };
    WriteLines(kExtendedHead);
    // The default host comes from UpdateServerHost; the port is shown only as the word "port".
    fprintf(stderr, "                                Default: %s:port\n", UpdateServerHost());
    static const char* const kExtendedRest[] = {
        "     --cacert <file>          - CA certificates (PEM) that verify the update",
        "                                server's certificate; for a private server",
        "  Extended Commands:",
        "     -I                       - View stored device information.",
        "                                Must either use DISCOVER command [\"-D\"] or",
        "                                specify a specific device [\"-d\" option].",
        "",
        "     -OVERRIDE                - Override the model checks for BIRD firmware files.",
        "                                This option should only be used when authorized by",
        "                                Vorantix development engineers.",
        "",
        "     -N                       - Get fingerprint from a device, requires -s",
        "",
        "     -X <BIT_MASK>            - Bitmask for Logging",
        "                                DEBUG_Updater       0x00000001",
        "                                DEBUG_History       0x00000002",
        "                                DEBUG_Attributes    0x00000004",
        "                                DEBUG_BirdFile      0x00000008",
        "                                DEBUG_Network       0x00000010",
        "                                DEBUG_ServerComm    0x00000020",
        "",
        "                                DEBUG_Network       0x00000100",
        "                                DEBUG_Network_SR    0x00000200",
        "                                DEBUG_Network_FIRM  0x00000400",
        "",
        "                                DEBUG_NXPSerial     0x00001000",
        "                                DEBUG_NXPSerial_E   0x00002000",
        "                                DEBUG_NXPSerial_SR  0x00004000",
        "",
        "                                DEBUG_APP           0x00010000",
        "",
        "                                DEBUG_iMXSerial     0x10000000",
        "",
        "     -C                       - Check the given BIRDFILE",
        "     --chip-id W0,W1,W2,W3    - With -C -t RECOVER: check an LPC recovery file",
        "                                against this chip identifier (as -N prints it);",
        "                                -s PORT reads it from the chip instead",
        "",
    };
    WriteLines(kExtendedRest);
  }

  // The samples are printed whenever full usage is, whether or not it is extended.
  static const char* const kSamples[] = {
      " Sample usage:",
      "",
      "-D                             Discover all devices connected by either USB or TCPIP.",
      "                               Records the device information into the settings for that device.",
      "",
      "-D -t USB                      Discover all the devices connected by USB. Records the",
      "                               device information into the settings for that device.",
      "",
      "-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)",
      "",
      "-G -d 40F5849A                 Get the latest firmware for the given device.",
      "                               Downloads the firmware file into the updater specific device directory.",
      "",
      "-U -d 40F5849A                 Update the firmware on the specific device.",
      "                               Without other options, this command will try to locate",
      "                               the latest firmware version to be used for updating the device.",
      "",
      "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.",
      "                               Downloads the firmware file into the updater's specific",
      "                               device directory with the build number as the filename.",
      "",
      "-G -U -d 40F5849A              Get the latest firmware for the given device.",
      "                               Downloads the firmware file into the updater specific",
      "                               device directory. After download, update the firmware",
      "                               using the latest release.",
      "",
      "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface",
      "                               in communicating with the device to install the latest firmware.",
      "",
      " Sample usage for network discovery and updates:",
      "",
      "-D -r D272031D                 Discover all devices connected to the I2C Corvantis network",
      "                               of the given routing device D272031D.",
      "",
      "-G -U -d 2181F0EE -r D272031D",
      "                               Get and Update to the latest firmware for device 2181F0EE",
      "                               indirectly through routing device D272031D.",
      "",
  };
  WriteLines(kSamples);
}
// clang-format on
