// Owners: the owner record file, password hashing and checking, and the pull
// and push rules with their scope patterns.
#include <crypt.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"

namespace {

using store::Owner;
using store::Permissions;
using testing_support::ListTree;
using testing_support::ModeOf;
using testing_support::ReadFileOr;
using testing_support::TempDir;
using testing_support::WriteFile;

using Scopes = std::optional<std::vector<std::string>>;

// Builds a Permissions value from a push flag and a scope list. Scopes keeps nullopt (no list at
// all) apart from an empty vector, because the record encoding writes the first as null and the
// second as [].
Permissions perms(bool push, Scopes scopes) { return Permissions{push, std::move(scopes)}; }

// Each test gets a fresh store rooted in its own temporary directory, so record files and tree
// listings never carry over from one test to the next.
class OwnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::New(dir_.path());
    // The ASSERT stops the test here if the store cannot be opened, so test bodies can use st_
    // without checking it.
    ASSERT_TRUE(s.has_value()) << s.error().message();
    st_ = *s;
  }
  // Tests read and write this path directly to compare exact record bytes and to plant broken
  // records behind the store's back.
  std::string ownerFile(const std::string& name) const { return dir_.path() + "/owners/" + name + ".json"; }

  TempDir dir_;
  std::shared_ptr<store::Store> st_;
};

// ---- rules ----

TEST(ScopeMatch, Table) {
  // Each pattern is matched against a whole "owner/name" path. A lone "*" matches any path, but
  // inside a pattern '*' and '?' stop at '/', so "tarn*" matches neither two-segment path. A
  // bracket class may still match '/', and a backslash makes the next character literal.
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"*", "tarnwick/x", true},
      {"*/*", "a/b", true},
      {"*", "anything/at-all", true},
      {"tarnwick/*", "tarnwick/x", true},
      {"tarnwick/*", "tarnwicks/x", false},
      {"tarnwick/*", "tarnwick/x/y", false},
      {"tarn*", "tarnwick/x", false},
      {"tarn*", "tarn/x", false},
      {"*/base", "a/base", true},
      {"*/base", "b/base", true},
      {"*/base", "a/basement", false},
      {"a/b", "a/b", true},
      {"a/b", "a/bc", false},
      {"a?b", "a/b", false},
      {"a?c/x", "abc/x", true},
      {"a[/]b", "a/b", true},
      {"[^a]/x", "b/x", true},
      {"[^a]/x", "a/x", false},
      {"[a-c]*/x", "cat/x", true},
      {"a\\*/x", "a*/x", true},
      {"a\\*/x", "ab/x", false},
      // malformed patterns match nothing
      {"[", "a/b", false},
      {"[]", "a/b", false},
      {"[a-", "a/b", false},
      {"a/b\\", "a/b", false},
  };
  // The pattern and path go into the failure message so a failing row can be told apart from the
  // others.
  for (const auto& c : cases) {
    EXPECT_EQ(store::scopeMatch(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
  }
}

// CanPull and CanPush are static and take a possibly null Owner. A null owner may pull anything
// but never push. An owner with no permissions block has full access. With a block, pull is
// allowed in the owner's own namespace or where a scope matches "owner/name", and push follows
// only the push flag.
TEST(AccessRules, CanPullCanPush) {
  Owner full{"alice", "", {}, std::nullopt};
  Owner nullScopes{"alice", "", {}, perms(false, std::nullopt)};
  Owner emptyScopes{"alice", "", {}, perms(false, std::vector<std::string>{})};
  Owner pusher{"alice", "", {}, perms(true, std::vector<std::string>{"tarnwick/*", "*/base"})};
  Owner malformedFirst{"alice", "", {}, perms(false, std::vector<std::string>{"[", "tarn*", "bob/*"})};

  struct Case {
    const char* name;
    const Owner* owner;
    const char* repoOwner;
    const char* repoName;
    bool pull;
    bool push;
  } cases[] = {
      {"no owner", nullptr, "anyone", "x", true, false},
      {"full access, foreign repo", &full, "bob", "x", true, true},
      {"null scopes, own", &nullScopes, "alice", "x", true, false},
      {"null scopes, foreign", &nullScopes, "bob", "x", false, false},
      {"empty scopes, own", &emptyScopes, "alice", "x", true, false},
      {"empty scopes, foreign", &emptyScopes, "bob", "x", false, false},
      {"own namespace is byte-exact", &emptyScopes, "Alice", "x", false, false},
      {"scope owner/*", &pusher, "tarnwick", "x", true, true},
      {"scope owner/* not a prefix", &pusher, "tarnwicks", "x", false, true},
      {"scope */base", &pusher, "zed", "base", true, true},
      {"malformed scope then good", &malformedFirst, "bob", "img", true, false},
      {"tarn* matches nothing", &malformedFirst, "tarnwick", "img", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Owner::CanPull(c.owner, c.repoOwner, c.repoName), c.pull) << c.name;
    EXPECT_EQ(Owner::CanPush(c.owner), c.push) << c.name;
  }
}

// Every operation must refuse each of these names with ErrInvalidName, and CheckPassword must
// return false. The tree listing taken before and compared after shows that no refused name
// creates a file or directory.
TEST_F(OwnersTest, NamesOutsideTheRuleAreRefusedAndNothingIsWritten) {
  const std::string bad[] = {"", "Alice", "a b", "a/b", "../x", ".", "..", "\xc3\xa4", std::string(256, 'a'),
                             std::string("a\0b", 3)};
  auto before = ListTree(dir_.path());
  for (const auto& name : bad) {
    EXPECT_TRUE(base::Is(st_->GetOwner(name).error(), store::ErrInvalidName)) << name;
    EXPECT_TRUE(base::Is(st_->CreateOwner(name, "pw", std::nullopt).error(), store::ErrInvalidName)) << name;
    // SetPassword, SetPermissions and DeleteOwner return an error object that tests as false on
    // success, as the checks further down rely on.
    EXPECT_TRUE(base::Is(st_->SetPassword(name, "pw"), store::ErrInvalidName)) << name;
    EXPECT_TRUE(base::Is(st_->SetPermissions(name, std::nullopt), store::ErrInvalidName)) << name;
    EXPECT_TRUE(base::Is(st_->DeleteOwner(name), store::ErrInvalidName)) << name;
    EXPECT_FALSE(st_->CheckPassword(name, "pw")) << name;
  }
  EXPECT_EQ(ListTree(dir_.path()), before);
  // The edges of the rule that pass: one character, leading punctuation, and
  // the longest name whose record file name (name + ".json") the file system
  // can hold.
  for (const std::string& name : {std::string("a"), std::string("-x._"), std::string(250, 'z')}) {
    // 250 bytes plus ".json" gives a 255-byte file name, the longest that still gets created here.
    auto r = st_->CreateOwner(name, "pw", std::nullopt);
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().message();
    EXPECT_FALSE(st_->SetPassword(name, "pw2")) << name;
  }
  // 255 bytes pass the rule; the file system then refuses the file name.
  auto longest = st_->GetOwner(std::string(255, 'z'));
  ASSERT_FALSE(longest.has_value());
  EXPECT_FALSE(base::Is(longest.error(), store::ErrInvalidName));
}

// ---- the record file ----

TEST_F(OwnersTest, RecordFileBytes) {
  struct Case {
    const char* name;
    std::optional<Permissions> perms;
    const char* permsJSON;  // nullptr: no "permissions" member
  } cases[] = {
      {"full", std::nullopt, nullptr},
      {"nulllist", perms(false, std::nullopt), "{\n    \"push\": false,\n    \"pullScopes\": null\n  }"},
      {"emptylist", perms(true, std::vector<std::string>{}), "{\n    \"push\": true,\n    \"pullScopes\": []\n  }"},
      {"scopes", perms(false, std::vector<std::string>{"a/*", "<x&y>"}),
       "{\n    \"push\": false,\n    \"pullScopes\": [\n      \"a/*\",\n      \"\\u003cx\\u0026y\\u003e\"\n    ]\n  }"},
  };
  // Requires a UTC time ending in 'Z'. A fraction is optional, has at most nine digits and never
  // ends in 0, so trailing zeros are trimmed: "…:00.5Z" matches and "…:00.50Z" does not.
  const std::regex timeRe(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)");
  for (const auto& c : cases) {
    auto o = st_->CreateOwner(c.name, "secret", c.perms);
    ASSERT_TRUE(o.has_value()) << c.name << ": " << o.error().message();
    EXPECT_EQ(o->Name, c.name);
    EXPECT_EQ(o->Permissions, c.perms);
    std::string created = store::formatRecordTime(o->CreatedAt);
    EXPECT_TRUE(std::regex_match(created, timeRe)) << created;
    // The hash and the time change from run to run, so the expected text takes them from the
    // returned owner. Only the layout around them is fixed.
    std::string want = std::string("{\n  \"name\": \"") + c.name + "\",\n  \"passwordHash\": \"" + o->PasswordHash +
                       "\",\n  \"createdAt\": \"" + created + "\"";
    if (c.permsJSON) want += std::string(",\n  \"permissions\": ") + c.permsJSON;
    want += "\n}";
    EXPECT_EQ(ReadFileOr(ownerFile(c.name)), want) << c.name;
    // The record holds a password hash, and the test requires mode 0600, so only the file's owner
    // can read or write it.
    EXPECT_EQ(ModeOf(ownerFile(c.name)), 0600u) << c.name;

    auto back = st_->GetOwner(c.name);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Reading the record back must give an owner equal to the one returned, so the written time
    // keeps its full precision.
    EXPECT_EQ(*back, *o) << c.name;
  }
}

TEST_F(OwnersTest, RecordReadingIsLenient) {
  // Keys in any case, unknown keys ignored, missing keys leave fields empty,
  // null permissions means no block, offsets are read as instants.
  WriteFile(ownerFile("alice"),
            R"({"NAME": "someone", "PasswordHASH": "h", "extra": [1, 2], "createdAt": "2024-03-01T12:00:00.5+01:00",
                "permissions": {"PUSH": true, "pullscopes": ["x/*"], "more": 1}})");
  auto o = st_->GetOwner("alice");
  ASSERT_TRUE(o.has_value()) << o.error().message();
  // The name field comes from the record contents. A record read through alice.json can therefore
  // carry the name "someone".
  EXPECT_EQ(o->Name, "someone");  // not compared with the file name
  EXPECT_EQ(o->PasswordHash, "h");
  // Worked example: 12:00:00.5 at +01:00 is 11:00:00.5 in UTC, and it is formatted back with a
  // 'Z'.
  EXPECT_EQ(store::formatRecordTime(o->CreatedAt), "2024-03-01T11:00:00.5Z");
  EXPECT_EQ(o->Permissions, perms(true, std::vector<std::string>{"x/*"}));

  WriteFile(ownerFile("bob"), R"({"name": "bob", "permissions": null})");
  auto b = st_->GetOwner("bob");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_FALSE(b->Permissions.has_value());
  // A missing createdAt leaves the default time, and a missing passwordHash leaves an empty
  // string.
  EXPECT_EQ(b->CreatedAt, base::Time{});
  EXPECT_EQ(b->PasswordHash, "");

  // Writing such a record back drops the unknown keys and writes the zero
  // time in its conventional form; it goes to the file asked for.
  ASSERT_FALSE(st_->SetPermissions("bob", perms(false, std::nullopt)));
  EXPECT_EQ(ReadFileOr(ownerFile("bob")),
            "{\n  \"name\": \"bob\",\n  \"passwordHash\": \"\",\n  \"createdAt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"permissions\": {\n    \"push\": false,\n    \"pullScopes\": null\n  }\n}");
  auto again = st_->GetOwner("bob");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->CreatedAt, base::Time{});

  ASSERT_FALSE(st_->SetPermissions("alice", std::nullopt));
  EXPECT_EQ(ReadFileOr(ownerFile("alice")).find("permissions"), std::string::npos);
  // SetPermissions rewrote alice.json, the file for the name asked for. No file is created for the
  // name stored inside the record.
  EXPECT_FALSE(testing_support::Exists(ownerFile("someone")));
}

// Each record fails to decode: it is not JSON, not an object, has a field of the wrong type, or is
// followed by a second value. GetOwner must report a non-empty error that is not ErrNotFound,
// CheckPassword must refuse, and SetPermissions must fail and leave the file byte-for-byte
// unchanged.
TEST_F(OwnersTest, UndecodableRecordsAreRefusedAndLeftAlone) {
  const char* records[] = {
      "",
      "{",
      "not json",
      "[]",
      "null",
      "\"alice\"",
      R"({"name": 5})",
      R"({"passwordHash": true})",
      R"({"createdAt": 17})",
      R"({"createdAt": "yesterday"})",
      R"({"permissions": "all"})",
      R"({"permissions": {"push": "yes"}})",
      R"({"permissions": {"pullScopes": "a/*"}})",
      R"({"permissions": {"pullScopes": [1]}})",
      "{\"name\": \"alice\"} {\"name\": \"bob\"}",
  };
  for (const char* rec : records) {
    WriteFile(ownerFile("alice"), rec);
    auto o = st_->GetOwner("alice");
    ASSERT_FALSE(o.has_value()) << rec;
    EXPECT_FALSE(base::Is(o.error(), store::ErrNotFound)) << rec;
    EXPECT_FALSE(o.error().message().empty()) << rec;
    EXPECT_FALSE(st_->CheckPassword("alice", "pw")) << rec;
    // A truthy error object means the rewrite was refused.
    auto err = st_->SetPermissions("alice", perms(true, std::nullopt));
    EXPECT_TRUE(err) << rec;
    EXPECT_EQ(ReadFileOr(ownerFile("alice")), rec) << rec;
  }
}

TEST_F(OwnersTest, TypeErrorsNameTheField) {
  WriteFile(ownerFile("alice"), R"({"permissions": {"push": "yes"}})");
  auto o = st_->GetOwner("alice");
  ASSERT_FALSE(o.has_value());
  // The message names the full field path, Owner.permissions.push, and the type that was expected.
  EXPECT_EQ(o.error().message(), "json: cannot unmarshal string into field Owner.permissions.push of type bool");
}

// Each value is encoded, parsed and decoded again and must come back equal. The three inputs cover
// a null list, an empty list and a filled list. A JSON array is not an object, so decoding
// "[true]" must fail.
TEST(OwnerCodec, PermissionsRoundTripKeepsNullApartFromEmpty) {
  for (const auto& p : {perms(false, std::nullopt), perms(true, std::vector<std::string>{}),
                        perms(true, std::vector<std::string>{"a/*", "*"})}) {
    base::JsonWriter w;
    store::encodePermissions(w, p);
    auto v = base::json::Parse(w.str());
    ASSERT_TRUE(v.has_value());
    auto back = store::decodePermissions(*v);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, p) << w.str();
  }
  auto v = base::json::Parse("[true]");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(store::decodePermissions(*v).has_value());
}

// ---- operations ----

TEST_F(OwnersTest, CreateOwner) {
  auto o = st_->CreateOwner("alice", "secret", perms(true, std::nullopt));
  ASSERT_TRUE(o.has_value()) << o.error().message();
  // A 60-character hash starting "$2a$10$" is a bcrypt hash of variant 2a with cost 10. The
  // plaintext must not appear in it.
  EXPECT_EQ(o->PasswordHash.size(), 60u);
  EXPECT_EQ(o->PasswordHash.substr(0, 7), "$2a$10$");
  EXPECT_EQ(std::string(o->PasswordHash).find("secret"), std::string::npos);
  std::string file = ReadFileOr(ownerFile("alice"));

  // An existing, readable owner: refused before hashing, file unchanged.
  for (const std::string& pw : {std::string("other"), std::string(73, 'x')}) {
    auto again = st_->CreateOwner("alice", pw, std::nullopt);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(base::Is(again.error(), store::ErrAlreadyExists));
    EXPECT_EQ(again.error().message(), "already exists");
    EXPECT_EQ(ReadFileOr(ownerFile("alice")), file);
  }
  // The first password still works because the record was not touched.
  EXPECT_TRUE(st_->CheckPassword("alice", "secret"));

  // An unreadable record is overwritten.
  WriteFile(ownerFile("bob"), "{broken");
  auto bob = st_->CreateOwner("bob", "pw", std::nullopt);
  ASSERT_TRUE(bob.has_value()) << bob.error().message();
  EXPECT_TRUE(st_->CheckPassword("bob", "pw"));
}

TEST_F(OwnersTest, SetPassword) {
  // A missing owner is not created.
  auto before = ListTree(dir_.path());
  EXPECT_TRUE(base::Is(st_->SetPassword("carol", "one"), store::ErrNotFound));
  EXPECT_EQ(ListTree(dir_.path()), before);

  // An existing owner keeps its creation time and block; only the hash changes.
  auto orig = st_->CreateOwner("dave", "one", perms(false, std::vector<std::string>{"x/*"}));
  ASSERT_TRUE(orig.has_value());
  ASSERT_FALSE(st_->SetPassword("dave", "two"));
  auto back = st_->GetOwner("dave");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->CreatedAt, orig->CreatedAt);
  EXPECT_EQ(back->Permissions, orig->Permissions);
  // A new hash is made with a new salt, so it differs even apart from the new password.
  EXPECT_NE(back->PasswordHash, orig->PasswordHash);
  EXPECT_FALSE(st_->CheckPassword("dave", "one"));
  EXPECT_TRUE(st_->CheckPassword("dave", "two"));
  // Rewriting the record keeps mode 0600.
  EXPECT_EQ(ModeOf(ownerFile("dave")), 0600u);

  // A record that cannot be decoded is reported and left as it is: a fresh
  // record in its place would have full access.
  WriteFile(ownerFile("erin"), R"({"permissions": 3})");
  // A truthy error means the record was refused.
  EXPECT_TRUE(st_->SetPassword("erin", "pw"));
  EXPECT_EQ(ReadFileOr(ownerFile("erin")), R"({"permissions": 3})");
}

// bcrypt uses only 72 bytes. A checked password counts only its first 72 bytes. Creating or
// setting a 73-byte password is refused with the length error, nothing is written, and the old
// password keeps working.
TEST_F(OwnersTest, PasswordLengthBoundary) {
  const std::string p72(72, 'k');
  const std::string p73(73, 'k');
  ASSERT_TRUE(st_->CreateOwner("alice", p72, std::nullopt).has_value());
  EXPECT_TRUE(st_->CheckPassword("alice", p72));
  // Only the first 72 presented bytes count.
  EXPECT_TRUE(st_->CheckPassword("alice", p72 + "extra"));
  EXPECT_TRUE(st_->CheckPassword("alice", p72 + std::string(1000, 'z')));
  // One byte short, or a different last byte, must fail. This shows all 72 bytes are compared.
  EXPECT_FALSE(st_->CheckPassword("alice", p72.substr(0, 71)));
  EXPECT_FALSE(st_->CheckPassword("alice", p72.substr(0, 71) + "j"));

  auto before = ListTree(dir_.path());
  auto r = st_->CreateOwner("bob", p73, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(st_->SetPassword("alice", p73).message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(ListTree(dir_.path()), before);
  EXPECT_TRUE(st_->CheckPassword("alice", p72));
}

TEST_F(OwnersTest, CheckPassword) {
  ASSERT_TRUE(st_->CreateOwner("alice", "s3cret", std::nullopt).has_value());
  ASSERT_TRUE(st_->CreateOwner("empty", "", std::nullopt).has_value());
  // Passwords are compared byte for byte. "s3cret\0" fails even though its bytes up to the NUL
  // equal the password. An empty password is valid only for an owner created with one. Unknown,
  // wrong-case or empty names always give false.
  struct Case {
    std::string name;
    std::string password;
    bool want;
  } cases[] = {
      {"alice", "s3cret", true},
      {"alice", "s3cre", false},
      {"alice", "s3cret ", false},
      {"alice", "S3CRET", false},
      {"alice", "", false},
      {"alice", std::string("s3cret\0", 7), false},
      {"alice", std::string("s3cret\0x", 8), false},
      {"empty", "", true},
      {"empty", "x", false},
      {"nobody", "s3cret", false},
      {"Alice", "s3cret", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(st_->CheckPassword(c.name, c.password), c.want) << c.name << "/" << c.password;
  }
}

// A password containing a NUL byte is refused at creation, and no record file appears.
TEST_F(OwnersTest, PasswordsWithNulAreRefused) {
  auto r = st_->CreateOwner("alice", std::string("\0secret", 7), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(testing_support::Exists(ownerFile("alice")));
}

TEST_F(OwnersTest, ForeignHashSchemesNeverMatch) {
  // Hashes that libxcrypt could verify but that are not bcrypt hashes of
  // ours, and broken bcrypt strings: none of them lets a password through.
  auto cryptOf = [](const char* pw, const char* setting) {
    crypt_data cd{};
    const char* h = crypt_rn(pw, setting, &cd, sizeof cd);
    return std::string(h ? h : "");
  };
  ASSERT_TRUE(st_->CreateOwner("ref", "pw", std::nullopt).has_value());
  std::string good = st_->GetOwner("ref")->PasswordHash;
  std::string buggy = good;
  // The salt and digest stay the same and only the scheme letter changes. A match here would mean
  // the scheme letter is being ignored.
  buggy[2] = 'x';  // the "$2x$" scheme
  // The list holds traditional, MD5 and SHA-512 crypt hashes of the same password, then empty and
  // placeholder strings, then the good bcrypt hash cut short, lengthened, reduced to its prefix,
  // or with the changed scheme letter.
  const std::string hashes[] = {
      cryptOf("pw", "ab"),
      cryptOf("pw", "$1$saltsalt$"),
      cryptOf("pw", "$6$saltsalt$"),
      "",
      "*",
      "!",
      good.substr(0, 59),
      good + "x",
      good.substr(0, 7),
      buggy,
  };
  for (const auto& h : hashes) {
    Owner o{"alice", h, {}, std::nullopt};
    // The record is built with the store's own encoder, so the hash is the only thing that differs
    // from a valid record.
    WriteFile(ownerFile("alice"), store::encodeOwnerRecord(o));
    EXPECT_FALSE(st_->CheckPassword("alice", "pw")) << h;
  }
  // The same record with the good hash does match: the refusals above come
  // from the hashes alone.
  WriteFile(ownerFile("alice"), store::encodeOwnerRecord(Owner{"alice", good, {}, std::nullopt}));
  EXPECT_TRUE(st_->CheckPassword("alice", "pw"));
}

// SetPermissions replaces only the block and keeps the hash and creation time. Passing nullopt
// removes the "permissions" key entirely, after which the owner equals the one first created.
TEST_F(OwnersTest, SetPermissions) {
  ASSERT_TRUE(st_->CreateOwner("alice", "pw", std::nullopt).has_value());
  auto orig = st_->GetOwner("alice");
  ASSERT_TRUE(orig.has_value());

  ASSERT_FALSE(st_->SetPermissions("alice", perms(false, std::vector<std::string>{})));
  auto o = st_->GetOwner("alice");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->Permissions, perms(false, std::vector<std::string>{}));
  EXPECT_EQ(o->PasswordHash, orig->PasswordHash);
  EXPECT_EQ(o->CreatedAt, orig->CreatedAt);

  ASSERT_FALSE(st_->SetPermissions("alice", std::nullopt));
  EXPECT_EQ(ReadFileOr(ownerFile("alice")).find("\"permissions\""), std::string::npos);
  o = st_->GetOwner("alice");
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(o->Permissions.has_value());
  EXPECT_EQ(*o, *orig);

  auto before = ListTree(dir_.path());
  // A missing owner gives ErrNotFound and nothing is created.
  EXPECT_TRUE(base::Is(st_->SetPermissions("nobody", std::nullopt), store::ErrNotFound));
  EXPECT_EQ(ListTree(dir_.path()), before);
}

TEST_F(OwnersTest, DeleteOwner) {
  EXPECT_TRUE(base::Is(st_->DeleteOwner("nobody"), store::ErrNotFound));
  // The message is exactly "not found".
  EXPECT_EQ(st_->DeleteOwner("nobody").message(), "not found");
  ASSERT_TRUE(st_->CreateOwner("alice", "pw", std::nullopt).has_value());
  WriteFile(dir_.path() + "/repos/alice/img/tags/keep", "x");
  // Success returns a falsy error object.
  EXPECT_FALSE(st_->DeleteOwner("alice"));
  // Only the record goes; the namespace's repositories stay.
  EXPECT_EQ(ReadFileOr(dir_.path() + "/repos/alice/img/tags/keep"), "x");
  EXPECT_FALSE(testing_support::Exists(ownerFile("alice")));
  EXPECT_TRUE(base::Is(st_->GetOwner("alice").error(), store::ErrNotFound));
  EXPECT_FALSE(st_->CheckPassword("alice", "pw"));
  // Deleting a second time reports ErrNotFound again.
  EXPECT_TRUE(base::Is(st_->DeleteOwner("alice"), store::ErrNotFound));
}

TEST_F(OwnersTest, ListOwners) {
  auto empty = st_->ListOwners();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Only regular files whose names end in lowercase ".json" are listed, and their contents are not
  // decoded, so "a" appears even though it is not JSON. The other text file, the temporary-looking
  // name, the uppercase suffix and the c.json directory are all skipped.
  WriteFile(ownerFile("b"), "{}");
  WriteFile(ownerFile("a"), "not even json");
  WriteFile(dir_.path() + "/owners/notes.txt", "x");
  WriteFile(dir_.path() + "/owners/.tmp+12345", "x");
  WriteFile(dir_.path() + "/owners/upper.JSON", "x");
  ASSERT_EQ(::mkdir((dir_.path() + "/owners/c.json").c_str(), 0755), 0);
  auto names = st_->ListOwners();
  ASSERT_TRUE(names.has_value()) << names.error().message();
  // "b" was written first but is listed second, so names come back in sorted order.
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  // Without the owners directory, ListOwners fails with an error that names the directory and is
  // not ErrNotFound. An empty directory, by contrast, gives an empty list.
  std::filesystem::remove_all(dir_.path() + "/owners");
  auto missing = st_->ListOwners();
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(base::Is(missing.error(), store::ErrNotFound));
  EXPECT_NE(missing.error().message().find(dir_.path() + "/owners"), std::string::npos)
      << missing.error().message();

  // A write recreates the directory.
  ASSERT_TRUE(st_->CreateOwner("z", "pw", std::nullopt).has_value());
  EXPECT_EQ(*st_->ListOwners(), std::vector<std::string>{"z"});
}

}  // namespace
