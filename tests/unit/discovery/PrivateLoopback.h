// Moves the test's thread into a fresh network namespace that has only the
// loopback interface, up. The fixed discovery ports (9850-9999) are then the
// test's own: no other test running at the same time, and no sharing server
// on this machine, can hold them or answer. Threads started afterwards
// inherit the namespace.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

class PrivateLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a private network namespace (unshare -n)";
    if (unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "no private network namespace here: " << std::strerror(errno);
    ASSERT_TRUE(BringLoopbackUp()) << std::strerror(errno);
  }

 private:
  static bool BringLoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
  }
};
