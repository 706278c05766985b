#include "desktop/notice.hpp"

#include <algorithm>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace flitz::desktop {

namespace {

// A name cut to kNoticeNameMax code points (bad bytes count as one each),
// then escaped (core::escapeControls): a name a phone chose must not break
// the notification's lines nor turn around how it reads ("rechnung" RLO
// "gpj.exe" showing as "rechnungexe.jpg"), and the bus takes only valid
// UTF-8. Cut first, so an escape is never cut in half.
std::string shownName(std::string_view name) {
  std::size_t i = 0;
  std::size_t points = 0;
  while (i < name.size()) {
    if (points == kNoticeNameMax) return core::escapeControls(name.substr(0, i)) + "…";
    core::nextCodePoint(name, i);
    ++points;
  }
  return core::escapeControls(name);
}

std::string nameList(std::size_t count, std::span<const std::string> names) {
  std::string out;
  const std::size_t shown = std::min({names.size(), count, kNoticeNamesShown});
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += shownName(names[i]);
  }
  if (shown > 0 && count > shown) out += ", …";
  return out;
}

std::string files(std::size_t count) { return std::to_string(count) + (count == 1 ? " Datei" : " Dateien"); }

}  // namespace

NoticeText noticeText(NoticeKind kind, std::size_t count, std::span<const std::string> names) {
  switch (kind) {
    case NoticeKind::received:
      return {"Flitzbox: " + files(count) + " empfangen", nameList(count, names)};
    case NoticeKind::pickedUp:
      if (count == 1 && !names.empty()) return {"Vom Handy abgeholt: " + shownName(names[0]), ""};
      return {"Vom Handy abgeholt: " + files(count), nameList(count, names)};
  }
  return {};
}

std::string bodyForServer(std::string_view body, bool serverReadsMarkup) {
  if (!serverReadsMarkup) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void NoticeBatch::add(std::string_view folder, std::span<const std::string> names, std::size_t count) {
  count_ += count;
  for (const std::string& name : names.first(std::min(names.size(), count))) {
    if (names_.size() < kNoticeNamesShown) names_.push_back(name);
    if (paths_.size() < kNoticeFilesSelected) paths_.push_back(core::joinPath(folder, name));
  }
}

Notice NoticeBatch::take() {
  Notice notice{noticeText(kind_, count_, names_), std::move(paths_)};
  count_ = 0;
  names_.clear();
  paths_.clear();
  return notice;
}

}  // namespace flitz::desktop
