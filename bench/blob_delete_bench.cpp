// Cost of a blob DELETE through an owner's namespace, run by hand (never part
// of the tests):
//
//   blob_delete_bench [--benchmark_...]
//
// The deletion first walks every manifest of the other owners to find one
// naming the blob. The store here holds 10,000 manifests (100 owners with 10
// repositories of 10 image manifests each, about 900 bytes apiece, a config
// and three layers), in a fresh directory below $TMPDIR (default /tmp) that
// is removed at the end. Cases:
//   Unnamed       no manifest names the blob: the whole walk, then the removal
//                 (the blob file is put back between iterations, untimed);
//   NamedLast     the last manifest the walk reads names it: the whole walk,
//                 403, nothing removed;
//   NamedFirst    the first manifest of the first other owner names it.
// The page cache is warm after the first iteration; a cold walk costs what
// reading 10,000 small files from disk costs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "base/random.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kOwners = 100, kReposPerOwner = 10, kManifestsPerRepo = 10;

std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string owner(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "owner%03d", i);
  return buf;
}

std::string manifest(const std::string& config, const std::string& l1, const std::string& l2,
                     const std::string& l3) {
  auto layer = [](const std::string& d) {
    return R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" + d + R"(","size":31457280})";
  };
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
         config + R"(","size":1469},"layers":[)" + layer(l1) + "," + layer(l2) + "," + layer(l3) +
         R"(],"annotations":{"org.opencontainers.image.created":"2026-01-01T00:00:00Z"}})";
}

struct Fixture {
  std::string root;
  std::shared_ptr<store::Store> st;
  std::string unnamed, namedLast, namedFirst;

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/blob-delete-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    auto s = store::New(root);
    if (!s) std::abort();
    st = *s;
    int n = 0;
    for (int o = 0; o < kOwners; ++o) {
      for (int r = 0; r < kReposPerOwner; ++r) {
        for (int m = 0; m < kManifestsPerRepo; ++m, ++n) {
          std::string k = std::to_string(n);
          std::string body = manifest(sha256("config " + k), sha256("layer a " + k), sha256("layer b " + k),
                                      sha256("layer c " + k));
          std::string d = sha256(body);
          std::string dir = root + "/repos/" + owner(o) + "/r" + std::to_string(r) + "/manifests/";
          if (store::writeFileAtomic(dir + d.substr(7), body, 0644)) std::abort();
          if (store::writeFileAtomic(dir + d.substr(7) + ".mediatype",
                                     "application/vnd.oci.image.manifest.v1+json", 0644)) {
            std::abort();
          }
        }
      }
    }
    // The walk reads owners, repositories and manifests in byte order.
    namedFirst = putBlob("layer a 100");  // a manifest in repository r0 of owner001
    unnamed = putBlob("named by nothing");
    // The last manifest in walk order names the blob: find it.
    std::string last = root + "/repos/" + owner(kOwners - 1) + "/r9/manifests";
    std::string lastName;
    for (const auto& e : fs::directory_iterator(last)) {
      std::string name = e.path().filename();
      if (!name.ends_with(".mediatype") && name > lastName) lastName = name;
    }
    std::string body;
    {
      auto f = store::readFile(last + "/" + lastName);
      if (!f) std::abort();
      body = *f;
    }
    const std::string key = "layer.v1.tar+gzip\",\"digest\":\"";
    namedLast = body.substr(body.rfind(key) + key.size(), 71);
    putBlobAs(namedLast);
  }
  ~Fixture() { fs::remove_all(root); }

  std::string putBlob(const std::string& content) {
    auto id = st->StartUpload();
    if (!id) std::abort();
    store::StringReader r(content);
    if (!st->AppendUpload(*id, r)) std::abort();
    std::string d = sha256(content);
    if (st->FinalizeUpload(*id, d)) std::abort();
    return d;
  }
  // A blob file under `digest` (its content does not matter to a deletion).
  void putBlobAs(const std::string& digest) {
    std::string path = st->blobPath(digest);
    fs::create_directories(fs::path(path).parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    ::close(fd);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void Unnamed(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.putBlobAs(f.unnamed);
    state.ResumeTiming();
    if (f.st->DeleteBlobFor(owner(0), f.unnamed)) state.SkipWithError("deletion failed");
  }
}

void NamedLast(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (f.st->DeleteBlobFor(owner(0), f.namedLast) != store::ErrBlobInUse) state.SkipWithError("not refused");
  }
}

void NamedFirst(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (f.st->DeleteBlobFor(owner(0), f.namedFirst) != store::ErrBlobInUse) state.SkipWithError("not refused");
  }
}

BENCHMARK(Unnamed)->Unit(benchmark::kMillisecond);
BENCHMARK(NamedLast)->Unit(benchmark::kMillisecond);
BENCHMARK(NamedFirst)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
