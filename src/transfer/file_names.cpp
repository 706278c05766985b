/*
 * Turns a client's name into one fit for the disk, finds a free variant of it for a finished
 * upload, and checks names asked of the outbox. publishUnique tries one candidate after another
 * and lets the publishing itself tell whether a name is taken, while NameNumbers carries the
 * reached number from one part of a request to the next. outboxFilePath uses safeName as a test: a
 * name it would change is refused.
 */
#include "transfer/file_names.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "transfer/stored_name.hpp"

namespace flitz::transfer {
namespace {

// Last element of a "/"-separated name; "" gives "." and "///" gives "/".
std::string_view lastElement(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // Only a name made of slashes alone gets here as "/"; safeName then turns it into "_". Otherwise
  // "a/b//" has become "a/b" and gives "b".
  if (name == "/") return name;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name;
}

// The backslash is replaced, not treated as a separator: "C:\a.txt" becomes "C__a.txt".
bool replacedByUnderscore(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<':
    case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

// std::hash is only sure to repeat within one run of the program, so these keys must not be
// stored.
std::uint64_t nameKey(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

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

std::uint64_t NameNumbers::firstCandidate(std::string_view name) const {
  const auto it = last_.find(nameKey(name));
  if (it == last_.end()) return 0;
  // kSeriesEnded is UINT64_MAX; adding 1 would wrap to 0 and start the whole series again.
  return it->second == kSeriesEnded ? kSeriesEnded : it->second + 1;
}

void NameNumbers::handedOut(std::string_view name, std::uint64_t number) { last_[nameKey(name)] = number; }

void NameNumbers::seriesEnded(std::string_view name) { last_[nameKey(name)] = kSeriesEnded; }

Result<std::string> publishUnique(TempFile& file, const std::string& dir, std::string_view name,
                                  NameNumbers& numbers) {
  // A name that reached the file calls cut short at a NUL would be another
  // name; refused before any attempt.
  if (name.find('\0') != std::string_view::npos) return std::make_error_code(std::errc::invalid_argument);
  auto attempt = [&](std::string candidate) -> Result<std::string> {
    if (const auto ec = file.publish(core::joinPath(dir, candidate))) return ec;
    return candidate;
  };
  const std::uint64_t first = numbers.firstCandidate(name);
  if (first != NameNumbers::kSeriesEnded) {
    // Both ends count: a new name tries 0 to 100, and one that last got 7 tries 8 to 108.
    for (std::uint64_t i = first; i <= first + kNumberedCollisions; ++i) {
      auto got = attempt(candidateName(name, numberedSuffix(i)));
      if (got) {
        numbers.handedOut(name, i);
        return got;
      }
      // Only a taken name is worth another number; any other error would meet the next candidate
      // as well.
      if (got.error() != std::errc::file_exists) return got.error();
    }
    // Later parts with this name skip the numbers altogether. The unique names below are not
    // recorded, so the mark stays.
    numbers.seriesEnded(name);
  }
  // Time and random bits: only another upload of this name in the same
  // second that drew the same 32 bits could take it, so a few tries do.
  for (int tries = 0; tries < 4; ++tries) {
    auto got = attempt(candidateName(name, uniqueSuffix(std::chrono::system_clock::now(), randomBits())));
    // Success and every error but a taken name end the search; otherwise the next try draws a
    // fresh time and fresh bits.
    if (got || got.error() != std::errc::file_exists) return got;
  }
  return std::make_error_code(std::errc::file_exists);
}

OutboxName outboxFilePath(const std::string& dir, std::string_view rawName) {
  OutboxName out;
  out.name = safeName(rawName);
  // "a/b" is refused because its safeName is "b". A name that passes therefore holds no slash and
  // is not "..", so the joined path stays directly in dir.
  if (out.name.empty() || out.name != rawName || out.name.starts_with(kTempPrefix)) return out;
  out.path = core::joinPath(dir, out.name);
  const auto cpath = core::sysPath(out.path);
  struct stat st;
  // name and path may already be filled when this refuses, so callers must go by ok, which is set
  // only after every check.
  if (!cpath || ::stat(*cpath, &st) != 0 || S_ISDIR(st.st_mode)) return out;
  out.ok = true;
  return out;
}

}  // namespace flitz::transfer
