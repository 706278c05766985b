#include "transfer/file_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "http/mime_types.hpp"
#include "http/multipart.hpp"
#include "http/reply.hpp"
#include "transfer/stored_name.hpp"

namespace flitz::transfer {
namespace {

namespace chr = std::chrono;

class StoreCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "transfer.store"; }
  std::string message(int ev) const override {
    switch (static_cast<StoreError>(ev)) {
      case StoreError::speicherfehler: return "Speicherfehler";
      case StoreError::keinMultipart: return "kein Multipart";
      case StoreError::lesefehler: return "Lesefehler";
      case StoreError::schreibfehler: return "Schreibfehler";
      case StoreError::zuVieleDateien:
        return "Zu viele Dateien auf einmal: höchstens " + std::to_string(kMaxParts) + " pro Übertragung.";
      case StoreError::speicherVoll:
        return "Zu wenig freier Speicherplatz auf dem Computer.";
    }
    return "Speicherfehler";
  }
};

// A read of 256 KiB takes whatever the socket holds in one call on a fast
// link and keeps the write(2) calls large; together with the reader's small
// header buffer it is all the memory one upload holds.
constexpr std::size_t kReadBuffer = 256 * 1024;

Nanotime mtimeOf(const struct stat& st) {
  return Nanotime{chr::seconds{st.st_mtim.tv_sec} + chr::nanoseconds{st.st_mtim.tv_nsec}};
}

// Last element of a "/"-separated name; "" gives "." and "///" gives "/".
std::string_view lastElement(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return name;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name;
}

bool replacedByUnderscore(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<':
    case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

// The one call that puts upload data on disk. `delay` is the slow-disk
// test hook (SaveOptions::writeDelay), zero in the program.
std::error_code writePartData(int fd, std::span<const char> data, std::chrono::milliseconds delay) {
  if (delay > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(delay);
  return core::writeAll(fd, std::string_view(data.data(), data.size()));
}

// One file part on its way to disk. Its data goes into a temporary file
// that gets a visible name only in finish(). Until then the part is
// incomplete: the destructor (an error path, a cut connection, a shutdown)
// drops the temporary file.
class PartFile {
 public:
  PartFile(std::string name, TempFile temp, core::InflightFiles& inflight)
      : name_(std::move(name)), temp_(std::move(temp)) {
    if (!temp_.hiddenPath().empty()) tempGuard_.emplace(inflight, temp_.hiddenPath());
  }
  ~PartFile() { temp_ = TempFile{}; }  // closes it and removes a hidden name
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  int fd() const { return temp_.fd(); }
  bool write(std::span<const char> data, std::chrono::milliseconds delay) {
    return !writePartData(temp_.fd(), data, delay);
  }

  // Publishes the data under a free name in dir; none on failure (the
  // destructor then drops it).
  std::optional<fileEntry> finish(const std::string& dir, NameNumbers& numbers) {
    fileEntry e;
    struct stat st;
    if (::fstat(temp_.fd(), &st) == 0) {
      e.Size = st.st_size;
      e.Modified = mtimeOf(st);
    } else {
      e.Modified = chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now());
    }
    auto stored = publishUnique(temp_, dir, name_, numbers);
    if (!stored) return std::nullopt;
    e.Name = std::move(*stored);
    return e;
  }

 private:
  std::string name_;  // the stored form of the client's name
  TempFile temp_;
  // Declared last: the destructor's body has removed the file before the
  // guard takes its name out of the set.
  std::optional<core::InflightGuard> tempGuard_;  // none for an unnamed file
};

}  // namespace

const std::error_category& storeCategory() {
  static const StoreCategory category;
  return category;
}

std::error_code make_error_code(StoreError e) { return {static_cast<int>(e), storeCategory()}; }

http::Response uploadErrorReply(const std::error_code& error) {
  StoreError e = StoreError::speicherfehler;
  if (error.category() == storeCategory()) e = static_cast<StoreError>(error.value());
  switch (e) {
    case StoreError::keinMultipart:
    case StoreError::lesefehler:
      return http::plainError(http::Status::bad_request, make_error_code(e).message());
    case StoreError::schreibfehler:
      return http::plainError(http::Status::internal_server_error, make_error_code(e).message());
    case StoreError::zuVieleDateien:
      return http::plainError(http::Status::payload_too_large, make_error_code(e).message());
    case StoreError::speicherVoll:
      return http::plainError(http::Status::insufficient_storage, make_error_code(e).message());
    case StoreError::speicherfehler:
      break;
  }
  return http::plainError(http::Status::internal_server_error,
                          make_error_code(StoreError::speicherfehler).message());
}

http::Response diskRefusedReply() {
  return http::plainError(http::Status::service_unavailable, make_error_code(StoreError::speicherfehler).message());
}

namespace {
std::uint64_t nameKey(std::string_view name) { return std::hash<std::string_view>{}(name); }
}  // namespace

std::uint64_t NameNumbers::firstCandidate(std::string_view name) const {
  const auto it = last_.find(nameKey(name));
  if (it == last_.end()) return 0;
  return it->second == kSeriesEnded ? kSeriesEnded : it->second + 1;
}

void NameNumbers::handedOut(std::string_view name, std::uint64_t number) { last_[nameKey(name)] = number; }

void NameNumbers::seriesEnded(std::string_view name) { last_[nameKey(name)] = kSeriesEnded; }

std::string rfc3339(Nanotime t) {
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{t - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (auto ns = hms.subseconds().count(); ns != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    std::string_view frac(buf, static_cast<std::size_t>(n));
    while (frac.back() == '0') frac.remove_suffix(1);
    out.append(frac);
  }
  out.push_back('Z');
  return out;
}

void writeEntry(http::JsonWriter& w, const fileEntry& e) {
  w.beginObject();
  w.key("name").value(e.Name);
  w.key("size").value(e.Size);
  w.key("modified").value(rfc3339(e.Modified));
  w.endObject();
}

std::string entriesJson(const std::vector<fileEntry>& entries) {
  http::JsonWriter w;
  w.beginArray();
  for (const auto& e : entries) writeEntry(w, e);
  w.endArray();
  return std::move(w).finish();
}

std::string safeName(std::string_view name) {
  const std::string_view base = lastElement(name);
  std::string out;
  out.reserve(base.size());
  for (std::size_t i = 0; i < base.size();) {
    const std::size_t start = i;
    const char32_t c = core::nextCodePoint(base, i);
    if (c == core::kBadUtf8) {
      core::appendUtf8(out, U'\uFFFD');
    } else if (replacedByUnderscore(c)) {
      out.push_back('_');
    } else {
      out.append(base.substr(start, i - start));
    }
  }
  if (out.empty() || out == "." || out == "..") return "datei";
  return out;
}

boost::system::result<std::string, std::error_code> publishUnique(TempFile& file, const std::string& dir,
                                                                  std::string_view name, NameNumbers& numbers) {
  // A name that reached the file calls cut short at a NUL would be another
  // name; refused before any attempt.
  if (name.find('\0') != std::string_view::npos) return std::make_error_code(std::errc::invalid_argument);
  auto attempt = [&](std::string candidate) -> boost::system::result<std::string, std::error_code> {
    if (const auto ec = file.publish(core::joinPath(dir, candidate))) return ec;
    return candidate;
  };
  const std::uint64_t first = numbers.firstCandidate(name);
  if (first != NameNumbers::kSeriesEnded) {
    for (std::uint64_t i = first; i <= first + kNumberedCollisions; ++i) {
      auto got = attempt(candidateName(name, numberedSuffix(i)));
      if (got) {
        numbers.handedOut(name, i);
        return got;
      }
      if (got.error() != std::errc::file_exists) return got.error();
    }
    numbers.seriesEnded(name);
  }
  // Time and random bits: only another upload of this name in the same
  // second that drew the same 32 bits could take it, so a few tries do.
  for (int tries = 0; tries < 4; ++tries) {
    auto got = attempt(candidateName(name, uniqueSuffix(chr::system_clock::now(), randomBits())));
    if (got || got.error() != std::errc::file_exists) return got;
  }
  return std::make_error_code(std::errc::file_exists);
}

namespace {

// The request body as the reader sees it: what has been read and not yet
// consumed lies in buf[begin, end).
struct ReadWindow {
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  std::size_t begin = 0;
  std::size_t end = 0;
  bool eof = false;

  std::span<char> pending() { return {buf.get() + begin, end - begin}; }
};

// Moves the unconsumed bytes to the front and reads more behind them.
// False when the body cannot be read, or the window is full (which cannot
// happen: the reader holds back far less than the window).
boost::asio::awaitable<bool> refill(http::BodySource& body, ReadWindow& w) {
  if (w.begin > 0) {
    std::memmove(w.buf.get(), w.buf.get() + w.begin, w.end - w.begin);
    w.end -= w.begin;
    w.begin = 0;
  }
  if (w.end == kReadBuffer) co_return false;
  const auto n = co_await body.read({w.buf.get() + w.end, kReadBuffer - w.end});
  if (!n) co_return false;
  if (*n == 0) w.eof = true;
  w.end += *n;
  co_return true;
}

// Opens the file a part's data goes into until the part is complete. The
// name it will be stored under is settled then; a NUL in it is refused here,
// before any data is read, like a file that cannot be created.
std::unique_ptr<PartFile> startPart(const std::string& dir, const std::string& sent, TempKind temp,
                                    core::InflightFiles& inflight) {
  std::string name = storedForm(safeName(sent));
  if (name.find('\0') != std::string::npos) return nullptr;
  auto data = openTemp(dir, temp);
  if (!data) return nullptr;
  return std::make_unique<PartFile>(std::move(name), std::move(*data), inflight);
}

// Counts a part that finish() has published and keeps only the newest
// options.keep entries, so memory does not grow with the number of parts.
void countPart(fileEntry entry, SaveOutcome& out, const SaveOptions& options) {
  ++out.count;
  if (options.onStored) options.onStored(entry);
  if (options.keep == 0) return;
  if (out.saved.size() == options.keep) out.saved.erase(out.saved.begin());
  out.saved.push_back(std::move(entry));
}

// The boundary of a multipart request whose target folder exists or could
// be made; otherwise why the request cannot be stored.
std::variant<std::string, StoreError> formBoundary(const http::Request& r, const std::string& dir) {
  if (core::makeDirs(dir, 0755)) return StoreError::speicherfehler;
  const auto contentType = r.headers[http::Field::content_type];
  auto boundary = http::multipartBoundary(std::string_view(contentType.data(), contentType.size()));
  if (!boundary) return StoreError::keinMultipart;
  return std::move(*boundary);
}

// The announced body length, when the request has one.
std::optional<std::uint64_t> contentLength(const http::Request& r) {
  const auto text = r.headers[http::Field::content_length];
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Whether dir's file system (or the open file's) keeps the floor after
// `bytes` and `inodes` more. A file system that cannot tell is let be.
bool roomFor(const std::optional<DiskSpace>& space, std::uint64_t bytes, std::uint64_t inodes,
             const DiskFloor& floor) {
  return !space || keepsFloor(*space, bytes, inodes, floor);
}

// What one job on a part's file came to.
enum class DiskStep { done, floorReached, failed };

}  // namespace

// g++ 12 inlines asio's frame allocation (aligned operator new, then the
// frame's own operator delete on the same block) into this coroutine and
// takes the pair for a mismatch; the two are asio's matched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<SaveOutcome> saveMultipart(http::Request& r, const std::string& dir,
                                                  core::InflightFiles& inflight, SaveOptions options) {
  SaveOutcome out;
  core::BlockingPool* const disk = options.disk;
  // Refused before a byte is read when the announced body alone would
  // cross the floor.
  auto prepare = [&]() -> std::variant<std::string, StoreError> {
    auto boundary = formBoundary(r, dir);
    if (std::holds_alternative<StoreError>(boundary)) return boundary;
    if (const auto length = contentLength(r); length && !roomFor(diskSpace(dir), *length, 0, options.floor)) {
      return StoreError::speicherVoll;
    }
    return boundary;
  };
  auto prepared = co_await core::runBlocking(disk, prepare);
  if (!prepared) {
    out.error = StoreError::speicherfehler;
    co_return out;
  }
  if (auto* refused = std::get_if<StoreError>(&*prepared)) {
    out.error = *refused;
    co_return out;
  }

  http::MultipartReader reader(std::get<std::string>(*prepared));
  ReadWindow window;
  std::unique_ptr<PartFile> file;  // set while a named part is being copied
  NameNumbers numbers;
  std::size_t parts = 0;
  std::size_t uncheckedBytes = 0;  // written since the floor was last looked at
  std::optional<StoreError> stop;  // why no further part is read

  while (!stop) {
    const auto step = reader.put(window.pending(), window.eof);
    window.begin += step.consumed;
    bool ok = true;
    switch (step.event) {
      case http::MultipartReader::Event::needMore:
        ok = co_await refill(*r.body, window);
        break;
      case http::MultipartReader::Event::partBegin: {
        if (++parts > kMaxParts) {
          stop = StoreError::zuVieleDateien;
          break;
        }
        const std::string sent = http::partFileName(reader.header());
        if (sent.empty()) break;  // a plain form field: read past it
        // Opening and publishing a part stay on this thread: they touch
        // the folder, not the device's write path, and a form of ten
        // thousand empty files would otherwise pay two hand-offs each.
        // The data, which a slow target makes wait, goes to the pool.
        if (!roomFor(diskSpace(dir), 0, 1, options.floor)) {
          stop = StoreError::speicherVoll;
          break;
        }
        if (options.onPartBegun) options.onPartBegun(sent);
        std::unique_ptr<PartFile> opened = startPart(dir, sent, options.temp, inflight);
        if (!opened) {
          stop = StoreError::speicherfehler;
          break;
        }
        file = std::move(opened);
        ok = !inflight.closed();  // the process is quitting
        break;
      }
      case http::MultipartReader::Event::data: {
        if (!file) break;
        uncheckedBytes += step.data.size();
        const bool checkFloor = uncheckedBytes >= kFloorCheckBytes;
        if (checkFloor) uncheckedBytes = 0;
        if (inflight.closed()) {
          ok = false;
          break;
        }
        auto write = [&] {
          if (checkFloor && !roomFor(diskSpace(file->fd()), step.data.size(), 0, options.floor)) {
            return DiskStep::floorReached;
          }
          return file->write(step.data, options.writeDelay) ? DiskStep::done : DiskStep::failed;
        };
        const auto written = co_await core::runBlocking(disk, write);
        if (written && *written == DiskStep::floorReached) {
          stop = StoreError::speicherVoll;
          break;
        }
        ok = written && *written == DiskStep::done;
        break;
      }
      case http::MultipartReader::Event::partEnd: {
        if (!file) break;
        auto published = file->finish(dir, numbers);
        // Not published: `file` stays set, so the failure counts as one
        // inside a file's data.
        ok = published.has_value();
        if (!ok) break;
        file.reset();
        countPart(std::move(*published), out, options);
        break;
      }
      case http::MultipartReader::Event::finished:
        co_return out;
      case http::MultipartReader::Event::failed:
        ok = false;
        break;
    }
    // A failure inside a file's data is a failed copy; anywhere else the
    // next part could not be read.
    if (!ok) stop = file ? StoreError::schreibfehler : StoreError::lesefehler;
  }
  if (file) {
    // Closing and unlinking a part on a slow target blocks as a write does.
    auto drop = [&] { file.reset(); };
    co_await core::runBlocking(disk, drop);
  }
  out.error = *stop;
  co_return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::vector<fileEntry> listDir(const std::string& dir) {
  std::vector<fileEntry> out;
  const auto cdir = core::sysPath(dir);
  if (!cdir) return out;
  DIR* d = ::opendir(*cdir);
  if (!d) return out;
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name.empty() || name.front() == '.') continue;
    if (ent->d_type == DT_DIR) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;  // file systems that report DT_UNKNOWN
    out.push_back(fileEntry{std::string(name), st.st_size, mtimeOf(st)});
  }
  std::sort(out.begin(), out.end(),
            [](const fileEntry& a, const fileEntry& b) { return a.Modified > b.Modified; });
  return out;
}

OutboxName outboxFilePath(const std::string& dir, std::string_view rawName) {
  OutboxName out;
  out.name = safeName(rawName);
  if (out.name.empty() || out.name != rawName || out.name.starts_with(kTempPrefix)) return out;
  out.path = core::joinPath(dir, out.name);
  const auto cpath = core::sysPath(out.path);
  struct stat st;
  if (!cpath || ::stat(*cpath, &st) != 0 || S_ISDIR(st.st_mode)) return out;
  out.ok = true;
  return out;
}

}  // namespace flitz::transfer
