/*
 * Drives the device loader's upgrade exchanges over one module link. Each step sends a cmdUPGRADE
 * request with _send, waits for the matching reply with _await, and hands its bytes to a
 * LoaderReply reader before using the value. For firmware, TransferPrepare obtains the block size.
 * FirmwareTransfer then splits the image into chunks, sends each through _block_transfer (DATA
 * packets or one UEI byte sequence, optionally checked by SUM) and commits it with FirmwareWrite.
 * Failure paths record a one-line answer through _failed. The module pointer, the validate and UEI
 * flags and loaderRunning are shared between calls, so init must run first.
 */
#include "loader/UpdaterEntity.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "Corvantis2/api/Link.h"
#include "Corvantis2/api/Module.h"
#include "Corvantis2/api/SystemClass.h"
#include "Corvantis2/common/aByteOrder.h"
#include "Corvantis2/common/aLink.h"
#include "Corvantis2/common/aLinkSpec.h"
#include "Corvantis2/unix/aInterrupt.h"
#include "Corvantis2/unix/aTime.h"
#include "app/Log.h"
#include "app/UpdaterDisplayInterface.h"
#include "loader/LoaderReplies.h"

using Vorantix::Corvantis::Link;
using Vorantix::Corvantis::Module;
using Vorantix::Corvantis::SystemClass;

namespace {

constexpr unsigned kReconnectLog = DEBUG_Network;
constexpr unsigned kLog = DEBUG_Network_FIRM;
// Package 0, used for the lines that report a failed transfer or validation.
constexpr unsigned kAlways = 0;

// The request's name in the words of a failure's answer.
const char* OptionName(uint8_t option) {
  // The array is indexed by option value, so its order follows the option numbers INIT 0 to REBOOT
  // 6. Any higher option, such as STATUS, gets the generic phrase.
  static constexpr const char* kNames[] = {"INIT", "DATA", "LOAD", "PREPARE", "SUM", "WRITE", "REBOOT"};
  return option < std::size(kNames) ? kNames[option] : "a loader request";
}

// The drain filter: any packet of at least two bytes whose first byte is cmdUPGRADE counts as a
// loader reply, whatever its option.
bool IsLoaderReply(const aPacket* packet, void*) {
  return packet->dataSize >= 2 && packet->data[0] == cmdUPGRADE;
}

// A plain 32-bit sum that wraps modulo 2^32, matching the device's 4-byte SUM field. Bytes 01 FF
// 02 give 0x102.
uint32_t ByteSum(const uint8_t* data, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum += data[i];
  return sum;
}

}  // namespace

// Clears UEI support so that a re-initialised entity sends DATA packets until CheckUEIDataSupport
// succeeds again.
void UpdaterEntity::init(Module* target, uint8_t index, bool validateBlocks, bool viaLinkModule) {
  module = target;
  validate = validateBlocks;
  throughLinkModule = viaLinkModule;
  ueiDataSupported = false;
  EntityClass::init(target, cmdUPGRADE, index);
}

aErr UpdaterEntity::_failed(aErr err, const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  // Text longer than 159 characters is truncated. err is returned unchanged, so callers can write
  // return _failed(...).
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  failureAnswer = text;
  return err;
}

// Names what a refused reply held, after the line that says the step failed.
template <typename T>
aErr UpdaterEntity::_refused(unsigned package, const char* step, const aReply<T>& reply, aErr err) {
  // A 64-byte buffer for the refusal description, which is both logged and kept as the failure
  // answer.
  char what[64];
  aReply_Describe(reply, what, sizeof what);
  Log::log(package, "NETWORK: %s reply refused: %s\n", step, what);
  return _failed(err, "%s refused (%s)", step, what);
}

aErr UpdaterEntity::_unsent(aErr err, const char* step) {
  // A dead or absent link takes precedence over the send error, so the answer names the real
  // cause.
  if (!module || !module->isConnected()) return _failed(err, "link to the device closed");
  return _failed(err, "%s not sent (%s)", step, aError_GetErrorText(err));
}

aErr UpdaterEntity::_unanswered(aErr err, const char* step) {
  if (!module || !module->isConnected()) return _failed(err, "link to the device closed");
  return _failed(err, "no answer to %s", step);
}

// Builds option followed by payload. The payload must fit in aPACKET_MAX_DATA - 1 bytes, because
// it is copied after the option byte.
aErr UpdaterEntity::_send(uint8_t option, const uint8_t* payload, uint8_t length) {
  uint8_t data[aPACKET_MAX_DATA];
  data[0] = option;
  if (length) std::memcpy(data + 1, payload, length);
  // The packet length counts the option byte: a 5-byte PREPARE payload goes out as 6 data bytes.
  const aErr err = sendPacket(cmdUPGRADE, static_cast<uint8_t>(length + 1), data);
  return err == aErrNone ? err : _unsent(err, OptionName(option));
}

aErr UpdaterEntity::_send_or_log(uint8_t option, const char* failureFormat, const uint8_t* payload,
                                 uint8_t length) {
  const aErr err = _send(option, payload, length);
  if (err != aErrNone) Log::log(kLog, failureFormat, err);
  return err;
}

// The buffer doubles as the match pattern (cmdUPGRADE, option, length 2) and as the destination of
// the reply. Its contents on return are the reply's bytes, not the pattern.
aErr UpdaterEntity::_await(uint8_t option, uint8_t* data, uint8_t& length) {
  data[0] = cmdUPGRADE;
  data[1] = option;
  length = 2;
  return receivePacket(data, &length, data);
}

void UpdaterEntity::_drop_late_replies() {
  Link* link = module ? module->getLink() : nullptr;
  if (!link) return;
  // Only cmdUPGRADE packets are removed from the link's queue; others stay queued.
  const size_t dropped = aLink_DrainPackets(link->getLinkId(), IsLoaderReply, nullptr);
  if (dropped) Log::log(kLog, "NETWORK: dropped %d late loader replies\n", static_cast<int>(dropped));
}

aErr UpdaterEntity::LoaderInit() {
  Log::log(kLog, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  aErr err = _send_or_log(val_UPGRADE_INIT, "NETWORK: Error sending UPGRADE_INIT (%d)\n");
  if (err != aErrNone) return err;
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  err = _await(val_UPGRADE_INIT, reply, length);
  if (err != aErrNone) return _unanswered(err, "INIT");
  // The base is only logged; nothing later uses it.
  const aReply<uint32_t> base = LoaderReply::Init(reply, length);
  if (!base.ok()) return _refused(kLog, "INIT", base, base.err);
  Log::log(kLog, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base.value), base.value);
  return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags,
                                    uint16_t& blockSize) {
  // Reset first, so LoaderAlreadyRunning reflects only this PREPARE, including early failures.
  loaderRunning = false;
  // The first 4 bytes of a block are its big-endian load address, so a shorter block cannot be
  // prepared.
  if (!block || length < 4) return _failed(aErrParam, "a block shorter than its address");
  Log::log(kLog, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags, blockSize);
  Log::log(kLog, "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
           flags, block[0], block[1], block[2], block[3]);
  Log::log(kLog, "NETWORK: Address: %d\n", static_cast<int>(aByteOrder_GetBig32(block)));
  // Nothing of the loader's is due before PREPARE: whatever is queued came
  // after its wait ended (a SUM or WRITE status of an attempt that timed
  // out) and would be read as this PREPARE's status.
  _drop_late_replies();
  // flags followed by the address bytes copied as they are, so the address stays big-endian on the
  // wire.
  const uint8_t request[5] = {flags, block[0], block[1], block[2], block[3]};
  aErr err = _send_or_log(val_UPGRADE_PREPARE, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", request,
                          sizeof request);
  if (err != aErrNone) return err;
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  // PREPARE, SUM and WRITE all answer with the common STATUS option, which is why stale STATUS
  // replies are drained first.
  err = _await(val_UPGRADE_STATUS, reply, replyLength);
  if (err != aErrNone) return _unanswered(err, "PREPARE");
  const aReply<uint16_t> announced = LoaderReply::Prepare(reply, replyLength);
  if (!announced.ok()) {
    Log::log(kLog, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    // Set only for a status refusal carrying the loader-running code. A short reply or a zero
    // block size leaves it false.
    loaderRunning =
        announced.refusal == aRefusal::status && announced.rejected == kUPGRADE_STATUS_LOADER_RUNNING;
    return _refused(kLog, "PREPARE", announced, announced.err);
  }
  blockSize = announced.value;
  Log::log(kLog, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
  return aErrNone;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length) {
  if (!block || length < 4) return _failed(aErrParam, "a block shorter than its address");
  Log::log(kLog, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", aByteOrder_GetBig32(block),
           static_cast<int>(length - 4));
  uint32_t count = 0;
  // The address is stripped, and the whole image goes as one _block_transfer; the chunk count is
  // discarded.
  return _block_transfer(block + 4, length - 4, count);
}

aErr UpdaterEntity::LoaderStart() {
  Log::log(kLog, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  aErr err = _send_or_log(val_UPGRADE_LOAD, "NETWORK: Error sending UPGRADE_LOAD (%d)\n");
  if (err != aErrNone) return err;
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  // A missing LOAD reply is not yet a failure: the link is re-established and the reply awaited
  // once more.
  if (_await(val_UPGRADE_LOAD, reply, length) == aErrNone) {
    Log::log(kLog, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  // A 500 ms pause between attempts. With every attempt failing, that is up to 10 × 500 ms of
  // sleep plus the connect calls.
  err = _reconnect(500);
  if (err != aErrNone) {
    Log::log(kLog, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
             aError_GetErrorText(err));
    // Both retry paths report aErrTimeout, whatever the reconnect or wait returned; the real code
    // appears only in the log.
    return aErrTimeout;
  }
  err = _await(val_UPGRADE_LOAD, reply, length);
  if (err != aErrNone) {
    Log::log(kLog, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  Log::log(kLog, "NETWORK: Loader validated start (Reconnect)\n");
  return aErrNone;
}

aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
  if (!module) return aErrResource;
  module->disconnect();
  aErr err = aErrConnection;
  // The first phase reconnects with the module's existing settings. The second connects by USB to
  // kDefaultSerialNumber. Each phase has kReconnectAttempts tries, and the last error is returned
  // if all fail.
  for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    Log::log(kReconnectLog, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
             kReconnectAttempts);
    err = module->reconnect();
    if (err == aErrNone) {
      Log::log(kReconnectLog, "NETWORK: Reconnected to device\n");
      return err;
    }
    Log::log(kReconnectLog, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
             static_cast<int>(delayMs));
    aTime_MSSleep(delayMs);
  }
  for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    Log::log(kReconnectLog, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", attempt,
             kReconnectAttempts);
    err = module->connect(USB, kDefaultSerialNumber);
    if (err == aErrNone) {
      Log::log(kReconnectLog, "NETWORK: Reconnected to device\n");
      return err;
    }
    Log::log(kReconnectLog, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
             static_cast<int>(delayMs));
    aTime_MSSleep(delayMs);
  }
  return err;
}

aErr UpdaterEntity::CheckUEIDataSupport() {
  if (!module) return aErrResource;
  const aErr err = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, kUEI_SET);
  Log::log(kLog, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
  // Only success sets the flag, and nothing here clears it, so a later failing check leaves UEI
  // transfer on.
  if (err == aErrNone) ueiDataSupported = true;
  return err;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (!module) return aErrResource;
  SystemClass system;
  system.init(module, 0);
  uint32_t features = 0;
  const aErr err = system.getProtocolFeatures(&features);
  Log::log(kLog, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), err);
  // When the pooled feature bit is absent, err is aErrNone and pooled packets are simply not
  // enabled.
  if (err != aErrNone || !(features & kPROTOCOL_FEATURE_POOLED)) return err;
  Link* link = module->getLink();
  if (!link) return aErrConnection;
  return link->enablePooledPackets(true);
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
  if (!block || length < 4) return _failed(aErrParam, "a block shorter than its address");
  // A size of 0 would leave remaining unchanged and loop for ever.
  if (blockSize == 0) return _failed(aErrInvalidOption, "block size 0");
  Log::log(kLog, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", aByteOrder_GetBig32(block),
           static_cast<int>(length - 4));
  display.display_progress(true);
  uint32_t remaining = length - 4;
  const uint8_t* position = block + 4;
  uint32_t count = 0;
  aErr err = aErrNone;
  // Each pass sends one chunk of at most blockSize bytes and writes it before the next. With
  // length 1028 and blockSize 256, the 1024 image bytes go as four 256-byte chunks, each followed
  // by WRITE(256).
  while (remaining != 0 && err == aErrNone) {
    const uint32_t chunk = std::min<uint32_t>(remaining, blockSize);
    err = _block_transfer(position, chunk, count);
    if (err == aErrNone) {
      remaining -= chunk;
      position += chunk;
      ++count;
      // The ratio uses the full block length, address included.
      display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
      Log::log(kLog, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", static_cast<int>(chunk),
               static_cast<int>(remaining), static_cast<int>(length));
    }
    // The WRITE count is this chunk's byte count, not the chunk index.
    if (err == aErrNone) err = FirmwareWrite(chunk);
    // Between chunks the loader holds nothing half-sent.
    if (err == aErrNone && remaining != 0 && aInterrupt_Requested()) err = aErrCancel;
  }
  display.display_progress(false);
  Log::log(kLog, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
           static_cast<int>(length));
  if (err != aErrNone) Log::log(kAlways, "NETWORK: Failed to transfer firmware\n");
  return err;
}

aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
  Log::log(kLog, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", static_cast<int>(count));
  uint8_t request[2];
  // Only the low 16 bits of count are sent.
  aByteOrder_PutBig16(request, static_cast<uint16_t>(count));
  aErr err = _send(val_UPGRADE_WRITE, request, sizeof request);
  if (err != aErrNone) {
    Log::log(kLog, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err, aError_GetErrorText(err));
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  err = _await(val_UPGRADE_STATUS, reply, length);
  aReply<aNothing> written;
  if (err == aErrNone) written = LoaderReply::Write(reply, length);
  if (err != aErrNone || !written.ok()) {
    Log::log(kLog, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    // A missing reply and a refused status both return aErrInvalidOption, whatever the wait itself
    // returned.
    if (err != aErrNone) return _unanswered(aErrInvalidOption, "WRITE");
    return _refused(kLog, "WRITE", written, aErrInvalidOption);
  }
  Log::log(kLog, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& count,
                                               uint32_t& hostSum) {
  Log::log(kLog, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
           static_cast<int>(length));
  // The whole block goes in one byte-sequence set rather than in DATA chunks.
  const aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
  if (err != aErrNone) {
    Log::log(kLog, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
    // A timeout or a lost link reads as silence; any other error as a refusal by the device.
    if (err == aErrTimeout || !module || !module->isConnected()) return _unanswered(err, "the data sequence");
    return _failed(err, "data sequence refused (%s)", aError_GetErrorText(err));
  }
  // Added to the running sum for the SUM check. count becomes 1 because the block travelled as one
  // sequence.
  hostSum += ByteSum(data, length);
  count = 1;
  Log::log(kLog, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
  return aErrNone;
}

// Sends a block either as one UEI sequence or as DATA chunks acknowledged one by one. When
// validate is set, it then asks for the device's byte sum and compares it with hostSum, built only
// from acknowledged bytes.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& count) {
  Log::log(kLog, "\nNETWORK: Block Transfer\n");
  uint32_t hostSum = 0;
  uint32_t remaining = length;
  aErr err = aErrNone;
  if (ueiDataSupported) {
    err = _block_transfer_uei_helper(data, length, count, hostSum);
    if (err != aErrNone) return err;
    remaining = 0;
  } else {
    int resends = 0;
    while (remaining != 0 && err == aErrNone) {
      // Each DATA packet carries at most kUPGRADE_DATA_CHUNK bytes, and the position is derived
      // from how much is left.
      const uint8_t chunk = static_cast<uint8_t>(std::min<uint32_t>(remaining, kUPGRADE_DATA_CHUNK));
      const uint8_t* position = data + (length - remaining);
      Log::log(kLog, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", chunk);
      err = _send(val_UPGRADE_DATA, position, chunk);
      if (err != aErrNone) {
        Log::log(kLog, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
        return err;
      }
      uint8_t reply[aPACKET_MAX_DATA];
      uint8_t replyLength = 0;
      const aErr waited = _await(val_UPGRADE_DATA, reply, replyLength);
      if (waited != aErrNone) {
        Log::log(kLog, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        err = _unanswered(aErrPacket, "DATA");
        break;
      }
      const aReply<uint8_t> ack = LoaderReply::DataAck(reply, replyLength);
      // A refused acknowledgement becomes -1, so it never equals a chunk length and counts as a
      // miscount.
      const int accepted = ack.ok() ? ack.value : -1;
      if (accepted != chunk) {
        Log::log(kLog, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", accepted, chunk);
        // A loader that keeps miscounting will not recover by itself.
        if (++resends > kMaxDataResends)
          err = _failed(aErrPacket, "DATA acknowledged %d of %d bytes, %d times", accepted, chunk, resends);
        // The same chunk is sent again, because remaining is not reduced. resends exceeds
        // kMaxDataResends on the sixth miscount, so a chunk goes out at most six times before err
        // ends the loop.
        continue;
      }
      // A correct acknowledgement resets the allowance, so the limit applies per chunk, not per
      // block.
      resends = 0;
      hostSum += ByteSum(position, chunk);
      remaining -= chunk;
      ++count;
      Log::log(kLog, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", chunk,
               static_cast<int>(remaining), static_cast<int>(length));
    }
  }
  Log::log(kLog, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
           static_cast<int>(length));
  // Without validation, a block counts as delivered once every chunk was acknowledged.
  if (err != aErrNone || !validate) return err;

  Log::log(kLog, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  (void)_send(val_UPGRADE_SUM);  // a lost request shows as a missing reply
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  if (_await(val_UPGRADE_STATUS, reply, replyLength) != aErrNone) {
    Log::log(kLog, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return _unanswered(aErrPacket, "SUM");
  }
  // The status is read only for the log line; 0xFF marks a reply too short to hold one.
  const aReply<uint8_t> status = LoaderReply::Status(reply, replyLength);
  const aReply<uint32_t> deviceSum = LoaderReply::Sum(reply, replyLength);
  const uint8_t shownStatus = status.ok() ? status.value : 0xFF;
  // Success requires a status of OK, a full 4-byte sum and equality with the host's wrapped sum.
  if (deviceSum.ok() && deviceSum.value == hostSum) {
    Log::log(kLog, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", shownStatus, hostSum,
             deviceSum.value, static_cast<int>(count));
    return aErrNone;
  }
  Log::log(kAlways, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", shownStatus, hostSum,
           deviceSum.value);
  // A refused SUM reply (bad status or short) is reported as a refusal, and a readable mismatch as
  // both sums.
  if (!deviceSum.ok()) return _refused(kAlways, "SUM", deviceSum, aErrInvalidOption);
  return _failed(aErrInvalidOption, "sum mismatch (device 0x%08X, host 0x%08X)", deviceSum.value, hostSum);
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(kLog, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  const aErr err = _send(val_UPGRADE_REBOOT);
  if (err != aErrNone) Log::log(kLog, "NETWORK: Error sending Loader REBOOT\n");
  // The link engine notices a vanished device within a few heartbeats; a
  // device that keeps its link up (or a peer that closed gracefully) must
  // not hold the update for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRebootWaitMs);
  // Polls every 250 ms while the link stays up, updating the spinner. It stops at kRebootWaitMs,
  // on an interrupt, or after one pass when going through a link module.
  while (module && module->isConnected()) {
    aTime_MSSleep(250);
    display.update_spinner(true, "Verifying Update");
    Log::log(kLog, "Waiting for link to drop.\n");
    Log::log(kLog, "Rebooting Device\n");
    if (throughLinkModule) break;
    if (std::chrono::steady_clock::now() > deadline || aInterrupt_Requested()) break;
  }
  display.update_spinner(false, "Verifying Update");
  // Returns the REBOOT send result, even if the link never dropped before the deadline.
  return err;
}
