// Directory listing shared by the store's walks: the entries of an open
// directory with their own type, and the record names of a directory of
// "*.json" records.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include "base/error.hpp"

namespace store {

struct DirEntry {
  std::string name;
  bool isDir = false;   // by the entry's own type: a symbolic link is not a directory
  bool isLink = false;  // a symbolic link
};

// Reads the entries of `d`, "." and ".." left out, in directory order, and
// closes `d` whatever happens. An entry whose type the directory does not tell
// is looked up beside it without following a link; when that fails (the entry
// was removed meanwhile) the entry is left out with `skipGone`, else kept as
// a non-directory. A read failure is "readdirent <path>: <cause>".
base::Result<std::vector<DirEntry>> readEntries(DIR* d, const std::string& path, bool skipGone);

// The names, without ".json", of the entries of `d` that end in ".json" and
// are not directories, in directory order; `d` is closed as by readEntries.
base::Result<std::vector<std::string>> recordNames(DIR* d, const std::string& path);

}  // namespace store
