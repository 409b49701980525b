#include "sim/vserver/VServer.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "sim/vserver/BirdVersion.h"

namespace fs = std::filesystem;

// cpp-httplib comes as Debian's shared library, built without
// ThreadSanitizer: the runtime sees the accesses of its worker threads but
// not the locks between them, and reports races that are not there. With
// halt_on_error that ended the server in the middle of a test that sends it
// concurrent requests. The hook is read by the ThreadSanitizer runtime only.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }

namespace vserver {
namespace {

// The one path update operations are served on; URL() appends it after the port.
const char* const kPath = "/cgi/u";

// Query keys each operation must carry, op included; no others are accepted.
const std::map<std::string, std::set<std::string>> kOperationKeys = {
    {"hi", {"op", "rv"}},     {"qu", {"op", "sn"}},           {"bird", {"bld", "fw", "no_cal", "op", "sn"}},
    {"builds", {"op", "sn"}}, {"fix", {"brief", "fp", "op"}}, {"ent_jwt", {"json", "op", "sn"}},
};

// Appends the base64 text of bytes to out (large files: no intermediate copy).
void AppendBase64(std::string& out, const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t start = out.size();
  // Grows out by four characters per started group of three bytes, all preset to '=', so padding
  // needs no writes of its own; 5 bytes take (5 + 2) / 3 * 4 = 8 characters.
  out.resize(start + (bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + start;
  size_t i = 0;
  // Whole groups of three bytes only; the condition stops before a trailing group of one or two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3, o += 4) {
    const unsigned v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    o[3] = alphabet[v & 63];
  }
  // A leftover single byte writes two characters and leaves "==", a leftover pair writes three and
  // leaves "="; 5 bytes give one full group, then two bytes, three characters and one '='.
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    const unsigned v = in[i] << 16 | (rest == 2 ? in[i + 1] << 8 : 0);
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    if (rest == 2) o[2] = alphabet[v >> 6 & 63];
  }
}

bool ReadFile(const fs::path& path, std::string& bytes) {
  // Opening at the end makes tellg report the size, so the buffer is sized once before the read
  // from the start.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  bytes.resize(static_cast<size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(bytes.data(), size));
}

// Splits on '\n', dropping one '\r' at each line's end; a final newline adds no empty line, and
// empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Exactly eight digits or uppercase A to F; lowercase is refused, so request serials and
// fingerprint words must come uppercase.
bool IsSerial(const std::string& s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// One to ten ASCII digits, no sign or spaces.
bool IsDecimal(const std::string& s) {
  return !s.empty() && s.size() <= 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Operation errors still go out with status 200; the body's first line "error" and the reason
// after it carry the failure.
std::string Error(const std::string& why) { return "error\n" + why + "\n"; }

struct Build {
  // Numeric value of the name, the sort key, so build "9" lists before "10".
  unsigned long number;
  std::string name;  // file name up to ".bird"
  fs::path path;
};

// Only entries named digits plus ".bird" count; a missing or unreadable directory gives an empty
// list through ec instead of throwing.
std::vector<Build> ListBuilds(const fs::path& device) {
  std::vector<Build> builds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(device, ec)) {
    const std::string name = entry.path().filename().string();
    // The length test skips a file named just ".bird", whose stem would be empty.
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".bird") != 0) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    if (!IsDecimal(stem)) continue;
    builds.push_back({std::stoul(stem), stem, entry.path()});
  }
  std::sort(builds.begin(), builds.end(), [](const Build& a, const Build& b) { return a.number < b.number; });
  return builds;
}

}  // namespace

// Takes "kind" or "kind=argument", for example "slow=250" sets delayMs to 250 and "verdict=busy"
// sets the replacement first line.
bool ParseFault(const std::string& text, Fault& fault, std::string& error) {
  const size_t eq = text.find('=');
  const std::string kind = text.substr(0, eq);
  const bool hasArg = eq != std::string::npos;
  const std::string arg = hasArg ? text.substr(eq + 1) : std::string();
  static const std::map<std::string, FaultKind> kinds = {
      {"status", FaultKind::Status}, {"verdict", FaultKind::Verdict},   {"nolines", FaultKind::NoLines},
      {"empty", FaultKind::Empty},   {"truncate", FaultKind::Truncate}, {"nonbase64", FaultKind::NonBase64},
      {"slow", FaultKind::Slow},     {"drop", FaultKind::Drop},         {"crlf", FaultKind::CRLF},
      {"drip", FaultKind::Drip},     {"substitute", FaultKind::Substitute},
  };
  const auto found = kinds.find(kind);
  if (found == kinds.end()) {
    error = "unknown fault '" + kind + "'";
    return false;
  }
  // The fault is cleared before filling, so no field from an earlier use of the same object
  // survives.
  fault = Fault{};
  fault.kind = found->second;
  // Checked before the no-argument return, so a bare "substitute" fails rather than passing with
  // an empty build.
  if (fault.kind == FaultKind::Substitute && !IsDecimal(arg)) {
    error = "fault 'substitute' needs a build number";
    return false;
  }
  if (!hasArg) return true;
  switch (fault.kind) {
    case FaultKind::Status:
    case FaultKind::Slow:
    case FaultKind::Drip: {
      char* end = nullptr;
      const long v = strtol(arg.c_str(), &end, 10);
      // Delays, statuses and rates must be whole numbers from 0 to 600000; a drip rate of 0 is
      // refused, since each one-second step would then write nothing and the body would never
      // finish.
      if (arg.empty() || *end != '\0' || v < 0 || v > 600000 || (fault.kind == FaultKind::Drip && v == 0)) {
        error = "bad number in fault '" + text + "'";
        return false;
      }
      int& field = fault.kind == FaultKind::Status ? fault.status
                   : fault.kind == FaultKind::Slow ? fault.delayMs
                                                    : fault.bytesPerSecond;
      field = static_cast<int>(v);
      return true;
    }
    // The build text is kept as given; Answer normalises it when it looks for the file.
    case FaultKind::Substitute: fault.build = arg; return true;
    case FaultKind::Verdict: fault.verdict = arg; return true;
    // Every other kind accepts no argument.
    default: error = "fault '" + kind + "' takes no argument"; return false;
  }
}

Server::Server(Options options) : options_(std::move(options)) {
  // Faults and canned replies from the options only seed the live tables, so Reset clears them
  // along with anything added later.
  faults_ = options_.faults;
  canned_ = options_.canned;
}

Server::~Server() { Stop(); }

// port_ is filled by Start, so this is meaningful only after Start succeeds.
std::string Server::URL() const {
  return std::string(options_.https ? "https" : "http") + "://" + options_.host + ":" +
         std::to_string(port_) + kPath;
}

void Server::AddFault(const std::string& op, const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // faults_ keeps every fault added, several per op if need be; "*" faults apply to every
  // operation.
  faults_.emplace(op, fault);
}

void Server::SetCanned(const std::string& op, const Canned& canned) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike faults, a canned reply replaces any earlier one for the same op.
  canned_[op] = canned;
}

void Server::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  canned_.clear();
  requests_.clear();
}

std::vector<std::string> Server::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string Server::Version(const std::filesystem::path& path) {
  // Keyed by the file's size and time too, so a test that rewrites a build
  // sees the new version.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  const auto time = fs::last_write_time(path, ec).time_since_epoch().count();
  // An unreadable size or time goes into the key as whatever the failed call returned, the error
  // itself being ignored.
  const std::string key = path.string() + "|" + std::to_string(size) + "|" + std::to_string(time);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = versions_.find(key);
    if (found != versions_.end()) return found->second;
  }
  // The file is read without the lock, so a slow read does not hold up other requests; two
  // requests may both read it and store the same result, and an unreadable version is cached as
  // "".
  const std::string version = ReadBirdVersion(path.string()).value_or("");
  std::lock_guard<std::mutex> lock(mutex_);
  versions_[key] = version;
  return version;
}

bool Server::Sleep(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True when the full time passed, false as soon as Stop sets stopping_, so handlers can abandon
  // delays early.
  return !stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

bool Server::Start(std::string& error) {
  if (options_.https) {
    // The certificate and key are loaded here; is_valid below is how a bad pair shows up.
    server_ = std::make_unique<httplib::SSLServer>(options_.cert.c_str(), options_.key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) {
    error = "cannot set up TLS with certificate " + options_.cert + " and key " + options_.key;
    return false;
  }
  // Routes are installed before binding, so the first connection already finds them.
  Install();
  // Port 0 lets the system choose one, read back into port_.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ <= 0) {
      error = "cannot listen on " + options_.host;
      return false;
    }
  } else {
    if (!server_->bind_to_port(options_.host, options_.port)) {
      error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
      return false;
    }
    port_ = options_.port;
  }
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already queues connections; wait until they are also served.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->is_running()) {
    error = "listener did not start";
    Stop();
    return false;
  }
  return true;
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so a Sleep waiting on stopped_ cannot miss it between its check and its
    // wait.
    stopping_ = true;
  }
  stopped_.notify_all();
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
}

void Server::Install() {
  server_->Get(kPath,
               [this](const httplib::Request& req, httplib::Response& res) { HandleUpdate(req, res); });
  // Without the control option only the update path is served.
  if (!options_.control) return;

  server_->Post("/_control/fault", [this](const httplib::Request& req, httplib::Response& res) {
    Fault fault;
    std::string error;
    if (!ParseFault(req.get_param_value("fault"), fault, error)) {
      res.status = 400;
      res.set_content(error + "\n", "text/plain");
      return;
    }
    // Without an op parameter the fault applies to every operation.
    AddFault(req.has_param("op") ? req.get_param_value("op") : "*", fault);
    res.set_content("ok\n", "text/plain");
  });
  server_->Post("/_control/canned", [this](const httplib::Request& req, httplib::Response& res) {
    Canned canned;
    canned.body = req.body;
    // The status is parsed with atoi, so non-numeric text becomes 0; the body of the POST is
    // served verbatim.
    if (req.has_param("status")) canned.status = std::atoi(req.get_param_value("status").c_str());
    SetCanned(req.has_param("op") ? req.get_param_value("op") : "*", canned);
    res.set_content("ok\n", "text/plain");
  });
  server_->Post("/_control/reset", [this](const httplib::Request&, httplib::Response& res) {
    Reset();
    res.set_content("ok\n", "text/plain");
  });
  server_->Get("/_control/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::string text;
    for (const auto& r : Requests()) text += r + "\n";
    res.set_content(text, "text/plain");
  });
}

void Server::HandleUpdate(const httplib::Request& req, httplib::Response& res) {
  const std::string op = req.has_param("op") ? req.get_param_value("op") : "";
  std::vector<Fault> faults;
  std::optional<Canned> canned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every request is logged before faults or validation, so even refused or delayed requests
    // appear in Requests().
    requests_.push_back(req.target);
    // Faults for the op come first, so has() finds an op-specific fault of a kind before a "*"
    // one.
    for (const std::string& key : {op, std::string("*")}) {
      auto [first, last] = faults_.equal_range(key);
      for (auto it = first; it != last; ++it) faults.push_back(it->second);
    }
    auto c = canned_.find(op);
    // A canned reply for the op wins over the "*" one.
    if (c == canned_.end()) c = canned_.find("*");
    if (c != canned_.end()) canned = c->second;
  }
  auto has = [&](FaultKind kind) -> const Fault* {
    for (const auto& f : faults)
      if (f.kind == kind) return &f;
    return nullptr;
  };

  if (const Fault* slow = has(FaultKind::Slow)) {
    // A Stop during the delay ends the request with 503 instead of an answer.
    if (!Sleep(slow->delayMs)) {
      res.status = 503;
      return;
    }
  }

  // A canned reply skips Answer entirely, including its key checks.
  Reply reply = canned ? Reply{canned->status, canned->body} : Answer(req, faults);
  if (const Fault* status = has(FaultKind::Status)) {
    reply.status = status->status;
    // A status fault also replaces the body, and since the status is then usually not 200 the body
    // faults below leave it alone.
    reply.body = "Internal Server Error\n";
  }
  if (reply.status == 200) {
    if (const Fault* verdict = has(FaultKind::Verdict)) {
      const size_t end = reply.body.find('\n');
      // Only the first line is replaced: with verdict "busy", "ok\nA\n" becomes "busy\nA\n", and a
      // body with no newline becomes "busy\n".
      reply.body = verdict->verdict + (end == std::string::npos ? "\n" : reply.body.substr(end));
    }
    // Keeps the first line and its newline; a body without any newline becomes empty, since npos +
    // 1 wraps to 0.
    if (has(FaultKind::NoLines)) reply.body = reply.body.substr(0, reply.body.find('\n') + 1);
    // The bird operation is left out here because Answer already halved the file before encoding
    // it, so its reply stays valid base64.
    if (has(FaultKind::Truncate) && op != "bird") reply.body.resize(reply.body.size() / 2);
    if (has(FaultKind::Empty)) reply.body.clear();
    // Runs after Empty, so an emptied body stays empty; each '\n' gets a '\r' in front of it.
    if (has(FaultKind::CRLF)) {
      std::string crlf;
      for (char c : reply.body) {
        if (c == '\n') crlf += '\r';
        crlf += c;
      }
      reply.body = crlf;
    }
  }
  if (options_.verbose) fprintf(stderr, "vserver: GET %s -> %d\n", req.target.c_str(), reply.status);

  res.status = reply.status;
  // Checked before drip, so drop wins when both are set; the promised length exceeds the body by
  // one, so even an empty body promises a byte.
  if (has(FaultKind::Drop)) {
    // Promise a body, then give up on it: the client sees the connection
    // close mid-reply.
    res.set_content_provider(reply.body.size() + 1, "text/plain",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (const Fault* drip = has(FaultKind::Drip)) {
    // A server that never stalls outright: a few bytes every second, so
    // that only a limit on the whole transfer ends it.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const size_t step = static_cast<size_t>(drip->bytesPerSecond);
    res.set_content_provider(body->size(), "text/plain",
                             [this, body, step](size_t offset, size_t, httplib::DataSink& sink) {
                               if (!Sleep(1000)) return false;
                               // Each call waits a second, then writes up to step bytes from the
                               // offset; 10 bytes at 4 per second go out as 4, 4 and 2, and a Stop
                               // during the wait ends the transfer.
                               const size_t n = std::min(step, body->size() - offset);
                               return sink.write(body->data() + offset, n);
                             });
    return;
  }
  res.body = std::move(reply.body);
  res.set_header("Content-Type", "text/plain");
}

Server::Reply Server::Answer(const httplib::Request& req, const std::vector<Fault>& faults) {
  const std::string op = req.get_param_value("op");
  const auto keys = kOperationKeys.find(op);
  // Checks run in order: known op, every key allowed and given once, then every required key
  // present.
  if (keys == kOperationKeys.end()) return {200, Error("unknown operation '" + op + "'")};
  for (const auto& [key, value] : req.params) {
    if (!keys->second.count(key)) return {200, Error("unexpected key '" + key + "'")};
    if (req.get_param_value_count(key) != 1) return {200, Error("repeated key '" + key + "'")};
  }
  for (const auto& key : keys->second)
    if (!req.has_param(key.c_str())) return {200, Error("missing key '" + key + "'")};

  if (op == "hi") return {200, "ok\n"};

  const fs::path catalog(options_.catalog);
  if (op == "fix") {
    if (req.get_param_value("brief") != "true") return {200, Error("brief must be true")};
    std::istringstream fp(req.get_param_value("fp"));
    std::vector<std::string> words;
    // The fingerprint must be four serial-shaped words joined by single spaces; rebuilding the
    // text and comparing refuses extra or leading spaces.
    for (std::string w; fp >> w;) words.push_back(w);
    if (words.size() != 4 || !std::all_of(words.begin(), words.end(), IsSerial) ||
        req.get_param_value("fp") != words[0] + " " + words[1] + " " + words[2] + " " + words[3])
      return {200, Error("bad fingerprint")};
    std::string table;
    if (!ReadFile(catalog / "recovery", table)) return {200, Error("no recovery table")};
    for (const auto& line : Lines(table)) {
      std::istringstream in(line);
      std::vector<std::string> fields;
      for (std::string f; in >> f;) fields.push_back(f);
      // Table lines need exactly six whitespace-separated fields; lines starting with '#' are
      // skipped, as is any line with another field count.
      if (fields.size() != 6 || fields[0][0] == '#') continue;
      bool same = true;
      for (size_t i = 0; i < 4; ++i) {
        std::string w = fields[i];
        // Only the table's words are upper-cased, so the table may be written in either case while
        // the request must be uppercase.
        std::transform(w.begin(), w.end(), w.begin(), ::toupper);
        same = same && w == words[i];
      }
      // The fifth and sixth fields of the first matching line are the answer.
      if (same) return {200, "ok\n" + fields[4] + "\n" + fields[5] + "\n"};
    }
    return {200, Error("unknown chip")};
  }

  const std::string serial = req.get_param_value("sn");
  if (!IsSerial(serial)) return {200, Error("bad serial number '" + serial + "'")};
  const fs::path device = catalog / serial;
  std::error_code ec;
  if (!fs::is_directory(device, ec)) return {200, Error("unknown device " + serial)};

  if (op == "qu") {
    std::string latest;
    if (!ReadFile(device / "latest", latest)) return {200, Error("no build for device " + serial)};
    const auto lines = Lines(latest);
    if (lines.size() < 2) return {200, Error("no build for device " + serial)};
    // The first two lines of the device's "latest" file are returned as they are.
    return {200, "ok\n" + lines[0] + "\n" + lines[1] + "\n"};
  }
  if (op == "builds") {
    std::string body = "ok\n";
    // One "name;version" line per build in numeric order, the version read through the cache.
    for (const auto& build : ListBuilds(device)) body += build.name + ";" + Version(build.path) + "\n";
    return {200, body};
  }
  if (op == "ent_jwt") {
    if (req.get_param_value("json") != "false") return {200, Error("json must be false")};
    std::string token;
    if (!ReadFile(device / "token", token) || Lines(token).empty())
      return {200, Error("no token for device " + serial)};
    // Only the token file's first line is sent.
    return {200, "ok\n" + Lines(token)[0] + "\n"};
  }
  // op == "bird"
  const std::string build = req.get_param_value("bld");
  const std::string noCal = req.get_param_value("no_cal");
  if (!IsDecimal(build)) return {200, Error("bad build number '" + build + "'")};
  // no_cal is validated but does not change which file is served.
  if (noCal != "true" && noCal != "false") return {200, Error("no_cal must be true or false")};
  std::string latest;
  // The fw check applies only when "latest" exists with at least two lines; without it any fw is
  // accepted.
  if (ReadFile(device / "latest", latest)) {
    const auto lines = Lines(latest);
    if (lines.size() >= 2 && lines[1] != req.get_param_value("fw"))
      return {200, Error("firmware identifier mismatch")};
  }
  std::string file;
  auto has = [&](FaultKind kind) -> const Fault* {
    for (const auto& f : faults)
      if (f.kind == kind) return &f;
    return nullptr;
  };
  // The wrong file under the right name, as a server with a mixed-up
  // catalog would send it.
  const Fault* substitute = has(FaultKind::Substitute);
  const std::string served = substitute ? substitute->build : build;
  // The number is normalised first, so "007" looks for "7.bird", then falls back to the name as
  // written, "007.bird".
  const std::string name = std::to_string(std::stoul(served)) + ".bird";
  if (!ReadFile(device / name, file) && !ReadFile(device / (served + ".bird"), file))
    return {200, Error("no build " + served + " for device " + serial)};
  // Halving the raw file keeps the encoding well-formed while the content ends early.
  if (has(FaultKind::Truncate)) file.resize(file.size() / 2);
  std::string body = "ok\n";
  body.reserve(body.size() + (file.size() + 2) / 3 * 4 + 1);
  AppendBase64(body, file);
  // Index 3 is the first base64 character after "ok\n", and the second mark lands halfway through
  // the encoded text; an empty file is left alone.
  if (has(FaultKind::NonBase64) && body.size() > 3) {
    body[3] = '!';
    body[3 + (body.size() - 3) / 2] = '*';
  }
  body += '\n';
  return {200, std::move(body)};
}

}  // namespace vserver
