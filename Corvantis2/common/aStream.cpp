/*
 * Implements the stream record and its operations on top of the transport procedures a caller
 * supplies. Every read goes through sNextByte, which drains the push-back ring before it asks
 * getProc, so bytes returned by a read that came up short are seen again, in order, by the next
 * read. Record and C-string reads are built from one-byte aStream_Read calls, and writes choose
 * between writeProc and putProc. File streams wrap an aFile as the transport state, and
 * aStream_Destroy closes it through deleteProc.
 */
#include "Corvantis2/common/aStream.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Corvantis2/unix/aFile.h"

namespace {

// Bytes pushed back come out again first, in the order they were pushed.
aErr sPushBack(aStream* stream, uint8_t byte) {
  // The ring grows by aSTREAM_PUSHBACK_STEP and always keeps one slot free. The first push grows
  // it from 0 to 512 bytes, and the push that would make the count 512 grows it to 1024. The ring
  // is unwrapped while it is copied, so head restarts at 0.
  if (!stream->pushBack || stream->pushBackCount + 1 >= stream->pushBackSize) {
    const size_t size = stream->pushBackSize + aSTREAM_PUSHBACK_STEP;
    auto* ring = static_cast<uint8_t*>(std::malloc(size));
    if (!ring) return aErrMemory;
    for (size_t i = 0; i < stream->pushBackCount; ++i)
      ring[i] = stream->pushBack[(stream->pushBackHead + i) % stream->pushBackSize];
    std::free(stream->pushBack);
    stream->pushBack = ring;
    stream->pushBackSize = size;
    stream->pushBackHead = 0;
    stream->pushBackTail = stream->pushBackCount;
  }
  stream->pushBack[stream->pushBackTail] = byte;
  stream->pushBackTail = (stream->pushBackTail + 1) % stream->pushBackSize;
  stream->pushBackCount++;
  return aErrNone;
}

// This stops at the first allocation failure, so any bytes after that point are not pushed back.
void sPushBackAll(aStream* stream, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (sPushBack(stream, bytes[i]) != aErrNone) return;
}

// A pushed-back byte if any, else one from the transport.
aErr sNextByte(aStream* stream, uint8_t* byte) {
  // getProc is called only when the ring is empty, so an aErrNotReady from this function always
  // means the ring has been drained.
  if (stream->pushBackCount > 0) {
    *byte = stream->pushBack[stream->pushBackHead];
    stream->pushBackHead = (stream->pushBackHead + 1) % stream->pushBackSize;
    stream->pushBackCount--;
    return aErrNone;
  }
  return stream->getProc(byte, stream->procRef);
}

// Scratch space: on the stack for the small reads the link engine makes.
class ScratchBuffer {
 public:
  // data_ already points at local_ before this body runs. A nothrow allocation that fails leaves
  // data_ null, and aStream_Read reports that as aErrResource. For example, length 200 uses the
  // heap and length 64 uses the stack.
  explicit ScratchBuffer(size_t length) {
    if (length > sizeof local_) {
      heap_.reset(new (std::nothrow) uint8_t[length]);
      data_ = heap_.get();
    }
  }
  uint8_t* data() { return data_; }

 private:
  uint8_t local_[64];
  std::unique_ptr<uint8_t[]> heap_;
  uint8_t* data_ = local_;
};

aErr sFileGet(uint8_t* byte, void* ref) {
  if (!ref) return aErrIO;
  // The transport state is the aFile itself, and each call reads exactly one byte.
  return aFile_Read(static_cast<aFile*>(ref), byte, 1, nullptr);
}

aErr sFileWrite(const uint8_t* bytes, size_t length, void* ref) {
  if (!ref) return aErrIO;
  return aFile_Write(static_cast<aFile*>(ref), bytes, length, nullptr);
}

aErr sFilePut(uint8_t byte, void* ref) { return sFileWrite(&byte, 1, ref); }

aErr sFileDelete(void* ref) {
  auto* file = static_cast<aFile*>(ref);
  if (!file) return aErrIO;
  return aFile_Close(&file);
}

// A read-mode file gets only getProc. Every other mode gets putProc and writeProc and no getProc,
// so reading it answers aErrMode.
aErr sCreateFileStream(const char* path, uint32_t mode, aStream** stream) {
  if (!path || !stream) return aErrResource;
  aFile* file = aFile_Open(path, mode);
  if (!file) return aErrResource;
  aStream* created = mode == aFileModeRead ? aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file)
                                           : aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file);
  if (!created) {
    // The file is closed here because the stream that would own it was never made.
    aFile_Close(&file);
    return aErrResource;
  }
  *stream = created;
  return aErrNone;
}

}  // namespace

bool aStream_IsValid(const aStream* stream) { return stream && stream->check == aSTREAM_CHECK; }

aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* procRef) {
  auto* stream = new (std::nothrow) aStream{};
  if (!stream) return nullptr;
  stream->getProc = getProc;
  stream->putProc = putProc;
  stream->writeProc = writeProc;
  stream->deleteProc = deleteProc;
  stream->procRef = procRef;
  stream->check = aSTREAM_CHECK;
  return stream;
}

aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t length) {
  if (!aStream_IsValid(stream) || !buffer) return aErrParam;
  if (!stream->getProc) return aErrMode;
  // Bytes are collected in scratch space rather than in the caller's buffer, so the buffer is left
  // untouched unless the whole read, or a read cut short by EOF, is delivered.
  ScratchBuffer scratch(length);
  uint8_t* bytes = scratch.data();
  if (!bytes) return aErrResource;
  size_t count = 0;
  aErr err = aErrNone;
  while (count < length) {
    err = sNextByte(stream, &bytes[count]);
    if (err != aErrNone) break;
    count++;
  }
  // For example, with length 4, two bytes followed by aErrNotReady pushes both bytes back and
  // returns aErrNotReady. The ring was empty when getProc ran, so this push-back restores the
  // original order exactly.
  if (count < length && err == aErrNotReady) {
    sPushBackAll(stream, bytes, count);
    return aErrNotReady;
  }
  if (count == length || err == aErrEOF) {
    std::memcpy(buffer, bytes, count);
    return count == length ? aErrNone : aErrEOF;
  }
  // Any error other than aErrNotReady or aErrEOF returns without copying the bytes and without
  // pushing them back.
  return err;
}

aErr aStream_SetReadProcs(aStream* stream, aStreamReadProc readProc, aStreamWakeProc wakeProc) {
  if (!aStream_IsValid(stream)) return aErrParam;
  stream->readProc = readProc;
  stream->wakeProc = wakeProc;
  return aErrNone;
}

aErr aStream_ReadAvailable(aStream* stream, uint8_t* buffer, size_t capacity, size_t* count, uint32_t waitMs) {
  if (!aStream_IsValid(stream) || !buffer || !count || capacity == 0) return aErrParam;
  *count = 0;
  if (!stream->getProc && !stream->readProc) return aErrMode;
  if (stream->pushBackCount > 0) {
    while (*count < capacity && sNextByte(stream, &buffer[*count]) == aErrNone) {
      ++*count;
      // Pushed-back bytes are returned on their own. Stopping as soon as the ring is empty keeps
      // this loop from calling a getProc that might wait.
      if (stream->pushBackCount == 0) break;
    }
    return aErrNone;
  }
  if (!stream->readProc) {
    // One byte per call: a get-only transport may wait for each further
    // byte, which would hold up the bytes already in hand.
    const aErr err = stream->getProc(buffer, stream->procRef);
    if (err == aErrNone) *count = 1;
    return err;
  }
  size_t got = 0;
  const aErr err = stream->readProc(buffer, capacity, &got, waitMs, stream->procRef);
  if (err != aErrNone) return err;
  if (got == 0) return aErrNotReady;
  *count = got > capacity ? capacity : got;
  return aErrNone;
}

aErr aStream_Wake(aStream* stream) {
  if (!aStream_IsValid(stream)) return aErrParam;
  return stream->wakeProc ? stream->wakeProc(stream->procRef) : aErrNone;
}

bool aStream_WaitsInBulk(const aStream* stream) {
  return aStream_IsValid(stream) && stream->readProc && stream->wakeProc;
}

aErr aStream_Write(aStream* stream, const uint8_t* bytes, size_t length) {
  if (!aStream_IsValid(stream) || !bytes) return aErrParam;
  if (!stream->writeProc && !stream->putProc) return aErrMode;
  if (length == 0) return aErrNone;
  // writeProc handles blocks, and single bytes too when there is no putProc. A single byte goes
  // through putProc whenever a putProc exists.
  if (stream->writeProc && (length > 1 || !stream->putProc))
    return stream->writeProc(bytes, length, stream->procRef);
  for (size_t i = 0; i < length; ++i) {
    aErr err = stream->putProc(bytes[i], stream->procRef);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* recordLength, size_t maximum,
                        const uint8_t* terminator, size_t terminatorLength) {
  if (!aStream_IsValid(stream) || !buffer || !terminator || terminatorLength == 0 || maximum == 0)
    return aErrParam;
  if (!stream->getProc) return aErrMode;
  // Every byte taken, terminator bytes included, so that a read cut short
  // can be pushed back exactly as it came.
  std::unique_ptr<uint8_t[]> taken(new (std::nothrow) uint8_t[maximum + terminatorLength]);
  std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[maximum]);
  if (!taken || !record) return aErrResource;
  size_t takenCount = 0;
  size_t length = 0;
  size_t match = 0;
  aErr err = aErrNone;
  for (;;) {
    uint8_t byte;
    // A one-byte aStream_Read answers aErrNotReady only after the ring is empty, so pushing back
    // taken puts the stream back where this call started.
    err = aStream_Read(stream, &byte, 1);
    if (err == aErrNotReady) {
      sPushBackAll(stream, taken.get(), takenCount);
      return aErrNotReady;
    }
    if (err == aErrEOF) {
      // A record ended by EOF still counts as success if it has any bytes. Only an empty record at
      // the end of the data answers aErrEOF.
      err = length > 0 ? aErrNone : aErrEOF;
      break;
    }
    if (err != aErrNone) return err;
    taken[takenCount++] = byte;
    if (byte == terminator[match]) {
      if (++match == terminatorLength) break;
    } else {
      record[length++] = byte;
      // Reaching maximum ends the record without reading any terminator. For example, maximum 3 on
      // "abcdef\n" returns "abc" and leaves "def\n" in the stream.
      if (length == maximum) break;
    }
  }
  std::memcpy(buffer, record.get(), length);
  if (recordLength) *recordLength = length;
  return err;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* bytes, size_t length, const uint8_t* terminator,
                         size_t terminatorLength) {
  if (!aStream_IsValid(stream) || !bytes || !terminator || terminatorLength == 0) return aErrParam;
  aErr err = aStream_Write(stream, bytes, length);
  if (err != aErrNone) return err;
  return aStream_Write(stream, terminator, terminatorLength);
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size) {
  static const uint8_t kZero = 0;
  if (!buffer || size < 2) return aErrParam;
  size_t length = 0;
  // Passing size - 1 leaves room for the NUL. For example, size 8 allows up to 7 characters
  // followed by '\0'. The buffer is terminated only when the call answers aErrNone.
  aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1, &kZero, 1);
  if (err == aErrNone) buffer[length] = '\0';
  return err;
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
  if (!text) return aErrParam;
  // The +1 also writes the string's NUL byte, which is the terminator aStream_ReadCString looks
  // for.
  return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text) + 1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* terminator) {
  if (!buffer || size < 2 || !terminator) return aErrParam;
  size_t length = 0;
  aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                reinterpret_cast<const uint8_t*>(terminator), std::strlen(terminator));
  if (err == aErrNone) buffer[length] = '\0';
  return err;
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator) {
  if (!text || !terminator) return aErrParam;
  return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text),
                             reinterpret_cast<const uint8_t*>(terminator), std::strlen(terminator) + 1);
}

aErr aStream_Flush(aStream* source, aStream* destination) {
  if (!aStream_IsValid(source) || !aStream_IsValid(destination)) return aErrParam;
  if (!source->getProc || !destination->putProc) return aErrMode;
  for (;;) {
    uint8_t byte;
    // Each byte comes straight from getProc. An aErrNotReady from the source ends the copy and is
    // returned as an error.
    aErr err = source->getProc(&byte, source->procRef);
    if (err == aErrEOF) return aErrNone;
    if (err != aErrNone) return err;
    err = destination->putProc(byte, destination->procRef);
    if (err != aErrNone) return err;
  }
}

aErr aStream_Destroy(aStream** stream) {
  if (!stream) return aErrParam;
  aStream* doomed = *stream;
  *stream = nullptr;
  if (!aStream_IsValid(doomed)) return aErrParam;
  // The ring is freed and the record deleted even when deleteProc fails; its error is still
  // returned.
  aErr err = doomed->deleteProc ? doomed->deleteProc(doomed->procRef) : aErrNone;
  std::free(doomed->pushBack);
  // check is cleared so that aStream_IsValid fails on this record from now on.
  doomed->check = 0;
  delete doomed;
  return err;
}

aErr aStream_CreateFileInput(const char* path, aStream** stream) {
  return sCreateFileStream(path, aFileModeRead, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStream** stream) {
  return sCreateFileStream(path, aFileModeWrite, stream);
}
