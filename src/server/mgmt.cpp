// Management API: the admin guard and the owner, repository, tag and
// garbage-collection routes. Failures are plain-text replies; successes JSON.
// Request bodies are read up to a limit (readMgmtBody); a larger one is 413.
#include <openssl/crypto.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "server/auth.hpp"
#include "server/server.hpp"

namespace server {

namespace {

constexpr std::string_view kZeroTimeView = "0001-01-01T00:00:00Z";

// "createdAt" of the owner view: whole seconds, UTC, the fraction cut.
std::string viewTime(base::Time t) {
  if (t == base::Time{}) return std::string(kZeroTimeView);
  return base::FormatRFC3339(t);
}

void writeOwnerView(base::JsonWriter& w, const store::Owner& o) {
  w.BeginObject();
  w.Member("name", o.Name);
  w.Member("createdAt", viewTime(o.CreatedAt));
  if (o.Permissions) {
    w.Key("permissions");
    store::encodePermissions(w, *o.Permissions);
  }
  w.EndObject();
}

// Owner create request: members that are not given stay apart from false and [].
struct ownerCreateReq {
  std::string Name;
  std::string Password;
  std::optional<bool> Push;
  std::optional<std::vector<std::string>> PullScopes;
};

base::Result<ownerCreateReq> decodeOwnerCreate(const boost::json::value& v) {
  ownerCreateReq req;
  if (v.is_null()) return req;
  auto o = base::json::AsObject(v, "server.ownerCreateReq");
  if (!o) return base::Fail(o.error());
  const char* what = "ownerCreateReq";
  if (auto e = base::json::GetString(**o, what, "name", req.Name)) return base::Fail(e);
  if (auto e = base::json::GetString(**o, what, "password", req.Password)) return base::Fail(e);
  if (auto e = base::json::GetOptBool(**o, what, "push", req.Push)) return base::Fail(e);
  if (auto e = base::json::GetStringList(**o, what, "pullScopes", req.PullScopes)) return base::Fail(e);
  return req;
}

// Permissions request. "full": true (our own member) asks for the block to be
// removed, restoring full access; without it a block is always stored.
struct permissionsReq {
  bool Push = false;
  std::optional<std::vector<std::string>> PullScopes;
  bool Full = false;
};

base::Result<permissionsReq> decodePermissionsReq(const boost::json::value& v) {
  permissionsReq req;
  if (v.is_null()) return req;
  auto o = base::json::AsObject(v, "server.permissionsReq");
  if (!o) return base::Fail(o.error());
  const char* what = "permissionsReq";
  if (auto e = base::json::GetBool(**o, what, "push", req.Push)) return base::Fail(e);
  if (auto e = base::json::GetStringList(**o, what, "pullScopes", req.PullScopes)) return base::Fail(e);
  if (auto e = base::json::GetBool(**o, what, "full", req.Full)) return base::Fail(e);
  return req;
}

// A failed owner operation: 404 for a missing owner (also one deleted while
// the request ran), else 500 with the store's message.
void ownerFailure(ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, store::ErrNotFound)) {
    httpError(w, "owner not found", 404);
  } else {
    httpError(w, err.message(), 500);
  }
}

// Reads the body (readMgmtBody) and decodes its first JSON value.
base::Result<boost::json::value> readJSONBody(Request& r) {
  auto body = readMgmtBody(r);
  if (!body) return base::Fail(body.error());
  return base::json::ParseFirst(*body);
}

}  // namespace

void refuseMgmtBody(ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, ErrBodyTooLarge)) {
    writeError(w, 413, "SIZE_INVALID", err.message());
  } else {
    httpError(w, err.message(), 400);
  }
}

base::Result<std::string> readMgmtBody(Request& r) {
  bool exceeded = false;
  auto body = r.ReadAll(kMaxMgmtBody, &exceeded);
  if (!body) return body;
  if (exceeded) return base::Fail(ErrBodyTooLarge);
  return body;
}

Handler Server::requireAdmin(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    const std::string& want = cfg_.AdminToken;
    if (want.empty()) {
      httpError(w, "management API disabled (REGISTRY_ADMIN_TOKEN unset)", 503);
      return;
    }
    std::string auth = r.header.Get("Authorization");
    if (auth.size() < 7 || auth.compare(0, 7, "Bearer ") != 0) {
      w.Header().Set("WWW-Authenticate", "Bearer realm=\"registry-mgmt\"");
      httpError(w, "admin token required", 401);
      return;
    }
    std::string_view presented = std::string_view(auth).substr(7);
    bool same = presented.size() == want.size() && CRYPTO_memcmp(presented.data(), want.data(), want.size()) == 0;
    if (!same) {
      base::Logf("auth failed: reason=bad-admin-token ip={} path={}", callerIP(r),
                 logValue(decodedPath(r)));
      httpError(w, "invalid admin token", 401);
      return;
    }
    next(w, r);
  };
}

std::string ownerView(const store::Owner& o) {
  base::JsonWriter w;
  writeOwnerView(w, o);
  return w.take();
}

void Server::handleMgmtOwnersList(ResponseWriter& w, Request&) {
  auto names = cfg_.Store->ListOwners();
  if (!names) {
    httpError(w, names.error().message(), 500);
    return;
  }
  base::JsonWriter j;
  j.BeginObject().Key("owners").BeginArray();
  for (const auto& n : *names) {
    auto o = cfg_.Store->GetOwner(n);
    if (!o) {
      // Deleted since the listing: not an owner any more.
      if (base::Is(o.error(), store::ErrNotFound)) continue;
      // A record that was read but holds no owner record is left out, as
      // ever, though not without a word; one that cannot be read at all
      // fails the list, which would otherwise hide an owner that is there.
      if (o.error().errnum() == 0) {
        base::Logf("owners list: left out {}: {}", base::Quote(n), base::Quote(o.error().message()));
        continue;
      }
      httpError(w, "owner " + base::Quote(n) + ": " + o.error().message(), 500);
      return;
    }
    writeOwnerView(j, *o);
  }
  j.EndArray().EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handleMgmtOwnerCreate(ResponseWriter& w, Request& r) {
  auto v = readJSONBody(r);
  if (!v) {
    refuseMgmtBody(w, v.error());
    return;
  }
  auto req = decodeOwnerCreate(*v);
  if (!req) {
    httpError(w, req.error().message(), 400);
    return;
  }
  if (req->Name.empty() || req->Password.empty()) {
    httpError(w, "name and password required", 400);
    return;
  }
  std::optional<store::Permissions> block;
  if (req->Push || req->PullScopes) {
    block = store::Permissions{req->Push.value_or(false), req->PullScopes};
  }
  auto o = cfg_.Store->CreateOwner(req->Name, req->Password, block);
  if (!o) {
    if (base::Is(o.error(), store::ErrInvalidName)) {
      httpError(w, "invalid owner name", 400);
    } else if (base::Is(o.error(), store::ErrAlreadyExists)) {
      httpError(w, "owner already exists", 409);
    } else {
      httpError(w, o.error().message(), 500);
    }
    return;
  }
  writeJSON(w, 201, ownerView(*o));
}

void Server::handleMgmtOwnerGet(ResponseWriter& w, Request& r) {
  auto o = cfg_.Store->GetOwner(r.PathValue("name"));
  if (!o) {
    ownerFailure(w, o.error());
    return;
  }
  writeJSON(w, 200, ownerView(*o));
}

void Server::handleMgmtOwnerDelete(ResponseWriter& w, Request& r) {
  if (auto err = cfg_.Store->DeleteOwner(r.PathValue("name"))) {
    ownerFailure(w, err);
    return;
  }
  w.WriteHeader(204);
}

void Server::handleMgmtOwnerPassword(ResponseWriter& w, Request& r) {
  std::string password;
  auto v = readJSONBody(r);
  if (!v && base::Is(v.error(), ErrBodyTooLarge)) {
    refuseMgmtBody(w, v.error());
    return;
  }
  if (v && (v->is_object() || v->is_null())) {
    if (v->is_object() && base::json::GetString(v->get_object(), "passwordReq", "password", password)) {
      password.clear();
    }
  }
  if (password.empty()) {
    httpError(w, "password required", 400);
    return;
  }
  std::string name = r.PathValue("name");
  if (auto o = cfg_.Store->GetOwner(name); !o && base::Is(o.error(), store::ErrNotFound)) {
    httpError(w, "owner not found", 404);
    return;
  }
  // An owner deleted meanwhile stays deleted.
  if (auto err = cfg_.Store->SetPassword(name, password)) {
    ownerFailure(w, err);
    return;
  }
  w.WriteHeader(204);
}

void Server::handleMgmtOwnerPermissions(ResponseWriter& w, Request& r) {
  auto v = readJSONBody(r);
  if (!v) {
    refuseMgmtBody(w, v.error());
    return;
  }
  auto req = decodePermissionsReq(*v);
  if (!req) {
    httpError(w, req.error().message(), 400);
    return;
  }
  std::string name = r.PathValue("name");
  if (auto o = cfg_.Store->GetOwner(name); !o && base::Is(o.error(), store::ErrNotFound)) {
    httpError(w, "owner not found", 404);
    return;
  }
  std::optional<store::Permissions> block;
  if (!req->Full) block = store::Permissions{req->Push, req->PullScopes};
  // An owner deleted meanwhile stays deleted.
  if (auto err = cfg_.Store->SetPermissions(name, block)) {
    ownerFailure(w, err);
    return;
  }
  w.WriteHeader(204);
}

// Path values and the "owner" query reach the store, which refuses any value
// that is not one plain path element with ErrInvalidName; that is a client
// error here, answered 400 before anything is touched.
namespace {
void storeFailure(ResponseWriter& w, const base::Error& err) {
  httpError(w, err.message(), base::Is(err, store::ErrInvalidName) ? 400 : 500);
}
}  // namespace

void Server::handleMgmtReposList(ResponseWriter& w, Request& r) {
  std::string owner = r.Query("owner");
  auto list = owner.empty() ? cfg_.Store->ListRepos() : cfg_.Store->ListReposByOwner(owner);
  if (!list) {
    storeFailure(w, list.error());
    return;
  }
  base::JsonWriter j;
  j.BeginObject().Key("repositories").StringList(*list).EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handleMgmtRepoDelete(ResponseWriter& w, Request& r) {
  if (auto err = cfg_.Store->DeleteRepo(r.PathValue("owner"), r.PathValue("name"))) {
    storeFailure(w, err);
    return;
  }
  w.WriteHeader(204);
}

void Server::handleMgmtTagsList(ResponseWriter& w, Request& r) {
  std::string owner = r.PathValue("owner"), name = r.PathValue("name");
  auto tags = cfg_.Store->ListTags(owner, name);
  if (!tags) {
    storeFailure(w, tags.error());
    return;
  }
  base::JsonWriter j;
  j.BeginObject().Member("repository", owner + "/" + name).Key("tags").StringList(*tags).EndObject();
  writeJSON(w, 200, j.str());
}

void Server::handleMgmtTagDelete(ResponseWriter& w, Request& r) {
  if (auto err = cfg_.Store->DeleteTag(r.PathValue("owner"), r.PathValue("name"), r.PathValue("tag"))) {
    if (base::Is(err, store::ErrNotFound)) {
      httpError(w, "tag not found", 404);
    } else {
      storeFailure(w, err);
    }
    return;
  }
  w.WriteHeader(204);
}

void Server::handleMgmtGC(ResponseWriter& w, Request&) {
  auto removed = cfg_.Store->GC();
  if (!removed) {
    httpError(w, removed.error().message(), 500);
    return;
  }
  base::JsonWriter j;
  j.BeginObject().MemberInt("count", removed->has_value() ? static_cast<int64_t>((*removed)->size()) : 0);
  j.Key("deleted").StringList(*removed).EndObject();
  writeJSON(w, 200, j.str());
}

}  // namespace server
