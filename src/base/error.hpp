// Error values: empty means success; otherwise a message and, optionally, the
// error it wraps. Identity is the allocation, so a sentinel stays recognisable
// through any number of wraps (base::Is), as a "%w" wrap requires.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;  // success

  // A new error with its own identity.
  static Error New(std::string message, int errnum = 0);
  // A new error whose text is `message` and which wraps `cause`: base::Is(result, x)
  // holds whenever base::Is(cause, x) does.
  static Error Wrap(std::string message, const Error& cause);

  explicit operator bool() const { return d_ != nullptr; }
  bool ok() const { return d_ == nullptr; }

  // The full text ("" for success).
  const std::string& message() const;
  // The wrapped error, or success when there is none.
  Error unwrap() const;
  // errno of a file-system or socket failure, 0 otherwise (looked up through wraps).
  int errnum() const;

  friend bool Is(const Error& err, const Error& target);
  bool operator==(const Error& other) const { return d_ == other.d_; }

 private:
  struct Data {
    std::string message;
    std::shared_ptr<const Data> wrapped;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

// True when `err` is `target` or wraps it (at any depth). Is(ok, ok) is true.
bool Is(const Error& err, const Error& target);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A fresh error formatted with {fmt}.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// "prefix: cause" keeping the cause's identity ("prefix: %w").
inline Error Wrapf(const Error& cause, std::string_view prefix) {
  return Error::Wrap(std::string(prefix) + ": " + cause.message(), cause);
}

// The lower-case text of an errno value as the system's messages write it
// ("no such file or directory", "permission denied", ...).
std::string ErrnoText(int errnum);

// A file-system or socket failure worded as operation, path and cause:
// "open /data/owners/a.json: permission denied". Keeps errnum for IsNotExist.
Error SysError(std::string_view op, std::string_view path, int errnum);
// Same for a two-path operation: "rename /a /b: permission denied".
Error SysError2(std::string_view op, std::string_view from, std::string_view to, int errnum);

// True for ENOENT (a missing file or a missing directory on its path).
bool IsNotExist(const Error& err);

}  // namespace base
