// Federated login: a GitHub Actions workflow presents its OIDC identity token
// as a Basic password; the first trust binding that accepts the token's
// claims decides the caller's rights, and an unpinned binding is pinned to
// the token's repository ids on first use.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "ghoidc/validator.hpp"
#include "server/auth.hpp"
#include "server/server.hpp"

namespace server {

std::shared_ptr<principal> Server::resolveFederated(std::string_view raw) {
  if (!cfg_.OIDC) return nullptr;

  auto claims = cfg_.OIDC->Validate(raw, base::Now());
  if (!claims) {
    base::Logf("federation: token rejected: {}", claims.error().message());
    return nullptr;
  }
  const ghoidc::Claims& c = *claims;

  auto bindings = cfg_.Store->ListTrustBindings();
  if (!bindings) {
    base::Logf("federation: list bindings: {}", bindings.error().message());
    return nullptr;
  }

  // Bindings come oldest first; the first that accepts the claims decides,
  // even when a later one would grant more.
  std::optional<store::TrustBinding> chosen;
  for (const auto& b : *bindings) {
    if (!b.Matches(c.Repository, c.RepositoryID, c.RepositoryOwnerID, c.Environment)) continue;
    if (b.Pinned()) {
      chosen = b;
      break;
    }
    auto pin = cfg_.Store->PinTrustBinding(b.ID, c.RepositoryID, c.RepositoryOwnerID);
    if (pin) {
      // A failed write leaves the binding unpinned; the login goes on, and
      // the next one tries again.
      if (pin->WriteError) base::Logf("federation: pin binding {}: {}", b.ID, pin->WriteError.message());
      if (pin->Wrote) {
        base::Logf("federation: binding {} pinned to repository_id={} owner_id={} ({})", b.ID, c.RepositoryID,
                   c.RepositoryOwnerID, c.Repository);
      }
      // The login goes on with the binding as it stands under its lock.
      chosen = std::move(pin->Binding);
      break;
    }
    base::Logf("federation: pin binding {}: {}", b.ID, pin.error().message());
    // Another login pinned it to other ids first: it no longer accepts these
    // claims, as for every later login.
    if (base::Is(pin.error(), store::ErrPinnedElsewhere)) continue;
    // A record gone meanwhile goes on as listed, as a failed write does.
    if (base::Is(pin.error(), store::ErrNotFound)) {
      chosen = b;
      break;
    }
    // Without its lock or its record read, the binding cannot be known to
    // accept these ids (another login may be pinning other ones): it does
    // not admit this login.
  }
  if (!chosen) {
    base::Logf("federation: no trust binding matches repository={} id={} env={}", base::Quote(c.Repository),
               base::Quote(c.RepositoryID), base::Quote(c.Environment));
    return nullptr;
  }

  auto p = std::make_shared<principal>();
  p->sub = chosen->PrincipalName();
  p->ownerNS = chosen->Owner;
  p->perms = chosen->Permissions ? *chosen->Permissions : store::Permissions{};
  base::Logf("federation: authenticated {} (binding {}, env={})", p->sub, chosen->ID, base::Quote(c.Environment));
  return p;
}

}  // namespace server
