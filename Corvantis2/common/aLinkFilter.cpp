#include "Corvantis2/common/aLinkFilter.h"

#include <thread>

#include "Corvantis2/common/aLinkRegistry.h"

aErr aLink_ReplaceUserPacketFilter(aLinkRef id, aPacketFilter expected, void* expectedReference,
                                   aPacketFilter filter, void* reference) {
  aLinkHandle link = sGetLink(id);
  if (!link || !link->userFilterLock) return aErrParam;
  // From inside the filter the input thread already holds the lock.
  const bool insideFilter = link->inThreadId.load() == std::this_thread::get_id();
  if (!insideFilter) aMutex_Lock(link->userFilterLock);
  aErr err = aErrBusy;
  if (link->userFilter == expected && (!expected || link->userFilterRef == expectedReference)) {
    link->userFilter = filter;
    link->userFilterRef = filter ? reference : nullptr;
    // The input thread looks at this flag before it takes the lock.
    link->hasUserFilter = filter != nullptr;
    err = aErrNone;
  }
  if (!insideFilter) aMutex_Unlock(link->userFilterLock);
  return err;
}
