// The administration backend: what the command line needs of a registry.
// Two implementations: the local data directory (LocalAdmin over store::Store)
// and a remote registry's management API (remote::Client).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "store/store.hpp"

namespace cli {

class Admin {
 public:
  virtual ~Admin() = default;
  // Slots in alphabetical order of their names.
  virtual base::Result<store::Owner> CreateOwner(const std::string& name, const std::string& password,
                                                 const std::optional<store::Permissions>& perms) = 0;
  virtual base::Result<store::TrustBinding> CreateTrustBinding(const store::TrustBinding& b) = 0;
  virtual base::Error DeleteOwner(const std::string& name) = 0;
  virtual base::Error DeleteRepo(const std::string& owner, const std::string& name) = 0;
  virtual base::Error DeleteTag(const std::string& owner, const std::string& name, const std::string& tag) = 0;
  virtual base::Error DeleteTrustBinding(const std::string& id) = 0;
  virtual base::Result<std::vector<std::string>> GC() = 0;
  virtual base::Result<store::Owner> GetOwner(const std::string& name) = 0;
  virtual base::Result<std::vector<std::string>> ListOwners() = 0;
  virtual base::Result<std::vector<std::string>> ListRepos() = 0;
  virtual base::Result<std::vector<std::string>> ListReposByOwner(const std::string& owner) = 0;
  virtual base::Result<std::vector<std::string>> ListTags(const std::string& owner, const std::string& name) = 0;
  virtual base::Result<std::vector<store::TrustBinding>> ListTrustBindings() = 0;
  // Sets the password of an existing owner; store::ErrNotFound when there is
  // none. Never creates an owner.
  virtual base::Error SetPassword(const std::string& name, const std::string& password) = 0;
  virtual base::Error SetPermissions(const std::string& name, const std::optional<store::Permissions>& perms) = 0;
};

// The local backend: forwards every operation to the store.
std::unique_ptr<Admin> NewLocalAdmin(std::shared_ptr<store::Store> st);

}  // namespace cli
