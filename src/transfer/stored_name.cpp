/*
 * Builds file names from parts. candidateName joins a base, a suffix and the extension, and has
 * cutAtCodePoint shorten the base alone; numberedSuffix and uniqueSuffix produce text for that
 * suffix. storedForm can add a byte without checking the length, so its result may still need
 * fitting.
 */
#include "transfer/stored_name.hpp"

#include <cstdio>

#include "mime/mime_types.hpp"
#include "transfer/temp_file.hpp"

namespace flitz::transfer {

std::string_view cutAtCodePoint(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Continuation bytes (10xxxxxx) belong to the code point before them.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string storedForm(std::string_view safeName) {
  std::string out;
  // Appended, not "_" + name: g++ 12 takes the insert at the front of the
  // latter for an overlapping copy of 2^63 bytes (-Wrestrict).
  if (safeName.starts_with(kTempPrefix)) out.push_back('_');
  out.append(safeName);
  return out;
}

std::string candidateName(std::string_view name, std::string_view suffix) {
  std::string_view ext = mime::fileExtension(name);
  if (ext.size() > kExtensionMax) ext = {};
  const std::string_view base = name.substr(0, name.size() - ext.size());
  const std::size_t fixed = suffix.size() + ext.size();
  // The test keeps the unsigned subtraction from wrapping. With " (1)" and ".jpg" the base gets
  // 255 - 8 = 247 bytes.
  const std::size_t room = fixed < kNameMax ? kNameMax - fixed : 0;
  std::string out(cutAtCodePoint(base, room));
  out.append(suffix).append(ext);
  return out;
}

std::string numberedSuffix(std::uint64_t n) {
  if (n == 0) return {};
  return " (" + std::to_string(n) + ")";
}

std::string uniqueSuffix(std::chrono::system_clock::time_point now, std::uint64_t random) {
  namespace chr = std::chrono;
  // floor rounds down before 1970 too, so the time of day is never negative.
  const auto secs = chr::floor<chr::seconds>(now);
  const auto day = chr::floor<chr::days>(secs);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{secs - day};
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, " (%04d%02u%02u-%02d%02d%02d-%08x)", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                              static_cast<int>(hms.seconds().count()),
                              static_cast<unsigned>(random & 0xFFFFFFFFu));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace flitz::transfer
