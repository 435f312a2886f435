// The registry's HTTP face: configuration, the route table with its guard
// chains, the reply helpers and every handler.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cidr.hpp"
#include "base/error.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "store/store.hpp"
#include "token/jwt.hpp"

namespace ghoidc {
class Validator;
}

namespace server {

// Filled once by the process entry; never changed afterwards.
struct Config {
  std::string Addr;
  std::string AdminToken;  // empty: the management API is off
  std::shared_ptr<store::Store> Store;
  std::vector<base::IPNet> TrustedProxyCIDRs;
  std::string PublicURL;  // empty: token service and federation are off
  token::Key TokenKey;    // the ECDSA P-256 signing key (empty without a public URL)
  std::string TokenKid;
  std::shared_ptr<ghoidc::Validator> OIDC;  // absent without a public URL
};

// Request-context entries left by the authentication guard.
void contextWithOwner(Request& r, std::shared_ptr<const store::Owner> owner);
std::shared_ptr<const store::Owner> ownerFromContext(const Request& r);
void contextWithBearer(Request& r);
bool isBearerAuth(const Request& r);

// The OCI error reply: "Content-Type: application/json", the status, then
// {"errors":[{"code":…,"message":…}]} and a newline.
void writeError(ResponseWriter& w, int status, std::string_view code, std::string_view message);
// A JSON success reply: "Content-Type: application/json", the status, the
// encoded value (as produced by base::JsonWriter, compact) and a newline.
void writeJSON(ResponseWriter& w, int status, std::string_view json);

class Server {
 public:
  explicit Server(Config cfg);

  // Serves plain HTTP/1.1 on cfg.Addr until the listener fails.
  base::Error ListenAndServe(std::function<void(const std::string&)> onListen = {});
  void ServeHTTP(ResponseWriter& w, Request& r);

  const Config& config() const { return cfg_; }

 private:
  void routes();
  // Wraps a member handler into a router handler.
  Handler bind(void (Server::*h)(ResponseWriter&, Request&));

  Config cfg_;
  Router mux_;

 public:
  // ---- base and health (server.cpp) ----
  void handleV2Base(ResponseWriter& w, Request& r);
  void handleHealth(ResponseWriter& w, Request& r);

  // ---- caller authentication and guards (auth.cpp) ----
  Handler requireOwnerAuth(Handler next);
  Handler requireOwnerRead(Handler next);
  Handler requireOwnerWrite(Handler next);

  // ---- token endpoint and federated login (token.cpp, federated.cpp) ----
  void handleToken(ResponseWriter& w, Request& r);

  // ---- distribution API: catalogue, tags, manifests, referrers (registry.cpp) ----
  void handleCatalog(ResponseWriter& w, Request& r);
  void handleTagsList(ResponseWriter& w, Request& r);
  void handleManifestGet(ResponseWriter& w, Request& r);
  void handleManifestPut(ResponseWriter& w, Request& r);
  void handleManifestDelete(ResponseWriter& w, Request& r);
  void handleReferrers(ResponseWriter& w, Request& r);

  // ---- distribution API: blobs and uploads (blobs.cpp) ----
  void handleBlobHead(ResponseWriter& w, Request& r);
  void handleBlobGet(ResponseWriter& w, Request& r);
  void handleBlobDelete(ResponseWriter& w, Request& r);
  void handleUploadStart(ResponseWriter& w, Request& r);
  void handleUploadPatch(ResponseWriter& w, Request& r);
  void handleUploadPut(ResponseWriter& w, Request& r);
  void handleUploadAbort(ResponseWriter& w, Request& r);

  // ---- management API: admin guard, owners, repositories, tags, gc (mgmt.cpp) ----
  Handler requireAdmin(Handler next);
  void handleMgmtOwnersList(ResponseWriter& w, Request& r);
  void handleMgmtOwnerCreate(ResponseWriter& w, Request& r);
  void handleMgmtOwnerGet(ResponseWriter& w, Request& r);
  void handleMgmtOwnerDelete(ResponseWriter& w, Request& r);
  void handleMgmtOwnerPassword(ResponseWriter& w, Request& r);
  void handleMgmtOwnerPermissions(ResponseWriter& w, Request& r);
  void handleMgmtReposList(ResponseWriter& w, Request& r);
  void handleMgmtRepoDelete(ResponseWriter& w, Request& r);
  void handleMgmtTagsList(ResponseWriter& w, Request& r);
  void handleMgmtTagDelete(ResponseWriter& w, Request& r);
  void handleMgmtGC(ResponseWriter& w, Request& r);

  // ---- management API: trust bindings (mgmt_federation.cpp) ----
  void handleMgmtFederationList(ResponseWriter& w, Request& r);
  void handleMgmtFederationCreate(ResponseWriter& w, Request& r);
  void handleMgmtFederationGet(ResponseWriter& w, Request& r);
  void handleMgmtFederationDelete(ResponseWriter& w, Request& r);
};

// The service name of a public URL: its host part with the port, if any
// (IPv6 literals keep their brackets), or the whole URL when it cannot be
// parsed or has no host. Audience of registry and OIDC tokens alike.
std::string serviceName(std::string_view publicURL);

// Builds the server with every route registered.
std::shared_ptr<Server> New(Config cfg);

}  // namespace server
