// Directory listing shared by the store's walks: the entries of a directory
// with their own type (base::ReadDir), and the record names of a directory
// of "*.json" records.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace store {

using DirEntry = base::DirEntry;

// The names, without ".json", of the entries of `d` that end in ".json" and
// are not directories, in ascending order; `d` is closed whatever happens.
base::Result<std::vector<std::string>> recordNames(DIR* d, const std::string& path);

}  // namespace store
