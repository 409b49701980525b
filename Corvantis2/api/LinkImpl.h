// The Link's private record, shared by the files that implement the Link
// by capability: LinkConnection (engine link, discovery), LinkUei (UEI and
// plain exchanges), LinkSlots (store slots, factory data), LinkPacketLog
// and LinkStreamForwarders.
#pragma once

#include <memory>
#include <string>

#include "Corvantis2/api/Link.h"
#include "Corvantis2/common/aLinkRegistry.h"
#include "Corvantis2/common/aLogger.h"
#include "Corvantis2/unix/aFile.h"

namespace Vorantix::Corvantis {

struct Link::impl {
  Link* owner;
  aLinkRef linkId = 0;
  // The engine link's record, resolved once per connection so that the
  // exchanges skip the registry; set with linkId by connectHelper and
  // dropped with it. Without it the exchanges look linkId up per call.
  aLinkHandle engine;
  aLogger* logger = nullptr;
  PendarConfig config;
  LinkStreams streams;
  std::string name;
  std::unique_ptr<linkSpec> specifier;

  impl(Link* o, const char* n);

  // Connection (LinkConnection.cpp).
  // reference: the link of a link module to share (client links only).
  aErr linkCreateHelper(const linkSpec& spec, aLinkRef reference = 0);
  // With networking enabled: the new physical link goes behind a sharing
  // server and linkId becomes a client link to it (0 on failure, the
  // physical link then destroyed).
  void putBehindServer();
  aErr connectHelper(aLinkRef reference = 0);
  void destroyEngineLink();
  aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);

  // What every exchange with a module checks first: a running engine link
  // (aErrConnection) and an even, non-zero module address (aErrPacket).
  aErr exchangeReady(uint8_t module) const;
  // One packet to the engine link, which copies it.
  aErr put(uint8_t address, uint8_t length, const uint8_t* data) const;
  // Packets to the engine link in one call, which an idle link writes at
  // once from this thread (aLink_PutPackets).
  aErr putRun(const aPacket* const* packets, size_t count) const;
  // Waits for a packet the filter accepts; false on timeout. The packet goes
  // to *keep when given, else it is released.
  bool await(LinkFilter filter, void* ref, uint32_t timeoutMs, aPacket** keep = nullptr) const;

  // The packet logger's writer (LinkPacketLog.cpp).
  static void readDebugBuffer(aFile* file, uint32_t id);
};

// Owns one received packet for the length of a scope.
struct PacketHolder {
  aPacket* packet = nullptr;
  PacketHolder() = default;
  PacketHolder(const PacketHolder&) = delete;
  PacketHolder& operator=(const PacketHolder&) = delete;
  ~PacketHolder() { aPacket_Destroy(&packet); }
};

}  // namespace Vorantix::Corvantis
