#include "transfer/temp_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/fs.hpp"
#include "core/paths.hpp"

namespace flitz::transfer {
namespace {

// Collisions are left to O_EXCL; a few tries get past a name another
// process happened to draw.
constexpr int kNameTries = 8;

}  // namespace

std::uint64_t randomBits() {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    // No entropy yet (early boot): still distinct within this process, and
    // O_EXCL settles the rest.
    static std::atomic<std::uint64_t> counter{0};
    r = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 40) ^ counter.fetch_add(0x9E3779B97F4A7C15u);
  }
  return r;
}

namespace {

std::string hiddenName() {
  const std::uint64_t r = randomBits();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r));
  return std::string(kTempPrefix) + buf;
}

// Errors of O_TMPFILE that mean "not on this file system" (open(2)): the
// kernel or the file system lacks it, and old kernels read the flag as
// O_DIRECTORY.
bool noUnnamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Gives the unnamed file behind fd the name `path`; linkat(2) never
// replaces an entry (EEXIST). The /proc form needs no privilege;
// AT_EMPTY_PATH serves where /proc is not mounted but needs
// CAP_DAC_READ_SEARCH.
bool linkUnnamed(int fd, const char* path) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;  // ENOENT: no /proc here
  return ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0;
}

// Moves a named file to `to` unless something stands there. A file system
// that lacks the flag (EINVAL) gets link and unlink, which cannot replace
// either; the old name may then stay behind for a moment, and the sweep
// takes it if the process dies right there.
bool renameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  if (::link(from, to) != 0) return false;
  (void)::unlink(from);
  return true;
}

}  // namespace

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      dir_(std::move(other.dir_)),
      hiddenPath_(std::exchange(other.hiddenPath_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    dir_ = std::move(other.dir_);
    hiddenPath_ = std::exchange(other.hiddenPath_, {});
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() noexcept {
  // Unlink before close: the flock keeps a sweeping process away until the
  // name is gone.
  if (!hiddenPath_.empty()) ::unlink(hiddenPath_.c_str());
  hiddenPath_.clear();
  fd_.reset();
}

std::error_code TempFile::publish(const std::string& finalPath) {
  const auto target = core::sysPath(finalPath);
  if (!target) return target.error();
  if (!fd_) return std::make_error_code(std::errc::bad_file_descriptor);
  const bool published =
      hiddenPath_.empty() ? linkUnnamed(fd_.get(), *target) : renameNoReplace(hiddenPath_.c_str(), *target);
  if (!published) return errnoCode();
  hiddenPath_.clear();
  fd_.reset();  // the data is in the page cache; a close error adds nothing
  return {};
}

Result<TempFile> openTemp(const std::string& dir, TempKind kind) {
  const auto cdir = core::sysPath(dir);
  if (!cdir) return cdir.error();
  TempFile t;
  t.dir_ = dir;
  if (kind == TempKind::automatic) {
    t.fd_ = core::UniqueFd(::open(*cdir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (!t.fd_ && !noUnnamedFiles(errno)) return errnoCode();
  }
  for (int i = 0; !t.fd_ && i < kNameTries; ++i) {
    std::string candidate = core::joinPath(dir, hiddenName());
    t.fd_ = core::UniqueFd(
        ::open(candidate.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0644));
    if (t.fd_) {
      t.hiddenPath_ = std::move(candidate);
    } else if (errno != EEXIST) {
      return errnoCode();
    }
  }
  if (!t.fd_) return std::make_error_code(std::errc::file_exists);
  // Nobody else has this file open yet, so the lock is granted at once. A
  // file system without flock support leaves the file unguarded against a
  // concurrent sweep, which only a second instance would run.
  (void)::flock(t.fd_.get(), LOCK_EX | LOCK_NB);
  return t;
}

TempFile adoptHidden(core::UniqueFd fd, std::string dir, std::string path) {
  TempFile t;
  t.fd_ = std::move(fd);
  t.dir_ = std::move(dir);
  t.hiddenPath_ = std::move(path);
  return t;
}

std::size_t removeLeftovers(const std::string& dir) {
  const auto cdir = core::sysPath(dir);
  if (!cdir) return 0;
  DIR* d = ::opendir(*cdir);
  if (!d) return 0;
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::size_t removed = 0;
  while (const dirent* ent = ::readdir(d)) {
    if (!std::string_view(ent->d_name).starts_with(kTempPrefix)) continue;
    const core::UniqueFd fd(
        ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat st;
    // A file still held locked is being written by a running upload.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
        ::unlinkat(::dirfd(d), ent->d_name, 0) == 0) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace flitz::transfer
