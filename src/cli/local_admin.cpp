// The local backend: every operation goes straight to the store on the data
// directory. The store applies the name rules before it builds any path.
#include <utility>

#include "cli/admin.hpp"

namespace cli {

namespace {

// The store tells "no list" apart from an empty one; the commands do not.
base::Result<std::vector<std::string>> flatten(base::Result<std::optional<std::vector<std::string>>> r) {
  // A store error passes through unchanged.
  if (!r) return base::Fail(r.error());
  // A missing list becomes an empty one, so the commands print nothing either way and GC reports
  // zero removed blobs.
  return std::move(*r).value_or(std::vector<std::string>{});
}

// Forwards each Admin call to the shared store with the same arguments. Only GC, ListRepos and
// ListReposByOwner go through flatten, because those store calls return an optional list;
// ListOwners, ListTags and ListTrustBindings are returned as the store gives them.
class LocalAdmin final : public Admin {
 public:
  // Takes a share of the store's ownership, so the store lives at least as long as this admin.
  explicit LocalAdmin(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}

  base::Result<store::Owner> CreateOwner(const std::string& name, const std::string& password,
                                         const std::optional<store::Permissions>& perms) override {
    return st_->CreateOwner(name, password, perms);
  }
  base::Result<store::TrustBinding> CreateTrustBinding(const store::TrustBinding& b) override {
    return st_->CreateTrustBinding(b);
  }
  base::Error DeleteOwner(const std::string& name) override { return st_->DeleteOwner(name); }
  base::Error DeleteRepo(const std::string& owner, const std::string& name) override {
    return st_->DeleteRepo(owner, name);
  }
  base::Error DeleteTag(const std::string& owner, const std::string& name, const std::string& tag) override {
    return st_->DeleteTag(owner, name, tag);
  }
  base::Error DeleteTrustBinding(const std::string& id) override { return st_->DeleteTrustBinding(id); }
  base::Result<std::vector<std::string>> GC() override { return flatten(st_->GC()); }
  base::Result<store::Owner> GetOwner(const std::string& name) override { return st_->GetOwner(name); }
  base::Result<std::vector<std::string>> ListOwners() override { return st_->ListOwners(); }
  base::Result<std::vector<std::string>> ListRepos() override { return flatten(st_->ListRepos()); }
  base::Result<std::vector<std::string>> ListReposByOwner(const std::string& owner) override {
    return flatten(st_->ListReposByOwner(owner));
  }
  base::Result<std::vector<std::string>> ListTags(const std::string& owner, const std::string& name) override {
    return st_->ListTags(owner, name);
  }
  base::Result<std::vector<store::TrustBinding>> ListTrustBindings() override { return st_->ListTrustBindings(); }
  base::Error SetPassword(const std::string& name, const std::string& password) override {
    return st_->SetPassword(name, password);
  }
  base::Error SetPermissions(const std::string& name, const std::optional<store::Permissions>& perms) override {
    return st_->SetPermissions(name, perms);
  }

 private:
  std::shared_ptr<store::Store> st_;
};

}  // namespace

// Callers get the object through the Admin interface and own it alone.
std::unique_ptr<Admin> NewLocalAdmin(std::shared_ptr<store::Store> st) {
  return std::make_unique<LocalAdmin>(std::move(st));
}

}  // namespace cli
