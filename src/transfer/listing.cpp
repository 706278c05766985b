/*
 * Reads a folder into a list of entries and turns file times into text. listDir() takes each
 * entry's metadata through the open folder and converts its time with modifiedAt(); rfc3339()
 * later formats such a time. A folder that cannot be opened gives the same empty list as one
 * without files.
 */
#include "transfer/listing.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include "core/fs.hpp"

namespace flitz::transfer {

namespace chr = std::chrono;

std::string rfc3339(Nanotime t) {
  // Floor, not truncation, keeps the time of day non-negative before 1970: one second before the
  // epoch gives 1969-12-31T23:59:59Z.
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
    // Padded to nine digits so leading zeros count: 50000000 ns gives ".050000000", trimmed to
    // ".05". A nonzero fraction stops the trimming before the point.
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    std::string_view frac(buf, static_cast<std::size_t>(n));
    while (frac.back() == '0') frac.remove_suffix(1);
    out.append(frac);
  }
  out.push_back('Z');
  return out;
}

Nanotime modifiedAt(const struct stat& st) {
  return Nanotime{chr::seconds{st.st_mtim.tv_sec} + chr::nanoseconds{st.st_mtim.tv_nsec}};
}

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
    // An entry deleted since readdir fails here and is skipped.
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;  // file systems that report DT_UNKNOWN
    out.push_back(fileEntry{std::string(name), st.st_size, modifiedAt(st)});
  }
  // Entries with equal times come in no fixed order.
  std::sort(out.begin(), out.end(),
            [](const fileEntry& a, const fileEntry& b) { return a.Modified > b.Modified; });
  return out;
}

}  // namespace flitz::transfer
