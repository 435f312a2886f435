// Store benchmarks, run by hand (never part of the tests):
//
//   store_bench [directory [section]]
//
// 1. Upload throughput: 1 GiB appended to one upload in 1 MiB writes, then
//    completed, once as a single streamed append and once as 1,024 appends of
//    1 MiB (a chunked push). Reported in MB/s next to plain in-memory SHA-256
//    on one core, the ceiling of a single-pass upload.
// 2. Garbage collection over 10,000 blobs named by 1,000 manifests (10 each),
//    plus 1,000 unnamed old blobs that the first run removes.
// 3. What checking an image manifest's blobs costs a push: the check alone
//    (decode, then hold the config and two layers under their locks), and
//    whole manifest pushes with the check and without it (the same bodies
//    under a media type that is not an image manifest's), in alternating
//    batches.
// 4. Completions of one blob by 32 clients at once, each completing its own
//    uploads of the same small content 50 times in a row (the layer that an
//    image shares with many others, pushed from many machines): completions
//    per second, and how many failed (none should).
//
// `section` (upload, gc, manifest, completions) runs that part alone.
// The data goes to a fresh directory below `directory` (default /tmp), which
// is removed at the end. Takes well under a minute on an ordinary disk.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "store/image_manifest.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kTotal = 1024 * kMiB;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double mbps(size_t bytes, double s) { return bytes / 1e6 / s; }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string hexSha256(const void* data, size_t n) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data, n, md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// Hands out `count` reads of one 1 MiB buffer whose first bytes change each
// time, so the content is not one repeated block.
class MiBReader : public store::Reader {
 public:
  MiBReader(std::vector<char>& buf, size_t count) : buf_(buf), left_(count) {}
  base::Result<size_t> Read(char* out, size_t n) override {
    if (left_ == 0) return size_t{0};
    if (n < kMiB) die("reader asked for less than 1 MiB");
    --left_;
    std::memcpy(buf_.data(), &left_, sizeof left_);
    std::memcpy(out, buf_.data(), kMiB);
    return kMiB;
  }

 private:
  std::vector<char>& buf_;
  size_t left_;
};

std::string expectedDigest(std::vector<char> buf, size_t count) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  for (size_t left = count; left-- > 0;) {
    std::memcpy(buf.data(), &left, sizeof left);
    EVP_DigestUpdate(c, buf.data(), kMiB);
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(c, md, &len);
  EVP_MD_CTX_free(c);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

void benchUpload(store::Store& st, bool chunked) {
  std::vector<char> buf(kMiB);
  for (size_t i = 0; i < kMiB; ++i) buf[i] = static_cast<char>(i * 131 + 7);
  std::string want = expectedDigest(buf, kTotal / kMiB);

  auto id = st.StartUpload();
  if (!id) die(id.error().message());
  auto t0 = Clock::now();
  if (chunked) {
    // The same bytes, one append per MiB; the reader counts down across calls.
    std::vector<char> local = buf;
    for (size_t left = kTotal / kMiB; left-- > 0;) {
      std::memcpy(local.data(), &left, sizeof left);
      struct One : store::Reader {
        const char* p;
        bool done = false;
        explicit One(const char* p) : p(p) {}
        base::Result<size_t> Read(char* out, size_t n) override {
          if (done) return size_t{0};
          if (n < kMiB) die("reader asked for less than 1 MiB");
          std::memcpy(out, p, kMiB);
          done = true;
          return kMiB;
        }
      } r(local.data());
      auto n = st.AppendUpload(*id, r);
      if (!n) die(n.error().message());
    }
  } else {
    MiBReader r(buf, kTotal / kMiB);
    auto n = st.AppendUpload(*id, r);
    if (!n) die(n.error().message());
    if (static_cast<size_t>(*n) != kTotal) die("short upload");
  }
  double appendS = secondsSince(t0);
  auto t1 = Clock::now();
  if (auto err = st.FinalizeUpload(*id, want)) die(err.message());
  double finS = secondsSince(t1);
  std::printf("upload 1 GiB, %-28s append %6.2f s %8.1f MB/s, complete %6.3f s, total %8.1f MB/s\n",
              chunked ? "1024 appends of 1 MiB:" : "one append in 1 MiB writes:", appendS, mbps(kTotal, appendS),
              finS, mbps(kTotal, appendS + finS));
  if (auto err = st.DeleteBlobFor("bench", want)) die(err.message());
}

void benchSha() {
  std::vector<char> buf(kMiB, 'x');
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  auto t0 = Clock::now();
  for (size_t i = 0; i < kTotal / kMiB; ++i) EVP_DigestUpdate(c, buf.data(), buf.size());
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(c, md, &len);
  EVP_MD_CTX_free(c);
  double s = secondsSince(t0);
  std::printf("sha256 in memory, one core:                   %8.1f MB/s\n", mbps(kTotal, s));
}

void writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    die("write " + path);
  }
  ::close(fd);
}

void benchGC(store::Store& st, const std::string& dataDir) {
  const int manifests = 1000, perManifest = 10, unnamed = 1000;
  auto blob = [&](const std::string& content, bool old) {
    std::string hex = hexSha256(content.data(), content.size());
    std::string dir = dataDir + "/blobs/sha256/" + hex.substr(0, 2);
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + hex;
    writeFile(path, content);
    if (old) {
      struct timespec ts[2];
      ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - 2 * store::GCGracePeriod.count();
      ts[0].tv_nsec = ts[1].tv_nsec = 0;
      ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
    }
    return "sha256:" + hex;
  };
  ::mkdir((dataDir + "/blobs/sha256").c_str(), 0755);
  for (int m = 0; m < manifests; ++m) {
    std::string body = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{"
                       "\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"" +
                       blob("config " + std::to_string(m), true) + "\",\"size\":100},\"layers\":[";
    for (int l = 1; l < perManifest; ++l) {
      if (l > 1) body += ",";
      body += "{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"" +
              blob("layer " + std::to_string(m) + "/" + std::to_string(l), true) + "\",\"size\":1000}";
    }
    body += "]}";
    std::string repo = dataDir + "/repos/owner" + std::to_string(m % 20) + "/repo" + std::to_string(m / 20);
    if (auto err = store::writeFileAtomic(repo + "/manifests/" + hexSha256(body.data(), body.size()), body, 0644)) {
      die(err.message());
    }
  }
  for (int u = 0; u < unnamed; ++u) blob("unnamed " + std::to_string(u), true);

  auto t0 = Clock::now();
  auto first = st.GC();
  double s0 = secondsSince(t0);
  if (!first) die(first.error().message());
  size_t removed = *first ? (*first)->size() : 0;
  std::printf("gc, %d blobs named by %d manifests + %d unnamed: first run %.3f s (removed %zu)\n",
              manifests * perManifest, manifests, unnamed, s0, removed);
  const int runs = 5;
  auto t1 = Clock::now();
  for (int i = 0; i < runs; ++i) {
    auto r = st.GC();
    if (!r || *r) die("gc removed something on a later run");
  }
  std::printf("gc, same store with nothing to remove:        %.3f s per run (%d runs)\n", secondsSince(t1) / runs,
              runs);
}

void benchManifestCheck(store::Store& st) {
  auto putBlob = [&](const std::string& content) {
    auto id = st.StartUpload();
    if (!id) die(id.error().message());
    std::string d = "sha256:" + hexSha256(content.data(), content.size());
    struct One : store::Reader {
      const std::string& s;
      bool done = false;
      explicit One(const std::string& s) : s(s) {}
      base::Result<size_t> Read(char* out, size_t n) override {
        if (done || n < s.size()) return size_t{0};
        std::memcpy(out, s.data(), s.size());
        done = true;
        return s.size();
      }
    } r(content);
    if (auto n = st.AppendUpload(*id, r); !n) die(n.error().message());
    if (auto err = st.FinalizeUpload(*id, d)) die(err.message());
    return d;
  };
  const std::string cfg = putBlob("bench config"), l1 = putBlob("bench layer 1"), l2 = putBlob("bench layer 2");
  const std::string image = "application/vnd.oci.image.manifest.v1+json", other = "application/vnd.example.v1+json";
  auto body = [&](const std::string& mediaType, int n) {
    return "{\"schemaVersion\":2,\"mediaType\":\"" + mediaType + "\",\"config\":{\"mediaType\":\"x\",\"digest\":\"" + cfg +
           "\",\"size\":12},\"layers\":[{\"mediaType\":\"x\",\"digest\":\"" + l1 +
           "\",\"size\":13},{\"mediaType\":\"x\",\"digest\":\"" + l2 + "\",\"size\":13}],\"annotations\":{\"n\":\"" +
           std::to_string(n) + "\"}}";
  };

  const int checks = 20000;
  const std::string b = body(image, 0);
  auto t0 = Clock::now();
  for (int i = 0; i < checks; ++i) {
    auto decoded = store::decodeManifestBody(b);
    auto need = store::checkImageManifest(image, b, decoded.json);
    if (!need || need->blobs.size() != 3) die("checkImageManifest");
    if (auto err = st.ConfirmBlobs(need->blobs)) die(err.message());
  }
  std::printf("manifest blob check alone (config + 2 layers): %.2f us per manifest (%d)\n",
              secondsSince(t0) * 1e6 / checks, checks);

  const int batches = 8, perBatch = 250;
  double with = 0, without = 0;
  for (int k = 0; k < batches; ++k) {
    for (bool checked : {true, false}) {
      const std::string& mt = checked ? image : other;
      auto t = Clock::now();
      for (int i = 0; i < perBatch; ++i) {
        auto r = st.PutManifest("bench", "manifests", "latest", mt, body(mt, k * perBatch + i));
        if (!r) die(r.error().message());
      }
      (checked ? with : without) += secondsSince(t);
    }
  }
  const int each = batches * perBatch;
  std::printf("manifest PUT, image manifest (checked):        %.1f us per push (%d)\n", with * 1e6 / each, each);
  std::printf("manifest PUT, other media type (not checked):  %.1f us per push (%d)\n", without * 1e6 / each, each);
}

void benchSameBlobCompletions(store::Store& st) {
  constexpr int kClients = 32, kEach = 50;
  const std::string content = "a layer that many images share";
  const std::string d = "sha256:" + hexSha256(content.data(), content.size());
  std::vector<std::vector<std::string>> ids(kClients);
  for (auto& mine : ids) {
    for (int i = 0; i < kEach; ++i) {
      auto id = st.StartUpload();
      if (!id) die(id.error().message());
      store::StringReader r(content);
      if (auto n = st.AppendUpload(*id, r); !n) die(n.error().message());
      mine.push_back(*id);
    }
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  auto t0 = Clock::now();
  for (auto& mine : ids) {
    clients.emplace_back([&st, &mine, &d, &failed] {
      for (const auto& id : mine) {
        if (st.FinalizeUpload(id, d)) ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  double s = secondsSince(t0);
  std::printf("completions of one blob, %d clients x %d:     %.0f per s, %d failed\n", kClients, kEach,
              kClients * kEach / s, failed.load());
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/tmp";
  std::string tmpl = base + "/lodestow-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("mkdtemp in " + base);
  std::string dataDir = tmpl + "/data";
  auto st = store::New(dataDir);
  if (!st) die(st.error().message());

  const std::string only = argc > 2 ? argv[2] : "";
  auto runs = [&](const char* section) { return only.empty() || only == section; };
  if (runs("upload")) {
    benchSha();
    benchUpload(**st, false);
    benchUpload(**st, true);
  }
  if (runs("gc")) benchGC(**st, dataDir);
  if (runs("manifest")) benchManifestCheck(**st);
  if (runs("completions")) benchSameBlobCompletions(**st);

  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
