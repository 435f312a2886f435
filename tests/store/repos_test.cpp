// Repository listing and deletion, garbage collection, the digest scan, and
// path values that must not reach outside their place.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/files.hpp"
#include "support/flush_faults.hpp"
#include "support/harness.hpp"
#include "support/refused_rename.hpp"
#include "support/store_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using List = std::optional<std::vector<std::string>>;
using Names = std::vector<std::string>;

using testing_support::Backdate;
using testing_support::Sha256Of;
using testing_support::StatSnapshot;
using testing_support::WriteFile;

std::string Show(const List& l) {
  if (!l) return "null";
  std::string s = "[";
  for (size_t i = 0; i < l->size(); ++i) s += (i ? "," : "") + (*l)[i];
  return s + "]";
}

class StoreFixture : public testing_support::StoreTest {
 protected:
  void mkdirs(const std::string& rel) { fs::create_directories(data(rel)); }

  // A manifest written straight into the layout; returns its digest.
  std::string manifest(const std::string& repo, const std::string& body) {
    std::string d = Sha256Of(body);
    WriteFile(data("repos/" + repo + "/manifests/" + d.substr(7)), body);
    WriteFile(data("repos/" + repo + "/manifests/" + d.substr(7) + ".mediatype"), "application/vnd.oci.image.manifest.v1+json");
    return d;
  }
  // A completed blob, its file backdated past the grace period unless fresh.
  std::string blob(const std::string& content, bool fresh = false) {
    std::string d = putBlob(content);
    if (!fresh) Backdate(blobFile(d), store::GCGracePeriod.count() + 60);
    return d;
  }
  bool present(const std::string& d) const { return fs::exists(blobFile(d)); }

  // Where `counts[i]`, a manifest of alice names `digests[i]`: bob's
  // deletion of it is refused and collection keeps it; the others are
  // collected, and only they.
  void expectNamedOnlyWhereCounted(const std::vector<std::string>& digests, const std::vector<bool>& counts) {
    for (size_t i = 0; i < digests.size(); ++i) {
      SCOPED_TRACE(digests[i]);
      if (counts[i]) EXPECT_EQ(st_->DeleteBlobFor("bob", digests[i]), store::ErrBlobInUse);
    }
    auto got = st_->GC();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    Names removed;
    for (size_t i = 0; i < digests.size(); ++i) {
      SCOPED_TRACE(digests[i]);
      EXPECT_EQ(present(digests[i]), counts[i]);
      if (!counts[i]) removed.push_back(digests[i]);
    }
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(Show(*got), Show(removed));
  }
};

// ---- listing ----

class ReposTest : public StoreFixture {};

TEST_F(ReposTest, ListRepos) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;   // below the data directory
    std::vector<std::string> files;  // below the data directory
    bool removeRepos;
    List want;
  };
  const std::vector<Case> cases = {
      {"no repos directory", {}, {}, true, Names{}},
      {"empty repos directory", {}, {}, false, std::nullopt},
      {"only empty owner directories", {"repos/a", "repos/b"}, {}, false, std::nullopt},
      {"byte order of the whole name", {"repos/a/z", "repos/a-b/c", "repos/a/b"}, {}, false,
       Names{"a-b/c", "a/b", "a/z"}},
      {"plain files are not repositories",
       {"repos/o/r"},
       {"repos/file", "repos/o/file", "repos/o/r/manifests/x"},
       false,
       Names{"o/r"}},
      {"names are not checked", {"repos/UP/Per", "repos/o/r.x"}, {}, false, Names{"UP/Per", "o/r.x"}},
      {"a repository emptied of everything is listed", {"repos/o/r/manifests", "repos/o/r/tags"}, {}, false,
       Names{"o/r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data("repos"));
    if (!c.removeRepos) mkdirs("repos");
    for (const auto& d : c.dirs) mkdirs(d);
    for (const auto& f : c.files) WriteFile(data(f), "x");
    auto got = st_->ListRepos();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(Show(*got), Show(c.want));
  }
}

TEST_F(ReposTest, SymbolicLinksAreNotRepositories) {
  fs::create_directories(root_ + "/outside/repo");
  mkdirs("repos/o/real");
  fs::create_directory_symlink(root_ + "/outside", data("repos/linked-owner"));
  fs::create_directory_symlink(root_ + "/outside/repo", data("repos/o/linked-repo"));
  auto all = st_->ListRepos();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Show(*all), "[o/real]");
  auto mine = st_->ListReposByOwner("o");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(Show(*mine), "[o/real]");
  // A link standing for an owner's directory is not read through.
  auto linked = st_->ListReposByOwner("linked-owner");
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().message().find("repos/linked-owner"), std::string::npos) << linked.error().message();
}

TEST_F(ReposTest, ListReposByOwner) {
  mkdirs("repos/o/b");
  mkdirs("repos/o/a");
  mkdirs("repos/o-x/c");
  mkdirs("repos/lonely/only");
  mkdirs("repos/empty");
  WriteFile(data("repos/o/plain"), "x");
  struct Case {
    std::string owner;
    List want;
  };
  const std::vector<Case> cases = {
      {"o", Names{"o/a", "o/b"}},
      {"o-x", Names{"o-x/c"}},
      {"nobody", Names{}},
      {"empty", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    auto got = st_->ListReposByOwner(c.owner);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(Show(*got), Show(c.want));
  }
  // An owner whose only repository was deleted: no list, and the directory stays.
  ASSERT_FALSE(st_->DeleteRepo("lonely", "only"));
  auto got = st_->ListReposByOwner("lonely");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Show(*got), "null");
  EXPECT_TRUE(fs::is_directory(data("repos/lonely")));
}

TEST_F(ReposTest, UnreadableDirectories) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every directory";
  mkdirs("repos/a/x");
  mkdirs("repos/b/y");
  ASSERT_EQ(::chmod(data("repos/a").c_str(), 0), 0);
  // An owner that cannot be read fails the list: leaving it out would hide
  // its repositories from everyone.
  auto all = st_->ListRepos();
  ASSERT_FALSE(all.has_value());
  EXPECT_NE(all.error().message().find("permission denied"), std::string::npos);
  auto owner = st_->ListReposByOwner("a");  // ... and when asked for alone
  ASSERT_FALSE(owner.has_value());
  EXPECT_NE(owner.error().message().find("permission denied"), std::string::npos);
  ASSERT_EQ(::chmod(data("repos").c_str(), 0), 0);
  auto top = st_->ListRepos();
  ::chmod(data("repos").c_str(), 0755);
  ASSERT_FALSE(top.has_value());
  EXPECT_NE(top.error().message().find("permission denied"), std::string::npos);
}

// A listing that runs out of descriptors halfway fails instead of leaving
// out what it could not open.
TEST_F(ReposTest, ListReposFailsWhenDescriptorsRunOut) {
  mkdirs("repos/a/x");
  mkdirs("repos/b/y");
  {
    // Enough for the top directory, its listing and one owner's directory,
    // not for that owner's listing.
    testing_support::FdBudget budget(2);
    auto all = st_->ListRepos();
    ASSERT_FALSE(all.has_value()) << "listed " << Show(*all);
    EXPECT_EQ(all.error().errnum(), EMFILE) << all.error().message();
  }
  {
    testing_support::FdBudget budget(3);
    auto all = st_->ListRepos();
    ASSERT_TRUE(all.has_value()) << all.error().message();
    EXPECT_EQ(Show(*all), "[a/x,b/y]");
  }
}

// ---- deletion ----

TEST_F(ReposTest, DeleteRepo) {
  std::string kept = blob("layer");
  std::string m = manifest("o/r", "{\"layers\":[{\"digest\":\"" + kept + "\"}]}");
  WriteFile(data("repos/o/r/tags/latest"), m);
  WriteFile(data("repos/o/r/referrers/" + std::string(64, 'a') + "/" + m.substr(7) + ".json"), "{}");
  WriteFile(data("repos/o/r/other/deep/file"), "x");
  mkdirs("repos/o/s");
  mkdirs("repos/o/r2");

  ASSERT_FALSE(st_->DeleteRepo("o", "r"));
  EXPECT_FALSE(fs::exists(data("repos/o/r")));
  auto got = st_->ListReposByOwner("o");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Show(*got), "[o/r2,o/s]");
  EXPECT_TRUE(present(kept));  // blobs wait for garbage collection

  // Missing repository, missing owner: no error.
  EXPECT_FALSE(st_->DeleteRepo("o", "r"));
  EXPECT_FALSE(st_->DeleteRepo("nobody", "r"));
  ASSERT_FALSE(st_->DeleteRepo("o", "s"));
  ASSERT_FALSE(st_->DeleteRepo("o", "r2"));
  EXPECT_TRUE(fs::is_directory(data("repos/o")));
}

TEST_F(ReposTest, DeleteRepoRemovesLinksNotTargets) {
  WriteFile(root_ + "/outside/precious", "keep me");
  mkdirs("repos/o/r");
  fs::create_directory_symlink(root_ + "/outside", data("repos/o/r/link"));
  fs::create_directory_symlink(root_ + "/outside", data("repos/o/linkrepo"));
  fs::create_directory_symlink(root_ + "/outside", data("repos/linkowner"));
  ASSERT_FALSE(st_->DeleteRepo("o", "r"));
  ASSERT_FALSE(st_->DeleteRepo("o", "linkrepo"));
  ASSERT_FALSE(st_->DeleteRepo("linkowner", "precious"));
  EXPECT_FALSE(fs::exists(data("repos/o/r")));
  EXPECT_FALSE(fs::is_symlink(data("repos/o/linkrepo")));
  EXPECT_TRUE(fs::is_symlink(data("repos/linkowner")));
  EXPECT_TRUE(fs::exists(root_ + "/outside/precious"));
}

TEST_F(ReposTest, DeleteRepoGoesOnPastFailures) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes from any directory";
  WriteFile(data("repos/o/r/a/stuck"), "x");
  WriteFile(data("repos/o/r/b/gone"), "x");
  ASSERT_EQ(::chmod(data("repos/o/r/a").c_str(), 0555), 0);
  auto err = st_->DeleteRepo("o", "r");
  // The repository is gone at once; what could not be removed waits under
  // the temporary name it was moved to, for garbage collection.
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(data("repos/o"))) aside.push_back(e.path());
  for (const auto& a : aside) ::chmod((a + "/a").c_str(), 0755);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("/a/stuck"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(data("repos/o/r")));
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(base::IsTempName(fs::path(aside[0]).filename().string())) << aside[0];
  EXPECT_TRUE(fs::exists(aside[0] + "/a/stuck"));
  EXPECT_FALSE(fs::exists(aside[0] + "/b"));
  auto listed = st_->ListReposByOwner("o");
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->has_value()) << "a repository being removed is listed";
}

// A deletion answers "gone" only once the owner directory is flushed, also
// when it finds the repository gone already: after a failed flush the retry
// must not say gone without a flush of its own.
TEST_F(ReposTest, RetriedDeleteRepoFlushesBeforeItSaysGone) {
  using testing_support::FlushFaults;
  WriteFile(data("repos/o/r/tags/latest"), "x");
  const FlushFaults::Rule ownerFlushFails{FlushFaults::kDir, "/repos/o", 1, 1, EIO};
  {
    FlushFaults faults(ownerFlushFails);
    auto err = st_->DeleteRepo("o", "r");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.errnum(), EIO) << err.message();
    EXPECT_EQ(faults.failed(), 1);
  }
  EXPECT_FALSE(fs::exists(data("repos/o/r")));
  {
    // The retry finds the repository moved away; its own flush fails too.
    FlushFaults faults(ownerFlushFails);
    auto err = st_->DeleteRepo("o", "r");
    EXPECT_TRUE(err) << "a retry said gone without a flush";
    EXPECT_EQ(faults.failed(), 1);
  }
  {
    FlushFaults counted;
    EXPECT_FALSE(st_->DeleteRepo("o", "r"));
    EXPECT_EQ(counted.calls(FlushFaults::kDir), 1);
  }
}

TEST_F(ReposTest, DeleteRepoWhereTheNoReplaceRenameIsRefused) {
  testing_support::RefusedNoReplace refused(EINVAL);
  WriteFile(data("repos/o/r/tags/latest"), "x");
  WriteFile(data("repos/o/r/manifests/" + std::string(64, 'a')), "{}");
  mkdirs("repos/o/kept");
  ASSERT_FALSE(st_->DeleteRepo("o", "r"));
  EXPECT_GE(refused.calls(), 1);
  EXPECT_EQ(testing_support::ListTree(data("repos/o")), (std::vector<std::string>{"kept/"}));
  EXPECT_FALSE(st_->DeleteRepo("o", "r"));
}

// ---- garbage collection ----

class GCTest : public StoreFixture {};

TEST_F(GCTest, MarkAndSweep) {
  std::string inAnnotation = blob("annotated");
  std::string inLayers = blob("layer");
  std::string otherRepo = blob("other repo layer");
  std::string onlyTag = blob("tag only");
  std::string onlyReferrer = blob("referrer only");
  std::string onlySideFile = blob("side file only");
  std::string onlyUpper = blob("upper case only");
  std::string onlyStray = blob("stray file only");
  std::string fresh = blob("fresh", /*fresh=*/true);
  std::string prefixOf = blob("named with extra hex after it");

  std::string m1 = manifest("o/r", "{\"layers\":[{\"digest\":\"" + inLayers +
                                       "\"}],\"annotations\":{\"note\":\"see " + inAnnotation + "\"}}");
  manifest("p/q", "not even json " + otherRepo + prefixOf.substr(7) + " " + prefixOf + "abcdef");
  // A blob stored under a manifest's own digest is kept.
  std::string asManifest = blob("{\"layers\":[]}");
  manifest("o/r", "{\"layers\":[]}");
  // Names in places that are not manifests do not count.
  WriteFile(data("repos/o/r/tags/t"), onlyTag);
  WriteFile(data("repos/o/r/referrers/" + m1.substr(7) + "/" + std::string(64, 'b') + ".json"),
       "{\"digest\":\"" + onlyReferrer + "\"}");
  WriteFile(data("repos/o/r/manifests/" + std::string(64, 'c') + ".mediatype"), onlySideFile);
  WriteFile(data("repos/o/r/manifests/" + std::string(64, 'd')), "sha256:" + [&] {
    std::string up = onlyUpper.substr(7);
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return up;
  }());
  WriteFile(data("repos/o/r/manifests/.tmp+123"), onlyStray);
  WriteFile(data("repos/o/r/notmanifests/" + std::string(64, 'e')), onlyStray);
  // Never removed: files that are not named like blobs, and uploads.
  WriteFile(data("blobs/sha256/aa/not-a-digest"), "x");
  WriteFile(data("blobs/sha256/" + std::string(64, 'F')), "x");
  WriteFile(data("blobs/other/" + std::string(64, 'f')), "x");
  Backdate(data("blobs/sha256/aa/not-a-digest"), 86400);
  auto upload = st_->StartUpload();
  ASSERT_TRUE(upload.has_value());
  Backdate(data("uploads/" + *upload), 86400);

  auto got = st_->GC();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  Names want = {onlyTag, onlyReferrer, onlySideFile, onlyUpper, onlyStray};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Show(*got), Show(want));

  for (const auto& d : {inAnnotation, inLayers, otherRepo, prefixOf, asManifest, fresh}) EXPECT_TRUE(present(d)) << d;
  for (const auto& d : want) {
    EXPECT_FALSE(present(d)) << d;
    EXPECT_TRUE(fs::is_directory(fs::path(blobFile(d)).parent_path()));
  }
  EXPECT_TRUE(fs::exists(data("blobs/sha256/aa/not-a-digest")));
  EXPECT_TRUE(fs::exists(data("blobs/sha256/" + std::string(64, 'F'))));
  EXPECT_TRUE(fs::exists(data("blobs/other/" + std::string(64, 'f'))));
  EXPECT_TRUE(fs::exists(data("uploads/" + *upload)));
  EXPECT_TRUE(fs::exists(data("repos/o/r/tags/t")));

  // Nothing left to remove: no list.
  auto again = st_->GC();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Show(*again), "null");
}

TEST_F(GCTest, EmptyStore) {
  auto got = st_->GC();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  fs::remove_all(data("blobs"));
  got = st_->GC();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST_F(GCTest, GraceBoundary) {
  std::string young = blob("young", true);
  std::string old = blob("old", true);
  Backdate(blobFile(young), store::GCGracePeriod.count() - 120);
  Backdate(blobFile(old), store::GCGracePeriod.count() + 120);
  auto got = st_->GC();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Show(*got), "[" + old + "]");
  EXPECT_TRUE(present(young));
}

// When the mark cannot see the whole repository tree, nothing is removed and
// the failure is reported.
TEST_F(GCTest, IncompleteMarkRemovesNothing) {
  struct Case {
    const char* name;
    bool needsNonRoot;
    std::function<void(const std::string& manifestFile)> spoil;
    std::string wantInError;
  };
  const std::vector<Case> cases = {
      {"unreadable manifest", true,
       [](const std::string& m) { ASSERT_EQ(::chmod(m.c_str(), 0), 0); }, "permission denied"},
      {"unreadable repository directory", true,
       [this](const std::string&) { ASSERT_EQ(::chmod(data("repos/o/r/tags").c_str(), 0), 0); },
       "repos/o/r/tags"},
      {"unreadable owner directory", true,
       [this](const std::string&) { ASSERT_EQ(::chmod(data("repos/o").c_str(), 0), 0); }, "repos/o"},
      {"manifest is a symbolic link", false,
       [this](const std::string& m) {
         fs::rename(m, root_ + "/outside-manifest");
         fs::create_symlink(root_ + "/outside-manifest", m);
       },
       "manifests/"},
      {"repos directory missing", false,
       [this](const std::string&) { fs::rename(data("repos"), root_ + "/moved"); }, "repos"},
      // A repository reached only through a link is unseen by the mark.
      {"repository behind a directory link", false,
       [this](const std::string&) {
         fs::rename(data("repos/o"), root_ + "/linked-owner");
         fs::create_directory_symlink(root_ + "/linked-owner", data("repos/o"));
       },
       "symbolic link"},
      {"manifests directory behind a link", false,
       [this](const std::string&) {
         fs::rename(data("repos/o/r/manifests"), root_ + "/linked-manifests");
         fs::create_directory_symlink(root_ + "/linked-manifests", data("repos/o/r/manifests"));
       },
       "symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root reads through chmod 000
    TearDown();
    SetUp();
    std::string named = blob("named");
    std::string unnamed = blob("unnamed");
    std::string m = manifest("o/r", "{\"config\":{\"digest\":\"" + named + "\"}}");
    mkdirs("repos/o/r/tags");
    c.spoil(data("repos/o/r/manifests/" + m.substr(7)));
    auto before = StatSnapshot(data("blobs"));
    auto got = st_->GC();
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.wantInError), std::string::npos) << got.error().message();
    EXPECT_NE(got.error().message().find("no blob removed"), std::string::npos) << got.error().message();
    EXPECT_EQ(StatSnapshot(data("blobs")), before);
    EXPECT_TRUE(present(named));
    EXPECT_TRUE(present(unnamed));
  }
}

TEST_F(GCTest, RepositoryWithoutManifests) {
  std::string b = blob("orphan");
  mkdirs("repos/o/r/manifests");
  auto got = st_->GC();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(Show(*got), "[" + b + "]");
}

// Every entry below `root`, by its path relative to `root`, a directory
// marked with a trailing "/"; links are listed as links.
std::vector<std::string> EntriesBelow(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).string();
    out.push_back(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A writer killed between writing a temporary and renaming it leaves the
// temporary behind. Collection removes those older than the grace period
// wherever records are written (below "repos" at any depth, owners, trust
// bindings, the signing key's directory): files, a repository directory set
// aside for removal with everything below it, and a link as a link, never
// what it points at. Young temporaries, names that are not temporaries,
// uploads, blobs and every record stay, and the result still lists removed
// blobs only.
TEST_F(GCTest, OldTemporariesOfACrashAreRemoved) {
  const time_t old = store::GCGracePeriod.count() + 60, young = store::GCGracePeriod.count() - 120;
  const std::string hex(64, 'a');
  enum Kind { File, Tree, LinkToDir, LinkToFile };
  struct Case {
    std::string rel;  // below the data directory
    Kind kind;
    time_t age;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"repos/o/r/manifests/.tmp+1", File, old, true},
      {"repos/o/r/tags/.tmp+2", File, old, true},
      {"repos/o/r/referrers/" + hex + "/.tmp+3", File, old, true},
      {"repos/o/.tmp+4", Tree, old, true},
      {"repos/.tmp+5", File, old, true},
      {"repos/o/r/tags/.tmp+6", LinkToDir, old, true},
      {"owners/.tmp+7", File, old, true},
      {"owners/.tmp+8", LinkToFile, old, true},
      {"federation/.tmp+9", File, old, true},
      {"token/.tmp+10", File, old, true},
      // Young: a writer may be on its way to the rename.
      {"repos/o/r/tags/.tmp+11", File, young, false},
      {"repos/o/.tmp+12", Tree, young, false},
      {"owners/.tmp+13", File, young, false},
      // Not named like a temporary.
      {"repos/o/r/tags/.tmp+", File, old, false},
      {"repos/o/r/tags/.tmp+1x", File, old, false},
      {"owners/.tmp-14", File, old, false},
      // Not where records are written by rename.
      {"uploads/.tmp+15", File, old, false},
      {"blobs/sha256/aa/.tmp+16", File, old, false},
  };
  // Real records beside them.
  ASSERT_TRUE(st_->CreateOwner("alice", "pw", std::nullopt).has_value());
  std::string named = blob("named");
  std::string m = manifest("o/r", "{\"config\":{\"digest\":\"" + named + "\"}}");
  WriteFile(data("repos/o/r/tags/latest"), m);
  std::string unnamed = blob("unnamed");
  auto upload = st_->StartUpload();
  ASSERT_TRUE(upload.has_value());
  Backdate(data("uploads/" + *upload), old);
  // What the links point at, outside the data directory.
  WriteFile(root_ + "/outside/dir/kept", "outside");
  WriteFile(root_ + "/outside/file", "outside");

  for (const Case& c : cases) {
    std::string path = data(c.rel);
    fs::create_directories(fs::path(path).parent_path());
    switch (c.kind) {
      case File:
        WriteFile(path, "partly written");
        break;
      case Tree:
        WriteFile(path + "/manifests/" + hex, "{}");
        WriteFile(path + "/tags/latest", "sha256:" + hex);
        Backdate(path + "/manifests", old);
        break;
      case LinkToDir:
        fs::create_directory_symlink(root_ + "/outside/dir", path);
        break;
      case LinkToFile:
        fs::create_symlink(root_ + "/outside/file", path);
        break;
    }
    Backdate(path, c.age);
  }
  std::vector<std::string> want = EntriesBelow(data_);
  auto removedBelow = [](const std::string& entry, const std::string& top) {
    return entry == top || entry == top + "/" || entry.starts_with(top + "/");
  };
  for (const Case& c : cases) {
    if (!c.removed) continue;
    std::erase_if(want, [&](const std::string& e) { return removedBelow(e, c.rel); });
  }
  std::string unnamedRel = fs::relative(blobFile(unnamed), data_).string();
  std::erase(want, unnamedRel);

  auto got = st_->GC();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(Show(*got), "[" + unnamed + "]");
  EXPECT_EQ(EntriesBelow(data_), want);
  EXPECT_EQ(testing_support::ReadFileOr(root_ + "/outside/dir/kept"), "outside");
  EXPECT_EQ(testing_support::ReadFileOr(root_ + "/outside/file"), "outside");
  EXPECT_TRUE(st_->CheckPassword("alice", "pw"));
}

// Listing, deletion and garbage collection find the data directory where the
// other operations put it, however its path is spelled: relative, empty (the
// working directory), or with ".." after an element that does not exist.
TEST_F(GCTest, DataDirectorySpellings) {
  struct Cwd {
    std::string saved = fs::current_path().string();
    ~Cwd() { ::chdir(saved.c_str()); }
  } cwd;
  const std::vector<std::string> spellings = {"rel", "", "missing/..", "./rel2/"};
  for (const auto& dd : spellings) {
    SCOPED_TRACE("data directory [" + dd + "]");
    std::string wd = root_ + "/wd-" + std::to_string(&dd - spellings.data());
    fs::create_directories(wd);
    ASSERT_EQ(::chdir(wd.c_str()), 0);
    auto s = store::New(dd);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto& st = **s;
    ASSERT_TRUE(st.PutManifest("o", "r", "v1", "t", "{}").has_value());
    auto id = st.StartUpload();
    ASSERT_TRUE(id.has_value());
    store::StringReader body("orphan");
    ASSERT_TRUE(st.AppendUpload(*id, body).has_value());
    std::string orphan = Sha256Of("orphan");
    ASSERT_FALSE(st.FinalizeUpload(*id, orphan));
    Backdate(st.blobPath(orphan), store::GCGracePeriod.count() + 60);

    auto all = st.ListRepos();
    ASSERT_TRUE(all.has_value()) << all.error().message();
    EXPECT_EQ(Show(*all), "[o/r]");
    auto mine = st.ListReposByOwner("o");
    ASSERT_TRUE(mine.has_value()) << mine.error().message();
    EXPECT_EQ(Show(*mine), "[o/r]");
    auto gc = st.GC();
    ASSERT_TRUE(gc.has_value()) << gc.error().message();
    EXPECT_EQ(Show(*gc), "[" + orphan + "]");
    EXPECT_FALSE(st.DeleteRepo("o", "r"));
    EXPECT_FALSE(fs::exists(st.repoDir("o", "r")));
    auto after = st.ListRepos();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(Show(*after), "null");
  }
}

// ---- the digest scan ----

// ---- blob deletion through one owner's namespace ----

// The walk counts what the mark counts, in the other owners' repositories
// only: a digest anywhere in a manifest's bytes, or the manifest's own.
TEST_F(GCTest, DeleteBlobForKeepsWhatOtherOwnersName) {
  std::string inText = blob("named in free text");
  std::string asManifest = blob("{\"schemaVersion\":2}");
  std::string upperOnly = blob("named upper case only");
  std::string ownOnly = blob("named by the caller only");
  std::string nowhere = blob("named nowhere");
  std::string inTag = blob("named by a tag only");
  std::string byLongerName = blob("named by an owner whose name starts with the caller's");
  std::string inRepoNamedBob = blob("named in another owner's repository called like the caller");
  manifest("alice/app", "not even json: see " + inText);
  manifest("alice/app", "{\"schemaVersion\":2}");
  std::string up = upperOnly.substr(7);
  for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  manifest("alice/app", "sha256:" + up);
  manifest("bob/own", "{\"config\":{\"digest\":\"" + ownOnly + "\"}}");
  WriteFile(data("repos/alice/app/tags/latest"), inTag);
  manifest("bobby/app", "{\"config\":{\"digest\":\"" + byLongerName + "\"}}");
  manifest("alice/bob", "{\"config\":{\"digest\":\"" + inRepoNamedBob + "\"}}");

  struct Case {
    std::string digest;
    base::Error want;  // empty: removed
  };
  const Case cases[] = {
      {inText, store::ErrBlobInUse}, {asManifest, store::ErrBlobInUse}, {upperOnly, {}},
      {ownOnly, {}},                 {nowhere, {}},                     {inTag, {}},
      {byLongerName, store::ErrBlobInUse}, {inRepoNamedBob, store::ErrBlobInUse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    base::Error err = st_->DeleteBlobFor("bob", c.digest);
    EXPECT_EQ(err, c.want) << err.message();
    EXPECT_EQ(present(c.digest), static_cast<bool>(c.want));
  }
  // The owner naming a blob removes it herself.
  EXPECT_FALSE(st_->DeleteBlobFor("alice", inText));
  EXPECT_EQ(st_->DeleteBlobFor("alice", inText), store::ErrNotFound);
  for (const char* owner : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(st_->DeleteBlobFor(owner, asManifest), store::ErrInvalidName) << owner;
  }
  EXPECT_EQ(st_->DeleteBlobFor("bob", "sha256:" + std::string(64, 'A')), store::ErrInvalidName);
  EXPECT_TRUE(present(asManifest));

  // Another owner's tree that cannot be seen whole: nothing is removed.
  std::string unseen = blob("unseen");
  fs::rename(data("repos/alice"), root_ + "/linked-owner");
  fs::create_directory_symlink(root_ + "/linked-owner", data("repos/alice"));
  base::Error err = st_->DeleteBlobFor("bob", unseen);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("symbolic link"), std::string::npos) << err.message();
  EXPECT_TRUE(present(unseen));
}

// A digest that a manifest writes with JSON escapes is the same digest once
// decoded: garbage collection's mark and another owner's deletion both count
// it, wherever it stands in the document.
TEST_F(GCTest, DigestsWrittenWithEscapesCount) {
  auto escapeHex = [](const std::string& digest) {
    std::string out;
    for (char c : digest.substr(7)) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    return out;
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string& d)> body;  // a manifest naming d
    bool counts;
  };
  const Case cases[] = {
      {"every hex character escaped",
       [&](const std::string& d) { return R"({"layers":[{"digest":"sha256:)" + escapeHex(d) + R"("}]})"; }, true},
      {"prefix escaped", [](const std::string& d) { return R"({"config":{"digest":"\u0073ha256:)" + d.substr(7) + R"("}})"; },
       true},
      {"colon escaped", [](const std::string& d) { return R"({"config":{"digest":"sha256\u003a)" + d.substr(7) + R"("}})"; },
       true},
      {"colon escaped with upper-case escape digits",
       [](const std::string& d) { return R"({"config":{"digest":"sha256\u003A)" + d.substr(7) + R"("}})"; }, true},
      {"in an annotation key", [&](const std::string& d) {
         return R"({"annotations":{"x sha256:)" + escapeHex(d) + R"(":"v"}})";
       },
       true},
      {"deep inside arrays", [&](const std::string& d) {
         return R"({"a":[[[{"b":["sha256:)" + escapeHex(d) + R"("]}]]]})";
       },
       true},
      {"escapes that decode to upper case", [](const std::string& d) {
         std::string hex = d.substr(7);
         std::string body = R"({"digest":"sha256:)";
         for (char c : hex) body += (c >= 'a' && c <= 'f') ? fmt::format("\\u{:04x}", c - 'a' + 'A') : std::string(1, c);
         return body + R"("})";
       },
       false},
      // Not JSON to our parser, yet JSON to a client's that takes a lone
      // surrogate for U+FFFD.
      {"beside a lone surrogate", [&](const std::string& d) {
         return R"({"annotations":{"x":"\ud800"},"layers":[{"digest":"sha256:)" + escapeHex(d) + R"("}]})";
       },
       true},
      {"not JSON as a whole", [&](const std::string& d) { return R"({"digest":"sha256:)" + escapeHex(d) + R"(" )"; },
       true},
  };
  std::vector<std::string> digests;
  for (const auto& c : cases) {
    digests.push_back(blob(std::string("escaped ") + c.name));
    manifest("alice/app", c.body(digests.back()));
  }
  // Another owner's deletion is refused where the digest counts, and
  // collection keeps exactly those.
  std::vector<bool> counts;
  for (const auto& c : cases) counts.push_back(c.counts);
  expectNamedOnlyWhereCounted(digests, counts);
}

// Manifests larger than what the walks read at a time: a digest counts
// wherever the reads' boundaries fall in it, in the raw bytes or in the
// decoded text, and an escaped backslash still names nothing.
TEST_F(GCTest, DigestsAcrossTheWalksReadsCount) {
  constexpr size_t P = store::kManifestReadPiece;
  auto esc = [](std::string_view s) {
    std::string out;
    for (char c : s) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    return out;
  };
  auto filler = [](size_t n) { return std::string(n, 'x'); };
  struct Case {
    const char* name;
    std::function<std::string(const std::string& hex)> body;  // a manifest naming sha256:hex, or not
    bool counts;
  };
  const Case cases[] = {
      {"raw, across the first boundary", [&](const std::string& h) { return filler(P - 30) + "sha256:" + h; }, true},
      {"every hex character escaped, across the second boundary",
       [&](const std::string& h) { return filler(2 * P - 100) + "sha256:" + esc(h) + filler(10); }, true},
      {"an escape cut by the boundary",
       [&](const std::string& h) { return filler(P - 7 - 20 - 3) + "sha256:" + h.substr(0, 20) + esc(h.substr(20)); },
       true},
      {"the first backslash after the boundary, the digest begun before it",
       [&](const std::string& h) { return filler(P - 50) + "sha256:" + h.substr(0, 43) + esc(h.substr(43)); }, true},
      {"the last character escaped at the file's end",
       [&](const std::string& h) { return filler(P + 5) + "sha256:" + h.substr(0, 63) + esc(h.substr(63)); }, true},
      {"an escaped backslash across the boundary names nothing",
       [&](const std::string& h) {
         return filler(P - 7 - 63 - 1) + "sha256:" + h.substr(0, 63) + "\\\\" + esc(h.substr(63)).substr(1);
       },
       false},
  };
  std::vector<std::string> digests;
  for (const Case& c : cases) {
    digests.push_back(blob(std::string("across ") + c.name));
    std::string body = c.body(digests.back().substr(7));
    ASSERT_GT(body.size(), P) << c.name;
    // What the scan of the whole body says, which the walks must match.
    bool whole = false;
    store::forEachNamedDigest(body, [&](std::string_view hex) {
      whole = whole || "sha256:" + std::string(hex) == digests.back();
      return true;
    });
    ASSERT_EQ(whole, c.counts) << c.name;
    manifest("alice/app", body);
  }
  std::vector<bool> counts;
  for (const auto& c : cases) counts.push_back(c.counts);
  expectNamedOnlyWhereCounted(digests, counts);
}

TEST(NamedDigests, Table) {
  const std::string h = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string g = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  std::string upper = h;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string in;
    Names want;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"alone", "sha256:" + h, {"sha256:" + h}},
      {"70 hex characters count with their first 64", "sha256:" + h + "abcdef", {"sha256:" + h}},
      {"repeats kept, in order", "x sha256:" + g + " sha256:" + h + " sha256:" + g,
       {"sha256:" + g, "sha256:" + h, "sha256:" + g}},
      {"63 characters", "sha256:" + h.substr(1), {}},
      {"upper case", "sha256:" + upper, {}},
      {"escaped", "sha256\\u003a" + h, {"sha256:" + h}},
      {"escaped beside a lone surrogate, not JSON", "[\"\\ud800\",\"\\u0073ha256:" + h + "\"]", {"sha256:" + h}},
      {"prefix inside another", "sha256:sha256:" + h, {"sha256:" + h}},
      {"JSON around it", "{\"digest\":\"sha256:" + h + "\"}", {"sha256:" + h}},
      {"binary around it", std::string("\0\xff", 2) + "sha256:" + h + std::string("\0", 1), {"sha256:" + h}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    store::forEachNamedDigest(c.in, [&](std::string_view hex) {
      got.push_back("sha256:" + std::string(hex));
      return true;
    });
    EXPECT_EQ(got, c.want);
  }
}

using DigestSet = std::set<std::string>;

DigestSet WholeScan(std::string_view body) {
  DigestSet out;
  store::forEachNamedDigest(body, [&](std::string_view hex) {
    out.emplace(hex);
    return true;
  });
  return out;
}

// A scan that collects what it finds, used again for one body after another.
struct Collecting {
  DigestSet got;
  store::NamedDigestScan scan{[this](std::string_view hex) {
    got.emplace(hex);
    return true;
  }};

  // The body fed in pieces of the sizes given, taken in turn and again from
  // the first.
  DigestSet run(std::string_view body, const std::vector<size_t>& sizes) {
    got.clear();
    scan.restart();
    for (size_t at = 0, k = 0; at < body.size(); ++k) {
      size_t n = sizes[k % sizes.size()];
      EXPECT_TRUE(scan.feed(body.substr(at, n)));
      at += n;
    }
    EXPECT_TRUE(scan.finish());
    return got;
  }
};

// "\uXXXX" for each byte of s, the hex digits in either case.
std::string EscapeAll(std::string_view s, bool upper = false) {
  std::string out;
  for (char c : s) {
    out += upper ? fmt::format("\\u{:04X}", static_cast<unsigned char>(c))
                 : fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
  }
  return out;
}

// Piece sizes: every size from 1 to 80 (a boundary at every offset of a
// digest and of an escape), some larger, the body whole, and runs of uneven
// sizes.
std::vector<std::vector<size_t>> PieceSizes(size_t bodySize) {
  std::vector<std::vector<size_t>> out;
  for (size_t n = 1; n <= 80; ++n) out.push_back({n});
  for (size_t n : {127, 128, 255, 4096}) out.push_back({n});
  out.push_back({std::max<size_t>(bodySize, 1)});
  out.push_back({1, 13, 2, 71, 5, 12, 11, 70, 3});
  out.push_back({6, 1, 1, 12, 69, 72, 1});
  return out;
}

// The scan fed in pieces finds exactly what the scan of the whole body finds,
// wherever the pieces end: inside a digest, an escape, a surrogate pair, or
// between a backslash and what it escapes.
TEST(NamedDigests, PiecesFindWhatTheWholeBodyScanFinds) {
  const std::string h = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string g = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  std::string upper = h;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string lead(300, 'z');  // no backslash
  struct Case {
    const char* name;
    std::string in;
    DigestSet want;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"raw", "x sha256:" + h + " y", {h}},
      {"raw, 70 hex characters", "sha256:" + h + "abcdef", {h}},
      {"every hex character escaped", "sha256:" + EscapeAll(h), {h}},
      {"prefix escaped", "\\u0073ha256:" + h, {h}},
      {"colon escaped, upper-case escape digits", "sha256\\u003A" + h, {h}},
      {"all of it escaped, upper-case escape digits", EscapeAll("sha256:" + g, true), {g}},
      {"an escaped backslash is no escape", "sha256:\\\\u0030" + h.substr(1), {}},
      {"an escaped backslash before the prefix", "\\\\u0073ha256:" + h, {}},
      {"an escaped backslash, then an escape", "\\\\\\u0073ha256:" + h, {h}},
      {"a surrogate pair before", "\\ud83d\\ude00sha256:" + EscapeAll(h), {h}},
      {"a surrogate pair after", "sha256:" + h.substr(0, 60) + EscapeAll(h.substr(60)) + "\\ud83d\\ude00", {h}},
      {"a surrogate pair inside", "sha256:" + h.substr(0, 30) + "\\ud83d\\ude00" + h.substr(30), {}},
      {"a lone high surrogate before an escaped prefix", "\\ud800\\u0073ha256:" + h, {h}},
      {"a high surrogate before a code unit of the digest", "sha256\\ud83d\\u003a" + h, {}},
      {"a lone backslash at the very end", "sha256:" + h + "\\", {h}},
      {"a lone backslash ends the hex", "sha256:" + h.substr(0, 63) + "\\", {}},
      {"an escape cut by the end", "sha256:" + h.substr(0, 63) + "\\u006", {}},
      {"the last hex character escaped at the end", "sha256:" + h.substr(0, 63) + "\\u0066", {h}},
      {"upper-case hex", "sha256:" + upper, {}},
      {"escapes that decode to upper case", "sha256:" + EscapeAll(upper), {}},
      {"back to back, raw and escaped", "sha256:" + h + "sha256:" + EscapeAll(g) + "sha256:" + h, {h, g}},
      {"an escaped prefix inside a raw one", "sha256:\\u0073ha256:" + h, {h}},
      {"short escapes around", "\\\"sha256:" + h + "\\/\\n" + "\\tsha256:" + g + "\\q", {h, g}},
      {"the first backslash late, the digest begun before it",
       lead + "sha256:" + h.substr(0, 40) + EscapeAll(h.substr(40)), {h}},
      {"the first backslash late, just after a raw digest", lead + "sha256:" + g + "\\n", {g}},
      {"binary around", std::string("\0\xff", 2) + "sha256:" + h + std::string("\0\\", 2), {h}},
  };
  Collecting scan;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WholeScan(c.in), c.want);
    for (const auto& sizes : PieceSizes(c.in.size())) {
      SCOPED_TRACE(::testing::Message() << "first piece size " << sizes[0] << " of " << sizes.size());
      ASSERT_EQ(scan.run(c.in, sizes), c.want);
    }
  }
}

// Generated bodies: digests spelled with a random mix of raw characters and
// escapes (some spoiled: upper-case hex, an escaped backslash), between
// pieces of escapes and text. The streamed scan and the whole-body scan must
// agree on every one, at every piece size.
TEST(NamedDigests, PiecesAgreeOnGeneratedBodies) {
  std::mt19937 rng(20261215);  // fixed: the same bodies on every run
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> noise = {
      "\\",         "\\\\",       "\\u",          "\\u00",          "\\u0030",      "\\ud83d\\ude00",
      "\\uD83D\\uDE00", "\\ud83d",      "\\ude00",      "\\u0073",        "\\u003a",      "sha256",
      "sha256:",    "ha256:",     "\"",          "\\\"",          "\\n",          "\\q",
      "0",          "f",          "A",          "0123456789abcdef", "x",           " ",
  };
  // Each character raw or escaped at random; one digest in four spoiled at
  // one character.
  auto spell = [&](const std::string& digest) {
    const size_t spoilAt = pick(4) == 0 ? pick(digest.size()) : digest.size();
    std::string out;
    for (size_t i = 0; i < digest.size(); ++i) {
      const std::string c(1, digest[i]);
      if (i == spoilAt) {
        // Upper-case hex, or an escaped backslash before "u00XX".
        bool letter = c[0] >= 'a' && c[0] <= 'f';
        out += letter && pick(2) == 0 ? std::string(1, static_cast<char>(c[0] - 'a' + 'A'))
                                      : "\\\\" + EscapeAll(c).substr(1);
        continue;
      }
      size_t r = pick(10);
      out += r < 6 ? c : EscapeAll(c, r == 9);
    }
    return out;
  };
  const char* hexDigits = "0123456789abcdef";
  Collecting scan;
  int withDigests = 0, decodedOnly = 0;
  for (int n = 0; n < 150; ++n) {
    std::string body;
    size_t items = 1 + pick(8);
    for (size_t i = 0; i < items; ++i) {
      if (pick(2) == 0) {
        std::string digest = "sha256:";
        for (int k = 0; k < 64; ++k) digest += hexDigits[pick(16)];
        body += spell(digest);
      } else {
        for (size_t k = 1 + pick(6); k > 0; --k) body += noise[pick(noise.size())];
      }
    }
    SCOPED_TRACE(::testing::Message() << "body " << n << ": " << body);
    DigestSet want = WholeScan(body);
    withDigests += !want.empty();
    for (const auto& d : want) decodedOnly += body.find("sha256:" + d) == std::string::npos;
    for (const auto& sizes : PieceSizes(body.size())) {
      SCOPED_TRACE(::testing::Message() << "first piece size " << sizes[0] << " of " << sizes.size());
      ASSERT_EQ(scan.run(body, sizes), want);
    }
  }
  // The bodies are not all empty of digests, and some are found only once
  // the escapes are decoded.
  EXPECT_GT(withDigests, 75);
  EXPECT_GT(decodedOnly, 100);
}

// fn returning false stops the scan: it is not called again, and feed and
// finish say so. A restarted scan forgets the body before, also an escape it
// kept back.
TEST(NamedDigests, PiecesStopWhenAskedAndRestartClean) {
  const std::string h = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string g = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  const std::string body = "sha256:" + h + " sha256:" + EscapeAll(g) + " \\u0073ha256:" + h + " sha256:" +
                           g.substr(0, 62) + EscapeAll(g.substr(62));
  const DigestSet want = WholeScan(body);
  ASSERT_EQ(want, (DigestSet{h, g}));
  for (size_t piece : {1, 7, 70, 71, 1000}) {
    SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
    size_t calls = 0, stopAt = 0;
    store::NamedDigestScan scan([&](std::string_view hex) {
      ++calls;
      EXPECT_TRUE(want.contains(std::string(hex)));
      return calls != stopAt;
    });
    auto run = [&] {
      calls = 0;
      scan.restart();
      bool more = true;
      for (size_t at = 0; at < body.size(); at += piece) {
        bool fed = scan.feed(std::string_view(body).substr(at, piece));
        EXPECT_TRUE(more || !fed) << "going on after it stopped";
        more = fed;
      }
      bool finished = scan.finish();
      EXPECT_TRUE(more || !finished);
      return finished;
    };
    ASSERT_TRUE(run());
    const size_t total = calls;
    ASSERT_GE(total, 4u);  // each of the four spellings at least once
    for (stopAt = 1; stopAt <= total; ++stopAt) {
      SCOPED_TRACE(::testing::Message() << "stop at call " << stopAt);
      EXPECT_FALSE(run());
      EXPECT_EQ(calls, stopAt);
    }
    // A body cut inside a digest and inside an escape, then one that would
    // finish both.
    stopAt = 0;
    calls = 0;
    scan.restart();
    const std::string cut = "sha256:" + h.substr(0, 63) + "\\u00";
    for (size_t at = 0; at < cut.size(); at += piece) EXPECT_TRUE(scan.feed(std::string_view(cut).substr(at, piece)));
    scan.restart();
    const std::string rest = "66 sha256:" + h.substr(1);
    for (size_t at = 0; at < rest.size(); at += piece) EXPECT_TRUE(scan.feed(std::string_view(rest).substr(at, piece)));
    EXPECT_TRUE(scan.finish());
    EXPECT_EQ(calls, 0u);
  }
}

// ---- path values ----

// Values that are not one path element, given to every operation of the
// store that builds a path from them: each is refused and nothing inside or
// outside the data directory changes.
TEST_F(ReposTest, PathValuesStayInTheirPlace) {
  // Things a badly built path could reach.
  mkdirs("repos/o/n/manifests");
  mkdirs("repos/o/m");
  WriteFile(data("repos/o/n/tags/t"), "x");
  WriteFile(root_ + "/outside/victim/file", "keep");
  WriteFile(data("owners/a.json"), "{}");
  std::string b = blob("keep me");
  auto upload = st_->StartUpload();
  ASSERT_TRUE(upload.has_value());

  const std::vector<std::string> bad = {
      "", ".", "..", "/", "a/b", "../..", "../outside", "o/n", "%2E%2E", std::string("o\0n", 3), std::string("\0", 1),
  };
  auto before = StatSnapshot(root_);
  for (const auto& v : bad) {
    SCOPED_TRACE(::testing::Message() << "value [" << v << "]");
    for (const auto& [owner, name] : std::vector<std::pair<std::string, std::string>>{
             {v, "n"}, {"o", v}, {v, v}, {"..", "outside"}, {"..", ".."}, {"o", ".."}}) {
      auto err = st_->DeleteRepo(owner, name);
      if (store::safeSegment(owner) && store::safeSegment(name)) {
        EXPECT_FALSE(err);  // e.g. "%2E%2E" is a plain (missing) name
      } else {
        EXPECT_EQ(err, store::ErrInvalidName);
      }
    }
    auto listed = st_->ListReposByOwner(v);
    if (store::safeSegment(v)) {
      ASSERT_TRUE(listed.has_value());
      EXPECT_EQ(Show(*listed), "[]");
    } else {
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error(), store::ErrInvalidName);
    }
    store::StringReader r("bytes");
    EXPECT_FALSE(st_->AppendUpload(v, r).has_value());
    EXPECT_EQ(st_->FinalizeUpload(v, b), store::ErrNotFound);
    EXPECT_EQ(st_->AbortUpload(v), store::ErrNotFound);
    EXPECT_EQ(st_->HasBlob(v).error(), store::ErrInvalidName);
    EXPECT_EQ(st_->DeleteBlobFor("owner", "sha256:" + v), store::ErrInvalidName);
  }
  EXPECT_EQ(StatSnapshot(root_), before);
}

}  // namespace
