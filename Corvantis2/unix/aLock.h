// Advisory locks between processes: one process at a time holds the lock
// of a path. The system gives a lock back when its holder ends, however it
// ends, so a crash leaves nothing to clean up; the file stays, holding the
// id of the last process that took it.
#pragma once

#include "Corvantis2/common/aError.h"

struct aLock;

// Takes the lock of path, creating the file when it is missing. aErrBusy
// when another holder has it (*holder, when not null, gets the id that
// holder wrote, 0 when unknown); aErrIO, with errno kept, when the file
// cannot be opened. The caller owns *lock and gives it back with
// aLock_Release.
aErr aLock_TryAcquire(const char* path, aLock** lock, long* holder);
// Gives the lock back and clears *lock; nothing for a null lock.
void aLock_Release(aLock** lock);
