// The registry's HTTP face: configuration, the route table with its guard
// chains, the reply helpers and every handler.
#pragma once

#include <chrono>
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
  // How long a request header may take to arrive whole, from the accept or
  // from the end of the previous reply (tests shorten it).
  std::chrono::milliseconds HeaderTimeout = kHeaderTimeout;
  // How long a reply may make no progress before its connection ends (tests
  // shorten it).
  std::chrono::milliseconds SendTimeout = kSendTimeout;
  // How long a request body read may wait for its next byte before its
  // connection ends (tests shorten it).
  std::chrono::milliseconds BodyTimeout = kBodyTimeout;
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
  // The caller's address for log lines: server::clientIP with the trusted networks.
  std::string callerIP(const Request& r) const;
  // A GET or HEAD relayed by a trusted proxy for a client that is trusted too.
  bool isTrustedProxySource(const Request& r) const;
  // The owner record a registry bearer token stands for, or its verification error.
  base::Result<store::Owner> bearerPrincipal(std::string_view tok) const;
  // The caller of HTTP Basic credentials, or null with the refusal reason in `reason`.
  std::shared_ptr<const store::Owner> basicAuth(const Request& r, std::string& reason);
  // The owner whose name and password these are, or nothing with the refusal
  // reason in `reason` (Basic road and token endpoint alike).
  std::optional<store::Owner> ownerByPassword(std::string_view user, std::string_view pass, std::string& reason);
  // Adds the challenges of a 401: Bearer (when tokens are on, scoped when
  // `scope` is non-empty), then Basic.
  void writeChallenges(ResponseWriter& w, std::string_view scope) const;
  // The refusal of a write: 403 "DENIED", or 401 with a scoped challenge for a bearer caller.
  void denyWrite(ResponseWriter& w, Request& r, std::string_view message) const;

  // ---- token endpoint and federated login (token.cpp, federated.cpp) ----
  void handleToken(ResponseWriter& w, Request& r);
  // A public URL and a signing key are configured.
  bool tokenAuthEnabled() const;
  // The service name: audience of registry tokens and "service" of challenges.
  std::string service() const;
  // The identity of Basic credentials at the token endpoint; null when they
  // do not resolve, with the refusal reason of the Basic road in `reason`.
  // (server::principal is defined in server/auth.hpp.)
  std::shared_ptr<struct principal> resolvePrincipal(std::string_view user, std::string_view password,
                                                     std::string& reason);
  // The identity of a GitHub Actions OIDC token through the first matching
  // trust binding; null when the login fails (the cause is logged).
  std::shared_ptr<struct principal> resolveFederated(std::string_view raw);

  // ---- distribution API: catalogue, tags, manifests, referrers (registry.cpp) ----
  void handleCatalog(ResponseWriter& w, Request& r);
  void handleTagsList(ResponseWriter& w, Request& r);
  void handleManifestGet(ResponseWriter& w, Request& r);
  void handleManifestPut(ResponseWriter& w, Request& r);
  void handleManifestDelete(ResponseWriter& w, Request& r);
  void handleReferrers(ResponseWriter& w, Request& r);

  // The body of a referrers reply: an OCI image index listing the referring
  // manifests' descriptors.
  struct ociReferrersIndex {
    int SchemaVersion = 2;
    std::string MediaType = "application/vnd.oci.image.index.v1+json";
    std::vector<store::Descriptor> Manifests;  // written as [] when empty

    // Compact JSON in member order, without a final newline.
    std::string Encode() const;
  };

  // ---- distribution API: blobs and uploads (blobs.cpp) ----
  void handleBlobHead(ResponseWriter& w, Request& r);
  void handleBlobGet(ResponseWriter& w, Request& r);
  void handleBlobDelete(ResponseWriter& w, Request& r);
  void handleUploadStart(ResponseWriter& w, Request& r);
  void handleUploadPatch(ResponseWriter& w, Request& r);
  void handleUploadPut(ResponseWriter& w, Request& r);
  void handleUploadAbort(ResponseWriter& w, Request& r);

  // Owner and name of a repository route. Either breaking the name rule, or
  // being "." or "..", answers 400 "NAME_INVALID" "invalid repository name"
  // and clears `ok`; the caller then returns at once.
  struct RepoParts {
    std::string owner;
    std::string name;
    bool ok = false;
  };
  static RepoParts repoParts(ResponseWriter& w, const Request& r);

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

// The management API's JSON views of an owner (no password hash; "createdAt"
// in whole seconds) and of a trust binding (its record plus "pinned").
std::string ownerView(const store::Owner& o);
std::string bindingView(const store::TrustBinding& b);

// Management request bodies are small JSON documents: at most this many
// bytes are read. A larger body is ErrBodyTooLarge, answered 413.
inline constexpr size_t kMaxMgmtBody = size_t(1) << 20;
inline const base::Error ErrBodyTooLarge = base::Errorf("request body exceeds {} bytes", kMaxMgmtBody);
// Reads a management request body: up to the limit, then one byte more when
// the body's length was not declared, to tell whether it goes on. A body
// that ends short of its declared length is a read error.
base::Result<std::string> readMgmtBody(Request& r);
// Answers a body that readMgmtBody refused: 413 with the JSON error envelope
// when it was too large, else 400 with the reason as plain text.
void refuseMgmtBody(ResponseWriter& w, const base::Error& err);

// Builds the server with every route registered.
std::shared_ptr<Server> New(Config cfg);

}  // namespace server
