// The token endpoint: Basic credentials (an owner's password or a GitHub
// Actions identity token) in, a short-lived ES256 registry token out, with the
// requested repository access cut down to what the caller may do. Refused
// credentials are logged like those of the Basic road.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "server/auth.hpp"
#include "server/server.hpp"
#include "token/jwt.hpp"
#include "token/signer.hpp"

namespace server {

namespace {

// The issuer claim of every token this endpoint mints.
constexpr std::string_view kTokenIssuer = "lodestow";
// Refusals here challenge only for Basic, since this endpoint takes Basic credentials and nothing
// else.
constexpr std::string_view kTokenRealmChallenge = "Basic realm=\"registry-token\"";

}  // namespace

// Only the name and permissions are filled: that is all the CanPull and CanPush checks in
// grantAccess are given.
store::Owner principal::asOwner() const {
  store::Owner o;
  o.Name = ownerNS;
  o.Permissions = perms;
  return o;
}

// Both are needed: the public URL gives the service name used as the audience, and the key signs
// the token.
bool Server::tokenAuthEnabled() const { return !cfg_.PublicURL.empty() && static_cast<bool>(cfg_.TokenKey); }

std::string Server::service() const { return serviceName(cfg_.PublicURL); }

std::shared_ptr<principal> Server::resolvePrincipal(std::string_view user, std::string_view password,
                                                    std::string& reason) {
  // An identity token decides alone; it is never compared as a password.
  if (tokenAuthEnabled() && cfg_.OIDC && token::LooksLikeJWT(password)) {
    // A rejected identity token never falls back to a password check, even when the user name is a
    // real owner.
    auto p = resolveFederated(password);
    if (!p) reason = "federated-token-rejected";
    return p;
  }

  auto owner = ownerByPassword(user, password, reason);
  if (!owner) return nullptr;
  // For a password login the subject and the namespace are both the owner's name.
  auto p = std::make_shared<principal>();
  p->sub = owner->Name;
  p->ownerNS = owner->Name;
  p->perms = owner->Permissions;
  return p;
}

// Example: "repository:acme/app:pull,push" gives name "acme/app" and actions pull and push.
// Because the last colon splits off the actions, "repository:host:5000/app:pull" keeps
// "host:5000/app" as the name.
std::vector<token::Access> parseScopes(const Request& r) {
  std::vector<token::Access> out;
  for (const std::string& scope : r.QueryValues("scope")) {
    std::string_view s = scope;
    size_t first = s.find(':');
    size_t last = s.rfind(':');
    // Skips a scope with no colon or just one, which has no type, name and actions all present.
    if (first == std::string_view::npos || first == last) continue;
    if (s.substr(0, first) != "repository") continue;
    std::string_view name = s.substr(first + 1, last - first - 1);
    std::string_view actions = s.substr(last + 1);
    if (name.empty() || actions.empty()) continue;

    token::Access a;
    a.Type = "repository";
    a.Name = std::string(name);
    // Actions other than pull and push are dropped, so "pull,delete" becomes [pull]. Repeats are
    // kept, and empty pieces from ",," match nothing.
    for (;;) {
      size_t comma = actions.find(',');
      std::string_view act = actions.substr(0, comma);
      if (act == "pull" || act == "push") a.Actions.emplace_back(act);
      if (comma == std::string_view::npos) break;
      actions.remove_prefix(comma + 1);
    }
    if (a.Actions.empty()) continue;
    out.push_back(std::move(a));
  }
  return out;
}

// Requested order is kept. An entry whose name is not a valid repository, or that ends up with no
// action granted, is left out. An empty result still yields a token in handleToken.
std::vector<token::Access> grantAccess(const principal& p, const std::vector<token::Access>& requested) {
  std::vector<token::Access> granted;
  store::Owner owner = p.asOwner();
  for (const auto& req : requested) {
    auto repo = store::ParseRepo(req.Name);
    if (!repo) continue;
    const auto& [repoOwner, repoName] = *repo;
    token::Access a;
    a.Type = "repository";
    a.Name = req.Name;
    for (const auto& act : req.Actions) {
      if (act == "pull") {
        // Pull follows CanPull on the repository's owner and name, so it may be granted outside
        // the caller's own namespace.
        if (store::Owner::CanPull(&owner, repoOwner, repoName)) a.Actions.push_back(act);
      } else if (act == "push") {
        // Push is granted only inside the caller's own namespace, and only with the push
        // permission.
        if (repoOwner == p.ownerNS && store::Owner::CanPush(&owner)) a.Actions.push_back(act);
      }
    }
    if (!a.Actions.empty()) granted.push_back(std::move(a));
  }
  return granted;
}

void Server::handleToken(ResponseWriter& w, Request& r) {
  if (!tokenAuthEnabled()) {
    writeError(w, 501, "UNSUPPORTED", "token auth is not configured (REGISTRY_PUBLIC_URL unset)");
    return;
  }
  std::string svc = r.Query("service");
  // The service parameter is optional, but when given it must match the configured service name
  // exactly.
  if (!svc.empty() && svc != service()) {
    writeError(w, 400, "DENIED", "unknown service");
    return;
  }
  // A refusal is logged in the line of the Basic road, so that password
  // guessing here is as visible as there; the password never is.
  auto refused = [&](std::string_view reason) {
    base::Logf("auth failed: reason={} ip={} method={} path={}", reason, callerIP(r),
               r.method, logValue(decodedPath(r)));
  };
  auto creds = parseBasicAuth(r);
  if (!creds) {
    refused("no-credentials");
    w.Header().Set("WWW-Authenticate", kTokenRealmChallenge);
    writeError(w, 401, "UNAUTHORIZED", "authentication required");
    return;
  }
  std::string reason;
  auto p = resolvePrincipal(creds->user, creds->password, reason);
  if (!p) {
    refused(reason);
    w.Header().Set("WWW-Authenticate", kTokenRealmChallenge);
    writeError(w, 401, "UNAUTHORIZED", "invalid credentials");
    return;
  }
  // The token carries only the access that survived grantAccess, never the raw request.
  std::vector<token::Access> access = grantAccess(*p, parseScopes(r));
  auto minted = token::Mint(cfg_.TokenKey, cfg_.TokenKid, kTokenIssuer, service(), p->sub, p->ownerNS, access,
                            base::Now());
  if (!minted) {
    // Recording the cause makes the 500's log line carry it, while the client sees only a generic
    // message.
    noteFailureCause(w, minted.error().message());
    writeError(w, 500, "UNSUPPORTED", "token minting failed");
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  // The same token is written under both "access_token" and "token", so a client reading either
  // name finds it.
  j.Member("access_token", minted->token);
  j.MemberInt("expires_in", minted->expiresIn);
  j.Member("issued_at", base::FormatRFC3339(minted->issuedAt));
  j.Member("token", minted->token);
  j.EndObject();
  writeJSON(w, 200, j.str());
}

}  // namespace server
