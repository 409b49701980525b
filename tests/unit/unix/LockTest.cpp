/*
 * Checks the aLock file lock. While one aLock_TryAcquire holds a path, a second gets aErrBusy and
 * the holder's process id, until aLock_Release frees it. A symbolic link or a path in a missing
 * directory is refused with aErrIO, and a null path with aErrParam.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "Corvantis2/unix/aLock.h"
#include "support/TempDir.h"

// One holder at a time, named to the next one; given back on release.
TEST(Lock, OneHolderAtATime) {
  TempDir dir;
  const std::string path = dir.file(".40F5849A.lock");
  aLock* first = nullptr;
  // On success the holder is set to 0; on aErrBusy it is the process id of the holder, here this
  // same process.
  long holder = -1;
  ASSERT_EQ(aLock_TryAcquire(path.c_str(), &first, &holder), aErrNone);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(holder, 0);

  aLock* second = nullptr;
  EXPECT_EQ(aLock_TryAcquire(path.c_str(), &second, &holder), aErrBusy);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(holder, static_cast<long>(getpid()));

  aLock_Release(&first);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(aLock_TryAcquire(path.c_str(), &second, nullptr), aErrNone);
  aLock_Release(&second);
  // Releases again through a pointer the first release already set to null.
  aLock_Release(&second);
}

TEST(Lock, RefusesWhatIsNoLockFile) {
  TempDir dir;
  aLock* lock = nullptr;
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("link.lock").c_str()), 0);
  for (const std::string& path : {dir.file("link.lock"), dir.file("no/such/dir.lock")}) {
    EXPECT_EQ(aLock_TryAcquire(path.c_str(), &lock, nullptr), aErrIO) << path;
    EXPECT_EQ(lock, nullptr);
  }
  EXPECT_EQ(access(dir.file("elsewhere").c_str(), F_OK), -1) << "the link was followed";
  EXPECT_EQ(aLock_TryAcquire(nullptr, &lock, nullptr), aErrParam);
}
