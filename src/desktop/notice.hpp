// What a desktop notification says, and how landings are gathered into one.
//
// Pure: the texts and the batch bookkeeping depend only on their inputs, so
// a test checks every wording without a notification service. The worker
// that times the batches is in desktop/notifier.hpp, the D-Bus side in
// desktop/notify_dbus.cpp.
#pragma once

#include <cstddef>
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
struct Notice {
  NoticeText text;
  std::vector<std::string> select;
  friend bool operator==(const Notice&, const Notice&) = default;
};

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
