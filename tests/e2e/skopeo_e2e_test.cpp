// A real registry client against the real binary: skopeo pushes a small
// multi-layer OCI image (written by the test itself) and pulls it back, with
// Basic credentials and, when a public URL is configured, through the Bearer
// token flow; a pull-only owner reads through its pull scope and is refused
// pushes; an image of a config alone keeps its digest both ways.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kPass = "skopeo-pass";

// A ustar archive holding one regular file.
std::string TarOf(const std::string& name, const std::string& content) {
  std::string h(512, '\0');
  auto put = [&](size_t off, const std::string& v) { h.replace(off, v.size(), v); };
  auto octal = [](uint64_t v, int width) {
    char buf[32];
    snprintf(buf, sizeof buf, "%0*llo", width - 1, static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  put(0, name);
  put(100, octal(0644, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(content.size(), 12));
  put(136, octal(0, 12));
  put(148, std::string(8, ' '));
  h[156] = '0';
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char chk[8];
  snprintf(chk, sizeof chk, "%06o", sum);
  h.replace(148, 7, std::string(chk, 6) + '\0');
  std::string out = h + content;
  out.append((512 - content.size() % 512) % 512, '\0');
  out.append(1024, '\0');
  return out;
}

uint32_t Crc32(std::string_view data) {
  static uint32_t table[256] = {};
  if (table[1] == 0) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// A gzip member holding `data` in stored (uncompressed) deflate blocks:
// valid gzip that clients push unchanged, made without a compressor.
std::string GzipStored(std::string_view data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t off = 0;
  do {
    size_t n = std::min<size_t>(65535, data.size() - off);
    bool last = off + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(data.substr(off, n));
    off += n;
  } while (off < data.size());
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  le32(Crc32(data));
  le32(static_cast<uint32_t>(data.size()));
  return out;
}

struct Image {
  std::string manifestDigest;
  std::string configDigest;
  std::vector<std::string> layerDigests;
};

// Stores `data` as a blob of the OCI image layout at `dir`; returns its digest.
std::string PutLayoutBlob(const std::string& dir, const std::string& data) {
  fs::create_directories(dir + "/blobs/sha256");
  std::string dg = Sha256Of(data);
  WriteFile(dir + "/blobs/sha256/" + dg.substr(7), data);
  return dg;
}

// Makes `dir` an OCI image layout whose index names the image manifest
// `manifest` (stored as a blob) under `tag`; returns the manifest's digest.
std::string WriteLayoutIndex(const std::string& dir, const std::string& tag, const std::string& manifest) {
  WriteFile(dir + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  std::string digest = PutLayoutBlob(dir, manifest);
  WriteFile(dir + "/index.json",
            R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
                digest + R"(","size":)" + std::to_string(manifest.size()) +
                R"(,"annotations":{"org.opencontainers.image.ref.name":")" + tag + R"("}}]})");
  return digest;
}

// Writes an OCI image layout with three gzip-wrapped tar layers under `dir`, tagged `tag`.
Image WriteLayout(const std::string& dir, const std::string& tag, unsigned seed) {
  auto putBlob = [&](const std::string& data) { return PutLayoutBlob(dir, data); };
  Image img;
  std::string layersJSON, diffIDs;
  const size_t sizes[] = {700, 300 * 1024 + 17, 3 * 1024 * 1024 + 5};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string tar = TarOf("data/layer-" + std::to_string(i) + ".bin", Pattern(sizes[i], seed * 10 + i));
    std::string gz = GzipStored(tar);
    std::string dg = putBlob(gz);
    img.layerDigests.push_back(dg);
    if (i) layersJSON += ",", diffIDs += ",";
    layersJSON += R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" + dg +
                  R"(","size":)" + std::to_string(gz.size()) + "}";
    diffIDs += "\"" + Sha256Of(tar) + "\"";
  }
  std::string config = R"({"architecture":"amd64","os":"linux","config":{"Labels":{"seed":")" +
                       std::to_string(seed) + R"("}},"rootfs":{"type":"layers","diff_ids":[)" + diffIDs + "]}}";
  img.configDigest = putBlob(config);
  std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                         R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                         img.configDigest + R"(","size":)" + std::to_string(config.size()) + R"(},"layers":[)" +
                         layersJSON + "]}";
  img.manifestDigest = WriteLayoutIndex(dir, tag, manifest);
  return img;
}

// Reads back the image of `tag` from a layout, checking that every blob it
// names is present with content matching its digest.
Image ReadLayout(const std::string& dir, const std::string& tag) {
  Image img;
  auto blob = [&](const std::string& dg) {
    std::string data = ReadFileOr(dir + "/blobs/sha256/" + dg.substr(7), "<missing>");
    EXPECT_EQ(Sha256Of(data), dg) << "blob content of " << dg;
    return data;
  };
  img.manifestDigest = LayoutManifest(dir, tag);
  if (img.manifestDigest.empty()) return img;
  auto manifest = json::parse(blob(img.manifestDigest));
  img.configDigest = std::string(manifest.at("config").at("digest").as_string());
  blob(img.configDigest);
  for (const auto& l : manifest.at("layers").as_array()) {
    img.layerDigests.emplace_back(l.at("digest").as_string());
    blob(img.layerDigests.back());
  }
  return img;
}

// The server on a port chosen beforehand, so that the public URL can name it.
// The server for one case; with token authentication its public URL must
// name the port, so the port is chosen before the server starts.
std::unique_ptr<ServerProcess> StartServer(const std::string& dataDir, bool tokenAuth) {
  int port = FreePort();
  Env env;
  if (tokenAuth) env.emplace_back("REGISTRY_PUBLIC_URL", "http://127.0.0.1:" + std::to_string(port));
  return std::make_unique<ServerProcess>(dataDir, env, port);
}

class SkopeoE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (RunProgram({"skopeo", "--version"}, {}).exitCode != 0) GTEST_SKIP() << "skopeo is not installed";
    data_ = tmp_ / "data";
    auto st = store::New(data_);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE((*st)->CreateOwner("alice", kPass, std::nullopt));
    store::Permissions pullOnly;
    pullOnly.Push = false;
    pullOnly.PullScopes = std::vector<std::string>{"alice/*"};
    ASSERT_TRUE((*st)->CreateOwner("reader", kPass, pullOnly));
    WriteFile(tmp_ / "policy.json", R"({"default":[{"type":"insecureAcceptAnything"}]})");
    srv_ = StartServer(data_, GetParam());
  }

  RunResult Skopeo(const std::string& user, const std::string& src, const std::string& dst, bool push) {
    return Copy(push ? "" : user, push ? user : "", src, dst);
  }

  // skopeo copy; a non-empty user names the registry's credentials for that
  // side; `flags` go before the images.
  RunResult Copy(const std::string& srcUser, const std::string& dstUser, const std::string& src,
                 const std::string& dst, const std::vector<std::string>& flags = {}) {
    // A home of skopeo's own (see SkopeoCommand), below the test's directory.
    std::vector<std::string> argv = SkopeoCommand(tmp_.path());
    argv.insert(argv.end(), {"--policy", tmp_ / "policy.json", "copy", "--retry-times", "0"});
    if (!srcUser.empty()) argv.insert(argv.end(), {"--src-tls-verify=false", "--src-creds", srcUser + ":" + kPass});
    if (!dstUser.empty()) argv.insert(argv.end(), {"--dest-tls-verify=false", "--dest-creds", dstUser + ":" + kPass});
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(src);
    argv.push_back(dst);
    return RunProgram(argv, {}, "", std::chrono::seconds(120));
  }

  std::string Ref(const std::string& repo) const { return "docker://127.0.0.1:" + std::to_string(srv_->port()) + "/" + repo; }

  TempDir tmp_;
  std::string data_;
  std::unique_ptr<ServerProcess> srv_;
};

TEST_P(SkopeoE2E, PushPullAndPullScopes) {
  Image pushed = WriteLayout(tmp_ / "src", "v1", 1);

  auto push = Skopeo("alice", "oci:" + (tmp_ / "src") + ":v1", Ref("alice/img:v1"), true);
  ASSERT_EQ(push.exitCode, 0) << push.err << "\nserver log:\n" << srv_->log();

  // The registry holds every blob and the manifest under the tag.
  for (const auto& dg : pushed.layerDigests) {
    std::string hex = dg.substr(7);
    EXPECT_TRUE(Exists(data_ + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex)) << dg;
  }
  EXPECT_EQ(ReadFileOr(data_ + "/repos/alice/img/tags/v1"), pushed.manifestDigest);
  EXPECT_TRUE(fs::is_empty(data_ + "/uploads"));

  // Copied back out, every digest is the one pushed.
  auto pull = Skopeo("alice", Ref("alice/img:v1"), "oci:" + (tmp_ / "back") + ":v1", false);
  ASSERT_EQ(pull.exitCode, 0) << pull.err;
  Image back = ReadLayout(tmp_ / "back", "v1");
  EXPECT_EQ(back.manifestDigest, pushed.manifestDigest);
  EXPECT_EQ(back.configDigest, pushed.configDigest);
  EXPECT_EQ(back.layerDigests, pushed.layerDigests);

  // Copied from one repository of the registry to another: the blobs are
  // found present (or a mount is answered with a fresh session) and the
  // image arrives whole under its new tag, with nothing left in progress.
  auto copy = Copy("alice", "alice", Ref("alice/img:v1"), Ref("alice/copy:c1"));
  ASSERT_EQ(copy.exitCode, 0) << copy.err << "\nserver log:\n" << srv_->log();
  EXPECT_EQ(ReadFileOr(data_ + "/repos/alice/copy/tags/c1"), pushed.manifestDigest);
  EXPECT_TRUE(fs::is_empty(data_ + "/uploads"));
  auto copied = Skopeo("alice", Ref("alice/copy:c1"), "oci:" + (tmp_ / "copied") + ":c1", false);
  ASSERT_EQ(copied.exitCode, 0) << copied.err;
  Image copiedBack = ReadLayout(tmp_ / "copied", "c1");
  EXPECT_EQ(copiedBack.manifestDigest, pushed.manifestDigest);
  EXPECT_EQ(copiedBack.configDigest, pushed.configDigest);
  EXPECT_EQ(copiedBack.layerDigests, pushed.layerDigests);

  // A pull-only owner reads alice's image through its pull scope ...
  auto scoped = Skopeo("reader", Ref("alice/img:v1"), "oci:" + (tmp_ / "reader") + ":v1", false);
  ASSERT_EQ(scoped.exitCode, 0) << scoped.err;
  Image readerCopy = ReadLayout(tmp_ / "reader", "v1");
  EXPECT_EQ(readerCopy.manifestDigest, pushed.manifestDigest);
  EXPECT_EQ(readerCopy.layerDigests, pushed.layerDigests);

  // ... but pushes neither into alice's namespace nor into its own.
  Image other = WriteLayout(tmp_ / "other", "v2", 2);
  struct Refusal {
    std::string repo, message;
  } refusals[] = {{"alice/img:v2", "cannot write to another owner's namespace"},
                  {"reader/img:v2", "this credential is not permitted to push"}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.repo);
    auto refused = Skopeo("reader", "oci:" + (tmp_ / "other") + ":v2", Ref(r.repo), true);
    EXPECT_NE(refused.exitCode, 0) << refused.out;
    // A Basic caller is refused with 403 "DENIED"; a token caller with 401
    // and a scoped challenge, after which the client asks for a token with
    // push rights and is refused again.
    EXPECT_THAT(refused.err, ::testing::HasSubstr((GetParam() ? "unauthorized: " : "denied: ") + r.message))
        << refused.err;
  }
  EXPECT_FALSE(Exists(data_ + "/repos/alice/img/tags/v2"));
  EXPECT_FALSE(Exists(data_ + "/repos/reader"));
  std::string hex = other.layerDigests[0].substr(7);
  EXPECT_FALSE(Exists(data_ + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex));
}

// skopeo records where it saw each blob in a cache of its own: a test's
// copies keep that cache below the test's directory, whoever runs them (as
// root, skopeo would otherwise add this test's port and repository to the
// machine's cache in /var/lib/containers, which outlives the test).
TEST_P(SkopeoE2E, KeepsItsBlobInfoCacheInTheTestsDirectory) {
  WriteLayout(tmp_ / "src", "v1", 3);
  std::string repo = "alice/cache-" + std::to_string(::getpid());
  auto push = Skopeo("alice", "oci:" + (tmp_ / "src") + ":v1", Ref(repo + ":v1"), true);
  ASSERT_EQ(push.exitCode, 0) << push.err << "\nserver log:\n" << srv_->log();

  std::string scope = "127.0.0.1:" + std::to_string(srv_->port()) + "/" + repo;
  std::string own = SkopeoCacheFile(tmp_.path());
  ASSERT_FALSE(own.empty()) << "no blob-info cache below " << tmp_.path();
  EXPECT_NE(ReadFileOr(own).find(scope), std::string::npos) << own << " does not name " << scope;
  std::string system = SystemSkopeoCacheFile();
  if (!system.empty()) {
    EXPECT_EQ(ReadFileOr(system).find(scope), std::string::npos) << system << " names " << scope;
  }
}

// The benchmark's skopeo figures, run as `make bench` runs them, keep
// skopeo's cache in the benchmark's temporary directory, which goes at exit:
// nothing in the home they are given, and (as root) nothing in the
// machine's cache names the benchmark's repository.
TEST(SkopeoBenchFigures, LeaveNoBlobInfoCacheBehind) {
  for (const char* tool : {"skopeo", "python3", "jq", "curl", "openssl"}) {
    if (RunProgram({"sh", "-c", std::string("command -v ") + tool}, {}).exitCode != 0) {
      GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh --bench)";
    }
  }
  TempDir tmp;
  std::string data = tmp / "data";
  auto owner = RunLodestow({"owner", "add", "bench"}, {{"USER_DATA_DIR", data}, {"REGISTRY_PASSWORD", kPass}});
  ASSERT_EQ(owner.exitCode, 0) << owner.err;
  ServerProcess srv(data);
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "bench-tmp");
  std::string repo = "bench/cache-" + std::to_string(::getpid());
  auto run = RunProgram({"env", "HOME=" + (tmp / "home"), "TMPDIR=" + (tmp / "bench-tmp"), "BENCH_USER=bench",
                         std::string("BENCH_PASS=") + kPass, "BENCH_LAYERS=1", "BENCH_LAYER_MIB=1",
                         std::string(LODESTOW_SOURCE_DIR) + "/bench/registry_figures.sh", "-n", "1", "-o", "skopeo",
                         srv.base(), repo, "4096"},
                        {}, "", std::chrono::seconds(120));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, ::testing::HasSubstr("skopeo_push ")) << run.out;
  EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr(" NA "))) << run.out << run.err;

  EXPECT_EQ(ListTree(tmp / "home"), std::vector<std::string>{});
  EXPECT_EQ(ListTree(tmp / "bench-tmp"), std::vector<std::string>{});
  std::string system = SystemSkopeoCacheFile();
  std::string scope = "127.0.0.1:" + std::to_string(srv.port()) + "/" + repo;
  if (!system.empty()) {
    EXPECT_EQ(ReadFileOr(system).find(scope), std::string::npos) << system << " names " << scope;
  }
}

// An image of a config alone, as Go clients write it (no "layers", or
// "layers": null for an empty list), copied into the registry and back with
// its digest preserved: the registry stores the manifest as sent, so the
// copy neither fails nor turns it into another manifest.
TEST_P(SkopeoE2E, ConfigOnlyImagesKeepTheirDigest) {
  struct Shape {
    const char* name;
    std::string layers;  // the raw "layers" member with its comma, or ""
  };
  const Shape shapes[] = {{"no layers key", ""}, {"layers null", R"(,"layers":null)"}};
  int n = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string tag = "c" + std::to_string(n++), src = tmp_ / ("bare-" + tag), back = tmp_ / ("back-" + tag);
    const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
    const std::string manifest =
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
        R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
        PutLayoutBlob(src, config) + R"(","size":)" + std::to_string(config.size()) + "}" + shape.layers + "}";
    const std::string digest = WriteLayoutIndex(src, tag, manifest);

    auto push = Copy("", "alice", "oci:" + src + ":" + tag, Ref("alice/bare:" + tag), {"--preserve-digests"});
    ASSERT_EQ(push.exitCode, 0) << push.err << "\nserver log:\n" << srv_->log();
    EXPECT_EQ(ReadFileOr(data_ + "/repos/alice/bare/tags/" + tag), digest);
    EXPECT_EQ(ReadFileOr(data_ + "/repos/alice/bare/manifests/" + digest.substr(7)), manifest);

    auto pull = Copy("alice", "", Ref("alice/bare:" + tag), "oci:" + back + ":" + tag, {"--preserve-digests"});
    ASSERT_EQ(pull.exitCode, 0) << pull.err;
    EXPECT_EQ(LayoutManifest(back, tag), digest);
    EXPECT_EQ(ReadFileOr(back + "/blobs/sha256/" + digest.substr(7)), manifest);
  }
}

// Basic credentials first; the token flow, which needs the token endpoint, last.
INSTANTIATE_TEST_SUITE_P(Auth, SkopeoE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "BearerToken" : "Basic"; });

}  // namespace
