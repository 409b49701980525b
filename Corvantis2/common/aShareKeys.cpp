// CURVE certificate files of shared links (layout in aShareKeys.h). czmq's
// zcert reads and writes them; nothing here touches a key's bytes.
#include "Corvantis2/common/aShareKeys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Set by aShareKeys_SetDirectory and read by aShareKeys_Directory from any thread; an empty value
// means no override, so the environment is consulted.
std::mutex overrideLock;
std::string overrideDirectory;  // guarded by overrideLock

std::string sJoin(const std::string& directory, const char* name) { return directory + "/" + name; }

bool sExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// zcert_load leaves the secret key all zeros when there is no secret file.
bool sHasSecret(zcert_t* cert) {
  static const char kNoSecret[] = "0000000000000000000000000000000000000000";
  return std::strcmp(zcert_secret_txt(cert), kNoSecret) != 0;
}

// Accepts names that can become one file name inside clients/: for example "lab-2" passes, while
// "a/b" fails on the slash and "..x" fails on the leading dot.
bool sPlainName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.size() > 64) return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

}  // namespace

std::string aShareKeys_Directory() {
  {
    std::lock_guard<std::mutex> guard(overrideLock);
    // The returned string is built before the guard unlocks, so the copy is taken under the lock.
    if (!overrideDirectory.empty()) return overrideDirectory;
  }
  const char* fromEnvironment = std::getenv(aSHARE_KEYS_ENV);
  return fromEnvironment ? fromEnvironment : "";
}

void aShareKeys_SetDirectory(const char* directory) {
  std::lock_guard<std::mutex> guard(overrideLock);
  overrideDirectory = directory ? directory : "";
}

aErr aShareKeys_LoadClient(const std::string& directory, zcert_t** own, std::string* serverPublic) {
  // Both outputs are required; *own is reset before anything can fail.
  if (!own || !serverPublic) return aErrParam;
  *own = nullptr;
  const std::string serverPath = sJoin(directory, aSHARE_SERVER_CERT);
  const std::string clientPath = sJoin(directory, aSHARE_CLIENT_CERT);
  // Only server.key is required here, because a missing client.key falls back to the server's own
  // pair.
  if (!sExists(serverPath)) return aErrNotFound;
  zcert_t* server = zcert_load(serverPath.c_str());
  if (!server) return aErrParse;
  *serverPublic = zcert_public_txt(server);
  zcert_t* mine = nullptr;
  if (sExists(clientPath)) {
    mine = zcert_load(clientPath.c_str());
    zcert_destroy(&server);
  } else {
    // On the server's own host: its pair serves as the client's.
    mine = server;
  }
  if (!mine) return aErrParse;
  if (!sHasSecret(mine)) {
    zcert_destroy(&mine);
    // With client.key present, a pair without a secret is a parse error; without it, a public-only
    // server.key leaves no usable pair, which is reported as not found.
    return sExists(clientPath) ? aErrParse : aErrNotFound;
  }
  *own = mine;
  return aErrNone;
}

aErr aShareKeys_LoadServer(const std::string& directory, zcert_t** own, bool* created) {
  if (!own || !created) return aErrParam;
  *own = nullptr;
  *created = false;
  const std::string serverPath = sJoin(directory, aSHARE_SERVER_CERT);
  // clients/ is created on every call, including when server.key already exists; zsys_dir_create
  // also makes missing parent directories.
  if (zsys_dir_create("%s/%s", directory.c_str(), aSHARE_CLIENTS_DIR) != 0) return aErrIO;
  if (sExists(serverPath)) {
    zcert_t* cert = zcert_load(serverPath.c_str());
    if (!cert) return aErrParse;
    // A server.key without its secret is never replaced with a new pair; it is reported instead.
    if (!sHasSecret(cert)) {
      zcert_destroy(&cert);
      return aErrParse;
    }
    *own = cert;
    return aErrNone;
  }
  zcert_t* cert = zcert_new();
  if (!cert) return aErrMemory;
  zcert_set_meta(cert, "role", "%s", "linkshare server");
  // zcert_save writes the secret file mode 0600.
  if (zcert_save(cert, serverPath.c_str()) != 0) {
    zcert_destroy(&cert);
    return aErrIO;
  }
  *own = cert;
  *created = true;
  return aErrNone;
}

aErr aShareKeys_MakeClient(const std::string& directory, const std::string& name,
                           const std::string& clientDirectory) {
  if (!sPlainName(name) || clientDirectory.empty()) return aErrParam;
  const std::string serverPath = sJoin(directory, aSHARE_SERVER_CERT);
  if (!sExists(serverPath)) return aErrNotFound;
  const std::string publicPath = sJoin(directory, aSHARE_CLIENTS_DIR) + "/" + name + ".key";
  // Neither an existing registration nor an existing client directory is overwritten.
  if (sExists(publicPath) || sExists(clientDirectory)) return aErrDuplicate;
  zcert_t* server = zcert_load(serverPath.c_str());
  if (!server) return aErrParse;
  zcert_t* client = zcert_new();
  aErr err = client ? aErrNone : aErrMemory;
  if (err == aErrNone) {
    zcert_set_meta(client, "name", "%s", name.c_str());
    // The steps stop at the first failure, and files already written stay; the public key in
    // clients/, which lets the client in, is written last.
    if (zsys_dir_create("%s", clientDirectory.c_str()) != 0 ||
        zcert_save(client, sJoin(clientDirectory, aSHARE_CLIENT_CERT).c_str()) != 0 ||
        zcert_save_public(server, sJoin(clientDirectory, aSHARE_SERVER_CERT).c_str()) != 0 ||
        zsys_dir_create("%s/%s", directory.c_str(), aSHARE_CLIENTS_DIR) != 0 ||
        zcert_save_public(client, publicPath.c_str()) != 0)
      err = aErrIO;
  }
  zcert_destroy(&client);
  zcert_destroy(&server);
  return err;
}
