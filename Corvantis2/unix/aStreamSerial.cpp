// Serial port streams over termios. A get never blocks (VMIN 0, VTIME 0):
// a port with nothing to deliver answers "not ready" at once; a read of what
// has arrived waits in poll on the port and the stream's wake-up descriptor.
// Writes wait until the bytes are on the wire (tcdrain).
#include "Corvantis2/unix/aStreamSerial.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <new>

#include "Corvantis2/common/aCOBS.h"
#include "Corvantis2/unix/aStreamFd.h"

namespace {

// One byte less than portPath, whose extra zeroed byte keeps a path cut at this length terminated.
constexpr size_t kPathCapacity = 4096;

struct SpeedRow {
  uint32_t baud;
  speed_t speed;
};
// A speed code is an index into this table: code 6 means 115200 baud. aSerial_SpeedCodeForBaud
// maps a baud rate back to its index and answers -1 for a rate that is not listed, such as 1200.
constexpr SpeedRow kSpeeds[] = {
    {2400, B2400},   {4800, B4800},   {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

// sValid accepts a state only while check is aSERIAL_CHECK, which sOpen sets once the port is
// configured and sSerialDelete clears. savedTermios keeps the port's settings from before opening
// so that delete can put them back.
struct SerialState {
  int32_t speedCode = 0;
  char portPath[kPathCapacity + 1] = {};
  aUniqueFd fd;
  aWakeFd wake;
  termios savedTermios{};
  termios settings{};
  std::atomic<uint16_t> check{0};
};

SerialState* sValid(void* ref) {
  auto* state = static_cast<SerialState*>(ref);
  return state && state->check == aSERIAL_CHECK ? state : nullptr;
}

speed_t sSpeed(int32_t code) {
  // An out-of-range code gives B0, the termios zero speed.
  if (code < 0 || code >= static_cast<int32_t>(std::size(kSpeeds))) return B0;
  return kSpeeds[code].speed;
}

aErr sSerialGet(uint8_t* byte, void* ref) {
  SerialState* state = sValid(ref);
  if (!state || !byte) return aErrParam;
  // With VMIN and VTIME at 0, this read returns 0 at once when nothing has arrived, which counts
  // as not ready, as EAGAIN and EINTR do.
  const ssize_t got = read(state->fd.get(), byte, 1);
  if (got == 1) return aErrNone;
  if (got == 0 || errno == EAGAIN || errno == EINTR) return aErrNotReady;
  return aErrIO;
}

aErr sSerialRead(uint8_t* buffer, size_t capacity, size_t* count, uint32_t waitMs, void* ref) {
  SerialState* state = sValid(ref);
  if (!state || !buffer || !count) return aErrParam;
  *count = 0;
  // The first read takes whatever is there. If nothing is, it polls the port and the wake-up, and
  // it reads again only when the port reported ready. A wake, a timeout or a poll failure ends in
  // aErrNotReady.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ssize_t got = read(state->fd.get(), buffer, capacity);
    if (got > 0) {
      *count = static_cast<size_t>(got);
      return aErrNone;
    }
    if (got < 0 && errno != EAGAIN && errno != EINTR) return aErrIO;
    const int wait = static_cast<int>(std::min<uint32_t>(waitMs, INT32_MAX));
    if (attempt > 0) {
      // Readable yet empty: a port that hung up stays so; wait on the
      // wake-up alone rather than spin.
      if (got == 0) aPollWithWake(-1, 0, state->wake, wait);
      break;
    }
    if (aPollWithWake(state->fd.get(), POLLIN, state->wake, wait) != aPollResult::Ready) break;
  }
  return aErrNotReady;
}

aErr sSerialWake(void* ref) {
  SerialState* state = sValid(ref);
  if (!state) return aErrParam;
  state->wake.wake();
  return aErrNone;
}

aErr sSerialWrite(const uint8_t* bytes, size_t length, void* ref) {
  SerialState* state = sValid(ref);
  if (!state || (!bytes && length)) return aErrParam;
  // A partial write counts as a failure; tcdrain then waits until the output has been transmitted.
  const ssize_t sent = write(state->fd.get(), bytes, length);
  if (sent < 0 || static_cast<size_t>(sent) != length) return aErrIO;
  tcdrain(state->fd.get());
  return aErrNone;
}

aErr sSerialPut(uint8_t byte, void* ref) { return sSerialWrite(&byte, 1, ref); }

aErr sSerialDelete(void* ref) {
  SerialState* state = sValid(ref);
  if (!state) return aErrParam;
  // Puts back the settings from before opening while the descriptor is still open; reset then
  // closes it.
  if (state->fd.isValid()) tcsetattr(state->fd.get(), TCSANOW, &state->savedTermios);
  state->fd.reset();
  std::memset(&state->savedTermios, 0, sizeof state->savedTermios);
  state->check = 0;
  delete state;
  return aErrNone;
}

aErr sOpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV: return aErrNotFound;
    case EACCES:
    case EPERM: return aErrPermission;
    default: return aErrIO;
  }
}

// Opens and configures the port; on failure the state is freed.
aErr sOpen(SerialState* state, int parity, int dataBits, int stopBits) {
  // O_NONBLOCK keeps open from waiting on modem lines; O_NOCTTY keeps the port from becoming the
  // controlling terminal.
  state->fd.reset(open(state->portPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!state->fd.isValid()) {
    const int error = errno;
    delete state;
    errno = error;
    return sOpenError(error);
  }
  const int fd = state->fd.get();
  // Clearing the flags drops O_NONBLOCK again; reads still return at once because VMIN and VTIME
  // are 0. Until check is set, failures delete the state directly, and its aUniqueFd closes the
  // port.
  if (!state->wake.isValid() || fcntl(fd, F_SETFL, 0) != 0 || tcgetattr(fd, &state->savedTermios) != 0) {
    const int error = errno;
    delete state;
    errno = error;
    return aErrIO;
  }
  // Set before configuring so that sSerialDelete, which checks it, can restore the port and free
  // the state if a step below fails.
  state->check = aSERIAL_CHECK;
  termios& t = state->settings;
  t = state->savedTermios;
  // dataBits 1 selects 7 data bits and 0 selects 8. parity 1 adds even parity, and stopBits 1 adds
  // a second stop bit. CLOCAL ignores modem lines, and CREAD enables the receiver.
  t.c_cflag = CLOCAL | CREAD | (dataBits ? CS7 : CS8);
  if (parity) t.c_cflag |= PARENB;
  if (stopBits) t.c_cflag |= CSTOPB;
  // Clearing the input, output and local flags gives raw bytes with no echo, line editing or
  // newline translation. Breaks are ignored, and with parity on, bytes with framing or parity
  // errors are dropped.
  t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, sSpeed(state->speedCode));
  cfsetospeed(&t, sSpeed(state->speedCode));
  // tcflush drops whatever was queued under the old settings.
  if (tcsetattr(fd, TCSANOW, &t) != 0 || tcflush(fd, TCIOFLUSH) != 0) {
    sSerialDelete(state);
    return aErrIO;
  }
  return aErrNone;
}

// Validates the arguments and makes an unopened state.
aErr sPrepare(const char* portPath, int32_t speedCode, int dataBits, int stopBits, aStream** stream,
              SerialState** made) {
  // Bad arguments are reported as aErrResource here, not aErrParam.
  if (!portPath || !stream) return aErrResource;
  if (dataBits < 0 || dataBits > 1 || stopBits < 0 || stopBits > 1) return aErrResource;
  *stream = nullptr;
  auto* state = new (std::nothrow) SerialState;
  if (!state) return aErrResource;
  state->speedCode = speedCode;
  std::strncpy(state->portPath, portPath, kPathCapacity);
  *made = state;
  return aErrNone;
}

}  // namespace

int32_t aSerial_SpeedCodeForBaud(uint32_t baudRate) {
  for (size_t i = 0; i < std::size(kSpeeds); ++i)
    if (kSpeeds[i].baud == baudRate) return static_cast<int32_t>(i);
  return -1;
}

aErr aStream_CreateSerial(const char* portPath, int32_t speedCode, int parity, int dataBits, int stopBits,
                          aStream** stream) {
  SerialState* state = nullptr;
  if (aErr err = sPrepare(portPath, speedCode, dataBits, stopBits, stream, &state); err != aErrNone)
    return err;
  // sOpen frees the state itself on failure, so nothing is left to release here.
  if (aErr err = sOpen(state, parity, dataBits, stopBits); err != aErrNone) return err;
  // Once created, the stream owns the state and frees it through sSerialDelete; only a failed
  // creation frees it here.
  aStream* created = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, state);
  if (!created) {
    sSerialDelete(state);
    return aErrResource;
  }
  aStream_SetReadProcs(created, sSerialRead, sSerialWake);
  *stream = created;
  return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* portPath, int32_t speedCode, int parity, int dataBits,
                                     int stopBits, aStream** stream) {
  SerialState* state = nullptr;
  if (aErr err = sPrepare(portPath, speedCode, dataBits, stopBits, stream, &state); err != aErrNone)
    return err;
  if (aErr err = sOpen(state, parity, dataBits, stopBits); err != aErrNone) return err;
  aStream* created = nullptr;
  // The same port, wrapped in COBS packet encoding; the waiting read and the wake-up are attached
  // to the inner layer.
  const aErr err =
      aStream_CreateCobsEncoding(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, state, &created);
  if (err != aErrNone) {
    sSerialDelete(state);
    return err;
  }
  aStream_SetCobsInnerRead(created, sSerialRead, sSerialWake);
  *stream = created;
  return aErrNone;
}
