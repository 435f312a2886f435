/*
 * Each error is a shared, immutable Data node: New makes a fresh node and Wrap makes one that
 * points at its cause's node, so a chain runs from the outermost message to the innermost.
 * Identity is the node's address. Is walks the chain comparing pointers, and errnum walks it for
 * the first nonzero errno. SysError and SysError2 word system failures through ErrnoText and keep
 * the errno, so IsNotExist still works after any number of wraps.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace base {

Error Error::New(std::string message, int errnum) {
  auto d = std::make_shared<Data>();
  d->message = std::move(message);
  d->errnum = errnum;
  return Error(std::move(d));
}

Error Error::Wrap(std::string message, const Error& cause) {
  auto d = std::make_shared<Data>();
  d->message = std::move(message);
  d->wrapped = cause.d_;
  return Error(std::move(d));
}

const std::string& Error::message() const {
  // A static empty string lets success return a reference that never dangles.
  static const std::string empty;
  return d_ ? d_->message : empty;
}

Error Error::unwrap() const { return d_ ? Error(d_->wrapped) : Error(); }

int Error::errnum() const {
  // The outermost nonzero errno wins; Wrap leaves errnum 0, so a wrap falls through to its cause.
  for (const Data* p = d_.get(); p; p = p->wrapped.get()) {
    if (p->errnum != 0) return p->errnum;
  }
  return 0;
}

bool Is(const Error& err, const Error& target) {
  // A null target would never equal a node pointer, so without this line Is(ok, ok) would be
  // false.
  if (!target.d_) return !err.d_;
  for (const Error::Data* p = err.d_.get(); p; p = p->wrapped.get()) {
    if (p == target.d_.get()) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out(s ? s : "unknown error");
  // Only the first letter is lowered, and only when the second is not a capital: "No such file or
  // directory" becomes "no such file or directory", while text starting with two capitals stays as
  // it is.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  // For example, SysError("open", "/x", ENOENT) gives "open /x: no such file or directory" with
  // errnum ENOENT.
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::New(std::move(msg), errnum);
}

Error SysError2(std::string_view op, std::string_view from, std::string_view to, int errnum) {
  std::string msg;
  msg.append(op).append(" ").append(from).append(" ").append(to).append(": ").append(ErrnoText(errnum));
  return Error::New(std::move(msg), errnum);
}

bool IsNotExist(const Error& err) { return err.errnum() == ENOENT; }

}  // namespace base
