// Process entry: the version request, the administration command line, or the
// registry server (the default), configured from environment variables only.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/cidr.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/space.hpp"
#include "cli/cli.hpp"
#include "ghoidc/validator.hpp"
#include "remote/client.hpp"
#include "server/auth.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "token/signer.hpp"

namespace {

constexpr const char* kVersion = "1.4.0";

// The variable's value, or `def` when it is unset or empty.
std::string getEnv(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  return v;
}

// The public URL from REGISTRY_PUBLIC_URL, then COOLIFY_URL, then COOLIFY_FQDN:
// the first comma item of the first variable where that item is not blank,
// with "https://" in front when it names no scheme and no trailing "/".
std::string resolvePublicURL() {
  for (const char* name : {"REGISTRY_PUBLIC_URL", "COOLIFY_URL", "COOLIFY_FQDN"}) {
    std::string v = getEnv(name, "");
    std::string first(base::TrimSpace(std::string_view(v).substr(0, v.find(','))));
    if (first.empty()) continue;
    if (first.find("://") == std::string::npos) first = "https://" + first;
    while (!first.empty() && first.back() == '/') first.pop_back();
    return first;
  }
  return "";
}

// Memory freed after a burst of requests goes back to the system. By
// default the allocator raises its threshold for mapping a block of its own
// to the size of the largest block freed (up to 32 MiB), so after one large
// request body every later one comes from the arenas, which keep what is
// freed there; fixed, every block of this size or more (request bodies,
// read buffers) is mapped when it is made and unmapped when it is freed, and
// the arenas keep only small blocks.
constexpr int kMmapThreshold = 128 << 10;

void returnFreedMemory() { ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold); }

// Every connection holds a descriptor, and the soft open-file limit is often
// far below the hard one (1,024 against 524,288 is common): take all that
// the process is allowed before serving. A hard limit of "unlimited" means
// the kernel's own ceiling (fs.nr_open). Failing leaves the limit as it was.
void raiseOpenFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = rl.rlim_max;
  if (want == RLIM_INFINITY) {
    want = 1 << 20;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
      unsigned long long v = 0;
      if (std::fscanf(f, "%llu", &v) == 1 && v > 0) want = static_cast<rlim_t>(v);
      std::fclose(f);
    }
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want) return;
  rl.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

[[noreturn]] void fatal(const std::string& line) {
  base::LogLine(line);
  std::exit(1);
}

int runServer(std::shared_ptr<store::Store> st, const std::string& dataDir) {
  server::Config cfg;
  cfg.Addr = getEnv("REGISTRY_ADDR", ":5000");
  cfg.AdminToken = getEnv("REGISTRY_ADMIN_TOKEN", "");
  cfg.Store = std::move(st);

  std::string cidrs = getEnv("REGISTRY_TRUSTED_PROXY_CIDRS", "");
  size_t start = 0;
  while (!cidrs.empty() && start <= cidrs.size()) {
    size_t comma = cidrs.find(',', start);
    if (comma == std::string::npos) comma = cidrs.size();
    std::string item(base::TrimSpace(std::string_view(cidrs).substr(start, comma - start)));
    start = comma + 1;
    if (!item.empty()) {
      auto net = base::ParseCIDR(item);
      if (!net) {
        fatal(fmt::format("REGISTRY_TRUSTED_PROXY_CIDRS: invalid CIDR {}: {}", base::Quote(item),
                          net.error().message()));
      }
      cfg.TrustedProxyCIDRs.push_back(*net);
    }
    if (comma == cidrs.size()) break;
  }

  std::string publicURL = resolvePublicURL();
  if (!publicURL.empty()) {
    auto key = token::LoadOrCreateSigningKey(dataDir);
    if (!key) fatal("token signing key: " + key.error().message());
    std::string audience = server::serviceName(publicURL);
    std::string issuer = getEnv("REGISTRY_GH_OIDC_ISSUER", "");
    cfg.PublicURL = publicURL;
    cfg.TokenKey = key->key;
    cfg.TokenKid = key->kid;
    cfg.OIDC = ghoidc::New(issuer, audience);
  }

  base::Logf("lodestow listening on {} (data={}, admin-api={}, trusted-proxy-cidrs={}, token-auth={})", cfg.Addr,
             dataDir, !cfg.AdminToken.empty(), cfg.TrustedProxyCIDRs.size(), !cfg.PublicURL.empty());
  auto srv = server::New(std::move(cfg));
  raiseOpenFileLimit();
  returnFreedMemory();
  base::Error err = srv->ListenAndServe();
  fatal("server error: " + err.message());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);

  if (!args.empty() && (args[0] == "-v" || args[0] == "version" || args[0] == "--version")) {
    std::fputs((std::string("lodestow ") + kVersion + "\n").c_str(), stdout);
    return 0;
  }
  bool serve = args.empty() || args[0] == "serve";

  if (!serve) {
    std::string remoteURL = getEnv("REGISTRY_REMOTE", "");
    if (!remoteURL.empty()) {
      std::string token = getEnv("REGISTRY_ADMIN_TOKEN", "");
      if (token.empty()) {
        std::fputs(
            "REGISTRY_REMOTE is set but REGISTRY_ADMIN_TOKEN is not \xe2\x80\x94 the management API requires a "
            "bearer token\n",
            stderr);
        return 2;
      }
      auto client = remote::New(remoteURL, token);
      if (!client) return 2;
      int code = cli::Run(*client, args);
      std::fflush(stdout);
      return code;
    }
  }

  std::string dataDir = getEnv("USER_DATA_DIR", "/data");
  auto st = store::New(dataDir);
  if (!st) fatal("store.New: " + st.error().message());

  if (!serve) {
    auto local = cli::NewLocalAdmin(*st);
    if (!local) return 2;
    int code = cli::Run(*local, args);
    std::fflush(stdout);
    return code;
  }
  return runServer(*st, dataDir);
}
