// How a benchmark process is scheduled, and what scheduling it costs.
//
// On this project's shared 2-vCPU machines a thread woken on the other CPU
// while a build runs there waits up to a few hundred microseconds (the
// wake-up crosses to a busy virtual CPU); on the same CPU it runs within a
// few. Where threads land then decides a round trip's cost more than the
// code does, so the link benchmarks run the host, the modules and the
// relays on one CPU, at the highest priority, unless told otherwise: every
// hand-off is then a local context switch, the cost the code controls.
#pragma once

#include <sched.h>
#include <sys/resource.h>

#include <cstdio>

namespace bench {

// This process's context switches, all of its threads (those that ended
// included), voluntary and not.
inline long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Pins this thread, and with it every thread and process started from it
// afterwards, to cpu (or, with cpu -1, leaves the placement to the
// scheduler), and raises its priority to nice -20 where allowed. Says what
// it did in one line; call it before anything else starts.
inline void ScheduleForMeasuring(int cpu) {
  const bool raised = setpriority(PRIO_PROCESS, 0, -20) == 0;
  bool pinned = false;
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  if (pinned)
    std::printf("scheduling: everything on CPU %d%s\n", cpu, raised ? ", nice -20" : "");
  else
    std::printf("scheduling: on any CPU%s\n", raised ? ", nice -20" : "");
  std::fflush(stdout);
}

}  // namespace bench
