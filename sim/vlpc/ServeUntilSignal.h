// The life of a stand-in program: start serving, say "ready", serve until
// SIGINT or SIGTERM, stop cleanly (so that its files are written and its
// link removed). The signals are blocked before the server's threads start,
// so that only sigwait sees them.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

template <typename Server>
int ServeUntilSignal(const char* program, Server& server) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  return 0;
}
