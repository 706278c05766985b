/*
 * Keeps each upload on disk as a JSON record and a hidden data file. createUploadFiles makes the
 * pair; an append opens the data with openForAppend, writes through writeAt and ends with settle;
 * publishUpload turns the data into the visible file, and removeUploadFiles drops both. After a
 * restart sweepUploads finds from the records which uploads can go on. No lock is taken here, so
 * the caller must keep two requests off the same upload.
 */
#include "transfer/resumable_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "transfer/file_names.hpp"
#include "transfer/stored_name.hpp"
#include "transfer/temp_file.hpp"

namespace flitz::transfer {
namespace {

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kRecordTempSuffix = ".tmp";
// A record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kRecordMax = 64 * 1024;

// The result is ignored on purpose: a file that is already gone is as good as removed.
void unlinkPath(const std::string& path) {
  if (const auto p = core::sysPath(path)) (void)::unlink(*p);
}

// The data file of a restored record, if it is consistent: a regular file
// no longer than the size. Its length and modification time.
std::optional<RestoredUpload> checkData(ResumableRecord record) {
  const std::string dataPath = record.dataPath();
  const auto path = core::sysPath(dataPath);  // points into dataPath
  struct stat st;
  // lstat does not follow a symbolic link, so a link in the data file's place fails the
  // regular-file test.
  if (!path || ::lstat(*path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Keeps offset at or below size, which admit() relies on when it subtracts the two.
  if (static_cast<std::uint64_t>(st.st_size) > record.size) return std::nullopt;
  return RestoredUpload{.record = std::move(record), .offset = static_cast<std::uint64_t>(st.st_size),
                        .lastAppend = modifiedAt(st)};
}

// One entry of the records folder: restored, or its files removed.
std::optional<RestoredUpload> sweepOne(const std::string& recordsDir, std::string_view fileName, Nanotime now,
                                       std::chrono::milliseconds expiry) {
  const std::string path = core::joinPath(recordsDir, fileName);
  // Files with neither suffix are left untouched.
  if (!fileName.ends_with(kRecordSuffix)) {
    if (fileName.ends_with(kRecordTempSuffix)) unlinkPath(path);  // a write cut short
    return std::nullopt;
  }
  const auto text = core::readWholeFile(path, kRecordMax);
  auto record = text ? decodeRecord(*text) : std::nullopt;
  // A record under another name than its own key is not one this program wrote.
  if (!record || recordPath(recordsDir, *record) != path) {
    // Only a file whose text was read is removed. After a failed read it stays, and the upload is
    // just not restored.
    if (text) unlinkPath(path);
    return std::nullopt;
  }
  auto restored = checkData(*record);
  // The same comparison as the registry's: with an expiry of 24 hours, an upload exactly 24 hours
  // old goes.
  if (!restored || now - restored->lastAppend >= expiry) {
    removeUploadFiles(recordsDir, *record);
    return std::nullopt;
  }
  return restored;
}

}  // namespace

std::string recordPath(const std::string& recordsDir, const ResumableRecord& r) {
  return core::joinPath(recordsDir, r.file + std::string(kRecordSuffix));
}

std::error_code createUploadFiles(const std::string& recordsDir, const ResumableRecord& r) {
  if (auto ec = core::makeDirs(recordsDir, 0700)) return ec;
  if (auto ec = core::makeDirs(r.folder, 0755)) return ec;
  const std::string record = recordPath(recordsDir, r);
  if (auto ec = core::replaceFileAtomically(record, encodeRecord(r), 0600, kRecordTempSuffix)) return ec;
  const std::string dataPath = r.dataPath();
  const auto data = core::sysPath(dataPath);
  // O_EXCL makes an existing file an error instead of sharing it between two uploads.
  const core::UniqueFd fd(data ? ::open(*data, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0644) : -1);
  if (!fd) {
    // Taken before unlinkPath, whose system call may overwrite errno.
    const std::error_code ec = data ? errnoCode() : data.error();
    unlinkPath(record);
    return ec;
  }
  return {};
}

void removeUploadFiles(const std::string& recordsDir, const ResumableRecord& r) {
  unlinkPath(r.dataPath());
  unlinkPath(recordPath(recordsDir, r));
}

Result<core::UniqueFd> openForAppend(const ResumableRecord& r, std::uint64_t offset) {
  const std::string dataPath = r.dataPath();
  const auto path = core::sysPath(dataPath);
  if (!path) return path.error();
  // Without O_CREAT a vanished data file is an error, not a fresh empty one. O_APPEND must stay
  // out: on Linux it makes pwrite ignore the position writeAt passes.
  core::UniqueFd fd(::open(*path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errnoCode();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errnoCode();
  // Writing at an offset beyond the end would leave a gap of zeros in the file.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < offset) {
    return std::make_error_code(std::errc::io_error);
  }
  // With 700 bytes confirmed and 900 in the file, the last 200 are cut off.
  if (static_cast<std::uint64_t>(st.st_size) > offset && ::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) {
    return errnoCode();
  }
  return fd;
}

std::error_code writeAt(int fd, const char* data, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    // pwrite may take less than it was given: of 256 KiB it may write 100, and the next round
    // sends the other 156 from the advanced position.
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoCode();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::error_code settle(int fd, std::uint64_t length) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errnoCode();
  // Cut before the sync, so that fdatasync makes the new length durable along with the data.
  if (static_cast<std::uint64_t>(st.st_size) != length && ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    return errnoCode();
  }
  if (::fdatasync(fd) != 0) return errnoCode();
  return {};
}

Result<fileEntry> publishUpload(const std::string& recordsDir, const ResumableRecord& r, core::UniqueFd fd) {
  fileEntry e;
  struct stat st;
  // Must come before the descriptor is moved into `data` below.
  if (::fstat(fd.get(), &st) != 0) return errnoCode();
  e.Size = st.st_size;
  e.Modified = modifiedAt(st);
  TempFile data = adoptHidden(std::move(fd), r.folder, r.dataPath());
  NameNumbers numbers;
  auto stored = publishUnique(data, r.folder, storedForm(safeName(r.name)), numbers);
  if (!stored) {
    data.keepOnDisk();  // the next append with no bytes tries again
    return stored.error();
  }
  // Last, because until the file has its visible name the record is what leads a restart to the
  // data.
  unlinkPath(recordPath(recordsDir, r));
  e.Name = std::move(*stored);
  return e;
}

std::vector<RestoredUpload> sweepUploads(const std::string& recordsDir, Nanotime now,
                                         std::chrono::milliseconds expiry) {
  std::vector<RestoredUpload> out;
  const auto cdir = core::sysPath(recordsDir);
  DIR* d = cdir ? ::opendir(*cdir) : nullptr;
  if (d == nullptr) return out;
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  // All names are read before any is handled: sweepOne deletes files, and what readdir returns
  // from a folder that changes meanwhile is not defined.
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name(ent->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    if (auto restored = sweepOne(recordsDir, name, now, expiry)) out.push_back(std::move(*restored));
  }
  return out;
}

}  // namespace flitz::transfer
