#include "transfer/multipart_store.hpp"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <thread>
#include <variant>

#include "core/fs.hpp"
#include "mime/multipart.hpp"
#include "transfer/file_names.hpp"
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
      e.Modified = modifiedAt(st);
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

// The boundary of a multipart body whose target folder exists or could be
// made; otherwise why the body cannot be stored.
std::variant<std::string, StoreError> formBoundary(std::string_view contentType, const std::string& dir) {
  if (core::makeDirs(dir, 0755)) return StoreError::speicherfehler;
  auto boundary = mime::multipartBoundary(contentType);
  if (!boundary) return StoreError::keinMultipart;
  return std::move(*boundary);
}

// Whether dir's file system (or the open file's) keeps the floor after
// `bytes` and `inodes` more. A file system that cannot tell is let be.
bool roomFor(const std::optional<DiskSpace>& space, std::uint64_t bytes, std::uint64_t inodes,
             const DiskFloor& floor) {
  return !space || keepsFloor(*space, bytes, inodes, floor);
}

// What one job on a part's file came to.
enum class DiskStep { done, floorReached, failed };

// One upload between the reader's events. A handler of an event answers
// false when the body can be read no further (the loop then decides
// between lesefehler and schreibfehler by whether a file is open) and sets
// `stop` for a refusal of its own.
struct StoreRun {
  const std::string& dir;
  core::InflightFiles& inflight;
  const SaveOptions& options;
  SaveOutcome out;
  ReadWindow window;
  std::unique_ptr<PartFile> file;  // set while a named part is being copied
  NameNumbers numbers;
  std::size_t parts = 0;
  std::size_t uncheckedBytes = 0;  // written since the floor was last looked at
  std::optional<StoreError> stop;  // why no further part is read
};

// Moves the unconsumed bytes to the front and reads more behind them.
// False when the body cannot be read, or the window is full (which cannot
// happen: the reader holds back far less than the window).
boost::asio::awaitable<bool> refill(FormBody& body, ReadWindow& w) {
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

bool beginPart(StoreRun& run, const mime::PartHeader& header) {
  if (++run.parts > kMaxParts) {
    run.stop = StoreError::zuVieleDateien;
    return true;
  }
  const std::string sent = mime::partFileName(header);
  if (sent.empty()) return true;  // a plain form field: read past it
  // Opening and publishing a part stay on this thread: they touch the
  // folder, not the device's write path, and a form of ten thousand empty
  // files would otherwise pay two hand-offs each. The data, which a slow
  // target makes wait, goes to the pool.
  if (!roomFor(diskSpace(run.dir), 0, 1, run.options.floor)) {
    run.stop = StoreError::speicherVoll;
    return true;
  }
  if (run.options.onPartBegun) run.options.onPartBegun(sent);
  std::unique_ptr<PartFile> opened = startPart(run.dir, sent, run.options.temp, run.inflight);
  if (!opened) {
    run.stop = StoreError::speicherfehler;
    return true;
  }
  run.file = std::move(opened);
  return !run.inflight.closed();  // the process is quitting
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

bool endPart(StoreRun& run) {
  if (!run.file) return true;
  auto published = run.file->finish(run.dir, run.numbers);
  // Not published: `file` stays set, so the failure counts as one inside a
  // file's data.
  if (!published) return false;
  run.file.reset();
  countPart(std::move(*published), run.out, run.options);
  return true;
}

}  // namespace

// g++ 12 inlines asio's frame allocation (aligned operator new, then the
// frame's own operator delete on the same block) into these coroutines and
// takes the pair for a mismatch; the two are asio's matched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {

core::JobInfo stepOf(const SaveOptions& options, std::string_view what) {
  core::JobInfo job = options.job;
  job.what = what;
  return job;
}

boost::asio::awaitable<bool> writeData(StoreRun& run, std::span<const char> data) {
  if (!run.file) co_return true;
  run.uncheckedBytes += data.size();
  const bool checkFloor = run.uncheckedBytes >= kFloorCheckBytes;
  if (checkFloor) run.uncheckedBytes = 0;
  if (run.inflight.closed()) co_return false;
  PartFile& file = *run.file;
  const SaveOptions& options = run.options;
  auto write = [&] {
    if (checkFloor && !roomFor(diskSpace(file.fd()), data.size(), 0, options.floor)) {
      return DiskStep::floorReached;
    }
    return file.write(data, options.writeDelay) ? DiskStep::done : DiskStep::failed;
  };
  const auto written = co_await core::runBlocking(options.disk, stepOf(options, "Upload: schreiben"), write);
  if (written && *written == DiskStep::floorReached) {
    run.stop = StoreError::speicherVoll;
    co_return true;
  }
  co_return written && *written == DiskStep::done;
}

// The boundary, or why nothing is read: refused before a byte is read when
// the announced body alone would cross the floor.
boost::asio::awaitable<std::variant<std::string, StoreError>> prepare(const FormBody& body, const std::string& dir,
                                                                      const SaveOptions& options) {
  auto check = [&]() -> std::variant<std::string, StoreError> {
    auto boundary = formBoundary(body.contentType, dir);
    if (std::holds_alternative<StoreError>(boundary)) return boundary;
    if (body.length && !roomFor(diskSpace(dir), *body.length, 0, options.floor)) return StoreError::speicherVoll;
    return boundary;
  };
  auto checked = co_await core::runBlocking(options.disk, stepOf(options, "Upload: vorbereiten"), check);
  if (!checked) co_return StoreError::speicherfehler;
  co_return std::move(*checked);
}

}  // namespace

boost::asio::awaitable<SaveOutcome> saveMultipart(FormBody body, const std::string& dir, core::InflightFiles& inflight,
                                                  SaveOptions options) {
  StoreRun run{.dir = dir, .inflight = inflight, .options = options};
  auto prepared = co_await prepare(body, dir, options);
  if (auto* refused = std::get_if<StoreError>(&prepared)) {
    run.out.error = *refused;
    co_return std::move(run.out);
  }
  mime::MultipartReader reader(std::get<std::string>(prepared));
  while (!run.stop) {
    const auto step = reader.put(run.window.pending(), run.window.eof);
    run.window.begin += step.consumed;
    bool ok = true;
    switch (step.event) {
      case mime::MultipartReader::Event::needMore: ok = co_await refill(body, run.window); break;
      case mime::MultipartReader::Event::partBegin: ok = beginPart(run, reader.header()); break;
      case mime::MultipartReader::Event::data: ok = co_await writeData(run, step.data); break;
      case mime::MultipartReader::Event::partEnd: ok = endPart(run); break;
      case mime::MultipartReader::Event::finished: co_return std::move(run.out);
      case mime::MultipartReader::Event::failed: ok = false; break;
    }
    // A failure inside a file's data is a failed copy; anywhere else the
    // next part could not be read.
    if (!ok) run.stop = run.file ? StoreError::schreibfehler : StoreError::lesefehler;
  }
  if (run.file) {
    // Closing and unlinking a part on a slow target blocks as a write does.
    auto drop = [&] { run.file.reset(); };
    co_await core::runBlocking(options.disk, stepOf(options, "Upload: abbrechen"), drop);
  }
  run.out.error = *run.stop;
  co_return std::move(run.out);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace flitz::transfer
