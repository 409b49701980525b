#include "Corvantis2/common/zInprocPair.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

bool zInprocPair_Make(const char* name, zsock_t** bound, zsock_t** connected) {
  // Named by a counter, not by an owner's address: ZeroMQ gives a closed
  // socket's endpoint name back only later, from its reaper thread, and a
  // new owner often gets the address of the one just freed.
  static std::atomic<uint64_t> counter{0};
  char endpoint[96];
  std::snprintf(endpoint, sizeof endpoint, "inproc://corvantis-%llu-%s",
                static_cast<unsigned long long>(counter.fetch_add(1)), name);
  *bound = zsock_new(ZMQ_PAIR);
  *connected = zsock_new(ZMQ_PAIR);
  if (!*bound || !*connected) return false;
  return zsock_bind(*bound, "%s", endpoint) == 0 && zsock_connect(*connected, "%s", endpoint) == 0;
}
