/*
 * Provides test helpers that work on real files and process limits: SHA-256 digests via OpenSSL,
 * seeded byte payloads, lookups in an OCI layout index, mode and time reads and writes, and
 * recursive stat snapshots. UmaskGuard and FdBudget are scope guards that change process-wide
 * settings and put back the saved value in their destructors.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/random.hpp"
#include "support/harness.hpp"

namespace testing_support {

namespace fs = std::filesystem;

std::string Sha256Of(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Multiplying the seed spreads nearby seeds apart before the linear congruential steps; each
  // byte is the state's top byte, so seed 0 starts at x=1 and gives a first byte of 1015568748>>24
  // = 60.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string LayoutManifest(const std::string& dir, const std::string& tag) {
  std::error_code ec;
  auto index = boost::json::parse(ReadFileOr(dir + "/index.json", "{}"), ec);
  if (ec || !index.is_object() || !index.as_object().contains("manifests")) return "";
  // The first entry whose ref-name annotation equals `tag` wins; entries without annotations are
  // skipped.
  for (const auto& m : index.at("manifests").as_array()) {
    const auto* ann = m.as_object().if_contains("annotations");
    if (ann && ann->as_object().contains("org.opencontainers.image.ref.name") &&
        ann->at("org.opencontainers.image.ref.name").as_string() == tag) {
      return std::string(m.at("digest").as_string());
    }
  }
  return "";
}

void AppendFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << content;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ~0u;
  // 07777 keeps the setuid, setgid and sticky bits as well as rwx, but drops the file-type bits.
  return st.st_mode & 07777;
}

void Backdate(const std::string& path, time_t secondsAgo) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - secondsAgo;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::map<std::string, std::string> StatSnapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat sb;
    ::lstat(it->path().c_str(), &sb);
    // st_mode here keeps the type bits, so a file replaced by a link or directory also changes its
    // entry.
    out[it->path().string()] = std::to_string(sb.st_mode) + ":" + std::to_string(sb.st_size) + ":" +
                               std::to_string(sb.st_mtim.tv_sec) + "." + std::to_string(sb.st_mtim.tv_nsec);
  }
  return out;
}

UmaskGuard::UmaskGuard(mode_t m) : old_(::umask(m)) {}
UmaskGuard::~UmaskGuard() { ::umask(old_); }

FdBudget::FdBudget(int more) {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) ADD_FAILURE() << "getrlimit: " << std::strerror(errno);
  old_ = rl.rlim_cur;
  std::set<int> open;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) open.insert(std::stoi(e.path().filename()));
  // The listing's own descriptor is closed again by now; it counts as free.
  int fd = 0;
  // A slot counts as free when it is absent from the listing or fcntl rejects it; with {0,1,2}
  // open and more=2, slots 3 and 4 are free, fd ends at 5, and the limit becomes 5.
  for (int left = more; left > 0; ++fd) {
    if (!open.contains(fd) || ::fcntl(fd, F_GETFD) < 0) --left;
  }
  rl.rlim_cur = static_cast<rlim_t>(fd);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
}

FdBudget::~FdBudget() {
  struct rlimit rl;
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Only the soft limit is restored; the hard limit is re-read so it stays as it is now.
  rl.rlim_cur = static_cast<rlim_t>(old_);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace testing_support
