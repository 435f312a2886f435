// Blobs and uploads.
//
// A blob is a file named by its SHA-256 digest below blobs/sha256/{hex2}/; it
// comes into being only by the rename of a verified upload file, so it is
// either absent or complete. The upload file is flushed before that rename
// and the directory after it, so a completed blob survives a power loss. An
// upload is a file named by its id in "uploads", holding the bytes appended
// so far; their writeback starts while they arrive. A failed flush of an
// upload's bytes discards the upload: the kernel reports it only once, so
// no retry could trust those pages.
//
// The appends to one upload and its completion or abandonment are serialised
// inside this process by a lock per upload, taken from a table keyed by the
// upload file's path, and between processes by an exclusive flock on the
// upload file itself, which an append takes for each buffer it writes and a
// completion from its digest check to its rename. Whoever holds the file's
// lock first checks that its descriptor still names the upload (a completion
// elsewhere may have renamed it into blobs/, an abandonment removed it) and
// otherwise writes nothing: no byte written after a completion's digest
// check reaches a blob. Next to
// the in-process lock the table keeps the SHA-256 state of the bytes this
// process wrote, and how many bytes that is, so a completion normally hashes
// nothing: it re-reads the file only when the state does not cover the whole
// file (after a restart, after the state was dropped from the table, or when
// another process appended). Idle states are kept for a bounded number of
// uploads; the least recently used ones go first, and their completions then
// read the file once.
//
// Whether a blob file lives on is decided under the blob file's own flock,
// as store/locks.hpp sets out.
//
// An append that moves more than one buffer hashes on a helper thread of its
// own, one buffer behind the stream: while one buffer is hashed the next is
// received and written, so the upload runs at the pace of the slower of the
// two rather than of both in turn. Only bytes that reached the file are
// hashed, in file order, and the append returns only once they all are.
#include "store/blobs.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "store/locks.hpp"
#include "store/store.hpp"

namespace store {

// ---- Reader and BlobFile ----

base::Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t left = data_.size() - off_;
  if (chunk_ != 0 && n > chunk_) n = chunk_;
  if (n > left) n = left;
  std::memcpy(buf, data_.data() + off_, n);
  off_ += n;
  return n;
}

namespace {

// Bytes read from the stream before they are written and hashed in one go.
constexpr size_t kAppendBuffer = 1 << 20;
// Buffer for hashing an upload file that this process did not see whole.
constexpr size_t kHashBuffer = 1 << 20;
// Idle append buffers kept for reuse by later appends.
constexpr size_t kPooledAppendBuffers = 16;
// Idle hash states kept in the upload table; beyond this the least recently
// used are dropped (their completion then reads the file).
constexpr size_t kMaxIdleUploadStates = 1024;
// An append starts the writeback of every this many bytes it wrote while
// the rest still arrives, so that the completion's flush has little left...
constexpr int64_t kWritebackStretch = 8 << 20;
// ...and waits for the writeback of what lies further behind its end than
// this, so that the pages it has in flight stay bounded. The bound is wide:
// where the disk writes about as fast as the stream arrives, every wait
// holds up the stream (32 MiB measured 0.74 of the disk's own rate on a
// 512 MiB upload, 128 MiB 0.81, no wait 0.94).
constexpr int64_t kWritebackLag = 128 << 20;

const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using HashCtx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

HashCtx newHash() {
  HashCtx c(EVP_MD_CTX_new());
  if (c && EVP_DigestInit_ex(c.get(), sha256(), nullptr) != 1) c.reset();
  return c;
}

// The digest of what `c` has seen, leaving `c` usable for more bytes.
base::Result<std::string> peekDigest(EVP_MD_CTX* c) {
  HashCtx copy(EVP_MD_CTX_new());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), c) != 1 || EVP_DigestFinal_ex(copy.get(), md, &n) != 1) {
    return base::Fail(base::Error::New("sha256: hash state unavailable"));
  }
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// One upload's lock and hash state.
struct UploadState {
  std::mutex mu;  // serialises appends, completion and abandonment
  // Guarded by mu. When ctx is set, it has seen exactly the first `hashed`
  // bytes of the upload file; when it is null nothing is known.
  HashCtx ctx;
  int64_t hashed = 0;
  // Guarded by the table's mutex.
  int users = 0;
  bool idle = false;
  std::list<std::string>::iterator idlePos;
};

// Process-wide table of upload states. An entry lives while someone holds
// it, and after that only when it carries a hash state worth keeping, up to
// kMaxIdleUploadStates idle entries.
class UploadTable {
 public:
  std::shared_ptr<UploadState> acquire(const std::string& key) {
    std::lock_guard lk(mu_);
    auto& slot = map_[key];
    if (!slot) slot = std::make_shared<UploadState>();
    if (slot->idle) {
      idle_.erase(slot->idlePos);
      slot->idle = false;
    }
    ++slot->users;
    return slot;
  }

  void release(const std::string& key, const std::shared_ptr<UploadState>& st) {
    std::lock_guard lk(mu_);
    if (--st->users > 0) return;
    // Nobody holds the entry, and nobody can take it without this mutex, so
    // its hash state can be read here.
    if (!st->ctx) {
      map_.erase(key);
      return;
    }
    idle_.push_front(key);
    st->idlePos = idle_.begin();
    st->idle = true;
    while (idle_.size() > kMaxIdleUploadStates) {
      map_.erase(idle_.back());
      idle_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<UploadState>> map_;
  std::list<std::string> idle_;  // most recently released first
};

UploadTable& uploads() {
  static UploadTable* t = new UploadTable();  // outlives every thread
  return *t;
}

// Holds one upload's entry and its lock for the life of an operation.
class UploadLock {
 public:
  explicit UploadLock(std::string key) : key_(std::move(key)), st_(uploads().acquire(key_)), lk_(st_->mu) {}
  ~UploadLock() {
    lk_.unlock();
    uploads().release(key_, st_);
  }
  UploadLock(const UploadLock&) = delete;
  UploadLock& operator=(const UploadLock&) = delete;
  UploadState& state() { return *st_; }

 private:
  std::string key_;
  std::shared_ptr<UploadState> st_;
  std::unique_lock<std::mutex> lk_;
};

// Writes all of buf to fd. `written` tells how many bytes reached the file,
// also when the write fails part-way.
base::Error writeAll(int fd, const char* buf, size_t n, size_t& written, const std::string& path) {
  written = 0;
  while (written < n) {
    ssize_t w = ::write(fd, buf + written, n - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::SysError("write", path, errno);
    }
    written += static_cast<size_t>(w);
  }
  return {};
}

// Takes the exclusive lock of the open upload file and checks that it is
// still the upload: false when a completion renamed it or an abandonment
// removed it meanwhile. `held`, when given, gets the file's status.
base::Result<bool> lockUpload(int fd, const std::string& path, struct stat* held = nullptr) {
  if (int e = detail::flockFd(fd, LOCK_EX)) return base::Fail(base::SysError("lock", path, e));
  return base::NamesFile(fd, path, AT_FDCWD, 0, held);
}

// Appends buf to the upload file under the file's exclusive lock, and only
// while the descriptor still names the upload: once a completion in any
// process has checked the digest and renamed the file, or an abandonment has
// removed it, nothing more reaches it and the upload is ErrNotFound. An
// upload file with a second name is such a file too: a completion that names
// its blob by a link (where the no-replace rename is refused) removes the
// upload's name under this lock, so a second name seen under it is a blob
// whose completion stopped before that removal. `written` tells how many
// bytes reached the file.
base::Error appendLocked(int fd, const char* buf, size_t n, size_t& written, const std::string& path) {
  written = 0;
  struct stat held;
  auto live = lockUpload(fd, path, &held);
  if (!live) return live.error();
  base::Error err = *live && held.st_nlink == 1 ? writeAll(fd, buf, n, written, path) : ErrNotFound;
  detail::flockFd(fd, LOCK_UN);
  return err;
}

// Removes the upload whose flush failed, under the upload file's exclusive
// lock and only while `fd` still names it, and drops its hash state. The
// kernel reports a writeback error once and then counts the pages clean, so
// a retried completion would flush nothing and acknowledge bytes that never
// reached the disk: the client has to start over (the id is unknown now).
void discardUpload(int fd, const std::string& path, UploadState& st) {
  st.ctx.reset();
  auto live = lockUpload(fd, path);
  if (live && *live) ::unlink(path.c_str());
}

// Starts the writeback of an append's bytes stretch by stretch while it
// runs (see kWritebackStretch and kWritebackLag). An error is a failed flush
// of the upload.
class AppendWriteback {
 public:
  AppendWriteback(int fd, const std::string& path, int64_t at)
      : fd_(fd), path_(path), waited_(at), started_(at), end_(at) {}

  // Counts `n` more bytes written at the end.
  base::Error wrote(size_t n) {
    end_ += static_cast<int64_t>(n);
    if (end_ - started_ < kWritebackStretch) return {};
    if (auto err = base::StartWriteback(fd_, path_, started_, end_ - started_)) return err;
    started_ = end_;
    if (started_ - waited_ <= kWritebackLag) return {};
    int64_t upTo = started_ - kWritebackLag;
    if (auto err = base::WaitWriteback(fd_, path_, waited_, upTo - waited_)) return err;
    waited_ = upTo;
    return {};
  }
  // Starts the writeback of what is left, without waiting.
  base::Error finish() {
    // (A length of 0 would mean "to the end of the file".)
    return end_ > started_ ? base::StartWriteback(fd_, path_, started_, end_ - started_) : base::Error();
  }

 private:
  int fd_;
  const std::string& path_;
  int64_t waited_, started_, end_;  // [waited_, started_) may still be in flight
};

// Presence checks that start over because the blob was replaced under them
// before giving up; each round means another completion or removal finished.
constexpr int kPresenceRounds = 100;

// Append buffers are kept for reuse, a few at most: memory fresh from the
// system costs a page fault per page on first touch, and at one or two
// buffers per append that is of the order of hashing the bytes.
class BufferPool {
 public:
  BufferPool() { free_.reserve(kPooledAppendBuffers); }  // put() never allocates
  std::unique_ptr<char[]> get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<char[]>(new char[kAppendBuffer]);
  }
  void put(std::unique_ptr<char[]> b) {
    std::lock_guard lk(mu_);
    if (free_.size() < kPooledAppendBuffers) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

BufferPool& appendBuffers() {
  static BufferPool* p = new BufferPool();  // outlives every thread
  return *p;
}

// One append buffer, taken from the pool and given back when it goes.
class AppendBuffer {
 public:
  AppendBuffer() = default;
  ~AppendBuffer() {
    if (buf_) appendBuffers().put(std::move(buf_));
  }
  AppendBuffer(const AppendBuffer&) = delete;
  AppendBuffer& operator=(const AppendBuffer&) = delete;
  char* get() {
    if (!buf_) buf_ = appendBuffers().get();
    return buf_.get();
  }

 private:
  std::unique_ptr<char[]> buf_;
};

// Feeds the bytes an append wrote into the upload's hash state. Hashing runs
// on the calling thread until start() brings up a helper thread; from then
// on add() hands the bytes over and returns at once, so that the caller
// receives and writes the next buffer while this one is hashed. The helper
// works on one buffer at a time, in the order they were added, and every
// buffer handed over stays untouched until wait() returns.
//
// The state's `hashed` count moves only in add() and wait(), on the caller's
// thread, by exactly the bytes that were hashed; a failed update drops the
// state (completion then reads the file). The caller holds the upload's
// lock throughout, and the destructor settles and joins before the lock is
// let go.
class AppendHasher {
 public:
  explicit AppendHasher(UploadState& st) : st_(st) {}
  ~AppendHasher() {
    wait();
    if (helper_.joinable()) {
      {
        std::lock_guard lk(mu_);
        quit_ = true;
      }
      work_.notify_one();
      helper_.join();
    }
  }
  AppendHasher(const AppendHasher&) = delete;
  AppendHasher& operator=(const AppendHasher&) = delete;

  // Whether there is a state to feed.
  bool active() const { return st_.ctx != nullptr; }
  bool threaded() const { return helper_.joinable(); }

  // Starts the helper thread. When no thread can be had, hashing simply
  // stays on the caller's thread.
  void start() {
    if (helper_.joinable() || !st_.ctx) return;
    try {
      helper_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
    }
  }

  // Hashes buf[0, n) after everything added before it.
  void add(const char* buf, size_t n) {
    wait();
    if (!st_.ctx || n == 0) return;
    if (!helper_.joinable()) {
      if (update(buf, n)) {
        st_.hashed += static_cast<int64_t>(n);
      } else {
        st_.ctx.reset();
      }
      return;
    }
    {
      std::lock_guard lk(mu_);
      job_ = buf;
      jobLen_ = n;
      jobOK_ = true;
    }
    work_.notify_one();
  }

  // Returns once every byte added so far is hashed and counted.
  void wait() {
    if (!helper_.joinable()) return;
    std::unique_lock lk(mu_);
    if (jobLen_ == 0) return;
    done_.wait(lk, [this] { return job_ == nullptr; });
    if (jobOK_) {
      st_.hashed += static_cast<int64_t>(jobLen_);
    } else {
      st_.ctx.reset();
    }
    jobLen_ = 0;
  }

 private:
  bool update(const char* buf, size_t n) { return EVP_DigestUpdate(st_.ctx.get(), buf, n) == 1; }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      work_.wait(lk, [this] { return job_ != nullptr || quit_; });
      if (job_ == nullptr) return;  // quit, and nothing left to hash
      const char* buf = job_;
      size_t n = jobLen_;
      lk.unlock();
      bool ok = update(buf, n);
      lk.lock();
      jobOK_ = ok;
      job_ = nullptr;
      done_.notify_one();
    }
  }

  UploadState& st_;
  std::thread helper_;
  std::mutex mu_;
  std::condition_variable work_;  // a job was handed over, or quit_
  std::condition_variable done_;  // the job is hashed
  // Guarded by mu_. job_ is set while the helper has bytes to hash; jobLen_
  // stays set until wait() has counted them.
  const char* job_ = nullptr;
  size_t jobLen_ = 0;
  bool jobOK_ = true;
  bool quit_ = false;
};

}  // namespace

// ---- blobs ----

namespace {

// Whether a blob file was modified within the last minute: far inside the
// garbage-collection grace period, so its time needs no refresh.
bool touchedLately(const struct stat& sb) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - sb.st_mtim.tv_sec < 60 && now.tv_sec >= sb.st_mtim.tv_sec;
}

// Whether the blob at `path` is present, with its time refreshed (unless it
// was refreshed lately) so that garbage collection spares it meanwhile. The
// check and the refresh happen under the blob's shared lock, on a file that
// still has its name: a file that garbage collection or a deletion removed
// (or a completion replaced) while this waited has none left. The lock is let
// go on return, so nobody who waits to remove or replace the blob waits for
// more than this step.
base::Result<BlobStat> presentUnderLock(const std::string& path) {
  auto lk = detail::lockNamed(AT_FDCWD, path, LOCK_SH, false, kPresenceRounds, "blob");
  // Any failure but a missing name or one nobody can lock (descriptors
  // exhausted, say) is an error: a presence that no lock backs would let a
  // deletion remove the blob under a push that relies on it.
  if (!lk) return base::Fail(lk.error());
  switch (lk->outcome) {
    case detail::NamedLock::Missing:
      return BlobStat{};
    case detail::NamedLock::Held:
      // A failure here (a read-only directory, say) does not change the answer.
      if (!touchedLately(lk->st)) ::futimens(lk->fd.get(), nullptr);
      return BlobStat{true, static_cast<int64_t>(lk->st.st_size)};
    case detail::NamedLock::Unlockable:
      break;
  }
  // Not a file this process can open (no access, a link): answered from the
  // name alone, as no collector or deletion can lock it either.
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) {
    int e = errno;
    if (e == ENOENT) return BlobStat{};
    return base::Fail(base::SysError("stat", path, e));
  }
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return BlobStat{true, static_cast<int64_t>(sb.st_size)};
}

}  // namespace

base::Result<BlobStat> Store::HasBlob(std::string_view digest) const {
  if (!ValidDigest(digest)) return base::Fail(ErrInvalidName);
  std::string path = blobPath(digest);
  struct stat sb;
  // Fast path: a blob touched lately needs neither the lock nor another time
  // update; repeated HEADs of one blob then never queue.
  if (::stat(path.c_str(), &sb) == 0 && touchedLately(sb)) return BlobStat{true, static_cast<int64_t>(sb.st_size)};
  // A client that finds the blob present may push a manifest naming it next.
  return presentUnderLock(path);
}

namespace {

// ErrManifestBlobUnknown naming the digest `d`.
base::Error blobUnknown(std::string_view d) {
  // A digest of any length may come from a request: name at most a line of it.
  return base::Error::Wrap(fmt::format("{}: {}", ErrManifestBlobUnknown.message(), base::ValidUTF8(d.substr(0, 100))),
                           ErrManifestBlobUnknown);
}

}  // namespace

base::Error Store::glanceAtBlobs(const std::vector<std::string>& digests) const {
  for (const std::string& d : digests) {
    if (!ValidDigest(d)) return blobUnknown(d);
    const std::string path = blobPath(d);
    struct stat sb;
    if (::stat(path.c_str(), &sb) == 0) continue;
    if (errno == ENOENT) return blobUnknown(d);
    return base::SysError("stat", path, errno);
  }
  return {};
}

base::Error Store::ConfirmBlobs(const std::vector<std::string>& digests) const {
  for (const std::string& d : digests) {
    if (!ValidDigest(d)) return blobUnknown(d);
    // One blob at a time, each lock let go before the next is taken.
    auto b = presentUnderLock(blobPath(d));
    if (!b) return b.error();
    if (!b->present) return blobUnknown(d);
  }
  return {};
}

base::Result<BlobFile> Store::OpenBlob(std::string_view digest) const {
  if (!ValidDigest(digest)) return base::Fail(ErrInvalidName);
  std::string path = blobPath(digest);
  BlobFile f{base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))};
  if (!f.fd) {
    int e = errno;
    if (e == ENOENT) return base::Fail(ErrNotFound);
    return base::Fail(base::SysError("open", path, e));
  }
  struct stat sb;
  if (::fstat(f.fd.get(), &sb) != 0) return base::Fail(base::SysError("stat", path, errno));
  f.size = static_cast<int64_t>(sb.st_size);
  return f;
}

// ---- uploads ----

namespace {

// Holds the upload file `opened` (just opened on `path`; -1 with errno set
// when the open failed) under its exclusive lock, once it is known to be
// still the upload. A missing upload (never there, or completed or abandoned
// meanwhile) drops the hash state and is ErrNotFound. `held` gets the
// file's status as locked.
base::Result<base::UniqueFd> lockOpenedUpload(int opened, const std::string& path, UploadState& st,
                                              struct stat& held) {
  base::UniqueFd fd(opened);
  if (!fd) {
    int e = errno;
    if (e == ENOENT) {
      st.ctx.reset();
      return base::Fail(ErrNotFound);
    }
    return base::Fail(base::SysError("open", path, e));
  }
  auto live = lockUpload(fd.get(), path, &held);
  if (!live) return base::Fail(live.error());
  if (!*live) {
    st.ctx.reset();
    return base::Fail(ErrNotFound);
  }
  return fd;
}

// Drops the upload's hash state unless it covers exactly the file's `size`
// bytes.
void dropStaleHash(UploadState& st, int64_t size) {
  if (st.ctx && st.hashed != size) st.ctx.reset();
}

// An upload file open for appending, and its size when it was looked at.
struct AppendTarget {
  base::UniqueFd fd;
  int64_t size = 0;
};

// Opens the upload at `path` for appending and looks at its size. The upload
// file's lock is held while the file is looked at and while each buffer is
// written, not while the stream is waited for: a client that sends its body
// slowly keeps no completion elsewhere waiting.
base::Result<AppendTarget> openForAppend(const std::string& path, UploadState& st) {
  struct stat sb;
  auto fd = lockOpenedUpload(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC), path, st, sb);
  if (!fd) return base::Fail(fd.error());
  detail::flockFd(fd->get(), LOCK_UN);
  return AppendTarget{std::move(*fd), static_cast<int64_t>(sb.st_size)};
}

// What filling one append buffer from the stream came to.
struct Filled {
  size_t have = 0;     // bytes in the buffer
  bool ended = false;  // the stream ended
  base::Error err;     // a read failed (the bytes before it are in the buffer)
};

// Fills `buf` (kAppendBuffer bytes) from the stream until it is full, the
// stream ends or a read fails: short reads from a socket are common.
// `arrived` is called after each read that brought bytes.
template <class Arrived>
Filled fillBuffer(Reader& body, char* buf, Arrived&& arrived) {
  Filled in;
  while (in.have < kAppendBuffer) {
    auto n = body.Read(buf + in.have, kAppendBuffer - in.have);
    if (!n) {
      in.err = n.error();
      break;
    }
    if (*n == 0) {
      in.ended = true;
      break;
    }
    if (*n > kAppendBuffer - in.have) {
      in.err = base::Error::New("read: stream returned more bytes than asked for");
      break;
    }
    in.have += *n;
    arrived();
  }
  return in;
}

// What writing one filled buffer to the upload came to.
struct Stored {
  size_t written = 0;   // bytes that reached the file
  base::Error writeErr;  // the write failed, or the upload is gone (ErrNotFound)
  base::Error flushErr;  // the writeback of the bytes failed
};

// Appends the filled buffer to the upload file under the file's lock and
// starts the writeback of what it adds; the stream's last buffer starts the
// writeback of all that is left.
Stored storeBuffer(int fd, const std::string& path, const char* buf, const Filled& in, AppendWriteback& writeback) {
  Stored out;
  if (in.have > 0) out.writeErr = appendLocked(fd, buf, in.have, out.written, path);
  if (out.writeErr) return out;
  out.flushErr = writeback.wrote(out.written);
  if (!out.flushErr && (in.err || in.ended)) out.flushErr = writeback.finish();
  return out;
}

// Streams `body` into the upload file `fd` (of `size` bytes before this
// append), buffer by buffer, starting the bytes' writeback as they go and
// feeding exactly the bytes that reached the file into the upload's hash
// state. A failed flush discards the upload.
base::Error streamIntoUpload(int fd, const std::string& path, int64_t size, Reader& body, UploadState& st) {
  AppendWriteback writeback(fd, path, size);
  // Two buffers at most: while the helper hashes one, the other is filled
  // from the stream and written. The second is allocated, and the helper
  // started, only when bytes arrive after a first full buffer, so an append
  // of up to one buffer hashes on this thread and starts none.
  AppendBuffer bufs[2];
  AppendHasher hasher(st);  // after the buffers: settles and joins before they go
  // A full first buffer, written but not hashed yet, while it is unknown
  // whether more follows.
  const char* held = nullptr;
  size_t heldLen = 0;
  for (int cur = 0;; cur ^= 1) {
    char* buf = bufs[cur].get();
    // Fill the buffer, then write it. The other buffer is free here: its hash
    // finished before it was handed over last time round.
    Filled in = fillBuffer(body, buf, [&] {
      if (held) {
        // More than one buffer after all: hash the first beside the stream.
        hasher.start();
        hasher.add(held, heldLen);
        held = nullptr;
      }
    });
    // Bytes received before a read failure still go to the upload, and
    // exactly the bytes that reached it are hashed.
    Stored out = storeBuffer(fd, path, buf, in, writeback);
    if (held) {  // nothing came after the first buffer
      hasher.add(held, heldLen);
      held = nullptr;
    }
    bool last = out.writeErr || out.flushErr || in.err || in.ended;
    if (!last && !hasher.threaded() && hasher.active()) {
      held = buf;
      heldLen = out.written;
    } else {
      hasher.add(buf, out.written);  // waits for the other buffer first
    }
    if (!last) continue;
    hasher.wait();
    if (out.flushErr) {
      discardUpload(fd, path, st);
      return out.flushErr;
    }
    if (out.writeErr) {
      if (base::Is(out.writeErr, ErrNotFound)) st.ctx.reset();  // completed or abandoned meanwhile
      return out.writeErr;
    }
    return in.err;  // none when the stream ended
  }
}

// This process did not see every byte: hash the file as a stream. The new
// state then covers the file, for further appends after a mismatch.
base::Result<std::string> rehashUpload(int fd, const std::string& path, UploadState& st) {
  st.ctx.reset();
  HashCtx ctx = newHash();
  if (!ctx) return base::Fail(base::Error::New("sha256: hash state unavailable"));
  std::unique_ptr<char[]> buf(new char[kHashBuffer]);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kHashBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("read", path, errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) {
      return base::Fail(base::Error::New("sha256: hash update failed"));
    }
    total += n;
  }
  auto d = peekDigest(ctx.get());
  if (!d) return d;
  st.ctx = std::move(ctx);
  st.hashed = total;
  return d;
}

// The digest of the whole upload file `fd` of `size` bytes: from the
// upload's hash state when it covers the file, else read from the file.
base::Result<std::string> uploadDigest(int fd, const std::string& path, int64_t size, UploadState& st) {
  if (st.ctx && st.hashed == size) return peekDigest(st.ctx.get());
  return rehashUpload(fd, path, st);
}

// The bytes reach stable storage before the blob's name does. A failed
// flush fails the completion and discards the upload.
base::Error flushOrDiscard(int fd, const std::string& path, UploadState& st) {
  base::Error err = base::SyncData(fd, path);
  if (err) discardUpload(fd, path, st);
  return err;
}

// How a completion came to a blob under its digest.
enum class Named {
  Made,      // the upload file got the name, which was free
  Existing,  // the blob was there whole: kept, its time refreshed, the upload removed
  Replaced,  // a file of another size, or something that is no blob file (a link,
             // no access), was replaced by the upload file
};

// Gives the verified, flushed upload file `fd` at `path` (`own`: its status
// as locked) the blob's name `target`, unless the blob is there already.
//
// The name is made only if nobody made it meanwhile, so that "this
// completion made the name" (which a failed flush takes back) never covers a
// name that another completion made and acknowledged. A blob already there
// holds the same bytes (it came from an upload verified against the same
// digest) and stays as it is: it is looked at under its shared lock, as a
// presence check does, and its time refreshed, so that garbage collection
// and a deletion, which hold the exclusive lock from their checks to the
// removal, either come first (and the name is made anew here) or see a
// fresh blob that a client relies on. Completions of the same content never
// replace each other's files, so none of them waits for a lock on a file
// that is then renamed away under it. The maker of a blob holds its lock
// until its name is flushed (or taken back), so a blob found under the lock
// is one whose name was acknowledged.
base::Result<Named> nameBlob(int fd, const struct stat& own, const std::string& path, const std::string& target) {
  const off_t size = own.st_size;
  if (auto err = base::MkdirAll(base::DirOf(target), 0755)) return base::Fail(err);
  // A new blob's time is now, so garbage collection spares it until a
  // manifest names it. The time is set before the name appears, so no
  // collector sees the file old.
  ::futimens(fd, nullptr);
  // Each round that finds the blob gone again means a collection or a
  // deletion removed it between the two looks.
  for (int round = 0; round < kPresenceRounds; ++round) {
    auto made = base::RenameNoReplace(path, target);
    if (!made) return base::Fail(made.error());
    if (*made) return Named::Made;
    // The name may lead to this very file: where the no-replace rename is
    // refused a completion names the blob by a link and then removes the
    // upload's name, and a process that stopped between the two left both.
    // Its lock is held here already (on the upload's descriptor), and a lock
    // taken on a second descriptor of it would wait for ever: the step is
    // finished instead. Another completion may have found the blob meanwhile
    // and acknowledged it, so the name is not this completion's to take back.
    struct stat at;
    if (::lstat(target.c_str(), &at) == 0 && at.st_ino == own.st_ino && at.st_dev == own.st_dev) {
      // The upload's name must go: appends through it would reach the blob.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::Fail(base::SysError("remove", path, errno));
      }
      return Named::Existing;
    }
    auto lk = detail::lockNamed(AT_FDCWD, target, LOCK_SH, false, kPresenceRounds, "blob");
    if (!lk) return base::Fail(lk.error());
    if (lk->outcome == detail::NamedLock::Missing) continue;  // removed meanwhile: make the name
    if (lk->outcome == detail::NamedLock::Held && S_ISREG(lk->st.st_mode) && lk->st.st_size != size) {
      // A blob file of another size cannot hold these bytes (a fault outside
      // the store cut it short): the verified file replaces it under its
      // exclusive lock, which garbage collection and a deletion hold from
      // their checks to the removal.
      lk->fd.reset();
      auto ex = detail::lockNamed(AT_FDCWD, target, LOCK_EX, false, kPresenceRounds, "blob");
      if (!ex) return base::Fail(ex.error());
      if (ex->outcome == detail::NamedLock::Missing) continue;
      if (ex->outcome == detail::NamedLock::Held && S_ISREG(ex->st.st_mode) && ex->st.st_size == size) continue;
      if (::rename(path.c_str(), target.c_str()) != 0) {
        return base::Fail(base::SysError2("rename", path, target, errno));
      }
      return Named::Replaced;
    }
    if (lk->outcome == detail::NamedLock::Held && S_ISREG(lk->st.st_mode)) {
      // A failure here (a read-only directory, say) changes nothing: the
      // blob is there.
      if (!touchedLately(lk->st)) ::futimens(lk->fd.get(), nullptr);
      // Still under the upload file's lock: no append reaches it after this.
      ::unlink(path.c_str());
      return Named::Existing;
    }
    // Not a blob file (a directory, a link, no access): replaced where a
    // rename can.
    if (::rename(path.c_str(), target.c_str()) != 0) {
      return base::Fail(base::SysError2("rename", path, target, errno));
    }
    return Named::Replaced;
  }
  return base::Fail(base::Errorf("rename {}: the blob kept being removed", target));
}

// Flushes the directory of the blob `target` that the completion named
// (`how`). The blob is acknowledged only once its name is on stable storage,
// also when another completion or a process that since stopped made it.
base::Error flushBlobName(int fd, const std::string& target, Named how) {
  base::Error err = base::SyncDir(base::DirOf(target));
  // After a failed flush the name is visible but may not survive a power
  // loss, and no later flush can be trusted to write it: a client that found
  // it (a HEAD) would push a manifest naming it without uploading the blob
  // again. A name this completion made is therefore taken back, still under
  // the file's exclusive lock and only while it names this file; the client
  // uploads the blob again, and that completion makes the name anew. A name
  // that was there before named the same bytes and stays.
  if (err && how == Named::Made) {
    auto ours = base::NamesFile(fd, target);
    if (ours && *ours) ::unlink(target.c_str());
  }
  return err;
}

}  // namespace

base::Result<std::string> Store::StartUpload() const {
  auto id = randomID();
  if (!id) return base::Fail(id.error());
  std::string path = uploadPath(*id);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(base::SysError("open", path, errno));
  ::close(fd);
  return std::move(*id);
}

base::Result<int64_t> Store::AppendUpload(std::string_view id, Reader& body) const {
  // An id of another form was never issued here: unknown, and no path is built.
  if (!validUploadID(id)) return base::Fail(ErrNotFound);
  std::string path = uploadPath(id);
  UploadLock lock(path);
  UploadState& st = lock.state();

  auto up = openForAppend(path, st);
  if (!up) return base::Fail(up.error());
  // The state is good only while it covers the file exactly. A new state can
  // start only at an empty file: bytes already there are hashed at completion.
  dropStaleHash(st, up->size);
  if (!st.ctx && up->size == 0) {
    st.ctx = newHash();
    st.hashed = 0;
  }
  if (auto err = streamIntoUpload(up->fd.get(), path, up->size, body, st)) return base::Fail(err);

  struct stat sb;
  if (::fstat(up->fd.get(), &sb) != 0) return base::Fail(base::SysError("stat", path, errno));
  // Someone else appended meanwhile: the state no longer matches the file.
  dropStaleHash(st, sb.st_size);
  return static_cast<int64_t>(sb.st_size);
}

base::Error Store::FinalizeUpload(std::string_view id, std::string_view digest) const {
  if (!ValidDigest(digest)) return ErrInvalidName;
  if (!validUploadID(id)) return ErrNotFound;
  std::string path = uploadPath(id);
  UploadLock lock(path);
  UploadState& st = lock.state();

  // The upload file's lock is held from the digest check to the rename, so
  // no append in any process writes in between.
  struct stat sb;
  auto fd = lockOpenedUpload(detail::openToLock(AT_FDCWD, path), path, st, sb);
  if (!fd) return fd.error();
  auto got = uploadDigest(fd->get(), path, static_cast<int64_t>(sb.st_size), st);
  if (!got) return got.error();
  if (*got != digest) {
    return base::Error::Wrap(fmt::format("{}: got {}, expected {}", ErrDigestMismatch.message(), *got, digest),
                             ErrDigestMismatch);
  }
  if (auto err = flushOrDiscard(fd->get(), path, st)) return err;

  std::string target = blobPath(digest);
  auto how = nameBlob(fd->get(), sb, path, target);
  if (!how) return how.error();
  st.ctx.reset();
  return flushBlobName(fd->get(), target, *how);
}

base::Error Store::AbortUpload(std::string_view id) const {
  if (!validUploadID(id)) return ErrNotFound;
  std::string path = uploadPath(id);
  UploadLock lock(path);
  lock.state().ctx.reset();
  // Removed under the upload file's lock, so not in the middle of another
  // process's completion.
  base::UniqueFd fd(detail::openToLock(AT_FDCWD, path));
  if (fd) {
    auto live = lockUpload(fd.get(), path);
    if (!live) return live.error();
    if (!*live) return detail::goneDurably(path);
  }
  return detail::unlinkDurably(path);
}

}  // namespace store
