// Desktop notifications for files that landed or were picked up.
//
// NoticeWorker is the timing: one long-lived thread that shows a
// notification per landing, coalescing like the receipt sound (a landing
// while a notification is due, or less than `minGap` after the last one, is
// folded into the next). What it shows comes from NoticeBatch
// (desktop/notice.hpp); how it is shown is the `show` callable:
// desktopNotifications() on a desktop session, a recorder in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/notice.hpp"

namespace flitz::desktop {

class NoticeWorker {
 public:
  // When no thread can be started, every landing is dropped: nothing is
  // shown, nothing else changes.
  explicit NoticeWorker(std::function<void(const Notice&)> show,
                        std::chrono::steady_clock::duration minGap = std::chrono::seconds(1));
  ~NoticeWorker();
  NoticeWorker(const NoticeWorker&) = delete;
  NoticeWorker& operator=(const NoticeWorker&) = delete;

  // One upload request stored `count` files in `folder`; `names` are the
  // first of them. Never waits for a notification and cannot fail.
  void received(std::string_view folder, std::span<const std::string> names, std::size_t count) noexcept;
  // The phone downloaded folder/name whole.
  void pickedUp(std::string_view folder, std::string_view name) noexcept;
  // A phone sent `text`: one notification of its own (textNotice), never
  // folded into another, since each has its own "Kopieren". At most
  // kTextsWaiting wait; beyond that the oldest waiting one is dropped.
  void text(std::string_view text) noexcept;
  static constexpr std::size_t kTextsWaiting = 20;

 private:
  void run();

  std::function<void(const Notice&)> show_;
  const std::chrono::steady_clock::duration minGap_;
  std::mutex mu_;
  std::condition_variable wake_;
  NoticeBatch received_{NoticeKind::received};
  NoticeBatch pickedUp_{NoticeKind::pickedUp};
  std::deque<Notice> texts_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// Shows notices through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). The notification's
// default action selects its files in the file manager
// (org.freedesktop.FileManager1.ShowItems) or, without one, opens their
// folder (folderCommand in desktop/platform.hpp). A missing or failing
// service is logged once ("Keine Desktop-Benachrichtigungen: …") and
// otherwise ignored. A notice with `copy` gets the action "Kopieren", which
// hands the text to tray::copyToClipboard on the click (never before: a
// LAN peer must not choose what the user pastes next), and one with `open`
// the action "Öffnen", which opens the URL with the desktop's URL handler
// (browserCommand, its argument never read by a shell).
//
// Needs a running desktop loop: the action signals are handled on the main
// thread's GLib loop (the tray's). Call only once the tray runs; null on a
// build without GIO. The callable may be called from one thread at a time.
std::function<void(const Notice&)> desktopNotifications();

}  // namespace flitz::desktop
