// libzmq hands messages between threads through lock-free queues built from
// atomics inside the (uninstrumented) library, so ThreadSanitizer sees no
// ordering between what a czmq actor does before sending a message and what
// the receiving thread does after it (czmq's own setting strings, frames),
// and reports races that cannot happen. Races with a frame inside the two
// libraries are left out; races between our own accesses stay reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libczmq.so.4\n"
         "race:libzmq.so.5\n";
}
