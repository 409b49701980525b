// CURVE for the link server: czmq's zauth actor answers libzmq's
// authentication requests (ZAP) for every socket of the process, so there is
// one per process, shared by the keyed servers in it and gone with the last.
// It lets in every certificate under the keys directory (aShareKeys.h); it
// rereads the directory when it changes, so clients are added and removed
// without a restart.
#include <mutex>

#include "Corvantis2/common/aServerImpl.h"
#include "Corvantis2/common/aShareKeys.h"

namespace {

struct Auth {
  std::mutex lock;
  zactor_t* actor = nullptr;  // guarded by lock
  std::string keys;           // guarded by lock
  int users = 0;              // guarded by lock
};

Auth& sAuth() {
  static Auth auth;
  return auth;
}

}  // namespace

bool sServerAcquireAuth(const std::string& keys, bool verbose) {
  Auth& auth = sAuth();
  std::lock_guard<std::mutex> guard(auth.lock);
  if (auth.actor) {
    if (auth.keys != keys) return false;
    ++auth.users;
    return true;
  }
  auth.actor = zactor_new(zauth, nullptr);
  if (!auth.actor) return false;
  if (verbose) {
    zstr_send(auth.actor, "VERBOSE");
    zsock_wait(auth.actor);
  }
  zstr_sendx(auth.actor, "CURVE", keys.c_str(), nullptr);
  zsock_wait(auth.actor);
  auth.keys = keys;
  auth.users = 1;
  return true;
}

void sServerReleaseAuth() {
  Auth& auth = sAuth();
  std::lock_guard<std::mutex> guard(auth.lock);
  if (auth.users == 0 || --auth.users > 0) return;
  zactor_destroy(&auth.actor);
  auth.keys.clear();
}
