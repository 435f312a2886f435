#include "store/dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace store {

base::Result<std::vector<DirEntry>> readEntries(DIR* d, const std::string& path, bool skipGone) {
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return base::Fail(base::SysError("readdirent", path, e));
      break;
    }
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    DirEntry en{std::string(n), de->d_type == DT_DIR, de->d_type == DT_LNK};
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        en.isDir = S_ISDIR(st.st_mode);
        en.isLink = S_ISLNK(st.st_mode);
      } else if (skipGone) {
        continue;
      }
    }
    out.push_back(std::move(en));
  }
  return out;
}

base::Result<std::vector<std::string>> recordNames(DIR* d, const std::string& path) {
  auto entries = readEntries(d, path, false);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (e.isDir || !e.name.ends_with(".json")) continue;
    e.name.resize(e.name.size() - 5);
    names.push_back(std::move(e.name));
  }
  return names;
}

}  // namespace store
