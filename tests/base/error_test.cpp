#include "base/error.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using base::Error;

const Error kSentinel = Error::New("not found");
const Error kOther = Error::New("already exists");

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  EXPECT_FALSE(ok.unwrap());
  EXPECT_EQ(ok.errnum(), 0);
}

TEST(Error, IdentitySurvivesWraps) {
  Error same_text = Error::New("not found");  // equal text, different identity
  struct Case {
    const char* name;
    Error err;
    Error target;
    bool want;
  };
  const Case cases[] = {
      {"itself", kSentinel, kSentinel, true},
      {"one Wrapf", base::Wrapf(kSentinel, "get owner"), kSentinel, true},
      {"two Wrapf", base::Wrapf(base::Wrapf(kSentinel, "a"), "b"), kSentinel, true},
      {"Wrap with own text", Error::Wrap("not found: got x, expected y", kSentinel), kSentinel, true},
      {"an error is not success", base::Wrapf(base::Wrapf(kSentinel, "a"), "b"), Error(), false},
      {"same text is not the same error", same_text, kSentinel, false},
      {"wrapped same text", base::Wrapf(same_text, "ctx"), kSentinel, false},
      {"other sentinel", base::Wrapf(kOther, "ctx"), kSentinel, false},
      {"success is not a sentinel", Error(), kSentinel, false},
      {"success is success", Error(), Error(), true},
      {"Errorf is fresh", base::Errorf("{}", "not found"), kSentinel, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::Is(c.err, c.target), c.want);
  }
}

TEST(Error, WrapTextAndUnwrap) {
  Error inner = base::Wrapf(kSentinel, "read manifest");
  Error outer = base::Wrapf(inner, "delete repo");
  EXPECT_EQ(outer.message(), "delete repo: read manifest: not found");
  EXPECT_EQ(outer.unwrap(), inner);
  EXPECT_EQ(outer.unwrap().unwrap(), kSentinel);
  EXPECT_FALSE(kSentinel.unwrap());

  Error mismatch = Error::Wrap(fmt::format("{}: got {}, expected {}", "digest mismatch", "sha256:a", "sha256:b"),
                               kOther);
  EXPECT_EQ(mismatch.message(), "digest mismatch: got sha256:a, expected sha256:b");
  EXPECT_TRUE(base::Is(mismatch, kOther));
}

TEST(Error, Errorf) {
  Error e = base::Errorf("remote: {} — {}", "404 Not Found", "no such owner");
  EXPECT_EQ(e.message(), "remote: 404 Not Found — no such owner");
  EXPECT_EQ(base::Errorf("n={} ok={}", 3, true).message(), "n=3 ok=true");
  // Two calls give two identities.
  EXPECT_FALSE(base::Errorf("x") == base::Errorf("x"));
}

TEST(Error, SysErrorWording) {
  struct Case {
    const char* op;
    const char* path;
    int errnum;
    const char* want;
  };
  const Case cases[] = {
      {"open", "/x/y", EACCES, "open /x/y: permission denied"},
      {"open", "/data/owners/a.json", ENOENT, "open /data/owners/a.json: no such file or directory"},
      {"mkdir", "/data/blobs", EEXIST, "mkdir /data/blobs: file exists"},
      {"open", "/data/f/x", ENOTDIR, "open /data/f/x: not a directory"},
      {"remove", "/data/repos", ENOTEMPTY, "remove /data/repos: directory not empty"},
      {"write", "/data/uploads/u", ENOSPC, "write /data/uploads/u: no space left on device"},
      {"open", "/ro/f", EROFS, "open /ro/f: read-only file system"},
      {"read", "/data", EISDIR, "read /data: is a directory"},
      {"chmod", "/x", EPERM, "chmod /x: operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Error e = base::SysError(c.op, c.path, c.errnum);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.errnum(), c.errnum);
    EXPECT_EQ(base::IsNotExist(e), c.errnum == ENOENT);
  }
  EXPECT_EQ(base::SysError2("rename", "/a", "/b", EXDEV).message(), "rename /a /b: invalid cross-device link");
}

TEST(Error, IsNotExistLooksThroughWraps) {
  Error missing = base::SysError("open", "/x", ENOENT);
  EXPECT_TRUE(base::IsNotExist(missing));
  EXPECT_TRUE(base::IsNotExist(base::Wrapf(base::Wrapf(missing, "a"), "b")));
  EXPECT_EQ(base::Wrapf(missing, "a").errnum(), ENOENT);
  // Only the errno counts, never the text.
  EXPECT_FALSE(base::IsNotExist(Error::New("open /x: no such file or directory")));
  EXPECT_FALSE(base::IsNotExist(base::SysError("open", "/x", EACCES)));
  EXPECT_FALSE(base::IsNotExist(Error()));
}

// A real failing system call, worded from the errno it left.
TEST(Error, FromRealFileSystem) {
  char tmpl[] = "/tmp/lodestow-error-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;

  std::string missing = dir + "/no/such/file";
  int fd = ::open(missing.c_str(), O_RDONLY);
  ASSERT_LT(fd, 0);
  Error e = base::SysError("open", missing, errno);
  EXPECT_EQ(e.message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(base::IsNotExist(e));

  // A regular file where a directory is expected: ENOTDIR, not "missing".
  std::string file = dir + "/plain";
  fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string below = file + "/x";
  ASSERT_LT(::open(below.c_str(), O_RDONLY), 0);
  Error e2 = base::SysError("open", below, errno);
  EXPECT_EQ(e2.message(), "open " + below + ": not a directory");
  EXPECT_FALSE(base::IsNotExist(e2));

  std::filesystem::remove_all(dir);
}

}  // namespace
