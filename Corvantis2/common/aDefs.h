// Model numbers of the device family and their names.
#pragma once

#pragma GCC visibility push(default)  // exported by libcorvantis.so

// The model's name, or "Unknown" for a number without one.
const char* aDefs_GetModelName(unsigned model);

#pragma GCC visibility pop
