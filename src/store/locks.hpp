// Locks that hold between processes sharing one data directory: advisory
// flock(2) locks on the files themselves. flock conflicts between any two
// open file descriptions, so the same locks also order the threads of one
// process, each with a descriptor of its own.
//
// A file that a lock guards can be renamed over or removed while someone
// waits for its lock; whoever gets the lock therefore checks that its
// descriptor still names the file under its path before acting on it.
//
// Who holds which lock on blobs and manifests, and why (the one account of
// it; the code elsewhere points here):
//
// - A blob file's lock decides whether the blob lives on. Garbage collection
//   holds it exclusively from its age check to the removal; an owner's
//   deletion (Store::DeleteBlobFor) from before its walk over the manifests
//   to the removal; a completion while its rename replaces a file of another
//   size at the blob's name. A completion that makes the blob's name holds
//   the new file's lock (its upload file's) until the name is flushed or
//   taken back; one that finds the blob stored keeps it, and refreshes its
//   time under the shared lock as a presence check does. A presence check that refreshes the file's time (Store::HasBlob) and a
//   push's check of the blobs its manifest names (Store::ConfirmBlobs) hold
//   it shared, one blob at a time, for that step only. So a refresh comes
//   before the age check (the blob is spared) or after the removal (the blob
//   is absent and the client uploads it again), and a push, which names its
//   manifest before it checks, is either seen by a deletion's walk or finds
//   the blob gone.
// - A manifest file's lock decides whether a refused push may take the
//   manifest back, and orders a deletion of the manifest by digest against
//   the pushes of it. A push names the manifest file unless it is there
//   already (a new file carries the pending bits, 0600), opens whichever
//   file the name leads to and holds it shared from before its blob check
//   until it has confirmed the file (0644) and named the side file, the
//   referrer record and the tag; it lets go before its last round of
//   directory flushes. One that finds the file gone once it holds the lock
//   names it again. A refused push that made the file lets go, waits for the
//   exclusive lock and removes the file only while it is still the manifest
//   and still pending: whoever was about to acknowledge it held the shared
//   lock until it had confirmed it, and a confirmed file is never taken
//   back. It looks the file up, checks it and removes it through the
//   manifests' directory it opened before naming the file, so a repository
//   moved aside and made anew meanwhile never has its file removed. A
//   deletion by digest (Store::DeleteManifest) removes the manifest, its
//   side file and its own referrer record under the exclusive lock, so it
//   comes wholly before a push (which then names the manifest again) or
//   wholly after the push has named all of them (and removes them all); it
//   waits for at most the pushes holding the lock shared when it came (see
//   the gate). The descriptor held across the check also keeps the inode
//   from being reused under another manifest meanwhile.
// - The manifests' directory of a repository is the gate of its manifests'
//   locks. flock favours no waiting exclusive locker, so overlapping pushes
//   of one manifest could keep a deletion by digest, or a take-back, waiting
//   for ever; each of those therefore holds the gate exclusively while it
//   waits for the manifest's exclusive lock, and lets the gate go once it
//   has that lock (or gave up). A push passes the gate (takes it shared and
//   lets go at once) before each wait for a manifest's shared lock, and
//   holds it at no other time. So once an exclusive locker holds the gate,
//   no push takes the shared lock anew, and it waits only for the pushes
//   already inside, each for the rest of one push's work; other manifests'
//   pushes in the repository are held up at the gate as briefly. Its own
//   wait for the gate is short: a push holds it shared only between two
//   calls, and another exclusive locker only until it has its file (one
//   push's work for each such locker ahead of it). A push's gate is the
//   directory it opened to look its manifest up (the one it made its name
//   in); a deletion by digest opens it through the repository it opened,
//   and looks the manifest up in it: each locks the directory that holds
//   the very file it locks, even where the repository is moved aside and
//   made anew. The gate is opened for reading, since a directory cannot be
//   opened for writing; where it cannot be locked so (a directory that may
//   not be read, or a network file system whose flock needs a descriptor
//   open for writing for the exclusive lock), its lock is passed over and
//   the gate holds nobody up: it orders only who waits first, never what
//   anyone may do.
// - Order: gate, manifest, blob. A manifest's exclusive lock is waited for
//   while holding its gate, a blob lock is taken while a manifest's shared
//   lock is held, never the other way round; nobody waits for a gate while
//   holding a manifest's or a blob's lock (a push passes it holding none; a
//   take-back lets its shared lock go first), and nobody waits for a
//   manifest's exclusive lock while holding a blob lock (a deletion by
//   digest holds none). Deletions of repositories and tags, garbage
//   collection's mark and a deletion's walk read and remove manifest files
//   without their locks, so none of them waits for a push.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace store::detail {

// flock(fd, op), retried when a signal interrupts the wait. 0 or errno.
int flockFd(int fd, int op);

// The whole file behind the locked descriptor `fd` (`path` for errors), read
// from its start through a second descriptor of it, whose closing keeps the
// lock.
base::Result<std::string> readLocked(int fd, const std::string& path);

// Passes the gate `gate` (a directory's descriptor, see the top of this
// file): takes its shared lock, which waits while an exclusive locker holds
// it, and lets it go at once. A gate that cannot be locked is passed freely.
void passGate(int gate);

// Opens `name` (relative to the directory `dir`, or AT_FDCWD) to take its
// lock, with `flags` added: for writing where allowed, since a lock shared
// over a network file system is exclusive only on a descriptor open for
// writing, else for reading. -1 with errno set when it cannot be opened.
int openToLock(int dir, const std::string& name, int flags = 0);

// What locking a file by its name found.
struct NamedLock {
  enum Outcome {
    Held,        // locked, and the descriptor still names the file
    Missing,     // no file under the name
    Unlockable,  // a name nobody can open to lock: a symbolic link where links
                 // are not followed, or no access (`errnum` tells which)
  };
  Outcome outcome = Missing;
  base::UniqueFd fd;    // Held: the locked file
  struct stat st {};    // Held: its status as locked
  int errnum = 0;       // Unlockable: why it could not be opened
};

// Opens `name` (relative to the directory `dir`, or AT_FDCWD) with
// openToLock, takes its flock `op` (LOCK_SH or LOCK_EX) and checks that the
// descriptor still names the file; a file replaced or removed while the
// lock was waited for is looked at again, up to `rounds` times, after which
// the error says that the file (a `what`: "record", "blob") kept changing. `followLinks` false: a
// symbolic link at the name is not followed (Unlockable). A name nobody can
// lock is left to the caller, who decides from the name alone; every other
// failure to open or lock (descriptors exhausted, say) is the error, never a
// reason to go on without the lock. `gate` (when not -1) is passed
// (passGate) before each wait for the file's lock.
base::Result<NamedLock> lockNamed(int dir, const std::string& name, int op, bool followLinks, int rounds,
                                  std::string_view what, int gate = -1);

// A record file (an owner, a trust binding) held for a read-modify-write.
// Every change of a record happens under this lock: a replacement by rename,
// or a removal. A writer that waited for the lock of a file that was replaced
// or removed meanwhile finds out after locking and starts over on what the
// path names now, so no change is made on a stale copy and no removed record
// is written back.
class RecordLock {
 public:
  // Locks the record at `path`. A missing record is no error: the result
  // then holds nothing (exists() is false). A record that cannot be opened
  // at all (permissions) is the open error.
  static base::Result<RecordLock> Acquire(const std::string& path);

  bool exists() const { return static_cast<bool>(fd_); }
  // The record's bytes, read through the locked descriptor.
  base::Result<std::string> Read() const;

 private:
  base::UniqueFd fd_;
  std::string path_;
};

// The changes of a record (an owner, a trust binding), each made under the
// record's lock. A lock that cannot be taken (descriptors exhausted, a record
// that cannot be opened, or one replaced over and over while we wait) is the
// error: nothing is written or removed without it. Records are written with
// mode 0600 through store::writeFileAtomic.

// Removes the record; ErrNotFound when there is none. On success the removal
// is on stable storage.
base::Error removeRecord(const std::string& path);

// What a change makes of a record's bytes: the bytes to write in their
// place, nothing to leave the record as it is, or an error.
using RecordChange = std::function<base::Result<std::optional<std::string>>(std::string_view current)>;
// Reads the record under its lock and writes what `change` makes of it;
// ErrNotFound when there is none. An error of the read or of `change` is
// returned and nothing is written.
base::Error updateRecord(const std::string& path, const RecordChange& change);

// Whether a record already there may be replaced, given its bytes as read
// under its lock (or the read's error).
using ReplaceTest = std::function<bool(const base::Result<std::string>& current)>;
// Creates the record with `content`. A missing record is created only when
// no file of that name appears meanwhile (a temporary file beside it, flushed
// and then linked to `path`), so it is never seen partly written. A record
// that is there is replaced only when `replace` says so, and is otherwise
// store::ErrAlreadyExists.
base::Error createRecord(const std::string& path, std::string_view content, const ReplaceTest& replace);

// ErrNotFound for a removal that found `path` gone, told only once the
// directory of `path` is flushed: an earlier removal whose flush failed (and
// was answered as a failure) is then on stable storage before a retry hears
// that the name is gone. A flush failure is the error instead; a directory
// that is gone too is just not found.
base::Error goneDurably(const std::string& path);

// Removes `path` and flushes its directory, so that the removal is on stable
// storage once it is acknowledged; a name already gone is goneDurably.
base::Error unlinkDurably(const std::string& path);

}  // namespace store::detail
