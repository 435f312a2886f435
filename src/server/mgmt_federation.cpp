// Management API: trust-binding routes.
#include "base/json.hpp"
#include "ghoidc/validator.hpp"
#include "server/server.hpp"

namespace server {

namespace {

// Members missing from the request keep these defaults: empty strings, Push false and no
// pull-scope list. A null body decodes to all defaults, so its emptiness is caught by the caller's
// own checks.
struct bindingCreateReq {
  std::string Description;
  std::string Repository;
  std::string RepositoryID;
  std::string RepositoryOwnerID;
  std::string Environment;
  std::string Owner;
  bool Push = false;
  std::optional<std::vector<std::string>> PullScopes;
  std::string CreatedBy;
};

base::Result<bindingCreateReq> decodeBindingCreate(const boost::json::value& v) {
  bindingCreateReq req;
  if (v.is_null()) return req;
  auto o = base::json::AsObject(v, "server.bindingCreateReq");
  if (!o) return base::Fail(o.error());
  const char* what = "bindingCreateReq";
  // Each string member is written through its pointer into req. The first member that fails to
  // decode ends the decode with its error, so the members after it are not looked at.
  for (auto [key, field] : {std::pair{"description", &req.Description},
                            {"repository", &req.Repository},
                            {"repositoryId", &req.RepositoryID},
                            {"repositoryOwnerId", &req.RepositoryOwnerID},
                            {"environment", &req.Environment},
                            {"owner", &req.Owner},
                            {"createdBy", &req.CreatedBy}}) {
    if (auto e = base::json::GetString(**o, what, key, *field)) return base::Fail(e);
  }
  if (auto e = base::json::GetBool(**o, what, "push", req.Push)) return base::Fail(e);
  if (auto e = base::json::GetStringList(**o, what, "pullScopes", req.PullScopes)) return base::Fail(e);
  return req;
}

}  // namespace

// Encodes with the same call and flag that the list uses for each element, so a single binding and
// a list entry share one shape.
std::string bindingView(const store::TrustBinding& b) {
  base::JsonWriter w;
  store::encodeTrustBinding(w, b, true);
  return w.take();
}

void Server::handleMgmtFederationList(ResponseWriter& w, Request&) {
  auto list = cfg_.Store->ListTrustBindings();
  if (!list) {
    httpError(w, list.error().message(), 500);
    return;
  }
  base::JsonWriter j;
  j.BeginObject().Key("bindings").BeginArray();
  for (const auto& b : *list) store::encodeTrustBinding(j, b, true);
  j.EndArray().EndObject();
  writeJSON(w, 200, j.str());
}

// Checks run in this order: body size (413 or 400), JSON (400), member types (400), then the
// repository and push rules. Only then is anything written to the store.
void Server::handleMgmtFederationCreate(ResponseWriter& w, Request& r) {
  auto body = readMgmtBody(r);
  if (!body) {
    refuseMgmtBody(w, body.error());
    return;
  }
  auto v = base::json::ParseFirst(*body);
  if (!v) {
    httpError(w, v.error().message(), 400);
    return;
  }
  auto req = decodeBindingCreate(*v);
  if (!req) {
    httpError(w, req.error().message(), 400);
    return;
  }
  if (req->Repository.empty()) {
    httpError(w, "repository required", 400);
    return;
  }
  // Only a push binding needs an owner. A pull-only binding may leave Owner empty and is stored
  // with it empty.
  if (req->Push) {
    if (req->Owner.empty()) {
      httpError(w, "push bindings require an owner namespace", 400);
      return;
    }
    // Any GetOwner failure, not only a missing owner, refuses the binding with this 400.
    if (!cfg_.Store->GetOwner(req->Owner)) {
      httpError(w, "owner namespace does not exist", 400);
      return;
    }
  }
  store::TrustBinding b;
  b.Description = req->Description;
  // The issuer is never taken from the request: every binding created here gets
  // ghoidc::DefaultIssuer.
  b.Issuer = std::string(ghoidc::DefaultIssuer);
  b.Repository = req->Repository;
  b.RepositoryID = req->RepositoryID;
  b.RepositoryOwnerID = req->RepositoryOwnerID;
  b.Environment = req->Environment;
  b.Owner = req->Owner;
  // A permissions block is always stored, even with push false and no pull scopes, unlike an
  // owner's block, which may be left out.
  b.Permissions = store::Permissions{req->Push, req->PullScopes};
  b.CreatedBy = req->CreatedBy;
  auto stored = cfg_.Store->CreateTrustBinding(b);
  if (!stored) {
    if (base::Is(stored.error(), store::ErrInvalidName)) {
      httpError(w, "invalid repository or owner name", 400);
    } else {
      httpError(w, stored.error().message(), 400);
    }
    return;
  }
  writeJSON(w, 201, bindingView(*stored));
}

void Server::handleMgmtFederationGet(ResponseWriter& w, Request& r) {
  auto b = cfg_.Store->GetTrustBinding(r.PathValue("id"));
  if (!b) {
    // An id the store refuses as a name is answered as a missing binding (404), not with the 400
    // the repository routes give for ErrInvalidName.
    if (base::Is(b.error(), store::ErrNotFound) || base::Is(b.error(), store::ErrInvalidName)) {
      httpError(w, "trust binding not found", 404);
    } else {
      httpError(w, b.error().message(), 500);
    }
    return;
  }
  writeJSON(w, 200, bindingView(*b));
}

void Server::handleMgmtFederationDelete(ResponseWriter& w, Request& r) {
  // The same mapping as the get route, so a bad id and an unknown id look alike to the caller.
  if (auto err = cfg_.Store->DeleteTrustBinding(r.PathValue("id"))) {
    if (base::Is(err, store::ErrNotFound) || base::Is(err, store::ErrInvalidName)) {
      httpError(w, "trust binding not found", 404);
    } else {
      httpError(w, err.message(), 500);
    }
    return;
  }
  w.WriteHeader(204);
}

}  // namespace server
