// An acknowledged write survives a power loss. The data directory lives on an
// ext4 file system on a loop device; after the pushes were acknowledged the
// file system is shut down without flushing its journal (EXT4_IOC_SHUTDOWN
// with EXT4_GOING_FLAGS_NOLOGFLUSH), so whatever had not reached the device
// is lost, as in a power cut. After a remount every blob must hash to its
// name, and every acknowledged blob, manifest, tag, referrer record, owner
// record and the signing key must be there and whole. A second test cuts
// right after each of several changes (an owner, blobs, manifests and tags
// pushed, a tag and a manifest deleted) on a journal that commits only when
// something is flushed, so that each change must have flushed itself.
//
// Needs root, losetup, mkfs.ext4 and a free loop device; skips (saying why)
// where it can't have them.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"

#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, uint32_t)
#endif
#ifndef EXT4_GOING_FLAGS_NOLOGFLUSH
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2
#endif

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr const char* kPass = "power-cut-pass";
constexpr const char* kAdmin = "power-cut-admin-token";
const std::string kManifestType = "application/vnd.oci.image.manifest.v1+json";
// Token auth on, so the server makes its signing key; the issuer points at a
// closed loopback port and is never asked.
const Env kServerEnv = {{"REGISTRY_ADMIN_TOKEN", kAdmin},
                        {"REGISTRY_PUBLIC_URL", "http://registry.invalid:5000"},
                        {"REGISTRY_GH_OIDC_ISSUER", "http://127.0.0.1:9"}};

// The absolute path of a system tool, looked up in PATH and the sbin
// directories (root's tools may be missing from a test runner's PATH); ""
// when there is none.
std::string FindTool(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  for (std::string d; std::getline(ss, d, ':');) {
    if (d.empty()) continue;
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// An ext4 file system in an image file, attached to a loop device and mounted
// on a directory below `root`. Everything it set up is taken down again on
// destruction, whatever happened in between.
class LoopExt4 {
 public:
  // Empty when the file system is mounted with `options`; otherwise why it
  // could not be.
  std::string Setup(const std::string& root, const std::string& options = "commit=1") {
    options_ = options;
    if (::geteuid() != 0) return "needs root (losetup, mount)";
    for (const char* t : {"losetup", "mkfs.ext4", "mount", "umount"}) {
      tools_[t] = FindTool(t);
      if (tools_[t].empty()) return std::string(t) + " not installed";
    }
    image_ = root + "/fs.img";
    mnt_ = root + "/mnt";
    fs::create_directories(mnt_);
    {
      int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, 256 << 20) != 0) return "image file: " + std::string(std::strerror(errno));
      ::close(fd);
    }
    auto mk = run({tools_["mkfs.ext4"], "-q", "-F", image_});
    if (mk.exitCode != 0) return "mkfs.ext4 failed: " + mk.err;
    auto lo = run({tools_["losetup"], "--find", "--show", image_});
    if (lo.exitCode != 0 || Trim(lo.out).empty()) return "no loop device: " + lo.err;
    dev_ = Trim(lo.out);
    return Mount();
  }

  // Mounts the device with the options given to Setup: "commit=1" makes the
  // journal commit every second, so that names reach it soon after they are
  // made, flushed or not; "commit=600" leaves it to the flushes alone.
  std::string Mount() {
    auto r = run({tools_["mount"], "-t", "ext4", "-o", options_, dev_, mnt_});
    if (r.exitCode != 0) return "mount failed: " + r.err;
    mounted_ = true;
    return "";
  }

  std::string Unmount() {
    for (int i = 0; i < 50; ++i) {
      auto r = run({tools_["umount"], mnt_});
      if (r.exitCode == 0) {
        mounted_ = false;
        return "";
      }
      if (i == 49) return "umount failed: " + r.err;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "umount failed";
  }

  // Cuts the file system off as a power loss would: nothing more reaches the
  // device, not even the journal it holds in memory.
  std::string ShutDown() {
    int fd = ::open(mnt_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "open " + mnt_ + ": " + std::strerror(errno);
    uint32_t flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
    int rc = ::ioctl(fd, EXT4_IOC_SHUTDOWN, &flags);
    int e = errno;
    ::close(fd);
    if (rc != 0) {
      unsupported_ = e == ENOTTY || e == EOPNOTSUPP;
      return std::string("EXT4_IOC_SHUTDOWN: ") + std::strerror(e);
    }
    return "";
  }
  // Whether the last ShutDown failed because the kernel cannot do it.
  bool shutDownUnsupported() const { return unsupported_; }

  const std::string& mnt() const { return mnt_; }

  ~LoopExt4() {
    if (mounted_ && !Unmount().empty()) (void)run({tools_["umount"], "-l", mnt_});
    if (!dev_.empty()) (void)run({tools_["losetup"], "-d", dev_});
  }

 private:
  static RunResult run(const std::vector<std::string>& argv) {
    return RunProgram(argv, {}, "", std::chrono::seconds(60));
  }

  std::map<std::string, std::string> tools_;
  std::string image_, mnt_, dev_, options_;
  bool mounted_ = false;
  bool unsupported_ = false;
};

HttpReply Call(const ServerProcess& srv, const std::string& method, const std::string& target,
               std::optional<std::string> body = std::nullopt, bool chunked = false,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpCall c;
  c.method = method;
  c.target = target;
  c.headers = std::move(headers);
  if (c.headers.empty() || c.headers.back().first != "Authorization") {
    c.headers.emplace_back("Authorization", BasicAuth("alice", kPass));
  }
  c.body = std::move(body);
  c.chunked = chunked;
  return srv.Call(c);
}

// The upload id from a Location of the form /v2/<repo>/blobs/uploads/<id>.
std::string UploadPath(const HttpReply& r) { return r.Header("Location"); }

TEST(PowerLoss, AcknowledgedPushesSurviveAShutdownWithoutJournalFlush) {
  TempDir tmp;
  LoopExt4 disk;
  if (std::string why = disk.Setup(tmp.path()); !why.empty()) GTEST_SKIP() << why;
  const std::string data = disk.mnt() + "/data";

  // Everything the server acknowledged: blob digest -> content.
  std::map<std::string, std::string> blobs;
  std::string manifest, manifestDigest, artifact, artifactDigest, token;
  {
    auto srv = std::make_unique<ServerProcess>(data, kServerEnv);
    HttpCall owner{"POST", "/_mgmt/owners", {{"Authorization", std::string("Bearer ") + kAdmin}}};
    owner.body = std::string("{\"name\":\"alice\",\"password\":\"") + kPass + "\"}";
    auto created = srv->Call(owner);
    ASSERT_EQ(created.status, 201) << created.body;

    // Monolithic, with Content-Length and streamed with chunked coding.
    const std::string config = "{}";
    const std::string mono = Pattern((3 << 20) + 11, 1);
    const std::string streamed = Pattern((1 << 20) + 7, 3);
    for (const auto& [content, chunked] :
         std::vector<std::pair<std::string, bool>>{{config, false}, {mono, false}, {streamed, true}}) {
      std::string dg = Sha256Of(content);
      auto r = Call(*srv, "POST", "/v2/alice/app/blobs/uploads/?digest=" + dg, content, chunked);
      ASSERT_EQ(r.status, 201) << r.body;
      blobs[dg] = content;
    }
    // In a session: two chunks, and the last one with the completing PUT.
    const std::string chunkedBlob = Pattern((5 << 20) + 123, 2);
    const std::string chunkedDigest = Sha256Of(chunkedBlob);
    auto start = Call(*srv, "POST", "/v2/alice/app/blobs/uploads/");
    ASSERT_EQ(start.status, 202) << start.body;
    std::string loc = UploadPath(start);
    for (size_t off : {size_t{0}, size_t{2} << 20}) {
      auto p = Call(*srv, "PATCH", loc, chunkedBlob.substr(off, size_t{2} << 20));
      ASSERT_EQ(p.status, 202) << p.body;
      loc = UploadPath(p);
    }
    auto done = Call(*srv, "PUT", loc + (loc.find('?') == std::string::npos ? "?" : "&") + "digest=" + chunkedDigest,
                     chunkedBlob.substr(size_t{4} << 20));
    ASSERT_EQ(done.status, 201) << done.body;
    blobs[chunkedDigest] = chunkedBlob;

    // The image by tag, and an artifact naming it as subject (a referrer record).
    manifest = std::string(R"({"schemaVersion":2,"mediaType":")") + kManifestType +
               R"(","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
               Sha256Of(config) + R"(","size":2},"layers":[)";
    bool first = true;
    for (const std::string* l : {&mono, &streamed, &chunkedBlob}) {
      manifest += std::string(first ? "" : ",") +
                  R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" + Sha256Of(*l) +
                  R"(","size":)" + std::to_string(l->size()) + "}";
      first = false;
    }
    manifest += "]}";
    manifestDigest = Sha256Of(manifest);
    auto put = Call(*srv, "PUT", "/v2/alice/app/manifests/v1", manifest, false, {{"Content-Type", kManifestType}});
    ASSERT_EQ(put.status, 201) << put.body;
    artifact = std::string(R"({"schemaVersion":2,"mediaType":")") + kManifestType +
               R"(","artifactType":"application/x.note","config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":")" +
               Sha256Of(config) + R"(","size":2},"layers":[],"subject":{"mediaType":")" + kManifestType +
               R"(","digest":")" + manifestDigest + R"(","size":)" + std::to_string(manifest.size()) + "}}";
    artifactDigest = Sha256Of(artifact);
    auto ref = Call(*srv, "PUT", "/v2/alice/app/manifests/" + artifactDigest, artifact, false,
                    {{"Content-Type", kManifestType}});
    ASSERT_EQ(ref.status, 201) << ref.body;

    // A token signed with the key the server made at its start.
    auto tok = Call(*srv, "GET", "/token?service=registry.invalid:5000&scope=repository:alice/app:pull");
    ASSERT_EQ(tok.status, 200) << tok.body;
    token = std::string(boost::json::parse(tok.body).at("token").as_string());

    // Let the journal commit the names (it does every second here): unflushed
    // data then shows as after a real power cut, as files under their final
    // names that hold nothing, rather than only as names not yet made.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string cut = disk.ShutDown();
    if (disk.shutDownUnsupported()) GTEST_SKIP() << cut;
    ASSERT_EQ(cut, "");
  }  // the server is killed here
  ASSERT_EQ(disk.Unmount(), "");
  ASSERT_EQ(disk.Mount(), "");

  // Every file under blobs/sha256 is a whole blob under its own name.
  size_t files = 0;
  ASSERT_TRUE(fs::is_directory(data + "/blobs/sha256"));
  for (const auto& e : fs::recursive_directory_iterator(data + "/blobs/sha256")) {
    if (e.is_directory()) continue;
    ++files;
    std::string name = e.path().filename().string();
    std::string content = ReadFileOr(e.path().string());
    EXPECT_EQ(Sha256Of(content), "sha256:" + name) << e.path() << " holds " << content.size() << " bytes";
    EXPECT_EQ(e.path().parent_path().filename().string(), name.substr(0, 2)) << e.path();
  }
  EXPECT_EQ(files, blobs.size());
  for (const auto& [dg, content] : blobs) {
    std::string hex = dg.substr(7);
    std::string path = data + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex;
    EXPECT_EQ(ReadFileOr(path, "<missing>").size(), content.size()) << dg;
  }

  // The records, as files and read back through the store.
  const std::string repo = data + "/repos/alice/app";
  struct Record {
    std::string path, want;
  };
  for (const Record& r : {
           Record{repo + "/manifests/" + manifestDigest.substr(7), manifest},
           Record{repo + "/manifests/" + manifestDigest.substr(7) + ".mediatype", kManifestType},
           Record{repo + "/tags/v1", manifestDigest},
           Record{repo + "/manifests/" + artifactDigest.substr(7), artifact},
       }) {
    EXPECT_EQ(ReadFileOr(r.path, "<missing>"), r.want) << r.path;
  }
  auto st = store::New(data);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto referrers = (*st)->ListReferrers("alice", "app", manifestDigest, "");
  EXPECT_TRUE(referrers.has_value() && referrers->size() == 1 && (*referrers)[0].Digest == artifactDigest &&
              (*referrers)[0].ArtifactType == "application/x.note")
      << "the referrer record of " << artifactDigest;
  auto owner = (*st)->GetOwner("alice");
  EXPECT_TRUE(owner.has_value()) << owner.error().message();
  EXPECT_TRUE((*st)->CheckPassword("alice", kPass));

  // A server started on the remounted directory serves all of it, and takes
  // the token signed before the cut: the signing key is the same.
  {
    ServerProcess srv(data, kServerEnv);
    auto get = Call(srv, "GET", "/v2/alice/app/manifests/v1", std::nullopt, false,
                    {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(get.status, 200) << get.body;
    EXPECT_EQ(get.body, manifest);
    for (const auto& [dg, content] : blobs) {
      auto head = Call(srv, "HEAD", "/v2/alice/app/blobs/" + dg);
      EXPECT_EQ(head.status, 200) << dg;
      EXPECT_EQ(head.Header("Content-Length"), std::to_string(content.size())) << dg;
      auto blob = Call(srv, "GET", "/v2/alice/app/blobs/" + dg);
      EXPECT_TRUE(blob.body == content) << dg << ": " << blob.body.size() << " bytes served";
    }
  }
}

// Each change below is the last one acknowledged before the cut, on a file
// system whose journal commits only when something is flushed: a change that
// was not flushed itself (its file, its directory, the directories made for
// it) is then lost, whatever was flushed before it.
TEST(PowerLoss, TheLastAcknowledgedChangeSurvivesACutRightAfterIt) {
  TempDir tmp;
  LoopExt4 disk;
  if (std::string why = disk.Setup(tmp.path(), "commit=600"); !why.empty()) GTEST_SKIP() << why;
  const std::string data = disk.mnt() + "/data";
  const std::string config = "{}", layer = Pattern(100000, 5);
  auto manifestOf = [&](const std::string& note) {
    return std::string(R"({"schemaVersion":2,"mediaType":")") + kManifestType +
           R"(","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" + Sha256Of(config) +
           R"(","size":2},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" +
           Sha256Of(layer) + R"(","size":)" + std::to_string(layer.size()) + R"(}],"annotations":{"n":")" + note +
           "\"}}";
  };
  const std::string m1 = manifestOf("one"), m2 = manifestOf("two");
  const std::string hex1 = Sha256Of(m1).substr(7), hex2 = Sha256Of(m2).substr(7), layerHex = Sha256Of(layer).substr(7);
  auto pushManifest = [&](const ServerProcess& srv, const std::string& repo, const std::string& ref,
                          const std::string& body) {
    return Call(srv, "PUT", "/v2/alice/" + repo + "/manifests/" + ref, body, false, {{"Content-Type", kManifestType}})
        .status;
  };
  auto pushBlob = [&](const ServerProcess& srv, const std::string& content) {
    return Call(srv, "POST", "/v2/alice/app/blobs/uploads/?digest=" + Sha256Of(content), content).status;
  };

  struct Step {
    std::string what;
    std::function<int(const ServerProcess&)> act;  // the acknowledged change; returns its status
    int status;
    std::vector<std::pair<std::string, std::string>> want;  // path -> content after the cut ("" = absent)
  };
  const std::string kAny = "<any content>";  // present, whatever it holds
  const std::string repo = data + "/repos/alice/app";
  const std::vector<Step> steps = {
      {"an owner made through the management API",
       [&](const ServerProcess& srv) {
         HttpCall c{"POST", "/_mgmt/owners", {{"Authorization", std::string("Bearer ") + kAdmin}}};
         c.body = std::string("{\"name\":\"alice\",\"password\":\"") + kPass + "\"}";
         return srv.Call(c).status;
       },
       201,
       {{data + "/owners/alice.json", kAny}}},
      {"a blob in a new blob directory", [&](const ServerProcess& srv) { return pushBlob(srv, layer); }, 201,
       {{data + "/blobs/sha256/" + layerHex.substr(0, 2) + "/" + layerHex, layer}}},
      {"the config blob", [&](const ServerProcess& srv) { return pushBlob(srv, config); }, 201, {}},
      {"a manifest by tag into a new repository",
       [&](const ServerProcess& srv) { return pushManifest(srv, "app", "v1", m1); }, 201,
       {{repo + "/manifests/" + hex1, m1}, {repo + "/tags/v1", "sha256:" + hex1}}},
      {"a second tag and manifest", [&](const ServerProcess& srv) { return pushManifest(srv, "app", "v2", m2); }, 201,
       {{repo + "/tags/v2", "sha256:" + hex2}}},
      {"a tag deleted", [&](const ServerProcess& srv) { return Call(srv, "DELETE", "/v2/alice/app/manifests/v1").status; },
       202, {{repo + "/tags/v1", ""}, {repo + "/manifests/" + hex1, m1}}},
      {"a manifest deleted by digest",
       [&](const ServerProcess& srv) {
         return Call(srv, "DELETE", "/v2/alice/app/manifests/sha256:" + hex1).status;
       },
       202, {{repo + "/manifests/" + hex1, ""}, {repo + "/manifests/" + hex1 + ".mediatype", ""}}},
  };
  auto run = [&](const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      {
        ServerProcess srv(data, kServerEnv);
        ASSERT_TRUE(srv.running()) << srv.log();
        ASSERT_EQ(step.act(srv), step.status) << srv.log();
        std::string cut = disk.ShutDown();
        if (disk.shutDownUnsupported()) GTEST_SKIP() << cut;
        ASSERT_EQ(cut, "");
      }  // the server is killed here
      ASSERT_EQ(disk.Unmount(), "");
      ASSERT_EQ(disk.Mount(), "");
      for (const auto& [path, want] : step.want) {
        std::string got = ReadFileOr(path, "");
        if (want == kAny) {
          EXPECT_NE(got, "") << path;
        } else {
          EXPECT_TRUE(got == want) << path << ": " << got.size() << " bytes, want " << want.size()
                                   << (got.size() < 200 ? ": " + got : "");
        }
      }
    }
  };
  run(steps);
  if (HasFatalFailure() || IsSkipped()) return;
  // What each step made is still there at the end: the owner among it.
  auto st = store::New(data);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE((*st)->CheckPassword("alice", kPass));
  EXPECT_EQ(ReadFileOr(repo + "/tags/v2", ""), "sha256:" + hex2);

  // Removals are acknowledged changes too: none comes back after the cut.
  const std::vector<Step> removals = {
      {"a blob deleted",
       [&](const ServerProcess& srv) { return Call(srv, "DELETE", "/v2/alice/app/blobs/sha256:" + layerHex).status; },
       202, {{data + "/blobs/sha256/" + layerHex.substr(0, 2) + "/" + layerHex, ""}}},
      {"a repository deleted through the management API",
       [&](const ServerProcess& srv) {
         return srv.Call({"DELETE", "/_mgmt/repos/alice/app", {{"Authorization", std::string("Bearer ") + kAdmin}}})
             .status;
       },
       204, {{repo + "/tags/v2", ""}}},
      {"an owner deleted through the management API",
       [&](const ServerProcess& srv) {
         return srv.Call({"DELETE", "/_mgmt/owners/alice", {{"Authorization", std::string("Bearer ") + kAdmin}}})
             .status;
       },
       204, {{data + "/owners/alice.json", ""}}},
  };
  run(removals);
}

}  // namespace
