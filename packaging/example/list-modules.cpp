/*
 * Lists the modules found on USB: the callback prints each serial number and model name, then the
 * count follows.
 */
#include <Corvantis2/common/aDefs.h>
#include <Corvantis2/common/aDiscovery.h>
#include <cstdio>
bool show(const linkSpec* m, bool* counted, void*) { std::printf("%08X %s\n", m->serialNumber, aDefs_GetModelName(m->model)); return *counted = true; }
int main() { std::printf("%u module(s) on USB\n", aDiscovery_EnumerateModules(USB, show, nullptr, 0)); }
