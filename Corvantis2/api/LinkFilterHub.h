// Sharing one engine link's user-filter slot among every Link that uses the
// link: a router's Link and the Links of modules behind it share one engine
// link, and each needs its stream packets. The hub installs one engine
// filter per link that offers every packet to each registration in turn; a
// packet is consumed when any of them takes it.
//
// The slot is taken only while it is free or already the hub's: a link whose
// slot holds another filter (a sharing server's) refuses registrations.
#pragma once

#include "Corvantis2/common/aLink.h"

namespace Vorantix::Corvantis {

// Registers (filter, reference) on link, replacing an earlier filter of the
// same reference. aErrParam for an unknown link, aErrBusy when the slot
// holds someone else's filter.
aErr LinkFilterHub_Add(aLinkRef link, aPacketFilter filter, void* reference);
// Removes the registration of reference; once this returns its filter is not
// running and will not run again. Not from inside a filter.
void LinkFilterHub_Remove(aLinkRef link, void* reference);

}  // namespace Vorantix::Corvantis
