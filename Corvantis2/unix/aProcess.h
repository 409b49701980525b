// Other processes on this machine.
#pragma once

// True only when no process of that id exists any more (kill(pid, 0) fails
// with ESRCH). A process that exists but belongs to another user, or an id
// that is not a valid process id (0 or below), is not "gone".
bool aProcess_IsGone(long pid);
