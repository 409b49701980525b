// Sharing a link's one user-filter slot without taking it from someone else.
#pragma once

#include "Corvantis2/common/aLink.h"

// Installs (filter, reference) only while the link's user filter is
// (expected, expectedReference); a null filter empties the slot. aErrBusy
// when the slot holds something else, aErrParam for an unknown link. Like
// aLink_InstallUserPacketFilter, once it returns the replaced filter is not
// running (unless called from that filter itself).
aErr aLink_ReplaceUserPacketFilter(aLinkRef link, aPacketFilter expected, void* expectedReference,
                                   aPacketFilter filter, void* reference);
