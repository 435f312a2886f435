// Directory listing shared by the store's walks: the entries of a directory
// with their own type (base::ReadDir), and the record names of a directory
// of "*.json" records.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace store {

using DirEntry = base::DirEntry;

// The names, without ".json", of the entries of the directory `path` that
// end in ".json" and are not directories, in ascending order. A failure to
// open keeps errno (IsNotExist tells a missing directory), as base::ReadDir.
base::Result<std::vector<std::string>> recordNames(const std::string& path);

}  // namespace store
