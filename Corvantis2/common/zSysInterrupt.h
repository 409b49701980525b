// The interrupt relay of the library's ZeroMQ worker threads.
//
// czmq catches SIGINT and SIGTERM itself and only raises a flag, which a
// program that never polls a czmq socket on its main thread would not see.
// Every ZeroMQ worker loop of the library calls this after each wait, so a
// Ctrl-C still ends the program (or reaches the program's own handler, which
// czmq saved when it took the signals over).
#pragma once

// Any thread. Once czmq has recorded an interrupt, gives the signals back to
// the handlers in force before czmq took them and raises SIGINT, once per
// process.
void zSysInterruptHandler_process();
