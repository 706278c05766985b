/*
 * Turns file landings and phone texts into the wording, paths and actions of a notification.
 * NoticeBatch::add keeps a running total beside a bounded prefix of names and paths; take sends
 * total and names through noticeText and resets the batch. textNotice builds its notice directly
 * from one text, without a batch. NoticeBatch does no locking, so callers on several threads must
 * serialize add and take.
 */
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
std::string shownCut(std::string_view name, std::size_t max) {
  std::size_t i = 0;
  std::size_t points = 0;
  while (i < name.size()) {
    // Tested before the next code point is read, so a name of exactly max points leaves the loop
    // uncut: with max 60, 60 points get no "…", 61 do.
    if (points == max) return core::escapeControls(name.substr(0, i)) + "…";
    core::nextCodePoint(name, i);
    ++points;
  }
  return core::escapeControls(name);
}

std::string shownName(std::string_view name) { return shownCut(name, kNoticeNameMax); }

// The first line holding more than white space; lines end at \n or \r.
std::string_view firstLine(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view line = core::trimUnicodeSpace(text.substr(0, end));
    // "\r\n" counts as two line ends; the empty line between them is skipped like any blank one.
    if (!line.empty() || end == std::string_view::npos) return line;
    text.remove_prefix(end + 1);
  }
  return text;
}

// Folds only `s`, and only ASCII letters, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string nameList(std::size_t count, std::span<const std::string> names) {
  std::string out;
  const std::size_t shown = std::min({names.size(), count, kNoticeNamesShown});
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += shownName(names[i]);
  }
  // Five files with three names give "a, b, c, …"; with no names the body stays empty instead of a
  // lone ", …".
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

Notice textNotice(std::string_view text) {
  Notice notice;
  notice.text = {"Text vom Handy", shownCut(firstLine(text), kNoticeLineMax)};
  notice.copy = std::string(text);
  notice.open = singleWebLink(text);
  return notice;
}

std::optional<std::string> singleWebLink(std::string_view text) {
  const std::string_view t = core::trimUnicodeSpace(text);
  const std::size_t rest = startsWithNoCase(t, "https://") ? 8 : startsWithNoCase(t, "http://") ? 7 : 0;
  if (rest == 0 || t.size() == rest) return std::nullopt;
  std::size_t i = 0;
  while (i < t.size()) {
    const char32_t c = core::nextCodePoint(t, i);
    if (c == core::kBadUtf8 || c <= 0x20 || (c >= 0x7F && c <= 0x9F) || core::isUnicodeSpace(c) ||
        core::isBidiControl(c)) {
      return std::nullopt;
    }
  }
  return std::string(t);
}

std::string bodyForServer(std::string_view body, bool serverReadsMarkup) {
  if (!serverReadsMarkup) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    // Each input character is replaced once, so the "&" of an inserted entity is not escaped
    // again: "a<b" becomes "a&lt;b".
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
  // The full count is added even when fewer names come along, which keeps the total in the summary
  // right.
  count_ += count;
  for (const std::string& name : names.first(std::min(names.size(), count))) {
    if (names_.size() < kNoticeNamesShown) names_.push_back(name);
    if (paths_.size() < kNoticeFilesSelected) paths_.push_back(core::joinPath(folder, name));
  }
}

Notice NoticeBatch::take() {
  // The texts are built before the fields are reset, since noticeText reads names_ through a span.
  Notice notice{noticeText(kind_, count_, names_), std::move(paths_)};
  count_ = 0;
  names_.clear();
  paths_.clear();
  return notice;
}

}  // namespace flitz::desktop
