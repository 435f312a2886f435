// Trust bindings: record files, creation checks, listing order, pinning and
// the matching rules with Unicode case folding.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/files.hpp"
#include "support/flush_faults.hpp"
#include "support/harness.hpp"

namespace {

using store::Permissions;
using store::TrustBinding;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::ModeOf;
using testing_support::ReadFileOr;
using testing_support::TempDir;
using testing_support::WriteFile;

// Parses an RFC 3339 text into base::Time, flagging a parse failure in the test itself and handing
// back a default base::Time so the calling test can go on to its other checks.
base::Time at(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Time{});
}

// The plain binding most tests start from: the fixed issuer, the given repository, push off and a
// single pull scope "*". Tests then change only the field they are checking.
TrustBinding pullBinding(const std::string& repo) {
  TrustBinding b;
  b.Issuer = "https://issuer.example";
  b.Repository = repo;
  b.Permissions = Permissions{false, std::vector<std::string>{"*"}};
  return b;
}

// Each test gets its own temporary directory with a store opened on it, so records left by one
// test never reach another.
class FederationTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body runs when the store cannot be opened on the
  // directory.
  void SetUp() override {
    auto s = store::New(dir_.path());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    st_ = *s;
  }
  // Builds the path of a binding's record, federation/<id>.json, without checking the id, so tests
  // can write records under names the store itself would refuse.
  std::string file(const std::string& id) const { return dir_.path() + "/federation/" + id + ".json"; }

  TempDir dir_;
  std::shared_ptr<store::Store> st_;
};

// Both ids are 32 lowercase hex digits, the form validBindingID accepts; kID2 serves as a second,
// distinct valid id.
const std::string kID1 = "0123456789abcdef0123456789abcdef";
const std::string kID2 = "11111111111111111111111111111111";

// From the cases, an id is accepted only when it is exactly 32 characters of lowercase hex.
// Uppercase, 31 or 33 characters, empty, a non-hex 'g', path characters and a NUL byte are all
// refused; the NUL case is 32 bytes long, so length alone is not enough.
TEST(BindingID, Rule) {
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {kID1, true},
      {std::string(32, 'f'), true},
      {std::string(32, 'F'), false},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {"", false},
      {std::string(31, 'a') + "g", false},
      {std::string(30, 'a') + "/.", false},
      {std::string(31, 'a') + '\0', false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::validBindingID(c.id), c.want) << c.id;
}

// ---- record bytes ----

TEST(BindingCodec, RecordBytes) {
  TrustBinding full;
  full.ID = kID1;
  full.Description = "ci <push>";
  full.Issuer = "https://issuer.example";
  full.Repository = "Org/Repo";
  full.RepositoryID = "123";
  full.RepositoryOwnerID = "45";
  full.Environment = "prod";
  full.Owner = "alice";
  full.Permissions = Permissions{true, std::vector<std::string>{"a/*"}};
  full.CreatedAt = at("2024-05-06T07:08:09.120Z");
  full.CreatedBy = "admin";
  EXPECT_EQ(store::encodeTrustBindingRecord(full),
            "{\n"
            "  \"id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"description\": \"ci \\u003cpush\\u003e\",\n"
            "  \"issuer\": \"https://issuer.example\",\n"
            "  \"repository\": \"Org/Repo\",\n"
            "  \"repositoryId\": \"123\",\n"
            "  \"repositoryOwnerId\": \"45\",\n"
            "  \"environment\": \"prod\",\n"
            "  \"owner\": \"alice\",\n"
            "  \"permissions\": {\n"
            "    \"push\": true,\n"
            "    \"pullScopes\": [\n"
            "      \"a/*\"\n"
            "    ]\n"
            "  },\n"
            "  \"createdAt\": \"2024-05-06T07:08:09.12Z\",\n"
            "  \"createdBy\": \"admin\"\n"
            "}");

  // Only CreatedAt is set. The encoding still writes id, issuer and repository as empty strings,
  // writes absent permissions as null, and leaves out every other empty field.
  TrustBinding bare;
  bare.CreatedAt = at("2024-05-06T07:08:09Z");
  EXPECT_EQ(store::encodeTrustBindingRecord(bare),
            "{\n"
            "  \"id\": \"\",\n"
            "  \"issuer\": \"\",\n"
            "  \"repository\": \"\",\n"
            "  \"permissions\": null,\n"
            "  \"createdAt\": \"2024-05-06T07:08:09Z\"\n"
            "}");

  // Decoding each encoding gives back an equal binding, so neither the shortened fraction nor the
  // keys left out lose any information.
  for (const auto& b : {full, bare}) {
    auto back = store::decodeTrustBindingRecord(store::encodeTrustBindingRecord(b));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, b);
  }
}

// Keys are matched regardless of case ("ID", "REPOSITORY", "repositoryid"), unknown keys are
// ignored, a null permissions block leaves Permissions empty, and a missing createdAt leaves the
// default time.
TEST(BindingCodec, Decoding) {
  auto b = store::decodeTrustBindingRecord(
      R"({"ID": "x", "REPOSITORY": "a/b", "repositoryid": "9", "permissions": null, "unknown": {"k": 1}})");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->ID, "x");
  EXPECT_EQ(b->Repository, "a/b");
  EXPECT_EQ(b->RepositoryID, "9");
  EXPECT_FALSE(b->Permissions.has_value());
  EXPECT_EQ(b->CreatedAt, base::Time{});

  // Refused: empty text, a JSON value that is not an object, truncated JSON, a field of the wrong
  // type, and a time that does not parse.
  for (const char* bad : {"", "[]", "{", R"({"id": 1})", R"({"permissions": []})", R"({"createdAt": "soon"})",
                          R"({"permissions": {"push": 1}})"}) {
    EXPECT_FALSE(store::decodeTrustBindingRecord(bad).has_value()) << bad;
  }
}

// ---- create ----

TEST_F(FederationTest, CreateChecksInOrder) {
  // push makes a push binding with the given owner; without strips the permissions and/or the
  // issuer. Together they let one case carry several faults, so the table shows which fault is
  // reported first.
  auto push = [](std::string owner) {
    TrustBinding b = pullBinding("org/repo");
    b.Permissions->Push = true;
    b.Owner = std::move(owner);
    return b;
  };
  auto without = [](TrustBinding b, bool perms, bool issuer) {
    if (!perms) b.Permissions.reset();
    if (!issuer) b.Issuer.clear();
    return b;
  };
  const std::string kPerms = "trust binding requires an explicit permissions block";
  const std::string kOwner = "push bindings require an owner namespace";
  const std::string kIssuer = "trust binding requires an issuer";
  // wantInvalid means the error must be ErrInvalidName and the message is not compared; otherwise
  // the exact message is.
  struct Case {
    const char* name;
    TrustBinding in;
    std::string wantMessage;  // "" with wantInvalid
    bool wantInvalid;
  } cases[] = {
      {"empty repository", without(pullBinding(""), false, false), "", true},
      {"no slash", without(pullBinding("orgrepo"), false, false), "", true},
      {"two slashes", pullBinding("org/repo/x"), "", true},
      {"no permissions", without(pullBinding("org/repo"), false, false), kPerms, false},
      {"push without owner", without(push(""), true, false), kOwner, false},
      {"push with bad owner", without(push("Alice"), true, false), "", true},
      {"push with dot-dot owner", push(".."), "", true},
      {"no issuer", without(pullBinding("org/repo"), true, false), kIssuer, false},
  };
  // Every case must fail. The table fixes the order of the checks. An empty or slashless
  // repository is refused as a name even when permissions and issuer are missing too, so the
  // repository is checked first. With neither permissions nor issuer, the permissions message
  // wins. A push with no owner gives the owner message before the missing issuer is reported.
  for (const auto& c : cases) {
    auto r = st_->CreateTrustBinding(c.in);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.wantInvalid) {
      EXPECT_TRUE(base::Is(r.error(), store::ErrInvalidName)) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.wantMessage) << c.name;
    }
  }
  // No refused creation leaves any file behind under federation.
  EXPECT_EQ(ListTree(dir_.path() + "/federation"), std::vector<std::string>{});
}

// Creation validates a copy of the caller's binding and fills in its own id and time. It then
// writes the record and returns what it stored.
TEST_F(FederationTest, CreateStoresACopy) {
  TrustBinding in = pullBinding("org/");  // a repository may end in its only "/"
  in.ID = "caller-chosen";
  in.CreatedAt = at("2001-02-03T04:05:06Z");
  in.Owner = "Not A Name";  // not checked without push
  in.RepositoryOwnerID = "77";
  in.Description = "d";
  in.CreatedBy = "me";
  // The untouched copy lets the test show that CreateTrustBinding leaves its argument as it was.
  const TrustBinding copy = in;

  auto out = st_->CreateTrustBinding(in);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(in, copy);  // the argument is not changed
  // The caller's "caller-chosen" id and 2001 time are replaced: the id becomes a valid generated
  // one and the time a current one, bounded below by 2020 as a sanity check.
  EXPECT_TRUE(store::validBindingID(out->ID));
  EXPECT_NE(out->CreatedAt, in.CreatedAt);
  EXPECT_GT(out->CreatedAt, at("2020-01-01T00:00:00Z"));
  EXPECT_EQ(out->Owner, "Not A Name");
  EXPECT_EQ(out->RepositoryOwnerID, "77");
  EXPECT_FALSE(out->Pinned());  // an owner id alone does not pin
  // The record on disk is exactly the encoding of the returned binding, and it is readable by its
  // owner alone (mode 0600).
  EXPECT_EQ(ReadFileOr(file(out->ID)), store::encodeTrustBindingRecord(*out));
  EXPECT_EQ(ModeOf(file(out->ID)), 0600u);

  auto got = st_->GetTrustBinding(out->ID);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, *out);

  // A RepositoryID given at creation makes the binding pinned at once. Each creation gets a new
  // id.
  TrustBinding pinned = pullBinding("org/repo");
  pinned.RepositoryID = "42";
  auto p = st_->CreateTrustBinding(pinned);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Pinned());
  EXPECT_NE(p->ID, out->ID);

  // A push binding is accepted once it has an owner in the accepted form, such as lowercase
  // "alice".
  TrustBinding pusher = pullBinding("org/repo");
  pusher.Permissions->Push = true;
  pusher.Owner = "alice";
  EXPECT_TRUE(st_->CreateTrustBinding(pusher).has_value());
}

// ---- get, list, delete ----

TEST_F(FederationTest, GetAndDelete) {
  // A file named with uppercase hex exists, yet get and delete refuse the id before touching any
  // file, so it stays. An id holding a path is refused the same way and never reaches outside
  // federation.
  const std::string upper(32, 'A');
  WriteFile(file(upper), store::encodeTrustBindingRecord(pullBinding("a/b")));
  EXPECT_TRUE(base::Is(st_->GetTrustBinding(upper).error(), store::ErrInvalidName));
  EXPECT_TRUE(base::Is(st_->DeleteTrustBinding(upper), store::ErrInvalidName));
  EXPECT_TRUE(Exists(file(upper)));
  EXPECT_TRUE(base::Is(st_->GetTrustBinding("../owners/x").error(), store::ErrInvalidName));
  EXPECT_TRUE(base::Is(st_->DeleteTrustBinding("../owners/x"), store::ErrInvalidName));

  // A valid id with no record is ErrNotFound for both get and delete.
  EXPECT_TRUE(base::Is(st_->GetTrustBinding(kID1).error(), store::ErrNotFound));
  EXPECT_TRUE(base::Is(st_->DeleteTrustBinding(kID1), store::ErrNotFound));

  // A record that does not parse is an error, but not ErrNotFound, so callers can tell a broken
  // record from a missing one.
  WriteFile(file(kID1), "{not json");
  auto bad = st_->GetTrustBinding(kID1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(base::Is(bad.error(), store::ErrNotFound));

  // Get returns the record as stored: the id inside the file is kept even when it differs from the
  // file's name.
  TrustBinding other = pullBinding("a/b");
  other.ID = kID2;  // stored id differs from the file name
  WriteFile(file(kID1), store::encodeTrustBindingRecord(other));
  auto got = st_->GetTrustBinding(kID1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, kID2);

  // Delete returns an empty error on success and removes the file. A second delete of the same id
  // is ErrNotFound.
  EXPECT_FALSE(st_->DeleteTrustBinding(kID1));
  EXPECT_FALSE(Exists(file(kID1)));
  EXPECT_TRUE(base::Is(st_->DeleteTrustBinding(kID1), store::ErrNotFound));
}

// The list is ordered by creation instant, earliest first, with equal instants ordered by id. Here
// e (stored as "zz-stored", 2023) comes first. b at 00:59:59+01:00 is 23:59:59 UTC on the day
// before, so it precedes c and d at midnight UTC. c precedes d only by id, and a, in June, comes
// last.
TEST_F(FederationTest, ListOrderAndSkips) {
  auto empty = st_->ListTrustBindings();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto put = [&](const std::string& fileID, const std::string& storedID, const char* time) {
    // Writes a record under fileID's file name with a possibly different stored id. The repository
    // is taken from the first four characters so it stays a valid name.
    TrustBinding b = pullBinding("o/" + fileID.substr(0, 4));
    b.ID = storedID;
    b.CreatedAt = at(time);
    WriteFile(file(fileID), store::encodeTrustBindingRecord(b));
  };
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd'), e(32, 'e');
  put(d, d, "2024-01-01T00:00:00Z");
  put(c, c, "2024-01-01T00:00:00Z");  // same instant as d: by id
  put(b, b, "2024-01-01T00:59:59+01:00");  // an earlier instant despite the later wall clock
  put(a, a, "2024-06-01T00:00:00Z");
  put(e, "zz-stored", "2023-01-01T00:00:00.5Z");  // listed under its stored id
  // Left out silently: a bad name, bad JSON, a directory, other names, temporary files.
  WriteFile(file(std::string(32, 'F')), store::encodeTrustBindingRecord(pullBinding("x/y")));
  // Content that does not decode, a directory, and names that are not ids are all skipped without
  // failing the list. A record that cannot be read at all fails it instead, as the next test
  // shows.
  WriteFile(file(std::string(32, '9')), "[1,2");
  WriteFile(file(std::string(32, '8')), R"({"permissions": "all"})");
  std::filesystem::create_directories(file(std::string(32, '7')));
  WriteFile(dir_.path() + "/federation/notes.txt", "{}");
  WriteFile(dir_.path() + "/federation/.tmp+99", "{}");

  auto list = st_->ListTrustBindings();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& x : *list) ids.push_back(x.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"zz-stored", b, c, d, a}));

  // With the whole federation directory gone, listing gives an empty result rather than an error.
  std::filesystem::remove_all(dir_.path() + "/federation");
  auto gone = st_->ListTrustBindings();
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->empty());
}

// A record that cannot be read fails the list: leaving it out would hide a
// binding that decides who may log in.
TEST_F(FederationTest, ListFailsOnARecordItCannotRead) {
  // chmod 0 does not stop root from reading, so there is no unreadable record to test with.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  auto kept = st_->CreateTrustBinding(pullBinding("org/kept"));
  auto hidden = st_->CreateTrustBinding(pullBinding("org/hidden"));
  ASSERT_TRUE(kept && hidden);
  // Removing every permission bit makes one record unreadable. The list must then fail with a
  // message naming the denied permission.
  ASSERT_EQ(::chmod(file(hidden->ID).c_str(), 0), 0);
  auto list = st_->ListTrustBindings();
  ASSERT_FALSE(list.has_value()) << list->size() << " listed";
  EXPECT_NE(list.error().message().find("permission denied"), std::string::npos) << list.error().message();
}

// Each record is rewritten with one shared instant, so only the tie-break by id decides the order.
// The expected order is therefore the created ids, sorted.
TEST_F(FederationTest, CreatedTogetherListInIdOrder) {
  std::vector<std::string> created;
  for (int i = 0; i < 5; ++i) {
    auto b = st_->CreateTrustBinding(pullBinding("org/r" + std::to_string(i)));
    ASSERT_TRUE(b.has_value());
    created.push_back(b->ID);
    // Give them all one instant, as a fast clock could.
    TrustBinding same = *b;
    same.CreatedAt = at("2024-01-01T00:00:00Z");
    WriteFile(file(b->ID), store::encodeTrustBindingRecord(same));
  }
  std::sort(created.begin(), created.end());
  auto list = st_->ListTrustBindings();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const auto& x : *list) ids.push_back(x.ID);
  EXPECT_EQ(ids, created);
}

// ---- pin ----

TEST_F(FederationTest, Pin) {
  // Pinning a valid but absent id is ErrNotFound, and a malformed id is ErrInvalidName. Neither
  // failure creates a record.
  EXPECT_TRUE(base::Is(st_->PinTrustBinding(kID1, "1", "2").error(), store::ErrNotFound));
  EXPECT_TRUE(base::Is(st_->PinTrustBinding("nothex", "1", "2").error(), store::ErrInvalidName));
  EXPECT_FALSE(Exists(file(kID1)));

  // An owner id without a repository id leaves the binding unpinned. The saved bytes let later
  // steps show when nothing was written.
  TrustBinding withOwnerID = pullBinding("org/repo");
  withOwnerID.RepositoryOwnerID = "old-owner";
  auto b = st_->CreateTrustBinding(withOwnerID);
  ASSERT_TRUE(b.has_value());
  const std::string before = ReadFileOr(file(b->ID));

  // An empty repository id changes nothing.
  auto none = st_->PinTrustBinding(b->ID, "", "9");
  // An empty repository id is a successful no-op: Wrote is false, the binding comes back as read,
  // and the file keeps its bytes.
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->Wrote);
  EXPECT_EQ(none->Binding, *b);
  EXPECT_EQ(ReadFileOr(file(b->ID)), before);

  // The first pin records both ids; an empty owner id replaces the old one too.
  auto first = st_->PinTrustBinding(b->ID, "100", "");
  // A pin sets both ids exactly as given, so the empty owner id clears the old "old-owner" value
  // rather than keeping it.
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->Wrote);
  auto pinned = st_->GetTrustBinding(b->ID);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE(pinned->Pinned());
  EXPECT_EQ(pinned->RepositoryID, "100");
  EXPECT_EQ(pinned->RepositoryOwnerID, "");
  TrustBinding expect = *b;
  expect.RepositoryID = "100";
  expect.RepositoryOwnerID = "";
  EXPECT_EQ(*pinned, expect);
  EXPECT_EQ(first->Binding, expect);
  // Rewriting the record on a pin keeps it readable by its owner alone.
  EXPECT_EQ(ModeOf(file(b->ID)), 0600u);

  // A pin is never replaced. The same ids find it as it is; other ids are
  // refused.
  const std::string afterPin = ReadFileOr(file(b->ID));
  // With no owner id pinned, the same repository id succeeds with any owner id and writes nothing.
  // Any other repository id is refused with ErrPinnedElsewhere, whether it is empty or "1000",
  // which only starts with "100".
  auto again = st_->PinTrustBinding(b->ID, "100", "any owner id");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE(again->Wrote);
  EXPECT_EQ(again->Binding, expect);
  for (const auto& [repoID, ownerID] : std::vector<std::pair<std::string, std::string>>{
           {"200", "300"}, {"200", ""}, {"", ""}, {"1000", ""}}) {
    auto other = st_->PinTrustBinding(b->ID, repoID, ownerID);
    ASSERT_FALSE(other.has_value()) << repoID;
    EXPECT_EQ(other.error(), store::ErrPinnedElsewhere) << repoID;
  }
  // No refused pin changes the record's bytes.
  EXPECT_EQ(ReadFileOr(file(b->ID)), afterPin);

  // With an owner id pinned too, both ids must be the pinned ones.
  TrustBinding both = pullBinding("org/both");
  both.RepositoryID = "7";
  both.RepositoryOwnerID = "8";
  auto bothMade = st_->CreateTrustBinding(both);
  ASSERT_TRUE(bothMade.has_value());
  EXPECT_TRUE(st_->PinTrustBinding(bothMade->ID, "7", "8").has_value());
  EXPECT_EQ(st_->PinTrustBinding(bothMade->ID, "7", "9").error(), store::ErrPinnedElsewhere);

  // A record that cannot be read is reported and left alone.
  WriteFile(file(kID2), "{oops");
  // Pinning a record that does not parse fails and leaves its bytes unchanged.
  EXPECT_FALSE(st_->PinTrustBinding(kID2, "1", "2").has_value());
  EXPECT_EQ(ReadFileOr(file(kID2)), "{oops");
}

// A pin whose write fails is told apart from every other failure: the
// binding was read under its lock and accepts the ids, so the login may go
// on with it, unpinned; a failure before that (no record) stays an error.
TEST_F(FederationTest, AFailedPinWriteIsReportedWithTheBindingAsRead) {
  auto b = st_->CreateTrustBinding(pullBinding("org/flaky"));
  ASSERT_TRUE(b.has_value());
  const std::string before = ReadFileOr(file(b->ID));
  {
    // Arranges for a data flush of a path containing "/federation/" to fail with EIO while this
    // block lasts. faults.failed() counts the injected failures, and exactly one is expected.
    testing_support::FlushFaults faults({testing_support::FlushFaults::kData, "/federation/", 1, 1, EIO});
    // The failed write still comes back as a value: Wrote is false, WriteError carries EIO, and
    // Binding is the record as it was read.
    auto pin = st_->PinTrustBinding(b->ID, "100", "200");
    ASSERT_TRUE(pin.has_value()) << pin.error().message();
    EXPECT_FALSE(pin->Wrote);
    ASSERT_TRUE(pin->WriteError);
    EXPECT_EQ(pin->WriteError.errnum(), EIO);
    EXPECT_EQ(pin->Binding.ID, b->ID);
    EXPECT_EQ(faults.failed(), 1);
  }
  // The failed write left the old bytes in place, not a partial record. A retry without faults
  // then writes, showing the binding was never left pinned.
  EXPECT_EQ(ReadFileOr(file(b->ID)), before);
  auto again = st_->PinTrustBinding(b->ID, "100", "200");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->Wrote);
  EXPECT_FALSE(again->WriteError);
}

// In each of 100 rounds, a pin and a delete start together after both threads have bumped the
// ready counter. Delete must succeed, and the pin either succeeds or finds nothing. No record may
// exist afterwards: a pin that read the record before the delete must not write it back after it.
TEST_F(FederationTest, PinNeverResurrectsADeletedBinding) {
  for (int round = 0; round < 100; ++round) {
    auto b = st_->CreateTrustBinding(pullBinding("org/repo"));
    ASSERT_TRUE(b.has_value());
    std::atomic<int> ready{0};
    // pin starts out holding a value so the pinner thread can assign its result over it.
    base::Result<store::PinResult> pin = store::PinResult{};
    base::Error delErr;
    std::thread pinner([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      pin = st_->PinTrustBinding(b->ID, "1", "2");
    });
    std::thread deleter([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      delErr = st_->DeleteTrustBinding(b->ID);
    });
    pinner.join();
    deleter.join();
    ASSERT_FALSE(delErr) << delErr.message();
    ASSERT_TRUE(pin || base::Is(pin.error(), store::ErrNotFound)) << pin.error().message();
    ASSERT_FALSE(Exists(file(b->ID))) << "round " << round;
  }
  EXPECT_EQ(ListTree(dir_.path() + "/federation"), std::vector<std::string>{});
}

// Pins racing with other ids: exactly one writes, and every other is refused,
// so no racer goes on as if the binding were its own.
TEST_F(FederationTest, ConcurrentPinsKeepTheFirstAndRefuseTheOthers) {
  // In each round, eight threads pin one binding with distinct pairs r<i>/o<i>. wrote counts pins
  // that wrote their own ids, and refused counts ErrPinnedElsewhere; exactly one and seven are
  // expected.
  for (int round = 0; round < 20; ++round) {
    auto b = st_->CreateTrustBinding(pullBinding("org/repo"));
    ASSERT_TRUE(b.has_value());
    const int n = 8;
    std::atomic<int> ready{0}, wrote{0}, refused{0};
    // Each thread writes only its own element of winners, so no two threads touch the same string.
    std::vector<std::string> winners(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        auto pin = st_->PinTrustBinding(b->ID, "r" + std::to_string(i), "o" + std::to_string(i));
        if (pin && pin->Wrote && pin->Binding.RepositoryID == "r" + std::to_string(i)) {
          wrote.fetch_add(1);
          winners[i] = pin->Binding.RepositoryID;
        } else if (!pin && pin.error() == store::ErrPinnedElsewhere) {
          refused.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrote.load(), 1) << "round " << round;
    EXPECT_EQ(refused.load(), n - 1) << "round " << round;
    auto got = st_->GetTrustBinding(b->ID);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->Pinned());
    // One pin won whole: its repository id and its owner id belong together.
    EXPECT_EQ(got->RepositoryOwnerID, "o" + got->RepositoryID.substr(1));
    EXPECT_NE(std::find(winners.begin(), winners.end(), got->RepositoryID), winners.end());
  }
}

// ---- matching ----

TEST(BindingMatch, Table) {
  // From the table: an unpinned binding compares the repository name with case folding, over its
  // full length, and ignores the ids. A pinned binding compares its ids exactly, as strings, and
  // ignores the name, and compares the owner id only when it has one. A binding's environment must
  // match exactly, while a binding without one accepts any.
  TrustBinding unpinned = pullBinding("Tarn-Org/Wick.Repo");
  TrustBinding ownerIDOnly = pullBinding("org/repo");
  ownerIDOnly.RepositoryOwnerID = "77";
  TrustBinding pinned = pullBinding("org/repo");
  pinned.RepositoryID = "100";
  pinned.RepositoryOwnerID = "200";
  TrustBinding pinnedNoOwner = pullBinding("org/repo");
  pinnedNoOwner.RepositoryID = "100";
  TrustBinding env = pullBinding("org/repo");
  env.Environment = "Production";
  TrustBinding greek = pullBinding("ΟΡΓ/Σοφία");
  TrustBinding cyrillic = pullBinding("Орг/Ёлка");

  struct Case {
    const char* name;
    const TrustBinding* b;
    const char* repo;
    const char* repoID;
    const char* ownerID;
    const char* environment;
    bool want;
  } cases[] = {
      {"same name", &unpinned, "Tarn-Org/Wick.Repo", "", "", "", true},
      {"other case", &unpinned, "tarn-org/WICK.repo", "1", "2", "any", true},
      {"other name", &unpinned, "tarn-org/wick.repos", "", "", "", false},
      {"prefix", &unpinned, "tarn-org/wick", "", "", "", false},
      {"owner id alone compares names only", &ownerIDOnly, "ORG/Repo", "5", "other", "", true},
      {"owner id alone, other name", &ownerIDOnly, "org/other", "5", "77", "", false},
      {"pinned, renamed repository", &pinned, "neworg/newname", "100", "200", "", true},
      {"pinned, other repo id", &pinned, "org/repo", "101", "200", "", false},
      {"pinned, other owner id", &pinned, "org/repo", "100", "201", "", false},
      {"pinned ids are exact", &pinned, "org/repo", "0100", "200", "", false},
      {"pinned without owner id", &pinnedNoOwner, "x/y", "100", "whatever", "", true},
      {"environment exact", &env, "org/repo", "", "", "Production", true},
      {"environment case differs", &env, "org/repo", "", "", "production", false},
      {"no environment in token", &env, "org/repo", "", "", "", false},
      {"binding without environment accepts any", &unpinned, "tarn-org/wick.repo", "", "", "staging", true},
      {"greek folding", &greek, "οργ/ΣΟΦΊΑ", "", "", "", true},
      {"greek accent differs", &greek, "οργ/ΣΟΦΙΑ", "", "", "", false},
      {"cyrillic folding", &cyrillic, "ОРГ/ёЛКА", "", "", "", true},
      {"cyrillic vs latin look-alike", &cyrillic, "Opг/Ёлка", "", "", "", false},
  };
  // Matches takes the repository name, the repository id, the owner id and the environment, in
  // that order.
  for (const auto& c : cases) {
    EXPECT_EQ(c.b->Matches(c.repo, c.repoID, c.ownerID, c.environment), c.want) << c.name;
  }
}

// equalFold uses simple folding, one code point for another. So the Kelvin sign, long s, Angstrom
// sign, final sigma and capital sharp s equal their letters, while ß never equals "ss", and dotted
// İ and dotless ı never equal i or I. Invalid bytes compare only as themselves, so a lone lead
// byte \xc3 differs from the full sequence \xc3\xa4.
TEST(BindingMatch, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"abc", "ABC", true},
      {"abc", "ABCD", false},
      {"k", "\u212A", true},          // KELVIN SIGN
      {"S", "\u017F", true},          // LATIN SMALL LETTER LONG S
      {"\u00E5", "\u212B", true},     // å and ANGSTROM SIGN
      {"\u03C3", "\u03C2", true},     // σ and final ς
      {"\u03A3", "\u03C2", true},     // Σ and final ς
      {"\u00DF", "\u1E9E", true},     // ß and capital ẞ
      {"\u00DF", "ss", false},        // full folding is not used
      {"\u0130", "i", false},         // İ has no simple folding
      {"\u0131", "I", false},         // ı neither
      {"\u01C4", "\u01C6", true},     // Ǆ and ǆ
      {"\u01C5", "\u01C6", true},     // ǅ (title case) folds too
      {"\u0100\u0101", "\u0101\u0100", true},
      {"\u1E00", "\u1E01", true},     // Latin Extended Additional
      {"\u0419", "\u0439", true},     // Й й
      {"\u0460", "\u0461", true},     // Ѡ ѡ
      {"\u0531", "\u0561", true},     // Armenian
      {"\uFF21", "\uFF41", true},     // fullwidth A a
      {"\U00010400", "\U00010428", true},  // Deseret
      {"a\xff", "A\xff", true},       // invalid bytes compare as themselves
      {"\xfe", "\xff", false},
      {"\xc3", "\xc3\xa4", false},
      {"\xc3\xa4", "\xc3\x84", true},
  };
  // Each pair is checked both ways, so the comparison must give the same answer in either order.
  for (const auto& c : cases) {
    EXPECT_EQ(store::equalFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(store::equalFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

// The name is "fed:" followed by the repository lowercased, not folded. So İx gives "ix", even
// though equalFold does not match İ with i. ẞ gives ß, the Kelvin sign gives k, and an invalid
// byte becomes U+FFFD.
TEST(BindingMatch, PrincipalName) {
  struct Case {
    const char* repo;
    const char* want;
  } cases[] = {
      {"Tarn-Org/Wick.Repo", "fed:tarn-org/wick.repo"},
      {"org/repo", "fed:org/repo"},
      {"ΟΡΓ/ΣΟΦΙΑ", "fed:οργ/σοφια"},
      {"ОРГ/ЁЛКА", "fed:орг/ёлка"},
      {"\u0130x", "fed:ix"},          // İ lower-cases to i
      {"\u1E9E", "fed:\u00DF"},
      {"\u212A", "fed:k"},
      {"a\xffZ", "fed:a\uFFFDz"},
      {"", "fed:"},
  };
  // Only Repository is set, so each expected name comes from the repository alone.
  for (const auto& c : cases) {
    TrustBinding b;
    b.Repository = c.repo;
    EXPECT_EQ(b.PrincipalName(), c.want) << c.repo;
  }
}

}  // namespace
