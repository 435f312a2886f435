// Federated login through the real binary: a fake OIDC issuer (a real HTTP
// server on 127.0.0.1 in this process serving discovery and a key set),
// identity tokens signed here with an RSA key, and trust bindings written
// through the store before the server starts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "store/store.hpp"
#include "support/auth_e2e.hpp"
#include "support/harness.hpp"
#include "support/local_http.hpp"
#include "support/rsa_jwt.hpp"

namespace ts = testing_support;

namespace {

// ---------------------------------------------------------------- fake issuer

// Serves "/.well-known/openid-configuration" and "/jwks" on 127.0.0.1 until
// destroyed.
class FakeIssuer {
 public:
  // The key set is stored before the server starts: jwks_ is declared ahead of srv_, so it is
  // already set when srv_'s handler first runs and calls handle(), which reads jwks_ and url().
  explicit FakeIssuer(std::string jwks)
      : jwks_(std::move(jwks)), srv_([this](const ts::LocalServer::Request& r) { return handle(r); }) {}

  // The fake issuer's address. It goes into the iss claim of every token and into
  // REGISTRY_GH_OIDC_ISSUER, so the server under test is pointed at this in-process issuer.
  std::string url() const { return srv_.url(); }
  // Requests for `path` so far.
  int hits(const std::string& path) {
    // Counts only targets equal to path, so a request for the same path with a query string
    // appended would not be counted.
    auto targets = srv_.targets();
    return static_cast<int>(std::count(targets.begin(), targets.end(), path));
  }

 private:
  // The discovery document gives this server's own URL as the issuer and url() + "/jwks" as
  // jwks_uri, so a client that follows discovery fetches the key set from the second branch. Every
  // other target gets a 404 with a JSON content type.
  std::string handle(const ts::LocalServer::Request& r) const {
    const char* json = "Content-Type: application/json\r\n";
    if (r.target == "/.well-known/openid-configuration") {
      return ts::LocalServer::Reply(200, "OK", "{\"issuer\":\"" + url() + "\",\"jwks_uri\":\"" + url() + "/jwks\"}",
                                    json);
    }
    if (r.target == "/jwks") return ts::LocalServer::Reply(200, "OK", jwks_, json);
    return ts::LocalServer::Reply(404, "Not Found", "not found", json);
  }

  // The published key set is fixed at construction and holds only key_ under "kid-1", so tokens
  // signed by stranger_ or carrying another kid find no usable key.
  const std::string jwks_;
  ts::LocalServer srv_;  // last: its connections call handle() until it is gone
};

// ---------------------------------------------------------------- fixture

struct Identity {
  // Defaults give one ordinary identity: repository "org/repo", repository id 1001 and owner id
  // 2002. The pinning tests compare against these values.
  std::string repository = "org/repo";
  std::string repositoryID = "1001";
  std::string ownerID = "2002";
  // When unset, the token carries no environment claim at all. The server logs that case as
  // env="".
  std::optional<std::string> environment;
  // Seconds added to the issue time to get exp. 600 gives a token valid for ten minutes, and -3600
  // gives one that expired an hour ago.
  int64_t expIn = 600;
};

class FederationE2E : public ::testing::Test {
 protected:
  // The keys and the issuer are created once and shared by every test in the suite. Only key_ is
  // published, so stranger_ can sign tokens whose signature must fail.
  static void SetUpTestSuite() {
    key_ = new ts::RSAKey(ts::MakeRSAKey());
    stranger_ = new ts::RSAKey(ts::MakeRSAKey());
    issuer_ = new FakeIssuer("{\"keys\":[" + ts::JWK(*key_, "kid-1") + "]}");
  }
  // The issuer is deleted first; it holds only the serialized key set, not a pointer to either
  // key.
  static void TearDownTestSuite() {
    delete issuer_;
    delete stranger_;
    delete key_;
  }

  // Each test gets its own store in a fresh temp directory, with owner "alice" created before any
  // binding names her. A failing ASSERT here stops the test before the server is started.
  void SetUp() override {
    auto st = store::New(dir_.path());
    ASSERT_TRUE(st);
    store_ = *st;
    ASSERT_TRUE(store_->CreateOwner("alice", "alice-Secret-81", std::nullopt));
  }

  // An identity token as the issuer would mint it.
  static std::string idToken(const Identity& id, const ts::RSAKey* signer = nullptr,
                             const std::string& kid = "kid-1") {
    // Whole seconds since the epoch, the unit used by iat, nbf and exp. With expIn 600 and now =
    // N, the token has iat N, nbf N-5 and exp N+600.
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    boost::json::object c;
    c["iss"] = issuer_->url();
    c["aud"] = ts::kService;
    // The subject has the shape "repo:<repository>:ref:refs/heads/main". Matching relies on the
    // repository and id claims, as the tests below show.
    c["sub"] = "repo:" + id.repository + ":ref:refs/heads/main";
    c["repository"] = id.repository;
    // An empty repositoryID leaves the claim out. A token without an id cannot pin a binding.
    if (!id.repositoryID.empty()) c["repository_id"] = id.repositoryID;
    // The text before the first '/', so "org/repo" gives "org". Without a '/', find returns npos
    // and the whole name is used.
    c["repository_owner"] = id.repository.substr(0, id.repository.find('/'));
    c["repository_owner_id"] = id.ownerID;
    if (id.environment) c["environment"] = *id.environment;
    c["ref"] = "refs/heads/main";
    c["iat"] = now;
    c["nbf"] = now - 5;
    c["exp"] = now + id.expIn;
    // By default the token is signed with key_ and names "kid-1", the one key the issuer
    // publishes. A different signer or kid lets tests produce tokens with a bad signature or an
    // unknown key.
    return ts::SignedToken((signer ? signer : key_)->key, "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"" + kid + "\"}",
                           boost::json::serialize(c));
  }

  // Writes the binding through the store before any server reads the directory. It returns the
  // stored record, which carries the assigned ID. If the create fails, the test is marked failed
  // and the unsaved b is returned so the test can go on.
  store::TrustBinding binding(const std::string& repo, const std::string& owner, bool push,
                              std::vector<std::string> scopes, const std::string& env = "") {
    store::TrustBinding b;
    b.Issuer = "https://token.actions.githubusercontent.com";  // recorded, never compared
    b.Repository = repo;
    b.Owner = owner;
    b.Environment = env;
    // push decides whether writes are allowed in the owner's namespace. The scopes list the extra
    // namespaces the binding may pull from.
    b.Permissions = store::Permissions{push, std::move(scopes)};
    auto made = store_->CreateTrustBinding(b);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made ? *made : b;
  }

  // The audience test swaps only REGISTRY_PUBLIC_URL, and the server then looks for the host
  // "elsewhere.invalid" in the audience. So the accepted audience comes from the public URL, and
  // the default value must agree with the aud claim ts::kService.
  ts::Env env() const { return {{"REGISTRY_PUBLIC_URL", ts::kPublicURL}, {"REGISTRY_GH_OIDC_ISSUER", issuer_->url()}}; }

  static ts::HttpReply call(const ts::ServerProcess& srv, const std::string& method, const std::string& target,
                            const std::string& auth) {
    return ts::CallWithAuth(srv, method, target, auth);
  }

  // The server processes are given this same directory, so bindings written through store_ are the
  // ones the server reads, and pins the server writes can be read back here.
  ts::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  static ts::RSAKey* key_;
  static ts::RSAKey* stranger_;
  static FakeIssuer* issuer_;
};

ts::RSAKey* FederationE2E::key_ = nullptr;
ts::RSAKey* FederationE2E::stranger_ = nullptr;
FakeIssuer* FederationE2E::issuer_ = nullptr;

TEST_F(FederationE2E, LoginPinsOnFirstUseAndKeepsMatchingAfterRename) {
  // The binding is stored as "Org/Repo" while the token says "org/repo", yet the login below is
  // admitted, so repository names are compared without regard to case.
  auto b = binding("Org/Repo", "alice", true, {"bob/*"});
  ASSERT_FALSE(b.Pinned());
  ts::ServerProcess srv(dir_.path(), env());

  std::string tok = idToken({});
  // Any user name, the identity token as the password.
  auto r = call(srv, "GET", "/v2/", ts::BasicAuth("whoever", tok));
  EXPECT_EQ(r.status, 200) << srv.log();
  // The pin line names the ids taken from the token and the lower-cased repository. It must appear
  // exactly once across all the logins below.
  std::string pinLine = "federation: binding " + b.ID + " pinned to repository_id=1001 owner_id=2002 (org/repo)\n";
  std::string authLine = "federation: authenticated fed:org/repo (binding " + b.ID + ", env=\"\")\n";
  EXPECT_EQ(ts::CountOf(srv.log(), pinLine), 1u) << srv.log();
  EXPECT_EQ(ts::CountOf(srv.log(), authLine), 1u);
  auto stored = store_->GetTrustBinding(b.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->RepositoryID, "1001");
  EXPECT_EQ(stored->RepositoryOwnerID, "2002");
  // The pin is also written to the binding's record file, not only held in the server's memory.
  EXPECT_NE(ts::ReadFileOr(store_->bindingPath(b.ID)).find("\"repositoryId\": \"1001\""), std::string::npos);

  // Later logins find the binding pinned and write no pin line; an empty user name changes nothing.
  EXPECT_EQ(call(srv, "GET", "/v2/", ts::BasicAuth("", tok)).status, 200);
  EXPECT_EQ(ts::CountOf(srv.log(), pinLine), 1u);

  // Renamed on GitHub, same ids: still the pinned binding, with its stored name.
  Identity renamed;
  renamed.repository = "org/renamed";
  // This is the third admitted login, after the first one and the empty-user one. It is still
  // logged as fed:org/repo, because the pinned ids match even though the repository name does not.
  EXPECT_EQ(call(srv, "GET", "/v2/", ts::BasicAuth("x", idToken(renamed))).status, 200);
  EXPECT_EQ(ts::CountOf(srv.log(), authLine), 3u);

  // The old name under another id no longer matches the pinned binding.
  Identity impostor;
  // Same name and owner id as the pinned identity, but repository id 9999. Once a binding is
  // pinned, the id decides the match and the name alone is not enough.
  impostor.repositoryID = "9999";
  auto refused = call(srv, "GET", "/v2/", ts::BasicAuth("x", idToken(impostor)));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, ts::Envelope("UNAUTHORIZED", "authentication required"));
  std::string log = srv.log();
  size_t noMatch = log.find("federation: no trust binding matches repository=\"org/repo\" id=\"9999\" env=\"\"\n");
  size_t failed = log.find("auth failed: reason=federated-token-rejected ip=127.0.0.1:");
  ASSERT_NE(noMatch, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos);
  // The "no binding matches" cause must be logged before the generic auth failure line for the
  // same request.
  EXPECT_LT(noMatch, failed);

  // The binding's rights: push into alice's namespace, read bob/* and alice/*.
  std::string basic = ts::BasicAuth("x", tok);
  EXPECT_TRUE(ts::PassedGuard(call(srv, "POST", "/v2/alice/app/blobs/uploads/", basic)));
  EXPECT_TRUE(ts::PassedGuard(call(srv, "GET", "/v2/bob/app/tags/list", basic)));
  auto denied = call(srv, "GET", "/v2/carol/app/tags/list", basic);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, ts::Envelope("DENIED", "not authorized to pull this repository"));
  EXPECT_NE(srv.log().find("pull denied: user=\"alice\" repo=carol/app ip=127.0.0.1:"), std::string::npos);

  // The raw identity token never reaches the log.
  EXPECT_EQ(srv.log().find(tok), std::string::npos);
  // Not even the signature segment, the part after the last '.', may appear in the log.
  EXPECT_EQ(srv.log().find(tok.substr(tok.rfind('.') + 1)), std::string::npos);
}

// First logins that race for one unpinned binding, each with other
// repository ids, through one server and through two on one data directory:
// exactly one of them is admitted, the binding ends pinned to its ids, and
// only its login writes the pin line. The others are refused as any later
// login with other ids is.
TEST_F(FederationE2E, RacingFirstLoginsWithOtherIdsAdmitOnlyThePinnedOne) {
  // Two server processes share one data directory. The first route sends every racer to one
  // server; the second alternates between the two, so a race can span processes.
  ts::ServerProcess one(dir_.path(), env()), two(dir_.path(), env());
  const std::vector<std::vector<const ts::ServerProcess*>> routes = {{&one}, {&one, &two}};
  // round keeps counting across both routes, so the 16 rounds use repositories org/race0 through
  // org/race15 and never reuse a binding.
  constexpr int kRounds = 8, kRacers = 8;
  int round = 0;
  for (const auto& via : routes) {
    for (int r = 0; r < kRounds; ++r, ++round) {
      SCOPED_TRACE("round " + std::to_string(round) + " through " + std::to_string(via.size()) + " server(s)");
      const std::string repo = "org/race" + std::to_string(round);
      auto b = binding(repo, "alice", true, {});
      std::vector<std::string> ids, tokens;
      for (int i = 0; i < kRacers; ++i) {
        Identity id;
        id.repository = repo;
        // Every racer gets a different id. For example, round 3 racer 5 gets repository id 100305
        // and owner id 905.
        id.repositoryID = std::to_string(100000 + round * 100 + i);
        id.ownerID = std::to_string(900 + i);
        ids.push_back(id.repositoryID);
        tokens.push_back(idToken(id));
      }
      std::atomic<int> ready{0};
      std::vector<int> status(kRacers);
      std::vector<std::thread> racers;
      for (int i = 0; i < kRacers; ++i) {
        racers.emplace_back([&, i] {
          // A start barrier: each thread checks in and then spins until all 8 have arrived, so the
          // requests leave as close together as possible.
          ready.fetch_add(1);
          while (ready.load() < kRacers) std::this_thread::yield();
          // With two servers, i % 2 sends even racers to one and odd racers to two. Each thread
          // writes only its own status slot, and the slots are read after join.
          status[i] = call(*via[i % via.size()], "GET",
                           "/token?service=registry.invalid:5000&scope=repository:alice/app:pull,push",
                           ts::BasicAuth("x", tokens[i]))
                          .status;
        });
      }
      for (auto& t : racers) t.join();

      auto stored = store_->GetTrustBinding(b.ID);
      ASSERT_TRUE(stored);
      // Whatever the interleaving, some racer must have pinned the binding by the time all
      // requests have returned.
      ASSERT_TRUE(stored->Pinned());
      int admitted = 0;
      for (int i = 0; i < kRacers; ++i) {
        if (status[i] == 200) {
          ++admitted;
          // The single admitted racer must be the one whose id was pinned; a 200 for any other id
          // would mean a login got past a pin made by someone else.
          EXPECT_EQ(ids[i], stored->RepositoryID) << "a token for an id the binding is not pinned to";
        } else {
          EXPECT_EQ(status[i], 401);
        }
      }
      EXPECT_EQ(admitted, 1);
      const std::string pinLine = "federation: binding " + b.ID + " pinned to repository_id=";
      // The counts from both servers are summed: exactly one pin line in total, even when the two
      // racing processes each saw the binding unpinned.
      EXPECT_EQ(ts::CountOf(one.log(), pinLine) + ts::CountOf(two.log(), pinLine), 1u);
    }
  }
}

TEST_F(FederationE2E, TokenEndpointWithIdentityToken) {
  auto b = binding("org/repo", "alice", true, {"bob/*"});
  ts::ServerProcess srv(dir_.path(), env());
  auto r = call(srv, "GET",
                "/token?service=registry.invalid:5000&scope=repository:alice/app:pull,push"
                "&scope=repository:bob/x:pull,push&scope=repository:carol/y:pull",
                ts::BasicAuth("ignored", idToken({})));
  ASSERT_EQ(r.status, 200) << r.body << srv.log();
  auto body = base::json::Parse(r.body);
  ASSERT_TRUE(body && body->is_object());
  // at() throws if the reply has no "token" member, which fails the test.
  std::string tok(body->as_object().at("token").as_string());
  auto claims = ts::TokenClaims(tok);
  EXPECT_EQ(claims.at("sub"), "fed:org/repo");
  EXPECT_EQ(claims.at("owner"), "alice");
  EXPECT_EQ(boost::json::serialize(claims.at("access")),
            R"([{"type":"repository","name":"alice/app","actions":["pull","push"]},)"
            R"({"type":"repository","name":"bob/x","actions":["pull"]}])");
  EXPECT_NE(srv.log().find("federation: authenticated fed:org/repo (binding " + b.ID + ", env=\"\")"),
            std::string::npos);

  // The registry token then works on its own, without another federated login.
  size_t logins = ts::CountOf(srv.log(), "federation: authenticated");
  // The registry token is used as a Bearer credential. An unchanged count of "federation:
  // authenticated" lines shows the request did not go through federation again.
  EXPECT_TRUE(ts::PassedGuard(call(srv, "POST", "/v2/alice/app/blobs/uploads/", "Bearer " + tok)));
  EXPECT_EQ(ts::CountOf(srv.log(), "federation: authenticated"), logins);

  // A rejected identity token is "invalid credentials" at the endpoint, the cause only in the log.
  auto bad = call(srv, "GET", "/token", ts::BasicAuth("x", idToken({}, stranger_)));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, ts::Envelope("UNAUTHORIZED", "invalid credentials"));
  EXPECT_EQ(bad.Headers("WWW-Authenticate"), std::vector<std::string>{"Basic realm=\"registry-token\""});
  EXPECT_NE(srv.log().find("federation: token rejected: invalid JWT signature\n"), std::string::npos);

  Identity expired;
  // exp = now - 3600, an hour in the past.
  expired.expIn = -3600;
  EXPECT_EQ(call(srv, "GET", "/token", ts::BasicAuth("x", idToken(expired))).status, 401);
  EXPECT_NE(srv.log().find("federation: token rejected: token expired\n"), std::string::npos);
}

TEST_F(FederationE2E, FirstMatchingBindingWins) {
  auto first = binding("org/multi", "alice", false, {"bob/*"});
  // Stored as "ORG/MULTI", this also matches org/multi without regard to case, and it would allow
  // the push. The first binding is chosen instead, so its push=false leads to the refusal below.
  auto second = binding("ORG/MULTI", "alice", true, {"*"});
  ts::ServerProcess srv(dir_.path(), env());
  Identity id;
  id.repository = "org/multi";
  std::string basic = ts::BasicAuth("x", idToken(id));
  auto r = call(srv, "POST", "/v2/alice/app/blobs/uploads/", basic);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, ts::Envelope("DENIED", "this credential is not permitted to push"));
  std::string log = srv.log();
  EXPECT_NE(log.find("federation: authenticated fed:org/multi (binding " + first.ID + ", env=\"\")"),
            std::string::npos)
      << log;
  // The second binding's ID appears nowhere in the log, so it was never used.
  EXPECT_EQ(log.find(second.ID), std::string::npos);
  EXPECT_NE(log.find("write denied: user=\"alice\" reason=pull-only-credential ip=127.0.0.1:"), std::string::npos);
  // It reads its owner's namespace as its own plus what its scopes match, nothing else.
  EXPECT_TRUE(ts::PassedGuard(call(srv, "GET", "/v2/alice/app/tags/list", basic)));
  EXPECT_TRUE(ts::PassedGuard(call(srv, "GET", "/v2/bob/app/tags/list", basic)));
  EXPECT_EQ(call(srv, "GET", "/v2/carol/app/tags/list", basic).status, 403);
  // Only the chosen binding is pinned.
  EXPECT_TRUE(store_->GetTrustBinding(first.ID)->Pinned());
  EXPECT_FALSE(store_->GetTrustBinding(second.ID)->Pinned());
}

TEST_F(FederationE2E, EnvironmentIsCaseSensitive) {
  auto b = binding("org/env", "alice", true, {}, "production");
  ts::ServerProcess srv(dir_.path(), env());
  Identity id;
  id.repository = "org/env";
  // Two refusals against a binding for "production": a different case, then no environment claim
  // at all. value_or("") gives the env="" the log uses when the claim is missing.
  for (std::optional<std::string> envName : {std::optional<std::string>("Production"), std::optional<std::string>()}) {
    id.environment = envName;
    EXPECT_EQ(call(srv, "GET", "/v2/", ts::BasicAuth("x", idToken(id))).status, 401);
    EXPECT_NE(srv.log().find("federation: no trust binding matches repository=\"org/env\" id=\"1001\" env=\"" +
                             envName.value_or("") + "\"\n"),
              std::string::npos)
        << srv.log();
  }
  // Refused logins leave the binding unpinned.
  EXPECT_FALSE(store_->GetTrustBinding(b.ID)->Pinned());
  id.environment = "production";
  EXPECT_EQ(call(srv, "GET", "/v2/", ts::BasicAuth("x", idToken(id))).status, 200);
  EXPECT_NE(srv.log().find("federation: authenticated fed:org/env (binding " + b.ID + ", env=\"production\")"),
            std::string::npos);
}

TEST_F(FederationE2E, BindingWithoutOwnerCannotPush) {
  // No owner, push false and pull scope "*": the binding can read any namespace and has no
  // namespace of its own.
  binding("org/reader", "", false, {"*"});
  ts::ServerProcess srv(dir_.path(), env());
  Identity id;
  id.repository = "org/reader";
  std::string tok = idToken(id);
  std::string basic = ts::BasicAuth("x", tok);
  EXPECT_TRUE(ts::PassedGuard(call(srv, "GET", "/v2/alice/app/tags/list", basic)));
  // Every write route refuses it as another owner's namespace; its name is empty.
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::string upload = "0123456789abcdef0123456789abcdef";
  const std::pair<std::string, std::string> writes[] = {
      {"PUT", "/v2/alice/app/manifests/latest"},       {"DELETE", "/v2/alice/app/manifests/latest"},
      {"DELETE", "/v2/alice/app/blobs/" + digest},     {"POST", "/v2/alice/app/blobs/uploads/"},
      {"PATCH", "/v2/alice/app/blobs/uploads/" + upload}, {"PUT", "/v2/alice/app/blobs/uploads/" + upload},
      {"DELETE", "/v2/alice/app/blobs/uploads/" + upload},
  };
  for (const auto& [method, path] : writes) {
    // The denial count is taken before each call, so every write route has to add exactly one
    // namespace-mismatch line, logged with an empty user name.
    size_t before =
        ts::CountOf(srv.log(), "write denied: user=\"\" reason=namespace-mismatch target=alice ip=127.0.0.1:");
    auto w = call(srv, method, path, basic);
    EXPECT_EQ(w.status, 403) << method << " " << path;
    EXPECT_EQ(w.body, ts::Envelope("DENIED", "cannot write to another owner's namespace"));
    EXPECT_EQ(ts::CountOf(srv.log(), "write denied: user=\"\" reason=namespace-mismatch target=alice ip=127.0.0.1:"),
              before + 1)
        << srv.log();
  }

  // The token endpoint never grants push to it, and its token carries no owner.
  auto r = call(srv, "GET", "/token?scope=repository:alice/app:pull,push", basic);
  ASSERT_EQ(r.status, 200);
  auto body = base::json::Parse(r.body);
  std::string bearer(body->as_object().at("token").as_string());
  auto claims = ts::TokenClaims(bearer);
  EXPECT_FALSE(claims.contains("owner"));
  EXPECT_EQ(claims.at("sub"), "fed:org/reader");
  EXPECT_EQ(boost::json::serialize(claims.at("access")),
            R"([{"type":"repository","name":"alice/app","actions":["pull"]}])");
  auto wb = call(srv, "POST", "/v2/alice/app/blobs/uploads/", "Bearer " + bearer);
  // With the registry token, the same refusal comes back as 401, not the 403 given to the
  // federated login.
  EXPECT_EQ(wb.status, 401);
  EXPECT_EQ(wb.body, ts::Envelope("UNAUTHORIZED", "cannot write to another owner's namespace"));
  EXPECT_NE(srv.log().find("write denied: user=\"fed:org/reader\" reason=namespace-mismatch target=alice"),
            std::string::npos);
}

TEST_F(FederationE2E, RecordWithoutPermissionsGivesAnEmptyBlock) {
  // Written by hand: the store's create refuses a binding without permissions.
  std::string id = "0123456789abcdef0123456789abcdef";
  // The record file is written directly, with "permissions": null and owner "team", and the test
  // expects it to act as an empty permission set: no push and no extra scopes.
  ts::WriteFile(store_->bindingPath(id), R"({"id": ")" + id + R"(", "issuer": "x", "repository": "org/bare",
    "owner": "team", "permissions": null, "createdAt": "2024-01-01T00:00:00Z"})");
  ts::ServerProcess srv(dir_.path(), env());
  Identity ident;
  ident.repository = "org/bare";
  std::string basic = ts::BasicAuth("x", idToken(ident));
  // Its owner's namespace can be read, alice's cannot, and uploads to team are refused because
  // push is false.
  EXPECT_TRUE(ts::PassedGuard(call(srv, "GET", "/v2/team/app/tags/list", basic)));  // its own namespace
  EXPECT_EQ(call(srv, "GET", "/v2/alice/app/tags/list", basic).status, 403);
  auto w = call(srv, "POST", "/v2/team/app/blobs/uploads/", basic);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, ts::Envelope("DENIED", "this credential is not permitted to push"));
}

TEST_F(FederationE2E, TokenWithoutRepositoryIDLeavesTheBindingUnpinned) {
  auto b = binding("org/noid", "alice", true, {});
  ts::ServerProcess srv(dir_.path(), env());
  Identity id;
  id.repository = "org/noid";
  id.repositoryID = "";
  // Admitted without a repository_id claim. Neither a pin line nor a pin-failure line is written,
  // so no pin was attempted.
  EXPECT_EQ(call(srv, "GET", "/v2/", ts::BasicAuth("x", idToken(id))).status, 200);
  EXPECT_EQ(srv.log().find("pinned to"), std::string::npos);
  EXPECT_EQ(srv.log().find("federation: pin binding"), std::string::npos);
  EXPECT_NE(srv.log().find("federation: authenticated fed:org/noid (binding " + b.ID), std::string::npos);
  EXPECT_FALSE(store_->GetTrustBinding(b.ID)->Pinned());
}

TEST_F(FederationE2E, FailedPinDoesNotRefuseTheLogin) {
  auto b = binding("org/ro", "alice", true, {});
  std::string fedDir = dir_.path() + "/federation";
  // Makes the federation directory read-only so the pin cannot be written. If this user can still
  // write there, the mode is restored and the test is skipped, since the failure could not be
  // produced.
  ASSERT_EQ(::chmod(fedDir.c_str(), 0555), 0);
  if (::access(fedDir.c_str(), W_OK) == 0) {
    ::chmod(fedDir.c_str(), 0755);
    GTEST_SKIP() << "this user can write to a read-only directory (root)";
  }
  ts::ServerProcess srv(dir_.path(), env());
  Identity id;
  id.repository = "org/ro";
  EXPECT_EQ(call(srv, "GET", "/v2/", ts::BasicAuth("x", idToken(id))).status, 200);
  std::string log = srv.log();
  // The pin failure is logged, yet the login itself is still admitted.
  EXPECT_NE(log.find("federation: pin binding " + b.ID + ": "), std::string::npos) << log;
  EXPECT_EQ(log.find("pinned to"), std::string::npos);
  EXPECT_NE(log.find("federation: authenticated fed:org/ro (binding " + b.ID), std::string::npos);
  ::chmod(fedDir.c_str(), 0755);
  // The mode is restored first so the temp directory's files can be removed at cleanup. The
  // read-back then shows nothing was pinned.
  EXPECT_FALSE(store_->GetTrustBinding(b.ID)->Pinned());
}

TEST_F(FederationE2E, FailedPinIsLoggedAndTriedAgain) {
  // A record whose stored id differs from its file name is listed under the
  // stored id, which names no record file: the pin fails whoever runs the test.
  const std::string file = "0123456789abcdef0123456789abcdef";
  const std::string stored = "fedcba9876543210fedcba9876543210";
  // The record file is named after one ID but stores another, so the stored ID, under which the
  // binding is found, names no file and the pin fails with "not found".
  ts::WriteFile(store_->bindingPath(file), R"({"id": ")" + stored + R"(", "issuer": "x", "repository": "org/mismatch",
    "owner": "alice", "permissions": {"push": true, "pullScopes": null}, "createdAt": "2024-01-01T00:00:00Z"})");
  ts::ServerProcess srv(dir_.path(), env());
  Identity id;
  id.repository = "org/mismatch";
  std::string basic = ts::BasicAuth("x", idToken(id));
  const std::string pinFailed = "federation: pin binding " + stored + ": not found\n";
  const std::string authLine = "federation: authenticated fed:org/mismatch (binding " + stored + ", env=\"\")\n";

  // The login is not refused, and it has the binding's rights.
  EXPECT_EQ(call(srv, "GET", "/v2/", basic).status, 200) << srv.log();
  std::string log = srv.log();
  // The failed pin must be logged before the authentication line for the same login.
  size_t failed = log.find(pinFailed), authed = log.find(authLine);
  ASSERT_NE(failed, std::string::npos) << log;
  ASSERT_NE(authed, std::string::npos) << log;
  EXPECT_LT(failed, authed);
  EXPECT_EQ(log.find("pinned to"), std::string::npos);
  // The login has the binding's push right even though the pin failed.
  EXPECT_TRUE(ts::PassedGuard(call(srv, "POST", "/v2/alice/app/blobs/uploads/", basic)));

  // The binding stays unpinned and each later login tries the pin again.
  EXPECT_EQ(ts::CountOf(srv.log(), pinFailed), 2u);
  EXPECT_EQ(ts::ReadFileOr(store_->bindingPath(file)).find("repositoryId"), std::string::npos);
  // The failed pin neither changed the existing file nor created a file under the stored ID.
  EXPECT_FALSE(ts::Exists(store_->bindingPath(stored)));
}

TEST_F(FederationE2E, UnreadableBindingsRefuseTheLogin) {
  binding("org/repo", "alice", true, {});
  ts::ServerProcess srv(dir_.path(), env());
  // The directory of the records replaced by a plain file while the server runs.
  std::string fedDir = dir_.path() + "/federation";
  // While the server runs, the bindings directory is moved away and a plain file is put at its
  // path, so listing the bindings fails when a login arrives.
  ASSERT_EQ(::rename(fedDir.c_str(), (fedDir + ".away").c_str()), 0);
  ts::WriteFile(fedDir, "not a directory");

  auto r = call(srv, "GET", "/v2/", ts::BasicAuth("x", idToken({})));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, ts::Envelope("UNAUTHORIZED", "authentication required"));
  std::string log = srv.log();
  size_t listed = log.find("federation: list bindings: open " + fedDir + ": not a directory\n");
  size_t refused = log.find("auth failed: reason=federated-token-rejected ip=127.0.0.1:");
  ASSERT_NE(listed, std::string::npos) << log;
  ASSERT_NE(refused, std::string::npos) << log;
  // The failed listing is logged before the refusal, and no login is authenticated without a
  // readable binding list.
  EXPECT_LT(listed, refused);
  EXPECT_EQ(log.find("federation: authenticated"), std::string::npos);

  auto tok = call(srv, "GET", "/token", ts::BasicAuth("x", idToken({})));
  EXPECT_EQ(tok.status, 401);
  EXPECT_EQ(tok.body, ts::Envelope("UNAUTHORIZED", "invalid credentials"));
  // One listing line for each of the two requests: the bindings are read again on each login, and
  // each attempt failed.
  EXPECT_EQ(ts::CountOf(srv.log(), "federation: list bindings: "), 2u);
}

TEST_F(FederationE2E, UnknownKeyAndForeignAudienceAreRejected) {
  binding("org/repo", "alice", true, {});
  // The public URL names another host, so a token whose aud is ts::kService no longer includes the
  // expected audience.
  ts::ServerProcess srv(dir_.path(), {{"REGISTRY_PUBLIC_URL", "http://elsewhere.invalid"},
                                      {"REGISTRY_GH_OIDC_ISSUER", issuer_->url()}});
  EXPECT_EQ(call(srv, "GET", "/v2/", ts::BasicAuth("x", idToken({}))).status, 401);
  EXPECT_NE(srv.log().find("federation: token rejected: token audience does not include \"elsewhere.invalid\"\n"),
            std::string::npos)
      << srv.log();
  // Signed with the right key but naming a kid the issuer does not publish, so no key matches.
  EXPECT_EQ(call(srv, "GET", "/v2/", ts::BasicAuth("x", idToken({}, key_, "kid-unknown"))).status, 401);
  EXPECT_NE(srv.log().find("federation: token rejected: no JWKS key matches token kid\n"), std::string::npos);
  // At least one request reached "/jwks", so the key set came from the fake issuer and not from
  // anywhere else.
  EXPECT_GE(issuer_->hits("/jwks"), 1);
}

}  // namespace
