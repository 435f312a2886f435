// The management-API client over base::HttpClient.
#include "remote/client.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/space.hpp"
#include "store/store.hpp"

namespace remote {

namespace {

// Handed to the HTTP client that New builds, so each management request must end within 30
// seconds, the reply included.
constexpr std::chrono::seconds kTimeout{30};

// ---- reply records ----

// An owner as the management API shows it.
struct ownerView {
  std::string Name;
  std::string CreatedAt;
  std::optional<store::Permissions> Permissions;  // absent: full access

  // The reply's "createdAt" goes through parseViewTime, so a missing or differently shaped time
  // gives the zero time rather than an error.
  store::Owner toOwner() const {
    store::Owner o;
    o.Name = Name;
    o.CreatedAt = parseViewTime(CreatedAt);
    o.Permissions = Permissions;
    return o;
  }
};

// Fills `out` from one reply value. A JSON null leaves `out` untouched and succeeds, and a value
// that is not an object fails. An absent "permissions" key keeps what `out` already held, an
// explicit null clears it to full access, and any other value must decode as a permissions block.
base::Error decodeOwnerView(const boost::json::value& v, ownerView& out) {
  if (v.is_null()) return {};
  auto obj = base::json::AsObject(v, "remote.ownerView");
  if (!obj) return obj.error();
  const auto& o = **obj;
  if (auto err = base::json::GetString(o, "ownerView", "name", out.Name)) return err;
  if (auto err = base::json::GetString(o, "ownerView", "createdAt", out.CreatedAt)) return err;
  if (const auto* p = base::json::Find(o, "permissions")) {
    if (p->is_null()) {
      out.Permissions.reset();
    } else {
      auto perms = store::decodePermissions(*p, "ownerView.permissions");
      if (!perms) return perms.error();
      out.Permissions = std::move(*perms);
    }
  }
  return {};
}

// The array member `key` of a reply object; nullptr when absent or null.
base::Result<const boost::json::array*> arrayMember(const boost::json::object& o, std::string_view what,
                                                    std::string_view key, std::string_view type) {
  const auto* v = base::json::Find(o, key);
  // Absent and null both give a null pointer with success, so callers test the pointer as well as
  // the error before reading the array.
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) {
    // The text names the JSON kind found and the expected type, e.g. "json: cannot unmarshal
    // string into field ownersListResp.owners of type []remote.ownerView".
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field {}.{} of type {}",
                                   base::json::KindName(*v), what, key, type));
  }
  return &v->get_array();
}

// The object of a reply record, or nullptr for a JSON null (which leaves the
// record empty).
base::Result<const boost::json::object*> replyObject(const boost::json::value& v, std::string_view what) {
  // A null reply is success with nothing decoded, and every caller checks for nullptr before
  // dereferencing.
  if (v.is_null()) return nullptr;
  return base::json::AsObject(v, what);
}

// A list of text under `key` of a reply object, absent and null giving none.
Decoder stringListMember(std::string_view what, std::string_view key, std::vector<std::string>& out) {
  // The lambda holds `out`, `what` and `key` by reference or view, so the vector and the two
  // strings must outlive the returned Decoder. ListRepos and ListReposByOwner meet this by running
  // it through expect before they return.
  return [what, key, &out](const boost::json::value& v) -> base::Error {
    auto obj = replyObject(v, what);
    if (!obj) return obj.error();
    if (*obj == nullptr) return {};
    std::optional<std::vector<std::string>> list;
    if (auto err = base::json::GetStringList(**obj, what, key, list)) return err;
    // An absent or null list becomes an empty vector, replacing whatever `out` held before.
    out = std::move(list).value_or(std::vector<std::string>{});
    return {};
  };
}

// ---- request bodies: compact JSON, keys in ascending byte order ----

std::string ownerCreateBody(const std::string& name, const std::string& password,
                            const std::optional<store::Permissions>& perms) {
  base::JsonWriter w;
  w.BeginObject().Member("name", name).Member("password", password);
  // Without a permissions block the body carries only name and password. The pull scopes and the
  // push flag are always written together or not at all.
  if (perms) {
    w.Key("pullScopes").StringList(perms->PullScopes);
    w.MemberBool("push", perms->Push);
  }
  w.EndObject();
  return w.take();
}

std::string passwordBody(const std::string& password) {
  base::JsonWriter w;
  w.BeginObject().Member("password", password).EndObject();
  return w.take();
}

std::string permissionsBody(const store::Permissions& p) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("pullScopes").StringList(p.PullScopes);
  w.MemberBool("push", p.Push);
  w.EndObject();
  return w.take();
}

// The permissions route's own form for "no block": full access again.
constexpr std::string_view kFullAccessBody = R"({"full":true})";

std::string bindingBody(const store::TrustBinding& b) {
  // A binding without permissions is sent with a default-constructed block, so "pullScopes" and
  // "push" are present in every binding body.
  store::Permissions perms = b.Permissions.value_or(store::Permissions{});
  base::JsonWriter w;
  w.BeginObject();
  w.Member("createdBy", b.CreatedBy);
  w.Member("description", b.Description);
  w.Member("environment", b.Environment);
  w.Member("owner", b.Owner);
  w.Key("pullScopes").StringList(perms.PullScopes);
  w.MemberBool("push", perms.Push);
  w.Member("repository", b.Repository);
  w.Member("repositoryId", b.RepositoryID);
  w.Member("repositoryOwnerId", b.RepositoryOwnerID);
  w.EndObject();
  return w.take();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Works byte by byte: ASCII letters and digits always stay, bytes listed in `keep` stay, a blank
// becomes "+" when `spaceAsPlus` is set, and every other byte becomes "%" plus two upper-case hex
// digits. With keep "-_.~" and spaceAsPlus, "a b/é" gives "a+b%2F%C3%A9".
std::string pctEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // The unsigned copy keeps `c >> 4` within the 16-entry hex table for bytes above 0x7F, which
    // would be negative as a signed char.
    unsigned char c = static_cast<unsigned char>(ch);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // A NUL byte is always escaped to %00, whatever `keep` holds.
    if (alnum || (c != 0 && keep.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(base::kHexUpper[c >> 4]);
      out.push_back(base::kHexUpper[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  // "." and ".." would be removed from the path (by the client's URL handling
  // or by the server's path cleaning) and change which route is asked.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  // "/" is not kept, so "a/b" becomes "a%2Fb" and stays one segment. "+" is kept because it has no
  // special meaning in a path.
  return pctEncode(s, "-_.~$&+:=@", false);
}

// "+" is not kept here, so a literal plus becomes %2B and is not read back as a blank.
std::string escapeQuery(std::string_view s) { return pctEncode(s, "-_.~", true); }

base::Time parseViewTime(std::string_view s) {
  // "2006-01-02T15:04:05Z"; a fraction before the "Z" is tolerated.
  if (s.size() < 20 || s.back() != 'Z') return base::Time{};
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(s[i]) : s[i] != kShape[i]) return base::Time{};
  }
  // `rest` is what lies between the seconds and the "Z". It must be empty, or a dot followed by at
  // least one digit: ".5" passes, while "." alone or ".5x" gives the zero time.
  std::string_view rest = s.substr(kShape.size(), s.size() - kShape.size() - 1);
  if (!rest.empty()) {
    if (rest.size() < 2 || rest.front() != '.') return base::Time{};
    for (char c : rest.substr(1)) {
      if (!isDigit(c)) return base::Time{};
    }
  }
  // The shape check only admits digits in fixed places. The final parse decides whether the fields
  // form a real time, and a failure there is also the zero time.
  auto t = base::ParseRFC3339(s);
  if (!t) return base::Time{};
  return *t;
}

Client::Client(std::string baseURL, std::string adminToken, std::shared_ptr<base::HttpClient> http)
    : BaseURL(std::move(baseURL)), AdminToken(std::move(adminToken)), HTTP(std::move(http)) {}

std::unique_ptr<Client> New(const std::string& baseURL, const std::string& adminToken) {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::make_unique<Client>(std::move(base), adminToken, std::make_shared<base::HttpClient>(kTimeout));
}

base::Result<base::HttpResponse> Client::doRequest(std::string_view method, std::string_view path,
                                                   const std::optional<std::string>& body) const {
  base::HttpRequest req;
  req.method = std::string(method);
  // The path is appended verbatim, so every caller escapes its values with escapePathSegment or
  // escapeQuery first.
  req.url = BaseURL + std::string(path);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  // main returns early when the token is empty, so through that path every request carries the
  // header.
  if (!AdminToken.empty()) req.headers.emplace_back("Authorization", "Bearer " + AdminToken);
  return HTTP->Do(req);
}

base::Error Client::expect(const base::HttpResponse& resp, const Decoder& dest, std::initializer_list<int> accepted) {
  for (int code : accepted) {
    if (resp.status != code) continue;
    // Decoding is skipped when no decoder is given or the reply announces Content-Length 0. The
    // caller's record then keeps its default, for example an empty list.
    if (!dest || resp.Header("Content-Length") == "0") return {};
    auto v = base::json::ParseFirst(resp.body);
    if (!v) return v.error();
    return dest(*v);
  }
  // This mapping is reached only when 404 is not among the accepted codes, since the loop above
  // returns first.
  if (resp.status == 404) return store::ErrNotFound;
  // The reason phrase is added when the server sent one, giving e.g. "500 Internal Server Error";
  // otherwise only the number is shown.
  std::string status = resp.reason.empty() ? std::to_string(resp.status)
                                           : fmt::format("{} {}", resp.status, resp.reason);
  return base::Errorf("remote: {} \xe2\x80\x94 {}", status, base::TrimSpace(resp.body));
}

base::Result<store::Owner> Client::CreateOwner(const std::string& name, const std::string& password,
                                               const std::optional<store::Permissions>& perms) {
  auto resp = doRequest("POST", "/_mgmt/owners", ownerCreateBody(name, password, perms));
  if (!resp) return base::Fail(resp.error());
  // Checked before expect, which would otherwise turn a 409 into a generic remote error. This lets
  // the command print the same text as on the local backend.
  if (resp->status == 409) return base::Fail(store::ErrAlreadyExists);
  ownerView view;
  // The decoder writes into `view` by reference. A null or zero-length reply leaves it empty, so
  // the returned owner has an empty name and the zero time.
  if (auto err = expect(*resp, [&](const boost::json::value& v) { return decodeOwnerView(v, view); }, {201})) {
    return base::Fail(err);
  }
  return view.toOwner();
}

base::Result<store::TrustBinding> Client::CreateTrustBinding(const store::TrustBinding& b) {
  auto resp = doRequest("POST", "/_mgmt/federation", bindingBody(b));
  if (!resp) return base::Fail(resp.error());
  store::TrustBinding stored;
  // A null reply leaves `stored` default-constructed and still counts as success.
  auto decode = [&](const boost::json::value& v) -> base::Error {
    if (v.is_null()) return {};
    auto got = store::decodeTrustBinding(v);
    if (!got) return got.error();
    stored = std::move(*got);
    return {};
  };
  if (auto err = expect(*resp, decode, {201})) return base::Fail(err);
  return stored;
}

base::Error Client::DeleteOwner(const std::string& name) {
  auto resp = doRequest("DELETE", "/_mgmt/owners/" + escapePathSegment(name), std::nullopt);
  if (!resp) return resp.error();
  return expect(*resp, nullptr, {204});
}

base::Error Client::DeleteRepo(const std::string& owner, const std::string& name) {
  auto resp = doRequest("DELETE", "/_mgmt/repos/" + escapePathSegment(owner) + "/" + escapePathSegment(name),
                        std::nullopt);
  if (!resp) return resp.error();
  return expect(*resp, nullptr, {204});
}

base::Error Client::DeleteTag(const std::string& owner, const std::string& name, const std::string& tag) {
  auto resp = doRequest("DELETE",
                        "/_mgmt/repos/" + escapePathSegment(owner) + "/" + escapePathSegment(name) + "/tags/" +
                            escapePathSegment(tag),
                        std::nullopt);
  if (!resp) return resp.error();
  return expect(*resp, nullptr, {204});
}

base::Error Client::DeleteTrustBinding(const std::string& id) {
  auto resp = doRequest("DELETE", "/_mgmt/federation/" + escapePathSegment(id), std::nullopt);
  if (!resp) return resp.error();
  return expect(*resp, nullptr, {204});
}

base::Result<std::vector<std::string>> Client::GC() {
  auto resp = doRequest("POST", "/_mgmt/gc", std::nullopt);
  if (!resp) return base::Fail(resp.error());
  std::vector<std::string> deleted;
  auto decode = [&](const boost::json::value& v) -> base::Error {
    auto obj = replyObject(v, "remote.gcResp");
    if (!obj) return obj.error();
    if (*obj == nullptr) return {};
    // "count" is still type-checked: a non-integer count fails the whole reply even though its
    // value is thrown away.
    int64_t count = 0;  // not used: the list is what was removed
    if (auto err = base::json::GetInt(**obj, "gcResp", "count", count)) return err;
    std::optional<std::vector<std::string>> list;
    if (auto err = base::json::GetStringList(**obj, "gcResp", "deleted", list)) return err;
    deleted = std::move(list).value_or(std::vector<std::string>{});
    return {};
  };
  if (auto err = expect(*resp, decode, {200})) return base::Fail(err);
  return deleted;
}

base::Result<store::Owner> Client::GetOwner(const std::string& name) {
  auto resp = doRequest("GET", "/_mgmt/owners/" + escapePathSegment(name), std::nullopt);
  if (!resp) return base::Fail(resp.error());
  ownerView view;
  if (auto err = expect(*resp, [&](const boost::json::value& v) { return decodeOwnerView(v, view); }, {200})) {
    return base::Fail(err);
  }
  return view.toOwner();
}

base::Result<std::vector<std::string>> Client::ListOwners() {
  auto resp = doRequest("GET", "/_mgmt/owners", std::nullopt);
  if (!resp) return base::Fail(resp.error());
  std::vector<std::string> names;
  auto decode = [&](const boost::json::value& v) -> base::Error {
    auto obj = replyObject(v, "remote.ownersListResp");
    if (!obj) return obj.error();
    if (*obj == nullptr) return {};
    auto arr = arrayMember(**obj, "ownersListResp", "owners", "[]remote.ownerView");
    if (!arr) return arr.error();
    if (*arr == nullptr) return {};
    for (const auto& item : **arr) {
      // Each entry is decoded as a full owner view, so one malformed entry fails the whole list.
      // Only the names are kept, and a null entry adds an empty name.
      ownerView view;
      if (auto err = decodeOwnerView(item, view)) return err;
      names.push_back(std::move(view.Name));
    }
    return {};
  };
  if (auto err = expect(*resp, decode, {200})) return base::Fail(err);
  return names;
}

base::Result<std::vector<std::string>> Client::ListRepos() {
  auto resp = doRequest("GET", "/_mgmt/repos", std::nullopt);
  if (!resp) return base::Fail(resp.error());
  std::vector<std::string> repos;
  if (auto err = expect(*resp, stringListMember("reposListResp", "repositories", repos), {200})) {
    return base::Fail(err);
  }
  return repos;
}

base::Result<std::vector<std::string>> Client::ListReposByOwner(const std::string& owner) {
  // The owner goes in the query through escapeQuery, so a "&" or "=" in the name cannot start or
  // split a parameter.
  auto resp = doRequest("GET", "/_mgmt/repos?owner=" + escapeQuery(owner), std::nullopt);
  if (!resp) return base::Fail(resp.error());
  std::vector<std::string> repos;
  if (auto err = expect(*resp, stringListMember("reposListResp", "repositories", repos), {200})) {
    return base::Fail(err);
  }
  return repos;
}

base::Result<std::vector<std::string>> Client::ListTags(const std::string& owner, const std::string& name) {
  auto resp = doRequest("GET", "/_mgmt/repos/" + escapePathSegment(owner) + "/" + escapePathSegment(name) + "/tags",
                        std::nullopt);
  if (!resp) return base::Fail(resp.error());
  std::vector<std::string> tags;
  auto decode = [&](const boost::json::value& v) -> base::Error {
    auto obj = replyObject(v, "remote.tagsListResp");
    if (!obj) return obj.error();
    if (*obj == nullptr) return {};
    // The echoed "repository" must still have the right JSON type, or the whole reply fails.
    std::string repository;  // echoed by the server, not used
    if (auto err = base::json::GetString(**obj, "tagsListResp", "repository", repository)) return err;
    std::optional<std::vector<std::string>> list;
    if (auto err = base::json::GetStringList(**obj, "tagsListResp", "tags", list)) return err;
    tags = std::move(list).value_or(std::vector<std::string>{});
    return {};
  };
  if (auto err = expect(*resp, decode, {200})) return base::Fail(err);
  return tags;
}

base::Result<std::vector<store::TrustBinding>> Client::ListTrustBindings() {
  auto resp = doRequest("GET", "/_mgmt/federation", std::nullopt);
  if (!resp) return base::Fail(resp.error());
  std::vector<store::TrustBinding> bindings;
  auto decode = [&](const boost::json::value& v) -> base::Error {
    auto obj = replyObject(v, "remote.bindingsListResp");
    if (!obj) return obj.error();
    if (*obj == nullptr) return {};
    auto arr = arrayMember(**obj, "bindingsListResp", "bindings", "[]store.TrustBinding");
    if (!arr) return arr.error();
    if (*arr == nullptr) return {};
    for (const auto& item : **arr) {
      // A null entry becomes a default-constructed binding, so the result keeps the reply's length
      // and order.
      if (item.is_null()) {
        bindings.emplace_back();
        continue;
      }
      auto b = store::decodeTrustBinding(item);
      if (!b) return b.error();
      bindings.push_back(std::move(*b));
    }
    return {};
  };
  if (auto err = expect(*resp, decode, {200})) return base::Fail(err);
  return bindings;
}

namespace {

// PUT of one part of an owner record ("password", "permissions"): 204 or the failure.
base::Error putOwnerPart(const Client& c, const std::string& name, std::string_view part, const std::string& body) {
  // Sends a PUT to "/_mgmt/owners/<name>/<part>". Only 204 succeeds, and a 404 becomes
  // store::ErrNotFound through expect.
  auto resp = c.doRequest("PUT", "/_mgmt/owners/" + escapePathSegment(name) + "/" + std::string(part), body);
  if (!resp) return resp.error();
  return Client::expect(*resp, nullptr, {204});
}

}  // namespace

base::Error Client::SetPassword(const std::string& name, const std::string& password) {
  return putOwnerPart(*this, name, "password", passwordBody(password));
}

// An empty block (no pull scopes, push false) is sent as such and is distinct from no block, which
// restores full access.
base::Error Client::SetPermissions(const std::string& name, const std::optional<store::Permissions>& perms) {
  return putOwnerPart(*this, name, "permissions", perms ? permissionsBody(*perms) : std::string(kFullAccessBody));
}

}  // namespace remote
