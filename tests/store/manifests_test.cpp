// Manifests, media-type side files, tags and referrer records on a real data
// directory: the steps of a push, fetch by digest and by tag, deletion,
// listings, the envelope and descriptor codecs, and path safety.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/flush_faults.hpp"
#include "support/harness.hpp"
#include "support/store_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::ModeOf;
using testing_support::ReadFileOr;
using testing_support::Sha256Of;
using testing_support::UmaskGuard;
using testing_support::WriteFile;

// The fixture's default push type, so most pushes here are image manifests, which are accepted
// only when their blobs are stored.
const std::string kManifestMT = "application/vnd.oci.image.manifest.v1+json";
// A config media type; referrerManifest writes it only when asked, and an explicit artifactType
// takes precedence over it in a referrer record.
const std::string kConfigMT = "application/vnd.oci.image.config.v1+json";
// The digest an empty body gets, as EmptyBodyHasTheWellKnownDigest checks. referrerManifest names
// it as its config, and SetUp stores the empty blob so that config is present.
const std::string kEmptyDigest = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Strips the seven characters of "sha256:", leaving the 64 hex characters that name files under
// manifests/ and referrers/.
std::string hexOf(const std::string& digest) { return digest.substr(7); }

// An image manifest naming the config blob "cfg" + `layerSeed`, which the
// fixture's imageManifest stores first.
std::string imageManifestBody(const std::string& layerSeed) {
  // The layers are empty, so the config named here is the only blob the push check needs.
  return R"({"schemaVersion":2,"mediaType":")" + kManifestMT + R"(","config":{"mediaType":")" + kConfigMT +
         R"(","digest":")" + Sha256Of("cfg" + layerSeed) + R"(","size":3},"layers":[]})";
}

// A manifest naming `subject`; artifactType and the config media type are
// left out when empty; annotations are raw JSON members.
std::string referrerManifest(const std::string& subject, const std::string& artifactType,
                             const std::string& configMT, const std::string& annotations = "") {
  // The subject need not name a stored manifest: several tests pass digests of bodies that were
  // never pushed.
  std::string s = R"({"schemaVersion":2,"mediaType":")" + kManifestMT + "\"";
  if (!artifactType.empty()) s += R"(,"artifactType":")" + artifactType + "\"";
  s += R"(,"config":{)";
  if (!configMT.empty()) s += R"("mediaType":")" + configMT + R"(",)";
  // The config is the empty blob, with size 0, which SetUp stores.
  s += R"("digest":")" + kEmptyDigest + R"(","size":0},"layers":[])";
  // The subject's media type and size are fixed; only its digest decides where the referrer record
  // goes.
  s += R"(,"subject":{"mediaType":")" + kManifestMT + R"(","digest":")" + subject + R"(","size":10})";
  // The caller's text goes inside the braces as it stands: R"("k":"v")" adds
  // ,"annotations":{"k":"v"}. A string of blanks still adds the member, with an object holding no
  // keys.
  if (!annotations.empty()) s += R"(,"annotations":{)" + annotations + "}";
  return s + "}";
}

// Every entry below a directory: type, bits and, for files, the content.
using Snapshot = std::map<std::string, std::string>;

// lstat records a symlink as itself, not its target. Each value is the decimal st_mode, plus ":"
// and the bytes for a regular file, so a change of type, mode or content all show.
Snapshot snapshot(const std::string& dir) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Keys are relative to `dir`, so snapshots taken at different times compare path by path.
    std::string rel = fs::relative(it->path(), dir).string();
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      v += ":" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out[rel] = v;
  }
  return out;
}

// Paths that differ between two snapshots (added, removed or changed).
std::set<std::string> changed(const Snapshot& a, const Snapshot& b) {
  // The first loop finds paths removed or changed; the second finds paths added.
  std::set<std::string> out;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) out.insert(k);
  }
  for (const auto& [k, v] : b) {
    if (!a.count(k)) out.insert(k);
  }
  return out;
}

// A store on a real data directory (data_ below root_), with helpers that build and push
// manifests.
class ManifestsTest : public testing_support::StoreTest {
 protected:
  // Image manifests are accepted only with their blobs: the config that
  // referrerManifest names is there from the start.
  void SetUp() override {
    StoreTest::SetUp();
    // Stores the empty blob that referrerManifest's config names.
    putBlob("");
  }
  // imageManifestBody(seed), with its config blob stored.
  std::string imageManifest(const std::string& seed) {
    // The config blob is stored before the body is built, so a later push of it passes the blob
    // check.
    putBlob("cfg" + seed);
    return imageManifestBody(seed);
  }
  // A repository's directory is data_/repos/<owner>/<name>; tags/, manifests/ and referrers/ lie
  // below it.
  std::string repo(const std::string& owner, const std::string& name) const {
    return data_ + "/repos/" + owner + "/" + name;
  }
  std::vector<std::string> tempFilesUnder(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      // rfind(prefix, 0) == 0 is a prefix test: only names starting with ".tmp+" count as the
      // store's temporary files.
      if (e.path().filename().string().rfind(".tmp+", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  // Records a non-fatal failure and returns "" when the push is refused, so the test goes on and a
  // later comparison against the digest fails visibly.
  std::string push(const std::string& owner, const std::string& name, const std::string& ref, const std::string& body,
                   const std::string& mt = kManifestMT) {
    auto r = st_->PutManifest(owner, name, ref, mt, body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? r->Digest : "";
  }
};

// ---- the steps of a push ----

TEST_F(ManifestsTest, PushStepsTable) {
  // A subject digest that no push stores: a referrer record is written all the same.
  const std::string subject = Sha256Of("the subject");
  struct Case {
    const char* name;
    std::string ref;  // "@self": the body's own digest
    std::string body;
    std::string mt;
    // The push answers ErrInvalidName, yet the checks below show the manifest, its side file and
    // any record are still stored, only untagged.
    bool invalidRef;
    bool tagged;
    // The Subject the push reports; a fetch never reports one, as the check after GetManifest
    // shows.
    std::string wantSubject;
  };
  // A well-formed digest that is not the body's own: a push by it is accepted and leaves no tag.
  const std::string other = "sha256:" + std::string(64, '1');
  // A subject with upper-case hex is not recorded, so wantSubject stays empty and no referrers
  // directory appears; a valid subject with a malformed reference still gets its record.
  const Case cases[] = {
      {"tag", "v1", imageManifest("a"), kManifestMT, false, true, ""},
      {"own digest", "@self", imageManifest("b"), kManifestMT, false, false, ""},
      {"another well-formed digest", other, imageManifest("c"), kManifestMT, false, false, ""},
      {"upper-case reference", "V1", imageManifest("d"), kManifestMT, true, false, ""},
      {"empty reference", "", imageManifest("e"), kManifestMT, true, false, ""},
      {"dot reference", ".", imageManifest("f"), kManifestMT, true, false, ""},
      {"dot-dot reference", "..", imageManifest("g"), kManifestMT, true, false, ""},
      {"upper-case hex digest reference", "sha256:" + std::string(64, 'A'), imageManifest("h"), kManifestMT, true,
       false, ""},
      {"body that is not JSON", "raw", std::string("\x00\x01", 2) + " not json {", "text/plain", false, true, ""},
      {"empty body and empty media type", "empty", "", "", false, true, ""},
      {"subject with upper-case hex", "up",
       referrerManifest("sha256:" + std::string(64, 'F'), "application/vnd.x", ""), kManifestMT, false, true, ""},
      {"valid subject and tag", "sig", referrerManifest(subject, "application/vnd.x", ""), kManifestMT, false, true,
       subject},
      {"valid subject, malformed reference", "Bad!", referrerManifest(subject, "application/vnd.y", ""),
       kManifestMT, true, false, subject},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own repository so tags and records from earlier rows do not mix.
    const std::string name = "r" + std::to_string(i++);
    const std::string digest = Sha256Of(c.body);
    // "@self" stands for the body's own digest, known only once the body is hashed.
    const std::string ref = c.ref == "@self" ? digest : c.ref;

    auto r = st_->PutManifest("o", name, ref, c.mt, c.body);
    if (c.invalidRef) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), store::ErrInvalidName);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // The digest is always the hash of the exact body bytes, whatever the reference was.
      EXPECT_EQ(r->Digest, digest);
      EXPECT_EQ(r->MediaType, c.mt);
      EXPECT_EQ(r->Size, static_cast<int64_t>(c.body.size()));
      EXPECT_EQ(r->Subject, c.wantSubject);
    }

    // Steps before the reference is classified have happened in every case.
    const std::string dir = repo("o", name);
    // The manifest file holds the exact body and the side file the exact pushed type, even when
    // that type is ""; tags/ is created even for an untagged push.
    EXPECT_EQ(ReadFileOr(dir + "/manifests/" + hexOf(digest)), c.body);
    EXPECT_EQ(ReadFileOr(dir + "/manifests/" + hexOf(digest) + ".mediatype"), c.mt);
    EXPECT_TRUE(fs::is_directory(dir + "/tags"));
    // A fetch by digest works whether or not the reference was accepted.
    auto got = st_->GetManifest("o", name, digest);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->first, c.body);
    EXPECT_EQ(got->second.Digest, digest);
    EXPECT_EQ(got->second.MediaType, c.mt);
    EXPECT_EQ(got->second.Size, static_cast<int64_t>(c.body.size()));
    // Unlike the push result, a fetch leaves Subject empty even for a referring manifest.
    EXPECT_EQ(got->second.Subject, "");

    auto tags = st_->ListTags("o", name);
    ASSERT_TRUE(tags.has_value());
    if (c.tagged) {
      EXPECT_EQ(*tags, std::vector<std::string>{ref});
      EXPECT_EQ(ReadFileOr(dir + "/tags/" + ref), digest);  // 71 bytes, no newline
      auto byTag = st_->GetManifest("o", name, ref);
      ASSERT_TRUE(byTag.has_value());
      EXPECT_EQ(byTag->first, c.body);
    } else {
      EXPECT_TRUE(tags->empty());
    }

    // When no subject is expected, this path (with an empty segment) is not consulted.
    const std::string record = dir + "/referrers/" + (c.wantSubject.empty() ? "" : hexOf(c.wantSubject)) + "/" +
                               hexOf(digest) + ".json";
    if (c.wantSubject.empty()) {
      // No referrers directory at all when nothing was recorded.
      EXPECT_FALSE(fs::exists(dir + "/referrers"));
    } else {
      EXPECT_TRUE(fs::is_regular_file(record));
    }
    // No ".tmp+" file is left anywhere under the data directory, whether the push succeeded or
    // not.
    EXPECT_TRUE(tempFilesUnder(data_).empty());
  }
}

// A push flushes the bytes of all its files first, then names the manifest
// and flushes its directory, and only then names the referrer record and the
// tag: a failed flush leaves no temporary file, never moves the tag before
// the manifest it names is on stable storage, and a retry succeeds.
// A removal whose directory flush failed was answered as a failure; its
// retry finds the name gone and says "not found" only after a flush of that
// directory, so the removal it reports is on stable storage by then.
TEST_F(ManifestsTest, ARetriedRemovalFlushesBeforeItSaysNotFound) {
  using testing_support::FlushFaults;
  // An index is stored without a blob check, so no blob has to be stored first.
  const std::string indexMT = "application/vnd.oci.image.index.v1+json";
  const std::string body = R"({"schemaVersion":2,"manifests":[]})";
  const std::string digest = Sha256Of(body);
  // `make` creates the thing and `remove` is called twice: once with a flush failing, once to
  // retry.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<base::Error()> remove;
  } cases[] = {
      {"tag", [&] { ASSERT_TRUE(st_->PutManifest("alice", "app", "v1", indexMT, body)); },
       [&] { return st_->DeleteTag("alice", "app", "v1"); }},
      {"manifest", [&] { ASSERT_TRUE(st_->PutManifest("alice", "app", digest, indexMT, body)); },
       [&] { return st_->DeleteManifest("alice", "app", digest); }},
      {"blob", [&] { putBlob("removed bytes"); }, [&] { return st_->DeleteBlobFor("owner", Sha256Of("removed bytes")); }},
      {"blob through an owner's namespace", [&] { putBlob("removed by alice"); },
       [&] { return st_->DeleteBlobFor("alice", Sha256Of("removed by alice")); }},
      {"owner", [&] { ASSERT_TRUE(st_->CreateOwner("gone", "pw", std::nullopt)); },
       [&] { return st_->DeleteOwner("gone"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambdas use ASSERT, which returns only from the lambda; this turns their failures into a
    // stop here.
    ASSERT_NO_FATAL_FAILURE(c.make());
    {
      // The empty path part places no restriction on which directory's flush fails; the removal is
      // made to fail at a directory flush with EIO.
      FlushFaults faults({FlushFaults::kDir, "", 1, 1, EIO});
      base::Error err = c.remove();
      // The removal must be answered as a failure carrying the errno of the failed flush.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.errnum(), EIO);
    }
    // A FlushFaults with no rule injects nothing and only counts flushes.
    FlushFaults counting;
    // The retry finds the name already gone, so it says not found, but only after flushing at
    // least one directory.
    EXPECT_TRUE(base::Is(c.remove(), store::ErrNotFound));
    EXPECT_GE(counting.calls(FlushFaults::kDir), 1) << "not found told without a flush";
  }
  // An upload removed by its abandonment, the same way.
  auto id = st_->StartUpload();
  ASSERT_TRUE(id);
  {
    FlushFaults faults({FlushFaults::kDir, "", 1, 1, EIO});
    EXPECT_EQ(st_->AbortUpload(*id).errnum(), EIO);
  }
  FlushFaults counting;
  EXPECT_TRUE(base::Is(st_->AbortUpload(*id), store::ErrNotFound));
  EXPECT_GE(counting.calls(FlushFaults::kDir), 1);
}

TEST_F(ManifestsTest, FailedFlushesOfAPush) {
  using testing_support::FlushFaults;
  const std::string indexMT = "application/vnd.oci.image.index.v1+json";
  const std::string subject = Sha256Of("the subject");
  // An index body with a subject, so the push writes a manifest, its side file, a record under the
  // subject and the tag, with no blob check.
  const std::string body = R"({"schemaVersion":2,"manifests":[],"subject":{"digest":")" + subject + R"("}})";
  const std::string digest = Sha256Of(body);
  struct Case {
    unsigned kind;
    std::string path;     // part of the path whose flush fails
    bool manifestNamed;   // the new manifest has its name after the failure
  };
  // Data flushes of files in manifests/, tags/ and referrers/, a range flush of a tags/ file, and
  // the manifests directory's flush. Only the last fails after the manifest is named, so only that
  // row leaves it in place.
  for (const Case& c : {
           Case{FlushFaults::kData, "/manifests/", false},
           Case{FlushFaults::kData, "/tags/", false},
           Case{FlushFaults::kData, "/referrers/", false},
           Case{FlushFaults::kRange, "/tags/", false},
           Case{FlushFaults::kDir, "/app/manifests", true},
       }) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.path);
    // A fresh store for each row, so the previous row's retried push, tag and record do not carry
    // over.
    TearDown();
    SetUp();
    const std::string r = repo("alice", "app");
    const std::string record = r + "/referrers/" + hexOf(subject) + "/" + hexOf(digest) + ".json";
    // v1 first names an earlier manifest, so it can be checked that the failed push never moved
    // it.
    const std::string old = push("alice", "app", "v1", "{}", indexMT);
    {
      FlushFaults faults({c.kind, c.path, 1, 1, EIO});
      // The push that re-tags v1 with the new body meets the injected failure.
      auto got = st_->PutManifest("alice", "app", "v1", indexMT, body);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().errnum(), EIO) << got.error().message();
    }
    // The tag still names the old manifest: it never moves before the new one is on stable
    // storage.
    EXPECT_EQ(ReadFileOr(r + "/tags/v1"), old);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(fs::exists(r + "/manifests/" + hexOf(digest)), c.manifestNamed);
    // The failed push leaves no temporary file in the repository.
    EXPECT_TRUE(tempFilesUnder(r).empty());
    // With flushes working again, the same push succeeds, moves the tag and writes the record.
    EXPECT_EQ(push("alice", "app", "v1", body, indexMT), digest);
    EXPECT_EQ(ReadFileOr(r + "/tags/v1"), digest);
    EXPECT_TRUE(fs::exists(record));
  }
}

TEST_F(ManifestsTest, EmptyBodyHasTheWellKnownDigest) {
  // Not an image type, so even an empty body is accepted without a blob check.
  const std::string artifact = "application/vnd.example.artifact+json";  // stored unread
  auto r = st_->PutManifest("o", "n", "v1", artifact, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Digest, kEmptyDigest);
  // Re-pushing under the same tag moves v1 to the new body's digest.
  r = st_->PutManifest("o", "n", "v1", artifact, "abc");
  ASSERT_TRUE(r.has_value());
  // The digest of the three-byte body "abc".
  EXPECT_EQ(r->Digest, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ManifestsTest, RecordsAre0644WhateverTheUmask) {
  // With umask 077, nothing created for the rest of this test would get group or other bits from
  // the umask.
  UmaskGuard g(077);
  const std::string subject = Sha256Of("s");
  const std::string body = referrerManifest(subject, "application/vnd.x", "");
  const std::string digest = push("o", "n", "v1", body);
  const std::string dir = repo("o", "n");
  // The manifest, its side file, the tag and the referrer record are 0644 despite the umask.
  for (const std::string& f : {dir + "/manifests/" + hexOf(digest), dir + "/manifests/" + hexOf(digest) + ".mediatype",
                               dir + "/tags/v1", dir + "/referrers/" + hexOf(subject) + "/" + hexOf(digest) + ".json"}) {
    EXPECT_EQ(ModeOf(f), 0644u) << f;
  }
  // Every directory the push creates, from the owner's down to the subject's records, is 0700.
  for (const std::string& d : {data_ + "/repos/o", dir, dir + "/manifests", dir + "/tags", dir + "/referrers",
                               dir + "/referrers/" + hexOf(subject)}) {
    EXPECT_EQ(ModeOf(d), 0700u) << d;
  }
}

TEST_F(ManifestsTest, PushRefusesBadOwnerOrNameAndWritesNothing) {
  struct Case {
    std::string owner, name;
  };
  // Names too long (256 bytes), with upper case, empty, dot names, with a slash, or with an
  // embedded NUL.
  const Case cases[] = {
      {std::string(256, 'a'), "n"}, {"o", std::string(256, 'a')}, {"Owner", "n"}, {"o", "N"},
      {"", "n"},  {"o", ""},  {".", "n"},  {"o", ".."},  {"..", ".."},
      {"a/b", "n"}, {"o", "x/../y"}, {std::string("o\0x", 3), "n"},
  };
  const std::string body = imageManifest("x");
  // The snapshot covers root_, which holds data_, so not a single entry may change anywhere.
  const Snapshot before = snapshot(root_);
  for (const auto& c : cases) {
    auto r = st_->PutManifest(c.owner, c.name, "v1", kManifestMT, body);
    ASSERT_FALSE(r.has_value()) << c.owner << "/" << c.name;
    EXPECT_EQ(r.error(), store::ErrInvalidName);
  }
  EXPECT_EQ(changed(before, snapshot(root_)), std::set<std::string>{});
}

TEST_F(ManifestsTest, RepushTakesTheNewMediaTypeAndTwoTagsShareOneDigest) {
  // One body pushed twice under two tags and two media types gives one digest and one manifest
  // file.
  const std::string subject = Sha256Of("s");
  const std::string body = referrerManifest(subject, "application/vnd.x", "");
  const std::string d1 = push("o", "n", "one", body, "application/first");
  const std::string d2 = push("o", "n", "two", body, "application/second");
  ASSERT_EQ(d1, d2);
  const std::string dir = repo("o", "n");
  EXPECT_EQ(ReadFileOr(dir + "/tags/one"), d1);
  EXPECT_EQ(ReadFileOr(dir + "/tags/two"), d1);
  // 71 bytes: "sha256:" and 64 hex characters, with no newline.
  EXPECT_EQ(ReadFileOr(dir + "/tags/one").size(), 71u);
  // The second push's type replaces the first's in the side file.
  EXPECT_EQ(ReadFileOr(dir + "/manifests/" + hexOf(d1) + ".mediatype"), "application/second");
  auto refs = st_->ListReferrers("o", "n", subject, "");
  ASSERT_TRUE(refs.has_value());
  // The record is rewritten, not duplicated: one entry, carrying the later type.
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].MediaType, "application/second");
  // Tags are listed in sorted order.
  EXPECT_EQ(*st_->ListTags("o", "n"), (std::vector<std::string>{"one", "two"}));
}

// ---- fetching ----

TEST_F(ManifestsTest, GetManifestTable) {
  const std::string body = imageManifest("get");
  const std::string digest = push("o", "n", "latest", body);
  const std::string tags = repo("o", "n") + "/tags/";
  // Tag files written by hand: a trailing newline or surrounding blanks still resolve. Other text,
  // upper-case hex, two digests run together, a digest never pushed or an empty file do not.
  WriteFile(tags + "nl", digest + "\n");
  WriteFile(tags + "spaced", " \t" + digest + "\r\n ");
  WriteFile(tags + "garbage", "hello");
  WriteFile(tags + "upper", "sha256:" + std::string(64, 'A'));
  WriteFile(tags + "twice", digest + digest);
  WriteFile(tags + "dangling", Sha256Of("never pushed"));
  WriteFile(tags + "blank", "");

  struct Case {
    std::string owner, name, ref;
    bool ok;
    base::Error err;
  };
  const Case cases[] = {
      {"o", "n", digest, true, {}},
      {"o", "n", "latest", true, {}},
      {"o", "n", "nl", true, {}},
      {"o", "n", "spaced", true, {}},
      {"o", "n", "garbage", false, store::ErrNotFound},
      {"o", "n", "upper", false, store::ErrNotFound},
      {"o", "n", "twice", false, store::ErrNotFound},
      {"o", "n", "dangling", false, store::ErrNotFound},
      {"o", "n", "blank", false, store::ErrNotFound},
      {"o", "n", "missing", false, store::ErrNotFound},
      {"o", "n", Sha256Of("other"), false, store::ErrNotFound},
      {"o", "other", "latest", false, store::ErrNotFound},
      {"o", "other", digest, false, store::ErrNotFound},
      {"o", "n", "", false, store::ErrInvalidName},
      {"o", "n", "Latest", false, store::ErrInvalidName},
      {"o", "n", ".", false, store::ErrInvalidName},
      {"o", "n", "..", false, store::ErrInvalidName},
      {"o", "n", "sha256:" + std::string(63, 'a'), false, store::ErrInvalidName},
      {"O", "n", digest, false, store::ErrInvalidName},
      {"o", "N", digest, false, store::ErrInvalidName},
      {"..", "..", digest, false, store::ErrInvalidName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner + "/" + c.name + ":" + c.ref);
    auto r = st_->GetManifest(c.owner, c.name, c.ref);
    // On a wrong outcome the error's message is printed.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->first, body);
      EXPECT_EQ(r->second.Digest, digest);
      EXPECT_EQ(r->second.MediaType, kManifestMT);
      EXPECT_EQ(r->second.Size, static_cast<int64_t>(body.size()));
      EXPECT_EQ(r->second.Subject, "");
    } else {
      // Compared by equality with the sentinel itself, not through base::Is.
      EXPECT_EQ(r.error(), c.err) << r.error().message();  // the bare value
    }
  }
}

TEST_F(ManifestsTest, GetManifestReportsOtherFileSystemFailures) {
  push("o", "n", "v1", imageManifest("x"));
  const std::string tag = repo("o", "n") + "/tags/v1";
  fs::remove(tag);
  // A directory where the tag file belongs is a filesystem failure, not a missing tag.
  fs::create_directory(tag);  // a directory where the tag file belongs
  auto r = st_->GetManifest("o", "n", "v1");
  ASSERT_FALSE(r.has_value());
  // It must not be reported as not found, and the message names the read and the path.
  EXPECT_FALSE(base::Is(r.error(), store::ErrNotFound));
  EXPECT_EQ(r.error().message(), "read " + tag + ": is a directory");
}

TEST_F(ManifestsTest, MediaTypeSideFile) {
  const std::string body = imageManifest("mt");
  const std::string digest = push("o", "n", "v1", body);
  const std::string side = repo("o", "n") + "/manifests/" + hexOf(digest) + ".mediatype";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want;
  };
  // The rows run in order against the same side file, each `prepare` changing it in place. For the
  // last row it is first removed by the row before, then replaced by a directory.
  const Case cases[] = {
      {"as pushed", [] {}, kManifestMT},
      {"surrounding white space trimmed", [&] { WriteFile(side, "\n  application/x+json \t\r\n"); }, "application/x+json"},
      {"inner white space kept", [&] { WriteFile(side, "a b"); }, "a b"},
      {"missing side file", [&] { fs::remove(side); }, ""},
      {"unreadable side file", [&] { fs::create_directory(side); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto r = st_->GetManifest("o", "n", "v1");
    // A missing or unreadable side file gives an empty media type; the body is still served.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Surrounding white space in the side file is trimmed; inner white space is kept.
    EXPECT_EQ(r->second.MediaType, c.want);
    EXPECT_EQ(r->first, body);
  }
}

// ---- referrers ----

TEST_F(ManifestsTest, ReferrerRecordEncoding) {
  const std::string subject = Sha256Of("subject");
  // Annotations past 64 KiB, sent in descending order, each key twice.
  std::string many, manySorted;
  // 5,000 keys in descending order. Each appears three times, as "old", as an object, then as its
  // final string, and only the last counts; for k = 4999 the first piece, with no leading comma,
  // ends "org.example.k4999":"v4999".
  for (int k = 4999; k >= 0; --k) {
    const std::string key = fmt::format("org.example.k{:04}", k);
    many += fmt::format(R"({}"{}":"old","{}":{{"x":["y"]}},"{}":"v{}")", k == 4999 ? "" : ",", key, key, key, k);
  }
  // The expected annotations in ascending order; {:04} pads the number, so byte order equals
  // numeric order ("k0007" < "k0010").
  for (int k = 0; k < 5000; ++k) manySorted += fmt::format(R"({}"org.example.k{:04}":"v{}")", k ? "," : "", k, k);
  struct Case {
    const char* name;
    std::string body;
    std::string mt;
    std::string wantTail;  // what follows "size":N
  };
  const Case cases[] = {
      {"artifact type and sorted, escaped annotations",
       referrerManifest(subject, "application/vnd.example", kConfigMT, R"("b":"2","a":"<&>","c":"\u00e9")"),
       kManifestMT, R"(,"artifactType":"application/vnd.example","annotations":{"a":"\u003c\u0026\u003e","b":"2","c":"é"}})"},
      {"config media type stands in", referrerManifest(subject, "", "application/vnd.cfg"), kManifestMT,
       R"(,"artifactType":"application/vnd.cfg"})"},
      {"neither: no artifactType member", referrerManifest(subject, "", ""), kManifestMT, "}"},
      {"empty annotations are left out", referrerManifest(subject, "", "", " "), kManifestMT, "}"},
      {"annotation of the wrong type kept empty", referrerManifest(subject, "", "", R"("n":5,"z":null)"),
       "text/x", R"(,"annotations":{"n":"","z":""}})"},
      {"many annotations, in byte order, the last of each key", referrerManifest(subject, "", "", many), kManifestMT,
       R"(,"annotations":{)" + manySorted + "}}"},
      {"push media type, not the body's", referrerManifest(subject, "a", ""), "application/other", R"(,"artifactType":"a"})"},
      // Invalid UTF-8 reads as U+FFFD: keys that differ only there are one
      // key (the later value wins), never written twice or out of order.
      {"invalid UTF-8 in annotations",
       referrerManifest(subject, "t\xff", "", "\"a\xff\":\"1\",\"a\xef\xbf\xbe\":\"3\",\"a\xfe\":\"2\",\"v\":\"x\xffy\""),
       kManifestMT,
       ",\"artifactType\":\"t\xef\xbf\xbd\",\"annotations\":{\"a\xef\xbf\xbd\":\"2\",\"a\xef\xbf\xbe\":\"3\","
       "\"v\":\"x\xef\xbf\xbdy\"}}"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "r" + std::to_string(i++);
    // Each row gets its own repository so the records do not mix.
    const std::string digest = push("o", name, "t", c.body, c.mt);
    // A record leads with the pushed media type (not the body's), the digest and the body's
    // length, followed by the row's tail.
    const std::string want = R"({"mediaType":")" + c.mt + R"(","digest":")" + digest + R"(","size":)" +
                             std::to_string(c.body.size()) + c.wantTail;
    EXPECT_EQ(ReadFileOr(repo("o", name) + "/referrers/" + hexOf(subject) + "/" + hexOf(digest) + ".json"), want);
  }
}

TEST_F(ManifestsTest, ListReferrersFiltersAndOrders) {
  // A subject that is itself a stored manifest in the same repository.
  const std::string subject = push("o", "n", "base", imageManifest("subject"));
  struct Ref {
    std::string artifactType, configMT, annotations, recorded;
  };
  // `recorded` is the type the record should carry: the artifactType, else the config media type,
  // else "".
  const Ref refs[] = {
      {"application/vnd.sig", "", R"("k":"v")", "application/vnd.sig"},
      {"", "application/vnd.sbom", "", "application/vnd.sbom"},
      {"", "", "", ""},
      {"application/vnd.sig", "application/vnd.ignored", "", "application/vnd.sig"},
  };
  struct Stored {
    std::string type;
    size_t size;
    bool annotated;
  };
  std::map<std::string, Stored> stored;  // by digest, so in ascending digest order
  int i = 0;
  for (const auto& r : refs) {
    std::string body = referrerManifest(subject, r.artifactType, r.configMT, r.annotations);
    std::string d = push("o", "n", "r" + std::to_string(i++), body);
    // Only the first referrer has annotations, the single pair k = v.
    stored[d] = {r.recorded, body.size(), !r.annotations.empty()};
  }
  // Another repository's record of the same subject is not listed here.
  push("o", "other", "x", referrerManifest(subject, "application/vnd.sig", "", R"("elsewhere":"1")"));

  // Matching is exact and case-sensitive: "APPLICATION/VND.SIG" and the prefix
  // "application/vnd.si" match nothing, and so does "application/vnd.ignored", since the
  // artifactType overrides the config type. "" lists every record, untyped ones too.
  for (const std::string filter : {"", "application/vnd.sig", "application/vnd.sbom", "APPLICATION/VND.SIG",
                                   "application/vnd.ignored", "application/vnd.si"}) {
    SCOPED_TRACE("filter=" + filter);
    std::vector<std::string> want;
    for (const auto& [d, st] : stored) {
      if (filter.empty() || st.type == filter) want.push_back(d);
    }
    auto got = st_->ListReferrers("o", "n", subject, filter);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> digests;
    for (const auto& d : *got) {
      digests.push_back(d.Digest);
      ASSERT_TRUE(stored.count(d.Digest));
      const Stored& st = stored[d.Digest];
      // Each entry carries the push's media type, its artifact type, the body's size and its
      // annotations.
      EXPECT_EQ(d.MediaType, kManifestMT);
      EXPECT_EQ(d.ArtifactType, st.type);
      EXPECT_EQ(d.Size, static_cast<int64_t>(st.size));
      const std::map<std::string, std::string> wantAnnotations =
          st.annotated ? std::map<std::string, std::string>{{"k", "v"}} : std::map<std::string, std::string>{};
      EXPECT_EQ(d.Annotations, wantAnnotations);
    }
    // Listed in ascending digest order, the order of the std::map the expected digests come from.
    EXPECT_EQ(digests, want);
  }
}

TEST_F(ManifestsTest, ListReferrersSkipsWhatIsNotARecord) {
  const std::string subject = Sha256Of("subject");
  const std::string good = push("o", "n", "sig", referrerManifest(subject, "application/vnd.a", ""));
  const std::string dir = repo("o", "n") + "/referrers/" + hexOf(subject) + "/";
  const std::string h0 = std::string(64, '0'), h1 = std::string(64, '1'), h2 = std::string(64, '2');
  // Skipped: text that is not JSON, a size of the wrong type, an array, trailing text, a name not
  // ending in ".json", and a directory ending in ".json".
  WriteFile(dir + h0 + ".json", "not json");
  WriteFile(dir + h1 + ".json", R"({"mediaType":"m","digest":"d","size":"12"})");  // wrong type
  WriteFile(dir + h2 + ".json", R"([{"mediaType":"m"}])");
  WriteFile(dir + std::string(64, '3') + ".json", R"({"mediaType":"m","digest":"d","size":1} x)");
  WriteFile(dir + std::string(64, '4') + ".txt", R"({"mediaType":"m","digest":"d","size":1})");
  fs::create_directories(dir + std::string(64, '5') + ".json");
  // A file named just ".json" is still read as a record.
  WriteFile(dir + ".json", R"({"mediaType":"bare","digest":"d0","size":1})");
  // A hand-written record: keys in any case, unknown keys ignored, the digest
  // inside not compared with the file name.
  WriteFile(dir + std::string(64, 'f') + ".json",
       R"({"MEDIATYPE":"m","Digest":"sha256:whatever","size":7,"artifactType":"application/vnd.a","extra":[1]})");

  auto got = st_->ListReferrers("o", "n", subject, "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> digests;
  for (const auto& d : *got) digests.push_back(d.Digest);
  // By file name: ".json" first, then the pushed record, then "ff…".
  ASSERT_LT(hexOf(good), std::string(64, 'f'));
  // Only the two hand-written files that decode and the pushed record are listed; the digest
  // inside a record is taken as written.
  EXPECT_EQ(digests, (std::vector<std::string>{"d0", good, "sha256:whatever"}));
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->back().MediaType, "m");
  EXPECT_EQ(got->back().Size, 7);

  // The pushed record and the hand-written one share the artifact type, so the filter keeps both.
  auto filtered = st_->ListReferrers("o", "n", subject, "application/vnd.a");
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->size(), 2u);
}

TEST_F(ManifestsTest, ListReferrersArgumentsAndMissingDirectories) {
  const std::string subject = Sha256Of("nothing refers to me");
  struct Case {
    std::string owner, name, subject;
    bool ok;
  };
  // The first row runs before the repository exists and still answers an empty list, not an error.
  // A digest of 63 characters, upper-case hex, an empty subject and bad owner or name forms are
  // refused.
  const Case cases[] = {
      {"o", "n", subject, true},        // repository does not exist
      {"o", "n", subject, true},
      {"o", "n", "sha256:" + std::string(63, 'a'), false},
      {"o", "n", "sha256:" + std::string(64, 'A'), false},
      {"o", "n", "", false},
      {"O", "n", subject, false},
      {"o", "..", subject, false},
  };
  for (const auto& c : cases) {
    auto r = st_->ListReferrers(c.owner, c.name, c.subject, "");
    ASSERT_EQ(r.has_value(), c.ok) << c.owner << "/" << c.name << "@" << c.subject;
    if (c.ok) {
      EXPECT_TRUE(r->empty());
    } else {
      EXPECT_EQ(r.error(), store::ErrInvalidName);
    }
    // This push creates the repository, so the rows after the first run against an existing one.
    push("o", "n", "v1", imageManifest("later"));  // from the second row on, the repository exists
  }
}

// ---- deletion ----

TEST_F(ManifestsTest, DeleteManifestByDigest) {
  const std::string subject = push("o", "n", "base", imageManifest("subject"));
  const std::string sig = push("o", "n", "sig", referrerManifest(subject, "application/vnd.sig", ""));
  const std::string sbom = push("o", "n", "sbom", referrerManifest(subject, "application/vnd.sbom", ""));
  ASSERT_EQ(st_->ListReferrers("o", "n", subject, "")->size(), 2u);

  // The referring manifest goes with its record, side file and nothing else.
  ASSERT_FALSE(st_->DeleteManifest("o", "n", sig));
  const std::string dir = repo("o", "n");
  EXPECT_FALSE(fs::exists(dir + "/manifests/" + hexOf(sig)));
  EXPECT_FALSE(fs::exists(dir + "/manifests/" + hexOf(sig) + ".mediatype"));
  auto refs = st_->ListReferrers("o", "n", subject, "");
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].Digest, sbom);
  auto viaTag = st_->GetManifest("o", "n", "sig");
  ASSERT_FALSE(viaTag.has_value());
  EXPECT_EQ(viaTag.error(), store::ErrNotFound);
  // Tags are left alone: "sig" is still listed though it names a deleted manifest, and a fetch
  // through it answers not found.
  EXPECT_EQ(*st_->ListTags("o", "n"), (std::vector<std::string>{"base", "sbom", "sig"}));
  // A second deletion of the same digest answers not found.
  EXPECT_EQ(st_->DeleteManifest("o", "n", sig), store::ErrNotFound);

  // The subject goes; records of manifests that refer to it stay.
  ASSERT_FALSE(st_->DeleteManifest("o", "n", subject));
  // Deleting the subject leaves the records of manifests that refer to it.
  EXPECT_EQ(st_->ListReferrers("o", "n", subject, "")->size(), 1u);
  // Deleting the repository's manifests keeps its manifests and tags directories.
  EXPECT_TRUE(fs::is_directory(dir + "/manifests"));
  EXPECT_TRUE(fs::is_directory(dir + "/tags"));
}

TEST_F(ManifestsTest, DeleteManifestSurvivesAMissingRecordOrSideFile) {
  const std::string subject = Sha256Of("s");
  const std::string digest = push("o", "n", "t", referrerManifest(subject, "a", ""));
  const std::string dir = repo("o", "n");
  fs::remove(dir + "/referrers/" + hexOf(subject) + "/" + hexOf(digest) + ".json");
  fs::remove(dir + "/manifests/" + hexOf(digest) + ".mediatype");
  // A record or side file already gone does not make the deletion fail.
  EXPECT_FALSE(st_->DeleteManifest("o", "n", digest));
  EXPECT_FALSE(fs::exists(dir + "/manifests/" + hexOf(digest)));
}

TEST_F(ManifestsTest, DeleteByTagRemovesOnlyTheTag) {
  const std::string body = imageManifest("t");
  const std::string digest = push("o", "n", "v1", body);
  push("o", "n", "v2", body);
  // A tag given to DeleteManifest removes only that tag; the manifest and other tags stay.
  ASSERT_FALSE(st_->DeleteManifest("o", "n", "v1"));
  EXPECT_EQ(*st_->ListTags("o", "n"), std::vector<std::string>{"v2"});
  EXPECT_TRUE(st_->GetManifest("o", "n", digest).has_value());
  // A second removal of the same tag answers not found through either call.
  EXPECT_EQ(st_->DeleteManifest("o", "n", "v1"), store::ErrNotFound);
  EXPECT_EQ(st_->DeleteTag("o", "n", "v1"), store::ErrNotFound);
  ASSERT_FALSE(st_->DeleteTag("o", "n", "v2"));
  EXPECT_TRUE(st_->ListTags("o", "n")->empty());
  EXPECT_TRUE(st_->GetManifest("o", "n", digest).has_value());
  // Unchecked by the name rule, but still one file in this repository's tags.
  WriteFile(repo("o", "n") + "/tags/Odd Tag", digest);
  // DeleteTag does not apply the reference rule: a space and upper case are accepted.
  EXPECT_FALSE(st_->DeleteTag("o", "n", "Odd Tag"));
  // A repository that does not exist answers not found.
  EXPECT_EQ(st_->DeleteTag("nobody", "nothing", "v1"), store::ErrNotFound);
}

// ---- tag listing ----

TEST_F(ManifestsTest, ListTags) {
  const std::string digest = push("o", "n", "v1", imageManifest("x"));
  const std::string tags = repo("o", "n") + "/tags/";
  // ".tmp-12345" is a valid tag name like any other; only the store's own
  // temporary files (a "+" no name can hold) are passed over.
  for (const std::string t : {"b", "a-b", "a", "A-upper", "_x", ".tmp-x", ".tmp-", ".tmp-12345", ".tmp+x"}) {
    WriteFile(tags + t, digest);
  }
  WriteFile(tags + ".tmp+12345", "sha256:");  // an atomic write under way
  // Temporary files an earlier version left behind when a write was cut
  // short: in the old form, holding no whole digest.
  WriteFile(tags + ".tmp-4711", "");
  WriteFile(tags + ".tmp-4712", digest.substr(0, 20));
  fs::create_directory(tags + "subdir");
  auto got = st_->ListTags("o", "n");
  ASSERT_TRUE(got.has_value());
  // Byte order: '.' sorts before 'A', which sorts before '_' and then the lower-case names.
  EXPECT_EQ(*got, (std::vector<std::string>{".tmp+x", ".tmp-", ".tmp-12345", ".tmp-x", "A-upper", "_x", "a", "a-b", "b",
                                            "v1"}));

  // A repository that does not exist has no tags, which is not an error.
  auto none = st_->ListTags("o", "missing");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A file where the repository's directory belongs makes the listing fail, naming the tags path.
  WriteFile(data_ + "/repos/f/file", "");
  auto bad = st_->ListTags("f", "file");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "open " + data_ + "/repos/f/file/tags: not a directory");
}

// A name left in doubt (the old temporary form) that cannot be read is the
// listing's failure, not a tag left out.
TEST_F(ManifestsTest, ListTagsFailsOnATagItCannotRead) {
  // Root bypasses permission bits, so mode 0 would not stop the read.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string digest = push("o", "n", "v1", imageManifest("x"));
  const std::string doubt = repo("o", "n") + "/tags/.tmp-4711";
  WriteFile(doubt, digest);
  // Mode 0: the store must try to read this name to decide whether it is a tag, and that read
  // fails.
  ASSERT_EQ(::chmod(doubt.c_str(), 0), 0);
  auto got = st_->ListTags("o", "n");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("permission denied"), std::string::npos) << got.error().message();
}

// ---- the envelope ----

struct Env {
  std::string mediaType, artifactType, configMT;
  // Present whenever the body has a subject object, even one without a digest, which then reads
  // "".
  std::optional<std::string> subject;
  // nullopt when annotations are absent, null or not an object; an empty map for {}.
  std::optional<std::map<std::string, std::string>> annotations;
};

void expectEnvelope(const store::manifestEnvelope& got, const Env& want) {
  EXPECT_EQ(got.MediaType, want.mediaType);
  EXPECT_EQ(got.ArtifactType, want.artifactType);
  EXPECT_EQ(got.Config.MediaType, want.configMT);
  // A missing subject and a present one are told apart before the digest is compared.
  ASSERT_EQ(got.Subject.has_value(), want.subject.has_value());
  if (want.subject) {
    EXPECT_EQ(got.Subject->Digest, *want.subject);
  }
  std::optional<std::map<std::string, std::string>> annotations;
  if (got.Annotations) {
    annotations.emplace();
    // The envelope's annotations must come strictly ascending: sorted, with each key once.
    for (size_t i = 0; i < got.Annotations->size(); ++i) {
      EXPECT_TRUE(i == 0 || got.Annotations->key(i - 1) < got.Annotations->key(i)) << "keys out of order";
      (*annotations)[std::string(got.Annotations->key(i))] = got.Annotations->value(i);
    }
  }
  EXPECT_EQ(annotations, want.annotations);
}

// An array value nested `depth` deep.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ManifestEnvelopeTest, Table) {
  const std::string d = "sha256:" + std::string(64, 'c');
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string body;
    Env want;
  };
  // An empty Env means no field read, no subject and no annotations, which is what every body that
  // is not one JSON object gives. In {"ARTIFACTTYPE":"x","ArtifactType":"y","ARTIFACTTYPE":"z"}
  // the first folded spelling is the one read, and its last value, "z", counts.
  const Case cases[] = {
      {"empty body", "", {}},
      {"blank body", " \n", {}},
      {"not JSON", "hello", {}},
      {"cut short", R"({"artifactType":"a")", {}},
      {"trailing text", R"({"artifactType":"a"} x)", {}},
      {"two values", R"({"artifactType":"a"}{})", {}},
      {"trailing white space is fine", "{\"artifactType\":\"a\"}\n\t ", {"", "a", "", {}, {}}},
      {"array", R"([{"artifactType":"a"}])", {}},
      {"string", R"("x")", {}},
      {"null", "null", {}},
      {"number", "42", {}},
      {"all fields",
       R"({"mediaType":"m","artifactType":"a","config":{"mediaType":"c","size":1},"subject":{"digest":")" + d +
           R"(","size":3},"annotations":{"k":"v","j":""},"layers":[{"x":1}]})",
       {"m", "a", "c", d, M{{"k", "v"}, {"j", ""}}}},
      {"keys matched without regard to case",
       R"({"MediaType":"m","ARTIFACTTYPE":"a","Config":{"MEDIATYPE":"c"},"Subject":{"Digest":")" + d +
           R"("},"Annotations":{"K":"V"}})",
       {"m", "a", "c", d, M{{"K", "V"}}}},
      {"wrong-typed artifactType only", R"({"artifactType":5,"mediaType":"m","config":{"mediaType":"c"}})",
       {"m", "", "c", {}, {}}},
      {"wrong-typed mediaType only", R"({"mediaType":["m"],"artifactType":"a"})", {"", "a", "", {}, {}}},
      {"config not an object", R"({"config":"c","artifactType":"a"})", {"", "a", "", {}, {}}},
      {"config media type not text", R"({"config":{"mediaType":7},"artifactType":"a"})", {"", "a", "", {}, {}}},
      {"subject not an object", R"({"subject":")" + d + R"(","artifactType":"a"})", {"", "a", "", {}, {}}},
      {"subject digest not text", R"({"subject":{"digest":1}})", {"", "", "", "", {}}},
      {"subject without digest", R"({"subject":{}})", {"", "", "", "", {}}},
      {"subject null", R"({"subject":null})", {}},
      {"annotations null", R"({"annotations":null,"artifactType":"a"})", {"", "a", "", {}, {}}},
      {"annotations not an object", R"({"annotations":["k"],"artifactType":"a"})", {"", "a", "", {}, {}}},
      {"annotations empty", R"({"annotations":{}})", {"", "", "", {}, M{}}},
      {"annotation values of other types kept empty",
       R"({"annotations":{"s":"x","n":1,"b":true,"z":null,"o":{"a":"b"},"l":["x"]}})",
       {"", "", "", {}, M{{"s", "x"}, {"n", ""}, {"b", ""}, {"z", ""}, {"o", ""}, {"l", ""}}}},
      {"null scalars", R"({"mediaType":null,"artifactType":null,"config":null})", {}},
      {"deep unknown member", R"({"artifactType":"a","x":)" + std::string(100, '[') + std::string(100, ']') + "}",
       {"", "a", "", {}, {}}},
      {"invalid UTF-8 in an annotation reads as U+FFFD", "{\"annotations\":{\"k\xfe\":\"\xff\"}}",
       {"", "", "", {}, M{{"k\xef\xbf\xbd", "\xef\xbf\xbd"}}}},

      // Members matched as a decoded document matches them.
      {"of two equal keys the later counts", R"({"artifactType":"a","artifactType":"b"})", {"", "b", "", {}, {}}},
      {"the exact key wins over an earlier folded one", R"({"ArtifactType":"x","artifactType":"a"})",
       {"", "a", "", {}, {}}},
      {"the exact key wins even with a value of another type", R"({"artifactType":5,"ARTIFACTTYPE":"x"})", {}},
      {"the first folded key counts", R"({"ARTIFACTTYPE":"x","ArtifactType":"y"})", {"", "x", "", {}, {}}},
      {"the first folded key counts with its later value",
       R"({"ARTIFACTTYPE":"x","ArtifactType":"y","ARTIFACTTYPE":"z"})", {"", "z", "", {}, {}}},
      {"the later config counts whole", R"({"config":{"mediaType":"c"},"config":{"size":1}})", {}},
      {"the later subject counts whole", R"({"subject":{"digest":")" + d + R"("},"subject":null})", {}},
      {"members of the config matched alike", R"({"config":{"MediaType":"f","mediaType":"e","mediaType":"c"}})",
       {"", "", "c", {}, {}}},
      {"the later annotations object counts whole", R"({"annotations":{"a":"1"},"annotations":{"b":"2","b":"3"}})",
       {"", "", "", {}, M{{"b", "3"}}}},
      {"annotations under a folded key", R"({"ANNOTATIONS":{"a":"1"},"Annotations":{"b":"2"}})",
       {"", "", "", {}, M{{"a", "1"}}}},
      {"annotation keys read alike: the later key counts with its last value",
       "{\"annotations\":{\"k\xfe\":\"1\",\"k\xff\":\"2\",\"k\xfe\":\"3\",\"k\xff\":\"4\"}}",
       {"", "", "", {}, M{{"k\xef\xbf\xbd", "4"}}}},
      {"annotation keys read alike: an earlier key's later value does not count",
       "{\"annotations\":{\"k\xef\xbf\xbd\":\"1\",\"k\xfe\":\"2\",\"k\xef\xbf\xbd\":\"3\"}}",
       {"", "", "", {}, M{{"k\xef\xbf\xbd", "2"}}}},
      {"annotation keys read alike in three spellings: the spelling seen first last counts",
       "{\"annotations\":{\"k\xfe\":\"1\",\"k\xef\xbf\xbd\":\"2\",\"k\xff\":\"3\",\"k\xfe\":\"4\","
       "\"k\xef\xbf\xbd\":\"5\"}}",
       {"", "", "", {}, M{{"k\xef\xbf\xbd", "3"}}}},
      {"annotations in byte order, repeats counted once",
       "{\"annotations\":{\"b\":\"1\",\"a\":\"2\",\"\xc3\xa9\":\"3\",\"Z\":\"4\",\"a\":\"5\"}}",
       {"", "", "", {}, M{{"Z", "4"}, {"a", "5"}, {"b", "1"}, {"\xc3\xa9", "3"}}}},
      {"escapes decoded in keys and values",
       R"({"\u0061rtifactType":"a\u0062\ud83d\ude00\n","con\u0066ig":{"mediaType":"\"c\""}})",
       {"", "ab\xF0\x9F\x98\x80\n", "\"c\"", {}, {}}},
      {"a lone surrogate escape makes no JSON", R"({"artifactType":"a","x":"\ud800"})", {}},
      {"invalid UTF-8 in a media type reads as U+FFFD", "{\"mediaType\":\"m\xc3\"}",
       {"m\xef\xbf\xbd", "", "", {}, {}}},
      {"members below the top level are not read",
       R"({"x":{"artifactType":"no","mediaType":"no"},"layers":[{"mediaType":"no"},"no"],"artifactType":"a"})",
       {"", "a", "", {}, {}}},
      {"members below the config's are not read", R"({"config":{"x":{"mediaType":"no"},"y":["no"]}})", {}},
      {"a long key that starts like a read one", R"({"artifactTypeartifactType":"no","mediaTypeX":"no"})", {}},
      {"a key of escapes longer than it reads", R"({"\u0061\u0072\u0074\u0069\u0066\u0061\u0063\u0074Type":"a"})",
       {"", "a", "", {}, {}}},
      {"a comment makes no JSON", R"({"artifactType":"a"/*c*/})", {}},
      {"a trailing comma makes no JSON", R"({"artifactType":"a",})", {}},
      {"numbers of every kind", R"({"a":-0,"b":1e400,"c":18446744073709551615,"d":-9223372036854775809,"artifactType":"a"})",
       {"", "a", "", {}, {}}},
      {"nested as deep as a body may be", R"({"artifactType":"a","x":)" + nested(9999) + "}", {"", "a", "", {}, {}}},
      {"nested deeper than a body may be", R"({"artifactType":"a","x":)" + nested(10000) + "}", {}},
  };
  // A temporary directory for the file each body is read back from.
  testing_support::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectEnvelope(store::parseManifestEnvelope(c.body), c.want);
    // Read from a file through a buffer, as a deletion reads it: the same,
    // but for the annotations, which it passes over. Each body also
    // stands behind a read's length of white space, so that every part of
    // it crosses a read's end somewhere.
    for (const std::string& text : {c.body, std::string(65536 - 7, ' ') + c.body}) {
      // The same file is rewritten for each text.
      const std::string path = tmp.path() + "/m";
      WriteFile(path, text);
      base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd);
      // Reads the envelope from the open descriptor rather than from a string in memory.
      auto read = store::readManifestEnvelope(fd.get(), path);
      ASSERT_TRUE(read) << read.error().message();
      Env noAnnotations = c.want;
      // The read from a file is compared without annotations.
      noAnnotations.annotations.reset();
      expectEnvelope(*read, noAnnotations);
    }
  }
}

TEST(ManifestEnvelopeTest, ReferrerArtifactType) {
  struct Case {
    std::string artifactType, configMT, want;
  };
  const Case cases[] = {
      {"a", "c", "a"},
      {"", "c", "c"},
      {"a", "", "a"},
      {"", "", ""},
  };
  // The artifactType is taken when set, else the config media type, else "".
  for (const auto& c : cases) {
    store::manifestEnvelope env;
    env.ArtifactType = c.artifactType;
    env.Config.MediaType = c.configMT;
    EXPECT_EQ(store::referrerArtifactType(env), c.want);
  }
}

// ---- the descriptor record ----

TEST(DescriptorTest, Encode) {
  struct Case {
    store::Descriptor d;
    std::string want;
  };
  // Members come in a fixed order; artifactType and annotations appear only when non-empty,
  // annotations in byte order ("B" < "a" < "z"). Size 9007199254740993, one more than 2^53, must
  // round-trip exactly. The characters <, > and &, and an annotation's quote, newline and U+2028,
  // come out as escapes.
  const Case cases[] = {
      {{}, R"({"mediaType":"","digest":"","size":0})"},
      {{"m", "sha256:x", -1, "", {}}, R"({"mediaType":"m","digest":"sha256:x","size":-1})"},
      {{"m", "d", 9007199254740993, "t", {}}, R"({"mediaType":"m","digest":"d","size":9007199254740993,"artifactType":"t"})"},
      {{"m", "d", 1, "", {{"z", "1"}, {"B", "2"}, {"a", ""}}},
       R"({"mediaType":"m","digest":"d","size":1,"annotations":{"B":"2","a":"","z":"1"}})"},
      {{"<a>", "d", 1, "x&y", {{"k", "\"\n\u2028"}}},
       R"({"mediaType":"\u003ca\u003e","digest":"d","size":1,"artifactType":"x\u0026y","annotations":{"k":"\"\n\u2028"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::EncodeDescriptor(c.d), c.want);
    // Decoding the encoded text must give back every field unchanged.
    auto back = store::DecodeDescriptor(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->MediaType, c.d.MediaType);
    EXPECT_EQ(back->Digest, c.d.Digest);
    EXPECT_EQ(back->Size, c.d.Size);
    EXPECT_EQ(back->ArtifactType, c.d.ArtifactType);
    EXPECT_EQ(back->Annotations, c.d.Annotations);
  }
}

TEST(DescriptorTest, DecodeRefusesWhatIsNotADescriptor) {
  // Refused: empty or non-object text, a size that is a string or has a fraction, fields of the
  // wrong type, a non-string annotation value, and a second value after the object.
  for (const std::string text : {"", "x", "[]", "\"s\"", "5", R"({"size":"1"})", R"({"size":1.5})",
                                 R"({"mediaType":1})", R"({"digest":{}})", R"({"artifactType":[]})",
                                 R"({"annotations":[]})", R"({"annotations":{"k":1}})", R"({"size":1} {})"}) {
    EXPECT_FALSE(store::DecodeDescriptor(text).has_value()) << text;
  }
}

// ---- path safety ----

TEST_F(ManifestsTest, NoValueNamesAPathOutsideItsRepository) {
  // Repository o/n has a tag v1; o/m exists alongside as another repository a path could stray
  // into.
  const std::string digest = push("o", "n", "v1", imageManifest("n"));
  push("o", "m", "v1", imageManifest("m"));
  const std::string subject = Sha256Of("subject");
  // Victims outside the data directory and outside repository o/n, where
  // unchecked dot names would lead.
  WriteFile(root_ + "/tags/victim", digest);
  WriteFile(root_ + "/manifests/" + hexOf(digest), "outside");
  WriteFile(root_ + "/manifests/" + hexOf(digest) + ".mediatype", "outside");
  WriteFile(root_ + "/referrers/" + hexOf(subject) + "/" + std::string(64, 'a') + ".json",
       R"({"mediaType":"m","digest":"d","size":1})");
  // Decoys at the places that o/. or ./.. would resolve to inside the data directory.
  WriteFile(data_ + "/repos/o/tags/v1", digest);
  WriteFile(data_ + "/repos/tags/v1", digest);
  WriteFile(data_ + "/tags/victim", digest);

  using Op = std::function<base::Error(store::Store&)>;
  // Turns a call returning a value or an error into just its error, so every operation fits one
  // signature.
  auto err = [](const auto& r) { return r.has_value() ? base::Error() : r.error(); };
  // 11 bytes: "v1", a NUL, then "/../../x". A path cut at the NUL would read "v1", so its refusal
  // shows the full length is checked.
  const std::string nul = std::string("v1\0/../../x", 11);
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"DeleteTag ../..", [](store::Store& s) { return s.DeleteTag("..", "..", "victim"); }},
      {"DeleteTag ./..", [](store::Store& s) { return s.DeleteTag(".", "..", "victim"); }},
      {"DeleteTag o/.", [](store::Store& s) { return s.DeleteTag("o", ".", "v1"); }},
      {"DeleteTag empty owner and name", [](store::Store& s) { return s.DeleteTag("", "", "v1"); }},
      {"DeleteTag tag ..", [](store::Store& s) { return s.DeleteTag("o", "n", ".."); }},
      {"DeleteTag tag .", [](store::Store& s) { return s.DeleteTag("o", "n", "."); }},
      {"DeleteTag empty tag", [](store::Store& s) { return s.DeleteTag("o", "n", ""); }},
      {"DeleteTag tag /", [](store::Store& s) { return s.DeleteTag("o", "n", "/"); }},
      {"DeleteTag tag into another repository", [](store::Store& s) { return s.DeleteTag("o", "n", "../../m/tags/v1"); }},
      {"DeleteTag tag with NUL", [&](store::Store& s) { return s.DeleteTag("o", "n", nul); }},
      {"DeleteTag owner with NUL", [](store::Store& s) { return s.DeleteTag(std::string("o\0", 2), "n", "v1"); }},
      {"DeleteManifest ../.. by digest", [&](store::Store& s) { return s.DeleteManifest("..", "..", digest); }},
      {"DeleteManifest owner with /", [&](store::Store& s) { return s.DeleteManifest("o/n/../..", "..", digest); }},
      {"DeleteManifest tag ..", [](store::Store& s) { return s.DeleteManifest("o", "n", ".."); }},
      {"DeleteManifest tag with NUL", [&](store::Store& s) { return s.DeleteManifest("o", "n", nul); }},
      {"DeleteManifest empty tag", [](store::Store& s) { return s.DeleteManifest("o", "n", ""); }},
      {"ListTags ../..", [&](store::Store& s) { return err(s.ListTags("..", "..")); }},
      {"ListTags o/.", [&](store::Store& s) { return err(s.ListTags("o", ".")); }},
      {"ListTags empty", [&](store::Store& s) { return err(s.ListTags("", "")); }},
      {"ListTags name with /", [&](store::Store& s) { return err(s.ListTags("o", "n/../m")); }},
      {"GetManifest ../..", [&](store::Store& s) { return err(s.GetManifest("..", "..", "victim")); }},
      {"GetManifest tag ..", [&](store::Store& s) { return err(s.GetManifest("o", "n", "..")); }},
      {"GetManifest tag with NUL", [&](store::Store& s) { return err(s.GetManifest("o", "n", nul)); }},
      {"ListReferrers ../..", [&](store::Store& s) { return err(s.ListReferrers("..", "..", subject, "")); }},
      {"PutManifest ../..",
       [&](store::Store& s) { return err(s.PutManifest("..", "..", "victim", "m", "x")); }},
      {"PutManifest ./n", [&](store::Store& s) { return err(s.PutManifest(".", "n", "v1", "m", "x")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot before = snapshot(root_);
    // Each call is refused as an invalid name and changes nothing below root_.
    EXPECT_EQ(c.op(*st_), store::ErrInvalidName);
    EXPECT_EQ(changed(before, snapshot(root_)), std::set<std::string>{});
  }

  // A malformed reference in a push stores the manifest untagged inside the
  // repository and touches nothing else.
  for (const std::string& ref : {std::string(".."), std::string("."), nul}) {
    const Snapshot before = snapshot(root_);
    // The body's text depends on the reference's length, so each push stores a manifest not stored
    // before.
    const std::string body = "push " + std::to_string(ref.size());
    auto r = st_->PutManifest("o", "n", ref, "text/plain", body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), store::ErrInvalidName);
    const std::string m = "data/repos/o/n/manifests/" + hexOf(Sha256Of(body));
    // Only the new manifest and its side file appear; no tag, and nothing outside the repository,
    // changes.
    EXPECT_EQ(changed(before, snapshot(root_)), (std::set<std::string>{m, m + ".mediatype"}));
  }
}

}  // namespace
