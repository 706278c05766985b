// What a desktop notification says, and how landings are gathered into one.
//
// Pure: the texts and the batch bookkeeping depend only on their inputs, so
// a test checks every wording without a notification service. The worker
// that times the batches is in desktop/notifier.hpp, the D-Bus side in
// desktop/notify_dbus.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flitz::desktop {

// How many names a notification lists before it ends in "…".
inline constexpr std::size_t kNoticeNamesShown = 3;
// How many files one notification's action selects in the file manager; a
// hundred-file upload selects its first ones rather than building a message
// of unbounded size.
inline constexpr std::size_t kNoticeFilesSelected = 20;
// Longest name shown, in code points; longer ones are cut and end in "…".
// Every name shown goes through core::escapeControls (core/text.hpp): line
// breaks, control characters, bidi controls and bad bytes appear escaped
// ("\u202e"), never as what they do.
inline constexpr std::size_t kNoticeNameMax = 60;

enum class NoticeKind {
  received,  // files from the phone landed in the target folder
  pickedUp,  // the phone downloaded an outbox file whole
};

struct NoticeText {
  std::string summary;
  std::string body;
  friend bool operator==(const NoticeText&, const NoticeText&) = default;
};

// The texts for `count` files of which `names` are the first ones known
// (names may hold fewer than count, never more):
//   received: "Flitzbox: 1 Datei empfangen" / "Flitzbox: 3 Dateien empfangen",
//             body: up to three names, ", "-separated, then ", …" when
//             more files came than it names.
//   pickedUp: one file: "Vom Handy abgeholt: Bericht.pdf", empty body;
//             more: "Vom Handy abgeholt: 3 Dateien", body as above.
NoticeText noticeText(NoticeKind kind, std::size_t count, std::span<const std::string> names);

// The body as a server that declares "body-markup" reads it: &, < and >
// escaped (a file may well be called "a<b>.txt"); unchanged otherwise.
std::string bodyForServer(std::string_view body, bool serverReadsMarkup);

// One notification to show: its texts and the files its default action
// selects in the file manager (absolute paths, at most kNoticeFilesSelected).
// A text from the phone has no files but the whole text for its "Kopieren"
// action and, when it is a link, the URL for "Öffnen".
struct Notice {
  NoticeText text;
  std::vector<std::string> select;
  std::optional<std::string> copy = std::nullopt;
  std::optional<std::string> open = std::nullopt;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// Longest first line of a text shown, in code points; longer ones are cut
// and end in "…".
inline constexpr std::size_t kNoticeLineMax = 120;

// The notification for a text a phone sent: "Text vom Handy", the body its
// first line that is not blank, cut to kNoticeLineMax code points and then
// escaped (core::escapeControls) as names are; the whole text to copy; the
// URL to open when singleWebLink finds one.
Notice textNotice(std::string_view text);

// The text, white space trimmed at both ends, when it is one http or https
// URL: the scheme (any letter case) and "://" followed by at least one
// character, with no white space or control character anywhere. A page that
// lets the user open anything else (javascript:, file:, a custom scheme)
// would let the sender choose what runs. Pure.
std::optional<std::string> singleWebLink(std::string_view text);

// The landings of one kind since the last notification: one per upload
// request (or pickup), folded together while the notification waits.
class NoticeBatch {
 public:
  explicit NoticeBatch(NoticeKind kind) : kind_(kind) {}

  // `count` files landed in `folder`; `names` are the first of them (any
  // number; the batch keeps what it can show and select).
  void add(std::string_view folder, std::span<const std::string> names, std::size_t count);
  bool empty() const { return count_ == 0; }
  // The notification for everything added, and an empty batch again.
  Notice take();

 private:
  NoticeKind kind_;
  std::size_t count_ = 0;
  std::vector<std::string> names_;  // first kNoticeNamesShown
  std::vector<std::string> paths_;  // first kNoticeFilesSelected
};

}  // namespace flitz::desktop
