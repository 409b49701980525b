// CURVE keys of a shared link, kept as czmq certificates in a directory.
//
// A keys directory holds:
//   server.key, server.key_secret   the server's certificate (a server
//                                   makes it on first use; the secret part
//                                   is written mode 0600)
//   clients/NAME.key                public certificates of the clients a
//                                   server lets in
//   client.key, client.key_secret   on a client's host: its own certificate;
//                                   server.key there is the server's public
//                                   certificate only
// A client without client.key in its directory uses server.key's pair when
// that has its secret part (a program on the server's own host reading the
// server's directory). A server lets in every certificate under its
// directory: its own (its own client link) and those in clients/.
#pragma once

#include <czmq.h>

#include <string>

#include "Corvantis2/common/aError.h"

inline constexpr const char* aSHARE_KEYS_ENV = "CORVANTIS_SHARE_KEYS";
inline constexpr const char* aSHARE_SERVER_CERT = "server.key";
inline constexpr const char* aSHARE_CLIENT_CERT = "client.key";
inline constexpr const char* aSHARE_CLIENTS_DIR = "clients";

// The keys directory clients of this process use: the one set with
// aShareKeys_SetDirectory, else $CORVANTIS_SHARE_KEYS, else "" (plain
// connections). Thread-safe.
std::string aShareKeys_Directory();
// Overrides the environment for this process; "" or null goes back to it.
void aShareKeys_SetDirectory(const char* directory);

// A client's certificate and the server's public key from directory.
// aErrNotFound when either file is missing, aErrParse when a file is not a
// certificate or the client's has no secret part. On success *own belongs to
// the caller (zcert_destroy).
aErr aShareKeys_LoadClient(const std::string& directory, zcert_t** own, std::string* serverPublic);
// The server's certificate in directory, made (with clients/) when absent.
// aErrParse when server.key exists without its secret part, aErrIO when it
// cannot be written. *created tells whether it was made now.
aErr aShareKeys_LoadServer(const std::string& directory, zcert_t** own, bool* created);
// A new client NAME of the server whose keys are in directory: its public
// certificate goes to directory/clients/NAME.key (which lets it in), and a
// keys directory for the client's host is made at clientDirectory (its
// client.key pair and the server's public server.key). aErrParam for a name
// that is not a plain file name, aErrDuplicate when either exists already,
// aErrNotFound without a server certificate, aErrIO when a write fails.
aErr aShareKeys_MakeClient(const std::string& directory, const std::string& name,
                           const std::string& clientDirectory);
