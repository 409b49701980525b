// A byte stream to a link-sharing server over ZeroMQ: each write becomes one
// message to the server, and the bytes of each message from the server are
// read out in order (one reply packet, or a batch of stream packets back to
// back). A client link must not pool its packets: the server takes exactly
// one packet per message.
#pragma once

#include <cstdint>

#include "Corvantis2/common/aStream.h"

// address: IPv4 in network byte order; port in host byte order. The server
// need not be listening yet: ZeroMQ connects (and reconnects) in the
// background. aErrParam for a null result; aErrMemory when a socket or the
// state cannot be made; aErrConnection when a connect fails; aErrResource
// when the stream record cannot be made. Nothing is left behind on failure.
// Connects with the keys directory of this process (aShareKeys_Directory).
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);
// keys: a keys directory (aShareKeys.h) to connect with CURVE, "" or null
// for a plain connection. Besides the above: aErrNotFound or aErrParse when
// the keys cannot be read, aErrPermission when the server refuses the
// handshake (a line on standard error says why).
aErr aStream_CreateClientKeyed(uint32_t address, uint16_t port, const char* keys, aStream** stream);
