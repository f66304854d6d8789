// The beacon-interface lock: which settings it takes, what it saves and restores, and
// that a second thread waits while the first holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "zBeaconInterface.h"

namespace {

constexpr auto kBound = std::chrono::seconds(10);

// Takes and releases the lock on another thread; the future ends when it got it.
std::future<std::string> lockElsewhere() {
  return std::async(std::launch::async, [] {
    std::string seen = zBeaconInterface_getAndLock();
    zBeaconInterface_unlock();
    return seen;
  });
}

TEST(zBeaconInterface, TakesOnlyAddressesTheDefaultAndEveryInterface) {
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {"", true},           {"*", true},          {"10.213.0.1", true}, {"127.0.0.1", true},
      {"eth0", false},      {"lo", false},        {"10.0.0", false},    {"256.1.1.1", false},
      {" 10.0.0.1", false}, {"10.0.0.1 ", false}, {"**", false},        {"::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(zBeaconInterface_setAndLock(c.text), c.taken);
    if (c.taken) {
      EXPECT_STREQ(zBeaconInterface_get(), c.text);
      zBeaconInterface_unlock();
    }
    // Refused or released: another thread gets the lock at once.
    std::future<std::string> other = lockElsewhere();
    ASSERT_EQ(other.wait_for(kBound), std::future_status::ready);
  }
  EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
  EXPECT_FALSE(zBeaconInterface_backupSetAndLock("eth0"));
  ASSERT_EQ(lockElsewhere().wait_for(kBound), std::future_status::ready);
}

TEST(zBeaconInterface, BackupAndRestore) {
  ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
  zBeaconInterface_unlock();
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.1.2.3"));
  EXPECT_STREQ(zBeaconInterface_get(), "10.1.2.3");
  EXPECT_STREQ(zBeaconInterface_getBackup(), "*");
  zBeaconInterface_restoreAndUnlock();
  EXPECT_STREQ(zBeaconInterface_get(), "*");
  EXPECT_STREQ(zBeaconInterface_getBackupAndLock(), "*");
  zBeaconInterface_unlock();
  EXPECT_EQ(lockElsewhere().get(), "*");
  ASSERT_TRUE(zBeaconInterface_setAndLock(""));
  zBeaconInterface_unlock();
}

TEST(zBeaconInterface, ASecondThreadWaitsForTheHolder) {
  ASSERT_TRUE(zBeaconInterface_setAndLock(""));
  zBeaconInterface_unlock();
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.9.8.7"));
  std::future<std::string> other = lockElsewhere();
  // While held, the other thread cannot have it (a slow machine only makes this surer).
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  zBeaconInterface_restoreAndUnlock();
  ASSERT_EQ(other.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(other.get(), "");  // it saw the setting restored, not the one in use while held
}

// A thread that does not hold the lock must not change the setting under the holder's
// beacon, nor release the lock it does not hold.
TEST(zBeaconInterface, ANonHolderChangesNothing) {
  ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
  zBeaconInterface_unlock();
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.4.5.6"));
  std::async(std::launch::async, [] {
    zBeaconInterface_restoreAndUnlock();
    zBeaconInterface_unlock();
  }).wait();
  EXPECT_STREQ(zBeaconInterface_get(), "10.4.5.6");
  std::future<std::string> other = lockElsewhere();
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  zBeaconInterface_restoreAndUnlock();
  ASSERT_EQ(other.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(other.get(), "*");
}

}  // namespace
