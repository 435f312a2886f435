// Test data for the command-line tests: images pushed straight into a data
// directory through the store, blobs made old enough for garbage collection,
// and output normalisation for comparing runs.
#pragma once

#include <sys/time.h>

#include <openssl/evp.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/store.hpp"

namespace cli_testing {

inline std::string Sha256Digest(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

inline std::string PutBlob(const store::Store& st, const std::string& content) {
  std::string digest = Sha256Digest(content);
  auto id = st.StartUpload();
  if (!id) throw std::runtime_error("StartUpload: " + id.error().message());
  store::StringReader r(content);
  if (auto n = st.AppendUpload(*id, r); !n) throw std::runtime_error("AppendUpload: " + n.error().message());
  if (auto err = st.FinalizeUpload(*id, digest)) throw std::runtime_error("FinalizeUpload: " + err.message());
  return digest;
}

struct Image {
  std::string manifest;  // digest
  std::vector<std::string> blobs;
};

// Pushes a one-layer image whose contents derive from `seed` and tags it.
inline Image PushImage(const store::Store& st, const std::string& owner, const std::string& name,
                       const std::string& tag, const std::string& seed) {
  std::string config = R"({"architecture":"amd64","os":"linux","seed":")" + seed + "\"}";
  std::string layer = "layer bytes of " + seed;
  Image img;
  std::string cfgDigest = PutBlob(st, config);
  std::string layerDigest = PutBlob(st, layer);
  img.blobs = {cfgDigest, layerDigest};
  std::string body = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                     R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                     cfgDigest + R"(","size":)" + std::to_string(config.size()) +
                     R"(},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" +
                     layerDigest + R"(","size":)" + std::to_string(layer.size()) + "}]}";
  auto info = st.PutManifest(owner, name, tag, "application/vnd.oci.image.manifest.v1+json", body);
  if (!info) throw std::runtime_error("PutManifest: " + info.error().message());
  img.manifest = info->Digest;
  return img;
}

// Moves a blob's modification time two hours back, past the GC grace period.
inline void Backdate(const store::Store& st, const std::string& digest) {
  std::string path = st.blobPath(digest);
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  struct timeval tv[2] = {{now.tv_sec - 7200, 0}, {now.tv_sec - 7200, 0}};
  if (::utimes(path.c_str(), tv) != 0) throw std::runtime_error("utimes " + path);
}

// Replaces creation times and binding ids, which differ from run to run.
inline std::string Normalize(const std::string& s) {
  static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  static const std::regex id(R"(\b[0-9a-f]{32}\b)");
  return std::regex_replace(std::regex_replace(s, time, "<TIME>"), id, "<ID>");
}

}  // namespace cli_testing
