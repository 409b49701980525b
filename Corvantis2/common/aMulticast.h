// One UDP multicast socket, either a sender (sends only to its group) or a
// receiver (receives only on its port), for the discovery of sharing
// servers on this host.
//
// Local discovery exchange, on group 224.0.0.7 through the loopback
// interface:
//   server k (0..49) receives on port 9850 + k and answers to 9950 + k;
//   probe  (client -> 9850 + k)  4 bytes, the value 0xABCDDCBA in host byte
//                                order (BA DC CD AB on this little-endian host)
//   answer (server -> 9950 + k)  128 bytes, the server's linkSpec
// A client knows a server holds port 9850 + k because binding it fails: the
// sockets never share a port (address reuse is off).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* aMULTICAST_GROUP = "224.0.0.7";
inline constexpr uint16_t aMULTICAST_REQUEST_PORT = 9850;  // server k receives on 9850 + k
inline constexpr uint16_t aMULTICAST_ANSWER_PORT = 9950;   // and answers to 9950 + k
inline constexpr int aMULTICAST_PORTS = 50;
inline constexpr uint8_t aMULTICAST_PROBE[4] = {0xBA, 0xDC, 0xCD, 0xAB};
inline constexpr uint32_t aMULTICAST_PROBE_VALUE = 0xABCDDCBA;  // the probe read little-endian
inline constexpr int aMULTICAST_RECEIVE_TIMEOUT_MS = 1000;

// Results of send and receive besides a byte count.
inline constexpr int aMULTICAST_ERROR = -1;  // socket error, time-out, or a datagram too big for the buffer
inline constexpr int aMULTICAST_NULL = -2;   // no socket given
inline constexpr int aMULTICAST_WRONG_ROLE = -3;  // send on a receiver, receive on a sender

struct aMulticast;

// Addresses in network byte order; the port is a plain number. An interface
// of 0 is taken as 127.0.0.1. A receiver binds the port on every local
// address and joins the group on the interface; a sender sends to the group
// through the interface (TTL 1, looped back to this host). Null when any
// step fails, in particular when a receiver's port is held by another socket.
// Free with aMulticast_Destroy.
aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t group, uint16_t port, bool sender);
// Bytes sent, or one of the negative results above.
int aMulticast_Send(aMulticast* multicast, const void* data, size_t length);
// Waits up to 1 s for one datagram. Bytes received, or one of the negative
// results above; a datagram longer than size is dropped whole (-1), never
// handed out cut short.
int aMulticast_Receive(aMulticast* multicast, void* buffer, size_t size);
// Closes the socket, frees it and nulls the caller's pointer; -2 for null,
// else 0.
int aMulticast_Destroy(aMulticast** multicast);
