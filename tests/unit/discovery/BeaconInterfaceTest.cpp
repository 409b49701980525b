#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "Corvantis2/common/zBeaconInterface.h"
#include "support/Eventually.h"

namespace {

// Whether another thread takes the lock within wait (and releases it). The
// gate may be released from any thread: when the other thread is still
// waiting, the lock is passed to it and then taken back for the holder, so
// that the holder's state is as before and nothing hangs.
bool OtherThreadLocksWithin(std::chrono::milliseconds wait) {
  auto other = std::async(std::launch::async, [] {
    zBeaconInterface_getAndLock();
    zBeaconInterface_unlock();
  });
  if (other.wait_for(wait) == std::future_status::ready) return true;
  zBeaconInterface_unlock();
  other.wait();
  zBeaconInterface_getAndLock();
  return false;
}

// Free: generous, the other thread may be slow to run. Held: however long
// we would wait the other thread must not get in, so a short look suffices.
bool LockIsFree() { return OtherThreadLocksWithin(std::chrono::seconds(10)); }
bool LockIsHeld() { return !OtherThreadLocksWithin(std::chrono::milliseconds(50)); }

TEST(BeaconInterface, AcceptsAddressesEmptyAndStarOnly) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"10.0.0.1", true},   {"127.0.0.1", true},  {"", true},       {"*", true},
      {"eth0", false},      {"lo", false},        {nullptr, false}, {"10.0.0", false},
      {"256.0.0.1", false}, {"10.0.0.1 ", false}, {"**", false},
  };
  ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
  zBeaconInterface_unlock();
  for (const Case& c : cases) {
    const std::string shown = c.text ? c.text : "(null)";
    const std::string before = zBeaconInterface_get();
    EXPECT_EQ(zBeaconInterface_setAndLock(c.text), c.valid) << shown;
    if (c.valid) {
      EXPECT_EQ(zBeaconInterface_get(), c.text) << shown;
      EXPECT_TRUE(LockIsHeld()) << shown << ": accepted without taking the lock";
      zBeaconInterface_unlock();
    } else {
      EXPECT_EQ(zBeaconInterface_get(), before) << shown << ": refused text changed the setting";
    }
    EXPECT_TRUE(LockIsFree()) << shown;
  }
}

TEST(BeaconInterface, LockKeepsOthersWaitingUntilUnlocked) {
  ASSERT_TRUE(zBeaconInterface_setAndLock("127.0.0.1"));
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    const std::string seen = zBeaconInterface_getAndLock();
    acquired = true;
    EXPECT_EQ(seen, "127.0.0.1");
    zBeaconInterface_unlock();
  });
  // However long the holder takes, the other thread must not get in.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load());
  zBeaconInterface_unlock();
  EXPECT_TRUE(Eventually([&] { return acquired.load(); }));
  other.join();
  // An unlock without the lock changes nothing.
  zBeaconInterface_unlock();
  EXPECT_TRUE(LockIsFree());
}

TEST(BeaconInterface, BackupIsRestoredOnUnlock) {
  ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
  zBeaconInterface_unlock();

  EXPECT_FALSE(zBeaconInterface_backupSetAndLock("eth0"));
  EXPECT_TRUE(LockIsFree());
  EXPECT_EQ(zBeaconInterface_get(), "*");

  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.0.0.1"));
  EXPECT_EQ(zBeaconInterface_get(), "10.0.0.1");
  EXPECT_EQ(zBeaconInterface_getBackup(), "*");
  EXPECT_TRUE(LockIsHeld());
  zBeaconInterface_restoreAndUnlock();
  EXPECT_EQ(zBeaconInterface_get(), "*");
  EXPECT_EQ(zBeaconInterface_getBackupAndLock(), "*");
  EXPECT_TRUE(LockIsHeld());
  zBeaconInterface_unlock();
  EXPECT_TRUE(LockIsFree());
}

}  // namespace
