/*
 * Performs one HTTP(S) GET with libcurl under process-wide settings and returns the URL, body and
 * status in an HTTPResponse. Configure replaces the settings under a mutex and copies the body
 * limit into an atomic that the receive callback reads for each chunk. GET takes one snapshot of
 * the settings, so a Configure made during a transfer changes only its size limit. Time-outs and
 * refused chunks become HTTPLimitError, with a text naming the limit that ended the request; other
 * libcurl failures become runtime_error.
 */
#include "server/HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Corvantis2/unix/aInterrupt.h"
#include "app/Log.h"

namespace {

std::mutex settingsMutex;
HTTPSettings settings;  // guarded by settingsMutex
// settings.maxBodyBytes again, for the receive callback's every chunk.
std::atomic<size_t> maxBodyBytes{HTTPSettings{}.maxBodyBytes};

// Lets a unique_ptr own the easy handle, so curl_easy_cleanup runs on every exit from GET, the
// throws included.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

// Both the struct and its atomic copy are written under the lock; the receive callback reads only
// the atomic and takes no lock.
void HTTPRequest::Configure(const HTTPSettings& newSettings) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  settings = newSettings;
  maxBodyBytes = newSettings.maxBodyBytes;
}

HTTPSettings HTTPRequest::Settings() {
  std::lock_guard<std::mutex> lock(settingsMutex);
  return settings;
}

// Keys and values are appended as given, and every pair ends with '&': {a:1, b:2} gives
// "base?a=1&b=2&", and an empty map gives base unchanged.
std::string HTTPRequest::BuildURL(const std::string& base, const std::map<std::string, std::string>& params) {
  std::string url = base;
  if (!params.empty()) url += '?';
  for (const auto& [key, value] : params) {
    url += key;
    url += '=';
    url += value;
    url += '&';
  }
  return url;
}

// libcurl calls this once per received chunk; a return other than total, here 0, makes libcurl end
// the transfer with CURLE_WRITE_ERROR, which GET reports as the size limit.
size_t _rcv_data(char* bytes, size_t size, size_t count, void* context) {
  auto* response = static_cast<HTTPResponse*>(context);
  const size_t total = size * count;  // libcurl always passes size 1
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
           static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)),
           static_cast<int>(std::min<size_t>(total, 100)), bytes);
  const size_t limit = maxBodyBytes.load();
  const size_t have = response->get_response().size();
  // Testing have > limit first keeps limit - have from wrapping: with limit 1000 and have 900, a
  // 200-byte chunk is refused because 200 > 100.
  if (have > limit || total > limit - have) {
    Log::log(DEBUG_ServerComm, "rcv_data: reply body exceeds %zu bytes\n", limit);
    return 0;
  }
  response->process(bytes, total);
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(total));
  return total;
}

namespace {

// libcurl calls this about once a second even while nothing arrives, so an
// interrupted program leaves a stalled request within a second.
int sTransferProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort the transfer, and GET then throws runtime_error with
  // libcurl's text for it.
  return aInterrupt_Requested() ? 1 : 0;
}

// Which limit ended a request after seconds with received body bytes.
std::string LimitText(CURLcode rc, long seconds, bool noConnection, size_t received,
                      const HTTPSettings& config) {
  char text[200];
  // No connection is checked first, then the size limit, then the total time; any other time-out
  // is the stall limit.
  if (noConnection) {
    std::snprintf(text, sizeof text, "stopped: no connection within %ld s", seconds);
  } else if (rc == CURLE_WRITE_ERROR) {
    std::snprintf(text, sizeof text, "stopped: the reply passed the size limit of %zu bytes", config.maxBodyBytes);
  } else if (seconds >= config.TotalSeconds()) {
    std::snprintf(text, sizeof text,
                  "stopped after %ld s with %zu bytes: the limit for a reply of up to %zu bytes at no "
                  "less than %zu bytes a second",
                  seconds, received, config.maxBodyBytes, config.minBytesPerSecond);
  } else {
    std::snprintf(text, sizeof text,
                  "stopped after %ld s with %zu bytes: less than 1 byte a second came for %ld s", seconds,
                  received, config.stallTimeoutSeconds);
  }
  return text;
}

}  // namespace

HTTPResponse HTTPRequest::GET(const std::string& base, const std::map<std::string, std::string>& params) {
  HTTPResponse response(BuildURL(base, params));
  // One copy for the whole request, taken under the lock so its fields agree with each other.
  const HTTPSettings config = Settings();

  // libcurl's global set-up is not safe to race; run it once, whichever
  // thread asks first.
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("Could not create curl instance");
  CURL* h = curl.get();

  // Stop at the first option libcurl refuses.
  CURLcode rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _rcv_data);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, response.get_request().c_str());
  // Firmware comes over this connection: the server's certificate chain and
  // host name are both verified.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L);
  if (rc == CURLE_OK && !config.caBundle.empty())
    rc = curl_easy_setopt(h, CURLOPT_CAINFO, config.caBundle.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Runs on the download worker too: no signals for time-outs.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, config.connectTimeoutSeconds);
  // A rate under 1 byte a second for stallTimeoutSeconds ends the transfer with
  // CURLE_OPERATION_TIMEDOUT, the same code the total limit gives; LimitText tells them apart by
  // the elapsed time.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, config.stallTimeoutSeconds);
  const long totalSeconds = config.TotalSeconds();
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT, totalSeconds);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, sTransferProgress);
  // Without this, libcurl never calls sTransferProgress, and an interrupt would wait for a
  // time-out.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const auto started = std::chrono::steady_clock::now();
  if (rc == CURLE_OK) {
    Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request().c_str());
    rc = curl_easy_perform(h);
  }
  long status = 0;
  if (rc == CURLE_OK) rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Our own receive callback is the only writer that refuses bytes.
  if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_WRITE_ERROR) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Rounds to the nearest second: 1499 ms gives 1, 1500 ms gives 2.
    const long seconds = static_cast<long>((ms + 500) / 1000);
    curl_off_t connected = 0;
    // A connect time of 0 means no connection was made, so a connect time-out is reported as such.
    const bool noConnection =
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0;
    throw HTTPLimitError(curl_easy_strerror(rc),
                         LimitText(rc, seconds, noConnection, response.get_response().size(), config));
  }
  // An HTTP error status such as 404 is not thrown; it reaches the caller through set_status.
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));

  response.set_status(status);
  return response;
}
