/*
 * Builds the registry's HTTP server and its shared reply helpers. The constructor fills the router
 * once, and ListenAndServe hands every request to ServeHTTP with the configured header, send and
 * body timeouts. ServeHTTP wraps the writer so that failures are logged and the base headers are
 * set, then dispatches through the router. Each route chains a guard (owner authentication,
 * repository read or write, or admin) around a member handler bound by bind. The context accessors
 * carry the authenticated owner and the bearer flag from those guards to the handlers.
 */
#include "server/server.hpp"

#include <boost/url/parse.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "server/auth.hpp"

namespace server {

void contextWithOwner(Request& r, std::shared_ptr<const store::Owner> owner) { r.ctx.owner = std::move(owner); }

std::shared_ptr<const store::Owner> ownerFromContext(const Request& r) { return r.ctx.owner; }

void contextWithBearer(Request& r) { r.ctx.bearer = true; }

bool isBearerAuth(const Request& r) { return r.ctx.bearer; }

void writeError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  // Only a 5xx records the message as the failure cause, which the log line set up in ServeHTTP
  // reports; 4xx refusals log nothing here.
  if (status >= 500) noteFailureCause(w, message);
  base::JsonWriter j;
  j.BeginObject().Key("errors").BeginArray().BeginObject();
  j.Member("code", code).Member("message", message);
  j.EndObject().EndArray().EndObject();
  writeJSON(w, status, j.str());
}

void writeJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body;
  // One allocation holds the JSON and its trailing newline, so the body goes out in a single
  // Write.
  body.reserve(json.size() + 1);
  body.append(json).push_back('\n');
  w.Write(body);
}

std::string serviceName(std::string_view publicURL) {
  auto u = boost::urls::parse_uri_reference(publicURL);
  // A string that fails to parse, or a reference without an authority, such as a bare path, yields
  // the whole input unchanged.
  if (!u || !u->has_authority()) return std::string(publicURL);
  std::string host(u->encoded_host_and_port());
  if (u->encoded_host().empty()) return std::string(publicURL);
  return host;
}

// Routes are registered here and nowhere else, so a constructed Server is ready to serve.
Server::Server(Config cfg) : cfg_(std::move(cfg)) { routes(); }

std::shared_ptr<Server> New(Config cfg) { return std::make_shared<Server>(std::move(cfg)); }

base::Error Server::ListenAndServe(std::function<void(const std::string&)> onListen) {
  // The handler captures this, so the Server must outlive the listener loop.
  return server::ListenAndServe(
      cfg_.Addr, [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); }, std::move(onListen),
      Timeouts{.header = cfg_.HeaderTimeout, .send = cfg_.SendTimeout, .body = cfg_.BodyTimeout});
}

namespace {

// The headers every reply starts with.
const Headers& baseHeaders() {
  // A function-local static is built once, on first use, and is shared by every reply after that.
  static const Headers h = [] {
    Headers b;
    b.Set("Docker-Distribution-Api-Version", "registry/2.0");
    // Stored content keeps the media type it was pushed with; no browser may
    // read it as anything else (a manifest sent as text/html stays inert).
    b.Set("X-Content-Type-Options", "nosniff");
    return b;
  }();
  return h;
}

}  // namespace

void Server::ServeHTTP(ResponseWriter& w, Request& r) {
  // A failure of the server's own is the operator's business: every 5xx
  // reply, and every reply cut short by an exception, leaves one line with
  // the request, the status sent and the cause (never the query, nor any
  // header: they may hold credentials).
  WatchedReply watched(w, [this, &r](int status, const std::string& cause) {
    base::Logf("request failed: status={} method={} path={} ip={} err={}", status, logValue(r.method),
               logValue(decodedPath(r)), callerIP(r), base::Quote(cause));
  });
  // The router runs inside the watched writer, so exceptions and 5xx statuses from any guard or
  // handler reach the logging callback above.
  watched.Serve([this](ResponseWriter& w, Request& r) { mux_.ServeHTTP(w, r); }, r, baseHeaders());
}

// The returned handler captures this, so every route depends on the Server staying alive.
Handler Server::bind(void (Server::*h)(ResponseWriter&, Request&)) {
  return [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); };
}

void Server::routes() {
  auto& m = mux_;
  // The base endpoint and the catalogue need only an authenticated owner. Repository routes use
  // the read or write guard by method, the token and health endpoints are unguarded, and every
  // _mgmt route needs the admin guard.
  m.Handle("GET /v2/{$}", requireOwnerAuth(bind(&Server::handleV2Base)));
  m.Handle("GET /v2/_catalog", requireOwnerAuth(bind(&Server::handleCatalog)));
  m.Handle("GET /v2/{owner}/{name}/tags/list", requireOwnerRead(bind(&Server::handleTagsList)));
  m.Handle("GET /v2/{owner}/{name}/manifests/{ref}", requireOwnerRead(bind(&Server::handleManifestGet)));
  // HEAD shares the GET handler, which has to tell the two apart itself.
  m.Handle("HEAD /v2/{owner}/{name}/manifests/{ref}", requireOwnerRead(bind(&Server::handleManifestGet)));
  m.Handle("PUT /v2/{owner}/{name}/manifests/{ref}", requireOwnerWrite(bind(&Server::handleManifestPut)));
  m.Handle("DELETE /v2/{owner}/{name}/manifests/{ref}", requireOwnerWrite(bind(&Server::handleManifestDelete)));
  m.Handle("GET /v2/{owner}/{name}/referrers/{digest}", requireOwnerRead(bind(&Server::handleReferrers)));
  m.Handle("GET /v2/{owner}/{name}/blobs/{digest}", requireOwnerRead(bind(&Server::handleBlobGet)));
  m.Handle("HEAD /v2/{owner}/{name}/blobs/{digest}", requireOwnerRead(bind(&Server::handleBlobHead)));
  m.Handle("DELETE /v2/{owner}/{name}/blobs/{digest}", requireOwnerWrite(bind(&Server::handleBlobDelete)));
  m.Handle("POST /v2/{owner}/{name}/blobs/uploads/", requireOwnerWrite(bind(&Server::handleUploadStart)));
  m.Handle("PATCH /v2/{owner}/{name}/blobs/uploads/{id}", requireOwnerWrite(bind(&Server::handleUploadPatch)));
  m.Handle("PUT /v2/{owner}/{name}/blobs/uploads/{id}", requireOwnerWrite(bind(&Server::handleUploadPut)));
  m.Handle("DELETE /v2/{owner}/{name}/blobs/uploads/{id}", requireOwnerWrite(bind(&Server::handleUploadAbort)));
  m.Handle("GET /token", bind(&Server::handleToken));
  m.Handle("GET /_mgmt/health", bind(&Server::handleHealth));
  m.Handle("GET /_mgmt/owners", requireAdmin(bind(&Server::handleMgmtOwnersList)));
  m.Handle("POST /_mgmt/owners", requireAdmin(bind(&Server::handleMgmtOwnerCreate)));
  m.Handle("GET /_mgmt/owners/{name}", requireAdmin(bind(&Server::handleMgmtOwnerGet)));
  m.Handle("DELETE /_mgmt/owners/{name}", requireAdmin(bind(&Server::handleMgmtOwnerDelete)));
  m.Handle("PUT /_mgmt/owners/{name}/password", requireAdmin(bind(&Server::handleMgmtOwnerPassword)));
  m.Handle("PUT /_mgmt/owners/{name}/permissions", requireAdmin(bind(&Server::handleMgmtOwnerPermissions)));
  m.Handle("GET /_mgmt/repos", requireAdmin(bind(&Server::handleMgmtReposList)));
  m.Handle("DELETE /_mgmt/repos/{owner}/{name}", requireAdmin(bind(&Server::handleMgmtRepoDelete)));
  m.Handle("GET /_mgmt/repos/{owner}/{name}/tags", requireAdmin(bind(&Server::handleMgmtTagsList)));
  m.Handle("DELETE /_mgmt/repos/{owner}/{name}/tags/{tag}", requireAdmin(bind(&Server::handleMgmtTagDelete)));
  m.Handle("POST /_mgmt/gc", requireAdmin(bind(&Server::handleMgmtGC)));
  m.Handle("GET /_mgmt/federation", requireAdmin(bind(&Server::handleMgmtFederationList)));
  m.Handle("POST /_mgmt/federation", requireAdmin(bind(&Server::handleMgmtFederationCreate)));
  m.Handle("GET /_mgmt/federation/{id}", requireAdmin(bind(&Server::handleMgmtFederationGet)));
  m.Handle("DELETE /_mgmt/federation/{id}", requireAdmin(bind(&Server::handleMgmtFederationDelete)));
}

// Reached only past the authentication guard, so a bare 200 confirms the credentials.
void Server::handleV2Base(ResponseWriter& w, Request&) { w.WriteHeader(200); }

// No status is set explicitly, and the route has no guard, so this answers without credentials.
void Server::handleHealth(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "application/json");
  w.Write("{\"status\":\"ok\"}\n");
}

}  // namespace server
