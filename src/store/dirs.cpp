/*
 * Lists a directory with base::ReadDir and keeps the names of entries that are not directories and
 * end in ".json", with that suffix cut off.
 */
#include "store/dirs.hpp"

namespace store {

base::Result<std::vector<std::string>> recordNames(const std::string& path) {
  auto entries = base::ReadDir(path);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (e.isDir || !e.name.ends_with(".json")) continue;
    // Drops the five bytes of ".json": "a.json" becomes "a", and an entry named just ".json"
    // becomes an empty name.
    e.name.resize(e.name.size() - 5);
    names.push_back(std::move(e.name));
  }
  return names;
}

}  // namespace store
