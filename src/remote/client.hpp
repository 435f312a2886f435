// The management-API client: the command line's backend for a remote
// registry. Each administration operation becomes one request to the remote
// "/_mgmt/" routes; a 404 reply is reported as store::ErrNotFound and a 409 to
// owner creation as store::ErrAlreadyExists, so the commands print the same
// texts as on the local backend.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/httpclient.hpp"
#include "base/time.hpp"
#include "cli/admin.hpp"

namespace remote {

// Reads a decoded JSON reply into a record.
using Decoder = std::function<base::Error(const boost::json::value&)>;

class Client final : public cli::Admin {
 public:
  Client(std::string baseURL, std::string adminToken, std::shared_ptr<base::HttpClient> http);

  // Scheme, host and optional path prefix, without a trailing "/".
  std::string BaseURL;
  // Sent as the bearer token of every request when not empty.
  std::string AdminToken;
  // Performs the requests; carries the time-out.
  std::shared_ptr<base::HttpClient> HTTP;

  base::Result<store::Owner> CreateOwner(const std::string& name, const std::string& password,
                                         const std::optional<store::Permissions>& perms) override;
  base::Result<store::TrustBinding> CreateTrustBinding(const store::TrustBinding& b) override;
  base::Error DeleteOwner(const std::string& name) override;
  base::Error DeleteRepo(const std::string& owner, const std::string& name) override;
  base::Error DeleteTag(const std::string& owner, const std::string& name, const std::string& tag) override;
  base::Error DeleteTrustBinding(const std::string& id) override;
  base::Result<std::vector<std::string>> GC() override;
  base::Result<store::Owner> GetOwner(const std::string& name) override;
  base::Result<std::vector<std::string>> ListOwners() override;
  base::Result<std::vector<std::string>> ListRepos() override;
  base::Result<std::vector<std::string>> ListReposByOwner(const std::string& owner) override;
  base::Result<std::vector<std::string>> ListTags(const std::string& owner, const std::string& name) override;
  base::Result<std::vector<store::TrustBinding>> ListTrustBindings() override;
  // PUT of the password; a missing owner is store::ErrNotFound (404).
  base::Error SetPassword(const std::string& name, const std::string& password) override;
  // Without a block the request is {"full":true}: the owner gets full access.
  base::Error SetPermissions(const std::string& name, const std::optional<store::Permissions>& perms) override;

  // Sends one request: `path` begins with "/_mgmt/" and carries its values
  // already escaped; `body` is encoded JSON sent as "application/json".
  // Transport failures are the HTTP client's errors; any reply is a reply.
  base::Result<base::HttpResponse> doRequest(std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body) const;
  // Checks a reply: an accepted status decodes the body into `dest` (when
  // given and the reply does not announce a zero length); 404 is
  // store::ErrNotFound; anything else is "remote: <status> — <trimmed body>".
  static base::Error expect(const base::HttpResponse& resp, const Decoder& dest, std::initializer_list<int> accepted);
};

// A client for `baseURL` (every trailing "/" removed) sending `adminToken`,
// with an HTTP client whose total time-out is 30 seconds per request.
std::unique_ptr<Client> New(const std::string& baseURL, const std::string& adminToken);

// One path segment: letters, digits and "-_.~$&+:=@" stay, every other byte is
// %XX (upper-case hex). A segment that is exactly "." or ".." has its dots
// escaped as well, so no value can add or remove a path segment.
std::string escapePathSegment(std::string_view s);
// A query component: letters, digits and "-_.~" stay, a blank is "+", every
// other byte is %XX.
std::string escapeQuery(std::string_view s);

// The owner view's "createdAt" ("2006-01-02T15:04:05Z", UTC) as a time; any
// other text is the zero time.
base::Time parseViewTime(std::string_view s);

}  // namespace remote
