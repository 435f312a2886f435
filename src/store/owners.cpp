// Owner records, passwords and the access rules.
//
// Passwords are hashed with bcrypt through libxcrypt: version "2a", cost 10,
// 60-character modular-crypt strings. libxcrypt takes C strings and refuses
// phrases over 512 bytes, so this file applies bcrypt's own length rules
// itself: hashing refuses more than 72 bytes, and checking uses only the first
// 72 bytes of the presented password, as bcrypt's key schedule does.
#include <crypt.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

#include "base/fs.hpp"
#include "base/pattern.hpp"
#include "base/random.hpp"
#include "store/dirs.hpp"
#include "store/locks.hpp"
#include "store/store.hpp"

namespace store {

namespace {

constexpr int kBcryptCost = 10;
constexpr size_t kBcryptMaxPassword = 72;
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// A bcrypt hash in the form this store checks: "$2a$", "$2b$" or "$2y$", two
// cost digits, "$", then 53 characters of bcrypt's base64 alphabet. Anything
// else (other crypt schemes included, which libxcrypt would otherwise happily
// run) is not a password hash of ours.
bool wellFormedBcrypt(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  for (char c : h.substr(7)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// crypt_rn with a heap-held work area (it is 32 KiB). Returns the output
// string, or an error worded after errno.
base::Result<std::string> runCrypt(const std::string& phrase, const char* setting) {
  auto data = std::make_unique<crypt_data>();  // value-initialised: zeroed
  errno = 0;
  char* out = ::crypt_rn(phrase.c_str(), setting, data.get(), static_cast<int>(sizeof(crypt_data)));
  if (out == nullptr || out[0] == '*') {
    int e = errno ? errno : EINVAL;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return base::Fail(base::Error::New("bcrypt: " + base::ErrnoText(e), e));
  }
  std::string result(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

base::Result<std::string> bcryptHash(std::string_view password) {
  if (password.size() > kBcryptMaxPassword) {
    return base::Fail(base::Error::New("bcrypt: password length exceeds 72 bytes"));
  }
  // crypt works on C strings: a NUL would silently cut the password short
  // (a password beginning with NUL would hash as the empty one).
  if (password.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error::New("bcrypt: password contains a NUL byte"));
  }
  unsigned char rbytes[16];
  if (auto err = base::RandomBytes(rbytes, sizeof rbytes)) return base::Fail(err);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (::crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(rbytes), sizeof rbytes, setting,
                         sizeof setting) == nullptr) {
    int e = errno ? errno : EINVAL;
    return base::Fail(base::Error::New("bcrypt: " + base::ErrnoText(e), e));
  }
  std::string phrase(password);
  auto hash = runCrypt(phrase, setting);
  OPENSSL_cleanse(phrase.data(), phrase.size());
  return hash;
}

// bcrypt comparison: the stored hash gives version, cost and salt; only the
// first 72 presented bytes count; the comparison runs in constant time.
bool bcryptMatches(std::string_view hash, std::string_view password) {
  if (!wellFormedBcrypt(hash)) return false;
  std::string_view used = password.substr(0, std::min(password.size(), kBcryptMaxPassword));
  // Stored passwords never hold a NUL (hashing refuses them), and crypt would
  // read only up to the first one.
  if (used.find('\0') != std::string_view::npos) return false;
  std::string phrase(used);
  std::string setting(hash);
  auto got = runCrypt(phrase, setting.c_str());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (!got || got->size() != hash.size()) return false;
  return CRYPTO_memcmp(got->data(), hash.data(), hash.size()) == 0;
}

// A record for `name` with a fresh hash of `password`, created now.
base::Result<Owner> newOwner(std::string_view name, std::string_view password) {
  auto hash = bcryptHash(password);
  if (!hash) return base::Fail(hash.error());
  Owner o;
  o.Name = std::string(name);
  o.PasswordHash = std::move(*hash);
  o.CreatedAt = base::Now();
  return o;
}

// Changes the owner record at `path` under its lock and writes it back; a
// record that cannot be decoded is its decoding error and stays as it is.
base::Error updateOwner(const std::string& path, const std::function<void(Owner&)>& change) {
  return detail::updateRecord(path, [&](std::string_view data) -> base::Result<std::optional<std::string>> {
    auto o = decodeOwnerRecord(data);
    if (!o) return base::Fail(o.error());
    change(*o);
    return encodeOwnerRecord(*o);
  });
}

}  // namespace

// ---- rules ----

bool validOwnerName(std::string_view name) { return ValidName(name) && safeSegment(name); }

bool scopeMatch(std::string_view pattern, std::string_view path) {
  if (pattern == "*" || pattern == "*/*") return true;
  auto m = base::PatternMatch(pattern, path);
  return m.has_value() && *m;
}

bool Owner::CanPush(const Owner* owner) {
  if (owner == nullptr) return false;
  if (!owner->Permissions) return true;
  return owner->Permissions->Push;
}

bool Owner::CanPull(const Owner* owner, std::string_view repoOwner, std::string_view repoName) {
  if (owner == nullptr || !owner->Permissions) return true;
  if (repoOwner == owner->Name) return true;
  const auto& scopes = owner->Permissions->PullScopes;
  if (!scopes) return false;
  std::string path;
  path.reserve(repoOwner.size() + 1 + repoName.size());
  path.append(repoOwner).append("/").append(repoName);
  for (const auto& scope : *scopes) {
    if (scopeMatch(scope, path)) return true;
  }
  return false;
}

// ---- encoding ----

std::string formatRecordTime(base::Time t) {
  if (t == base::Time{}) return std::string(kZeroTimeText);
  return base::FormatRFC3339Nano(t);
}

base::Result<base::Time> parseRecordTime(std::string_view s) {
  if (s == kZeroTimeText) return base::Time{};
  return base::ParseRFC3339(s);
}

base::Error getRecordTime(const boost::json::object& o, std::string_view what, std::string_view key,
                          base::Time& out) {
  const auto* t = base::json::Find(o, key);
  if (t == nullptr || t->is_null()) return {};
  if (!t->is_string()) {
    return base::Errorf("json: cannot unmarshal {} into field {}.{} of type time.Time", base::json::KindName(*t),
                        what, key);
  }
  auto parsed = parseRecordTime(std::string_view(t->get_string().data(), t->get_string().size()));
  if (!parsed) return parsed.error();
  out = *parsed;
  return {};
}

void encodePermissions(base::JsonWriter& w, const Permissions& p) {
  w.BeginObject();
  w.MemberBool("push", p.Push);
  w.Key("pullScopes").StringList(p.PullScopes);
  w.EndObject();
}

base::Result<Permissions> decodePermissions(const boost::json::value& v, std::string_view what) {
  auto obj = base::json::AsObject(v, what);
  if (!obj) return base::Fail(obj.error());
  Permissions p;
  if (auto err = base::json::GetBool(**obj, what, "push", p.Push)) return base::Fail(err);
  if (auto err = base::json::GetStringList(**obj, what, "pullScopes", p.PullScopes)) return base::Fail(err);
  return p;
}

void encodeOwner(base::JsonWriter& w, const Owner& o) {
  w.BeginObject();
  w.Member("name", o.Name);
  w.Member("passwordHash", o.PasswordHash);
  w.Member("createdAt", formatRecordTime(o.CreatedAt));
  if (o.Permissions) {
    w.Key("permissions");
    encodePermissions(w, *o.Permissions);
  }
  w.EndObject();
}

std::string encodeOwnerRecord(const Owner& o) {
  base::JsonWriter w(2);
  encodeOwner(w, o);
  return w.take();
}

base::Result<Owner> decodeOwner(const boost::json::value& v) {
  auto obj = base::json::AsObject(v, "store.Owner");
  if (!obj) return base::Fail(obj.error());
  const auto& o = **obj;
  Owner out;
  if (auto err = base::json::GetString(o, "Owner", "name", out.Name)) return base::Fail(err);
  if (auto err = base::json::GetString(o, "Owner", "passwordHash", out.PasswordHash)) return base::Fail(err);
  if (auto err = getRecordTime(o, "Owner", "createdAt", out.CreatedAt)) return base::Fail(err);
  if (const auto* p = base::json::Find(o, "permissions"); p && !p->is_null()) {
    auto perms = decodePermissions(*p, "Owner.permissions");
    if (!perms) return base::Fail(perms.error());
    out.Permissions = std::move(*perms);
  }
  return out;
}

base::Result<Owner> decodeOwnerRecord(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  return decodeOwner(*v);
}

// ---- store operations ----

base::Result<Owner> Store::GetOwner(std::string_view name) const {
  if (!validOwnerName(name)) return base::Fail(ErrInvalidName);
  auto data = readFile(ownerPath(name));
  if (!data) return base::Fail(data.error());
  return decodeOwnerRecord(*data);
}

base::Result<Owner> Store::CreateOwner(std::string_view name, std::string_view password,
                                       const std::optional<Permissions>& perms) const {
  if (!validOwnerName(name)) return base::Fail(ErrInvalidName);
  if (GetOwner(name)) return base::Fail(ErrAlreadyExists);
  auto o = newOwner(name, password);
  if (!o) return o;
  o->Permissions = perms;
  // A record that cannot be read or decoded is overwritten; a readable one,
  // also one created since the check above, is kept.
  auto unreadable = [](const base::Result<std::string>& data) { return !data || !decodeOwnerRecord(*data); };
  if (auto err = detail::createRecord(ownerPath(name), encodeOwnerRecord(*o), unreadable)) return base::Fail(err);
  return o;
}

base::Error Store::SetPassword(std::string_view name, std::string_view password) const {
  if (!validOwnerName(name)) return ErrInvalidName;
  std::string path = ownerPath(name);
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return ErrNotFound;
  // Hashing takes a while: it happens before the record is locked.
  auto fresh = newOwner(name, password);
  if (!fresh) return fresh.error();
  // Only the hash changes. A record that cannot be decoded is left alone:
  // replacing it would drop the permissions it may hold.
  return updateOwner(path, [&](Owner& o) {
    o.Name = std::move(fresh->Name);
    o.PasswordHash = std::move(fresh->PasswordHash);
  });
}

base::Error Store::SetPermissions(std::string_view name, const std::optional<Permissions>& perms) const {
  if (!validOwnerName(name)) return ErrInvalidName;
  // Written to the path of the name asked for: the record's own "name" is not
  // trusted to name a file.
  return updateOwner(ownerPath(name), [&](Owner& o) { o.Permissions = perms; });
}

base::Error Store::DeleteOwner(std::string_view name) const {
  if (!validOwnerName(name)) return ErrInvalidName;
  return detail::removeRecord(ownerPath(name));
}

base::Result<std::vector<std::string>> Store::ListOwners() const {
  // The directory of the owner records, cleaned like the record paths.
  std::string dir = ownerPath("x");
  dir.resize(dir.size() - std::string_view("/x.json").size());
  auto names = recordNames(dir);
  if (!names) return base::Fail(names.error());
  std::sort(names->begin(), names->end());
  return names;
}

bool Store::CheckPassword(std::string_view name, std::string_view password) const {
  auto o = GetOwner(name);
  if (!o) return false;
  return bcryptMatches(o->PasswordHash, password);
}

}  // namespace store
