// A pair of ZeroMQ PAIR sockets joined over a private inproc endpoint: how
// the library's ZeroMQ worker threads hand messages to and from other
// threads (each end belongs to one thread).
#pragma once

#include <czmq.h>

// One end bound, the other connected to it; false when either cannot be
// made (whatever was made is left for the caller to destroy). name only
// makes the endpoint readable in traces.
bool zInprocPair_Make(const char* name, zsock_t** bound, zsock_t** connected);
