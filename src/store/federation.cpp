// Trust bindings: record files in "federation", one per binding id, and the
// rules by which a binding accepts a token's claims.

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/fs.hpp"
#include "store/dirs.hpp"
#include "store/locks.hpp"
#include "store/store.hpp"

namespace store {

// ---- rules ----

bool validBindingID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool TrustBinding::Matches(std::string_view repository, std::string_view repositoryID,
                           std::string_view repositoryOwnerID, std::string_view environment) const {
  if (Pinned()) {
    if (repositoryID != RepositoryID) return false;
    if (!RepositoryOwnerID.empty() && repositoryOwnerID != RepositoryOwnerID) return false;
  } else if (!equalFold(repository, Repository)) {
    return false;
  }
  if (!Environment.empty() && environment != Environment) return false;
  return true;
}

std::string TrustBinding::PrincipalName() const { return "fed:" + toLowerUnicode(Repository); }

// ---- encoding ----

void encodeTrustBinding(base::JsonWriter& w, const TrustBinding& b, bool withPinned) {
  w.BeginObject();
  w.Member("id", b.ID);
  if (!b.Description.empty()) w.Member("description", b.Description);
  w.Member("issuer", b.Issuer);
  w.Member("repository", b.Repository);
  if (!b.RepositoryID.empty()) w.Member("repositoryId", b.RepositoryID);
  if (!b.RepositoryOwnerID.empty()) w.Member("repositoryOwnerId", b.RepositoryOwnerID);
  if (!b.Environment.empty()) w.Member("environment", b.Environment);
  if (!b.Owner.empty()) w.Member("owner", b.Owner);
  w.Key("permissions");
  if (b.Permissions) {
    encodePermissions(w, *b.Permissions);
  } else {
    w.Null();
  }
  w.Member("createdAt", formatRecordTime(b.CreatedAt));
  if (!b.CreatedBy.empty()) w.Member("createdBy", b.CreatedBy);
  if (withPinned) w.MemberBool("pinned", b.Pinned());
  w.EndObject();
}

std::string encodeTrustBindingRecord(const TrustBinding& b) {
  base::JsonWriter w(2);
  encodeTrustBinding(w, b);
  return w.take();
}

base::Result<TrustBinding> decodeTrustBinding(const boost::json::value& v) {
  auto obj = base::json::AsObject(v, "store.TrustBinding");
  if (!obj) return base::Fail(obj.error());
  const auto& o = **obj;
  constexpr std::string_view what = "TrustBinding";
  TrustBinding b;
  struct Field {
    std::string_view key;
    std::string* out;
  };
  const Field fields[] = {
      {"id", &b.ID},
      {"description", &b.Description},
      {"issuer", &b.Issuer},
      {"repository", &b.Repository},
      {"repositoryId", &b.RepositoryID},
      {"repositoryOwnerId", &b.RepositoryOwnerID},
      {"environment", &b.Environment},
      {"owner", &b.Owner},
      {"createdBy", &b.CreatedBy},
  };
  for (const auto& f : fields) {
    if (auto err = base::json::GetString(o, what, f.key, *f.out)) return base::Fail(err);
  }
  if (const auto* p = base::json::Find(o, "permissions"); p && !p->is_null()) {
    auto perms = decodePermissions(*p, "TrustBinding.permissions");
    if (!perms) return base::Fail(perms.error());
    b.Permissions = std::move(*perms);
  }
  if (auto err = getRecordTime(o, what, "createdAt", b.CreatedAt)) return base::Fail(err);
  return b;
}

base::Result<TrustBinding> decodeTrustBindingRecord(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  return decodeTrustBinding(*v);
}

// ---- store operations ----

base::Result<TrustBinding> Store::CreateTrustBinding(const TrustBinding& b) const {
  if (b.Repository.empty() || std::count(b.Repository.begin(), b.Repository.end(), '/') != 1) {
    return base::Fail(ErrInvalidName);
  }
  if (!b.Permissions) return base::Fail(base::Error::New("trust binding requires an explicit permissions block"));
  if (b.Permissions->Push) {
    if (b.Owner.empty()) return base::Fail(base::Error::New("push bindings require an owner namespace"));
    if (!validOwnerName(b.Owner)) return base::Fail(ErrInvalidName);
  }
  if (b.Issuer.empty()) return base::Fail(base::Error::New("trust binding requires an issuer"));
  auto id = randomID();
  if (!id) return base::Fail(id.error());
  TrustBinding stored = b;
  stored.ID = std::move(*id);
  stored.CreatedAt = base::Now();
  if (auto err = writeFileAtomic(bindingPath(stored.ID), encodeTrustBindingRecord(stored), 0600)) {
    return base::Fail(err);
  }
  return stored;
}

base::Result<TrustBinding> Store::GetTrustBinding(std::string_view id) const {
  if (!validBindingID(id)) return base::Fail(ErrInvalidName);
  auto data = readFile(bindingPath(id));
  if (!data) return base::Fail(data.error());
  return decodeTrustBindingRecord(*data);
}

base::Result<std::vector<TrustBinding>> Store::ListTrustBindings() const {
  // The directory of the binding records, cleaned like the record paths.
  std::string dir = bindingPath("x");
  dir.resize(dir.size() - std::string_view("/x.json").size());
  std::vector<TrustBinding> out;
  auto ids = recordNames(dir);
  if (!ids) {
    if (base::IsNotExist(ids.error())) return out;
    return base::Fail(ids.error());
  }
  for (const auto& id : *ids) {
    auto b = GetTrustBinding(id);
    if (b) {
      out.push_back(std::move(*b));
      continue;
    }
    // Removed meanwhile, or a record that holds no binding: left out. A
    // record that cannot be read fails the list, which would otherwise hide
    // a binding that is there.
    if (base::Is(b.error(), ErrNotFound) || base::Is(b.error(), ErrInvalidName) || b.error().errnum() == 0) continue;
    return base::Fail(b.error());
  }
  std::sort(out.begin(), out.end(), [](const TrustBinding& x, const TrustBinding& y) {
    if (x.CreatedAt != y.CreatedAt) return x.CreatedAt < y.CreatedAt;
    return x.ID < y.ID;
  });
  return out;
}

base::Error Store::DeleteTrustBinding(std::string_view id) const {
  if (!validBindingID(id)) return ErrInvalidName;
  // A pin reads a binding and writes the whole record back; both run under
  // the record's lock, so a pin that waited for a delete finds it gone.
  return detail::removeRecord(bindingPath(id));
}

base::Result<PinResult> Store::PinTrustBinding(std::string_view id, std::string_view repositoryID,
                                               std::string_view repositoryOwnerID) const {
  if (!validBindingID(id)) return base::Fail(ErrInvalidName);
  PinResult out;
  auto pin = [&](std::string_view data) -> base::Result<std::optional<std::string>> {
    auto b = decodeTrustBindingRecord(data);
    if (!b) return base::Fail(b.error());
    out.Binding = std::move(*b);
    TrustBinding& held = out.Binding;
    if (held.Pinned()) {
      // A pin is never replaced. Another login pinned it first: these ids
      // either are the pinned ones or are refused, as by every later login.
      bool same = held.RepositoryID == repositoryID &&
                  (held.RepositoryOwnerID.empty() || held.RepositoryOwnerID == repositoryOwnerID);
      if (!same) return base::Fail(ErrPinnedElsewhere);
      return std::nullopt;
    }
    if (repositoryID.empty()) return std::nullopt;
    held.RepositoryID = std::string(repositoryID);
    held.RepositoryOwnerID = std::string(repositoryOwnerID);
    out.Wrote = true;
    return encodeTrustBindingRecord(held);
  };
  if (auto err = detail::updateRecord(bindingPath(id), pin)) {
    // Only the write can fail once the change has decided to write; every
    // earlier failure (no lock, no record, pinned elsewhere) is an error.
    if (!out.Wrote) return base::Fail(err);
    out.Wrote = false;
    out.WriteError = std::move(err);
  }
  return out;
}

}  // namespace store
