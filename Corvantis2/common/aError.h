// Error codes of the device library. Every library operation answers one of
// these; 0 is success. The numeric values travel between processes and are
// shown to users, so they never change.
#pragma once

#pragma GCC visibility push(default)  // exported by libcorvantis.so

enum aErr : unsigned {
  aErrNone = 0,
  aErrMemory = 1,
  aErrParam = 2,
  aErrNotFound = 3,
  aErrFileNameLength = 4,
  aErrBusy = 5,
  aErrIO = 6,
  aErrMode = 7,
  aErrWrite = 8,
  aErrRead = 9,
  aErrEOF = 10,
  aErrNotReady = 11,
  aErrPermission = 12,
  aErrRange = 13,
  aErrSize = 14,
  aErrOverrun = 15,
  aErrParse = 16,
  aErrConfiguration = 17,
  aErrTimeout = 18,
  aErrInitialization = 19,
  aErrVersion = 20,
  aErrUnimplemented = 21,
  aErrDuplicate = 22,
  aErrCancel = 23,
  aErrPacket = 24,
  aErrConnection = 25,
  aErrIndexRange = 26,
  aErrShortCommand = 27,
  aErrInvalidEntity = 28,
  aErrInvalidOption = 29,
  aErrResource = 30,
  aErrMedia = 31,
  aErrAsyncReturn = 32,
  aErrStreamStale = 33,
  aErrUnknown = 34,  // last code, and the catch-all for anything above it
};

// The enumerator name ("aErrTimeout"); codes above 34 give "aErrUnknown".
const char* aError_GetErrorText(unsigned code);
// The one-line description ("Timeout occurred"); codes above 34 give "Unknown error".
const char* aError_GetErrorDescription(unsigned code);

#pragma GCC visibility pop
