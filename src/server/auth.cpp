// Caller authentication for the distribution API (trusted proxy reads,
// registry bearer tokens, HTTP Basic credentials), the challenges of its 401
// replies, and the repository read and write guards built on it.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/space.hpp"
#include "base/time.hpp"
#include "server/auth.hpp"
#include "server/server.hpp"
#include "token/jwt.hpp"
#include "token/signer.hpp"

namespace server {

namespace {

constexpr std::string_view kTokenIssuer = "lodestow";

bool hasOuterSpace(std::string_view s) { return base::TrimSpace(s).size() != s.size(); }

// Whether the connection's peer lies in one of the networks; a peer address
// without port is taken whole.
bool peerIsTrusted(const Request& r, const std::vector<base::IPNet>& nets) {
  if (nets.empty()) return false;
  std::string host, port;
  if (!base::SplitHostPort(r.remoteAddr, host, port)) host = r.remoteAddr;
  auto peer = base::ParseIP(host);
  return peer && cidrContains(nets, *peer);
}

}  // namespace

std::string Server::callerIP(const Request& r) const { return server::clientIP(r, cfg_.TrustedProxyCIDRs); }

std::string decodedPath(const Request& r) {
  std::string out;
  if (!PercentDecode(r.rawPath, out)) return r.rawPath;
  return out;
}

std::string logValue(std::string_view v) {
  for (size_t i = 0; i < v.size();) {
    size_t len = 0;
    char32_t c = base::DecodeRune(v, i, len);
    if (c == '"' || c == '\\' || base::IsSpace(c)) return base::Quote(v);
    i += len;
  }
  return std::string(v);
}

std::string forwardedFor(const Request& r) {
  // Field lines of one name form one list, joined as a proxy would join them.
  std::string out;
  bool first = true;
  for (const std::string& v : r.header.Values("X-Forwarded-For")) {
    if (!first) out += ", ";
    out += v;
    first = false;
  }
  return out;
}

std::string clientIP(const Request& r, const std::vector<base::IPNet>& trusted) {
  // Only a trusted proxy's word counts: anyone else could name any address.
  if (!peerIsTrusted(r, trusted)) return r.remoteAddr;
  // Walk the list from its right end, where the proxy next to us wrote the
  // address it saw, past every hop inside the trusted networks; the first
  // untrusted item is the client. An empty item claims nothing and is
  // passed over.
  std::string xff = forwardedFor(r);
  std::string_view rest = xff, last;
  while (!rest.empty()) {
    size_t comma = rest.rfind(',');
    std::string_view item = base::TrimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = rest.substr(0, comma == std::string_view::npos ? 0 : comma);
    if (item.empty()) continue;
    auto ip = base::ParseIP(item);
    // Anything but an address (a proxy's "unknown", a port, a client's
    // invention) ends the walk, since nothing beyond it can be verified; it
    // is quoted, so it cannot pose as further fields of the log line.
    if (!ip) return base::Quote(item);
    last = item;
    if (!cidrContains(trusted, *ip)) return std::string(item);
  }
  // Every item trusted: the leftmost is the farthest hop known.
  if (last.empty()) return r.remoteAddr;
  return std::string(last);
}

base::Result<std::string> bearerToken(const Request& r) {
  std::string v = r.header.Get("Authorization");
  if (v.size() < 7 || v.compare(0, 7, "Bearer ") != 0) return base::Fail(base::Error::New("no bearer token"));
  return v.substr(7);
}

std::optional<BasicCredentials> parseBasicAuth(const Request& r) {
  std::string v = r.header.Get("Authorization");
  static constexpr std::string_view prefix = "Basic ";
  if (v.size() < prefix.size() || !base::EqualFoldASCII(std::string_view(v).substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  auto decoded = base::Base64StdDecode(std::string_view(v).substr(prefix.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string whitespaceHint(std::string_view user, std::string_view password) {
  std::string words;
  if (hasOuterSpace(user)) words = "user-has-whitespace";
  if (hasOuterSpace(password)) {
    if (!words.empty()) words += ",";
    words += "password-has-whitespace";
  }
  if (words.empty()) return "";
  return " hint=" + words;
}

bool cidrContains(const std::vector<base::IPNet>& nets, const base::IPAddr& ip) {
  for (const auto& n : nets) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

bool Server::isTrustedProxySource(const Request& r) const {
  const auto& nets = cfg_.TrustedProxyCIDRs;
  if (!peerIsTrusted(r, nets)) return false;
  std::string xff = forwardedFor(r);
  if (xff.empty()) return false;
  std::string_view v = xff;
  size_t comma = v.rfind(',');
  std::string_view last = base::TrimSpace(comma == std::string_view::npos ? v : v.substr(comma + 1));
  auto client = base::ParseIP(last);
  return client && cidrContains(nets, *client);
}

base::Result<store::Owner> Server::bearerPrincipal(std::string_view tok) const {
  auto claims = token::Verify(tok, cfg_.TokenKey, kTokenIssuer, service(), base::Now());
  if (!claims) return base::Fail(claims.error());
  store::Owner o;
  o.Name = claims->Owner.empty() ? claims->Sub : claims->Owner;
  store::Permissions perms;
  perms.PullScopes.emplace();
  for (const auto& a : claims->Access) {
    if (a.Type != "repository") continue;
    for (const auto& act : a.Actions) {
      if (act == "push") perms.Push = true;
      else if (act == "pull") perms.PullScopes->push_back(a.Name);
    }
  }
  o.Permissions = std::move(perms);
  return o;
}

std::shared_ptr<const store::Owner> Server::basicAuth(const Request& r, std::string& reason) {
  auto creds = parseBasicAuth(r);
  if (!creds) {
    reason = "no-credentials";
    return nullptr;
  }
  const std::string& user = creds->user;
  const std::string& pass = creds->password;

  if (tokenAuthEnabled() && cfg_.OIDC && token::LooksLikeJWT(pass)) {
    auto p = resolveFederated(pass);
    if (!p) {
      reason = "federated-token-rejected";
      return nullptr;
    }
    return std::make_shared<const store::Owner>(p->asOwner());
  }

  auto owner = ownerByPassword(user, pass, reason);
  if (!owner) return nullptr;
  return std::make_shared<const store::Owner>(std::move(*owner));
}

std::optional<store::Owner> Server::ownerByPassword(std::string_view user, std::string_view pass,
                                                    std::string& reason) {
  // A record that is there but cannot be read or decoded is no unknown
  // owner: the operator has a file to look at, and the line says why.
  auto loadFailed = [&](const base::Error& err) {
    if (base::Is(err, store::ErrNotFound) || base::Is(err, store::ErrInvalidName)) {
      reason = "unknown-owner user=" + base::Quote(user) + whitespaceHint(user, pass);
    } else {
      reason = "owner-load-error user=" + base::Quote(user) + " err=" + base::Quote(err.message());
    }
  };
  if (auto known = cfg_.Store->GetOwner(user); !known) {
    loadFailed(known.error());
    return std::nullopt;
  }
  if (!cfg_.Store->CheckPassword(user, pass)) {
    reason = "bad-password user=" + base::Quote(user) + whitespaceHint(user, pass);
    return std::nullopt;
  }
  auto owner = cfg_.Store->GetOwner(user);
  if (!owner) {
    loadFailed(owner.error());
    return std::nullopt;
  }
  return std::move(*owner);
}

void Server::writeChallenges(ResponseWriter& w, std::string_view scope) const {
  if (tokenAuthEnabled()) {
    std::string v = "Bearer realm=" + base::Quote(cfg_.PublicURL + "/token") + ",service=" + base::Quote(service());
    if (!scope.empty()) v += ",scope=" + base::Quote(scope) + ",error=" + base::Quote("insufficient_scope");
    w.Header().Add("WWW-Authenticate", v);
  }
  w.Header().Add("WWW-Authenticate", "Basic realm=\"registry\"");
}

Handler Server::requireOwnerAuth(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    // A read relayed by a trusted proxy for a trusted client needs no credentials.
    if ((r.method == "GET" || r.method == "HEAD") && isTrustedProxySource(r)) {
      next(w, r);
      return;
    }

    if (auto tok = bearerToken(r); tok && tokenAuthEnabled()) {
      auto owner = bearerPrincipal(*tok);
      if (!owner) {
        base::Logf("auth failed: reason=bad-bearer-token err={} ip={} method={} path={}",
                   base::Quote(owner.error().message()), callerIP(r), r.method,
                   logValue(decodedPath(r)));
        writeChallenges(w, "");
        writeError(w, 401, "UNAUTHORIZED", "authentication required");
        return;
      }
      contextWithOwner(r, std::make_shared<const store::Owner>(std::move(*owner)));
      contextWithBearer(r);
      next(w, r);
      return;
    }

    std::string reason;
    auto owner = basicAuth(r, reason);
    if (!owner) {
      base::Logf("auth failed: reason={} ip={} method={} path={}", reason, callerIP(r),
                 r.method, logValue(decodedPath(r)));
      writeChallenges(w, "");
      writeError(w, 401, "UNAUTHORIZED", "authentication required");
      return;
    }
    contextWithOwner(r, std::move(owner));
    next(w, r);
  };
}

Handler Server::requireOwnerRead(Handler next) {
  return requireOwnerAuth([this, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto owner = ownerFromContext(r);
    std::string repoOwner = r.PathValue("owner"), repoName = r.PathValue("name");
    if (store::Owner::CanPull(owner.get(), repoOwner, repoName)) {
      next(w, r);
      return;
    }
    // CanPull admits every request without owner record, so there is one here.
    base::Logf("pull denied: user={} repo={} ip={}", base::Quote(owner ? owner->Name : ""),
               logValue(repoOwner + "/" + repoName), callerIP(r));
    if (isBearerAuth(r)) {
      writeChallenges(w, fmt::format("repository:{}/{}:pull", repoOwner, repoName));
      writeError(w, 401, "UNAUTHORIZED", "insufficient scope for this repository");
      return;
    }
    writeError(w, 403, "DENIED", "not authorized to pull this repository");
  });
}

Handler Server::requireOwnerWrite(Handler next) {
  return requireOwnerAuth([this, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto owner = ownerFromContext(r);
    if (!owner) {
      // Only a trusted read comes without owner record, and no write route serves GET or HEAD.
      writeError(w, 401, "UNAUTHORIZED", "authentication required");
      return;
    }
    std::string target = r.PathValue("owner");
    if (!target.empty() && target != owner->Name) {
      base::Logf("write denied: user={} reason=namespace-mismatch target={} ip={} path={}", base::Quote(owner->Name),
                 logValue(target), callerIP(r), logValue(decodedPath(r)));
      denyWrite(w, r, "cannot write to another owner's namespace");
      return;
    }
    if (!store::Owner::CanPush(owner.get())) {
      base::Logf("write denied: user={} reason=pull-only-credential ip={} path={}", base::Quote(owner->Name),
                 callerIP(r), logValue(decodedPath(r)));
      denyWrite(w, r, "this credential is not permitted to push");
      return;
    }
    next(w, r);
  });
}

void Server::denyWrite(ResponseWriter& w, Request& r, std::string_view message) const {
  if (!isBearerAuth(r)) {
    writeError(w, 403, "DENIED", message);
    return;
  }
  std::string repoOwner = r.PathValue("owner"), repoName = r.PathValue("name");
  if (!repoOwner.empty() && !repoName.empty()) {
    writeChallenges(w, fmt::format("repository:{}/{}:pull,push", repoOwner, repoName));
  } else {
    writeChallenges(w, "");
  }
  writeError(w, 401, "UNAUTHORIZED", message);
}

}  // namespace server
