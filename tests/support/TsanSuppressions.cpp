// ThreadSanitizer's suppressions for every test program of a thread
// sanitizer build.
//
// libzmq and czmq come from the system, not built with the sanitizer: they
// hand messages and endpoint names between their threads through lock-free
// queues the sanitizer cannot see, so every message looks like a race
// between its sender and its receiver. Races in our own code have no frame
// of these libraries and are still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libzmq.so\n"
         "race:libczmq.so\n";
}
#endif
