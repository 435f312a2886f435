// What an operator sees of the server's own failures, through the real
// binary: every 5xx reply leaves a log line with its request and cause, and
// an owner record that cannot be read is reported as such, never taken for
// an absent owner.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "support/auth_e2e.hpp"
#include "support/harness.hpp"

namespace ts = testing_support;

namespace {

constexpr const char* kAdmin = "s3cret-admin-token";
constexpr const char* kPass = "alice-pass-9f2";

// The first log line after the first `from` bytes of the log that holds
// `needle`, waited for a few seconds (the server writes the line before the
// reply, but the test reads the log through a file); "" when none came.
std::string logLineWith(const ts::ServerProcess& srv, const std::string& needle, size_t from = 0) {
  for (int i = 0; i < 100; ++i) {
    std::string log = srv.log();
    size_t at = log.find(needle, from);
    if (at != std::string::npos) {
      size_t begin = log.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      return log.substr(begin, log.find('\n', at) - begin);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

class FailureLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = ts::RunLodestow({"owner", "add", "alice"}, {{"USER_DATA_DIR", data}, {"REGISTRY_PASSWORD", kPass}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  ts::HttpReply admin(const std::string& method, const std::string& target) {
    return ts::CallWithAuth(srv, method, target, std::string("Bearer ") + kAdmin);
  }

  ts::TempDir dir;
  std::string data = dir / "data";
  ts::ServerProcess srv{data, {{"REGISTRY_ADMIN_TOKEN", kAdmin}}};
};

// With the uploads directory unusable every push fails; the operator finds
// each failure in the log with its request and cause, and no credential.
// (A file in the directory's place fails as root too, unlike a mode.)
TEST_F(FailureLogTest, EveryServerErrorIsLoggedWithItsRequestAndCause) {
  std::filesystem::remove_all(data + "/uploads");
  ts::WriteFile(data + "/uploads", "not a directory");
  const std::string auth = ts::BasicAuth("alice", kPass);

  struct Case {
    std::string method, target, auth;
    int status;
    std::string line;   // the start of the log line, after the time
    std::string cause;  // a part of its err= value
  } cases[] = {
      {"POST", "/v2/alice/app/blobs/uploads/", auth, 500,
       "request failed: status=500 method=POST path=/v2/alice/app/blobs/uploads/ ip=127.0.0.1:", "/uploads/"},
      {"POST", "/v2/alice/app/blobs/uploads/?digest=sha256:" + std::string(64, '0'), auth, 500,
       "request failed: status=500 method=POST path=/v2/alice/app/blobs/uploads/ ip=127.0.0.1:", "/uploads/"},
      // The token endpoint of a server without a public URL; its query is
      // never logged.
      {"GET", "/token?account=alice&scope=repository:alice/app:push", auth, 501,
       "request failed: status=501 method=GET path=/token ip=127.0.0.1:", "token auth is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    size_t mark = srv.log().size();
    auto rep = ts::CallWithAuth(srv, c.method, c.target, c.auth);
    EXPECT_EQ(rep.status, c.status) << rep.body;
    std::string line = logLineWith(srv, c.line, mark);
    ASSERT_FALSE(line.empty()) << srv.log();
    EXPECT_NE(line.find(" err=\""), std::string::npos) << line;
    EXPECT_NE(line.find(c.cause), std::string::npos) << line;
  }
  std::string log = srv.log();
  EXPECT_EQ(ts::CountOf(log, "request failed: status=500 "), 2u) << log;
  EXPECT_EQ(log.find(kPass), std::string::npos);
  EXPECT_EQ(log.find(auth.substr(6)), std::string::npos);  // the credentials' base64
  EXPECT_EQ(log.find("scope="), std::string::npos);
  EXPECT_EQ(log.find("account="), std::string::npos);
}

// The management API's plain-text failures are logged too, and a path that
// carries control characters stays on its line.
TEST(FailureLogPlainTest, ManagementFailuresAreLoggedWithTheirPathEscaped) {
  ts::TempDir dir;
  ts::ServerProcess srv(dir / "data");  // no admin token: the management API answers 503
  auto rep = srv.Call({"GET", "/_mgmt/owners/a%0Ab%1B%5B2J"});
  EXPECT_EQ(rep.status, 503);
  std::string line = logLineWith(srv, "request failed: status=503 method=GET ");
  ASSERT_FALSE(line.empty()) << srv.log();
  EXPECT_NE(line.find("path=\"/_mgmt/owners/a\\nb\\x1b[2J\" ip=127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("err=\"management API disabled (REGISTRY_ADMIN_TOKEN unset)\""), std::string::npos) << line;
  EXPECT_EQ(srv.log().find('\x1b'), std::string::npos);
}

// An owner record that cannot be read or decoded: the owner's login is
// refused as before but logged as a record that failed to load, and the
// owner's view answers 500 with the cause. The list names what the local
// list names: a record it cannot read fails it (500) instead of leaving the
// owner out; one that holds no owner record is left out, with a log line.
TEST_F(FailureLogTest, AnUnreadableOwnerRecordIsReportedNotTakenForAbsent) {
  struct Case {
    std::string label;
    std::function<void(const std::string& path)> spoil;
    std::string cause;       // a part of the error
    bool listedLocally;      // the local list names it (a directory is no record)
    int listStatus;          // of GET /_mgmt/owners
  } cases[] = {
      {"undecodable JSON", [](const std::string& p) { ts::WriteFile(p, "{\"name\": \"bob\", "); }, "", true, 200},
      {"a directory at its name",
       [](const std::string& p) { std::filesystem::create_directories(p + "/inside"); }, "is a directory", false, 200},
      {"a link to a directory at its name",
       [this](const std::string& p) {
         std::filesystem::create_directories(dir / "elsewhere");
         std::filesystem::create_symlink(dir / "elsewhere", p);
       },
       "is a directory", true, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string record = data + "/owners/bob.json";
    std::filesystem::remove_all(record);
    c.spoil(record);
    size_t mark = srv.log().size();

    auto login = ts::CallWithAuth(srv, "GET", "/v2/", ts::BasicAuth("bob", "bob-pass"));
    EXPECT_EQ(login.status, 401);
    std::string refusal = logLineWith(srv, "auth failed: reason=owner-load-error user=\"bob\" err=\"", mark);
    EXPECT_NE(refusal.find(c.cause), std::string::npos) << srv.log();
    EXPECT_EQ(srv.log().find("reason=unknown-owner user=\"bob\""), std::string::npos) << srv.log();

    auto one = admin("GET", "/_mgmt/owners/bob");
    EXPECT_EQ(one.status, 500) << one.body;
    EXPECT_NE(one.body.find(c.cause), std::string::npos) << one.body;
    EXPECT_FALSE(logLineWith(srv, "request failed: status=500 method=GET path=/_mgmt/owners/bob ", mark).empty())
        << srv.log();

    auto local = ts::RunLodestow({"owner", "list"}, {{"USER_DATA_DIR", data}});
    EXPECT_EQ(local.out, c.listedLocally ? "alice\nbob\n" : "alice\n");
    auto list = admin("GET", "/_mgmt/owners");
    EXPECT_EQ(list.status, c.listStatus) << list.body;
    if (c.listStatus == 500) {
      EXPECT_EQ(list.body.substr(0, 13), "owner \"bob\": ") << list.body;
      EXPECT_NE(list.body.find(c.cause), std::string::npos) << list.body;
      EXPECT_FALSE(logLineWith(srv, "request failed: status=500 method=GET path=/_mgmt/owners ", mark).empty());
    } else {
      EXPECT_NE(list.body.find("\"name\":\"alice\""), std::string::npos) << list.body;
      EXPECT_EQ(list.body.find("bob"), std::string::npos) << list.body;
    }
    if (c.listedLocally && c.listStatus == 200) {
      EXPECT_FALSE(logLineWith(srv, "owners list: left out \"bob\": ", mark).empty()) << srv.log();
    }
  }
  // alice's own login and view are untouched by bob's record.
  EXPECT_EQ(ts::CallWithAuth(srv, "GET", "/v2/", ts::BasicAuth("alice", kPass)).status, 200);
  EXPECT_EQ(admin("GET", "/_mgmt/owners/alice").status, 200);
  // A missing owner is still an unknown one.
  EXPECT_EQ(ts::CallWithAuth(srv, "GET", "/v2/", ts::BasicAuth("carol", "x")).status, 401);
  EXPECT_FALSE(logLineWith(srv, "auth failed: reason=unknown-owner user=\"carol\"").empty());
}

}  // namespace
