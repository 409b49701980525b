/*
 * Turns a refused reply's verdict into short text for failure reports, written into the caller's
 * buffer and returned.
 */
#include "Corvantis2/common/aReply.h"

#include <cstdio>

const char* aReply_Describe(aRefusal refusal, uint32_t rejected, const char* field, char* buffer,
                            size_t size) {
  if (!buffer || size == 0) return "";
  // Cleared first so that aRefusal::none returns an empty string; each case's snprintf cuts its
  // text to fit the buffer's size.
  buffer[0] = '\0';
  switch (refusal) {
    case aRefusal::none: break;
    case aRefusal::length: std::snprintf(buffer, size, "%u data bytes", rejected); break;
    case aRefusal::status: std::snprintf(buffer, size, "status 0x%02X", rejected); break;
    case aRefusal::deviceError: std::snprintf(buffer, size, "device error %u", rejected); break;
    case aRefusal::value: std::snprintf(buffer, size, "%s %u", field ? field : "value", rejected); break;
  }
  return buffer;
}
