// The texts phones sent: the newest kTextsKept, kept in memory and in a
// small JSON file so they survive a restart.
//
// The file "texte.json" lives in the per-user configuration folder under
// "Flitzbox" (beside config.json). Its content is one JSON array, oldest
// first, of {"id":<number>,"peer":"<address>","text":"...","time":<Unix
// seconds>}. It is replaced whole through a temporary file and a rename on
// every change, so a crash leaves the old list or the new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace flitz::texts {

inline constexpr std::size_t kTextsKept = 100;

struct TextEntry {
  std::uint64_t id = 0;  // unique within the file's lifetime, rising
  std::string peer;      // the sender's address as text ("192.168.1.20")
  std::string text;      // valid UTF-8
  std::int64_t time = 0;  // Unix seconds
  friend bool operator==(const TextEntry&, const TextEntry&) = default;
};

// The file's content for `entries` (oldest first). Pure.
std::string encodeTexts(const std::vector<TextEntry>& entries);

// Decodes the file's content; nothing when it is not an array of entries
// of the form above (a wrong type anywhere refuses the whole file: a file
// this program did not write is not half trusted). Keeps the newest
// kTextsKept. Pure.
std::optional<std::vector<TextEntry>> decodeTexts(std::string_view content);

// The list as a reply, newest first: [{"id","peer","text","time"}]. Pure.
std::string textsReplyJson(const std::vector<TextEntry>& newestLast);

// Thread-safe: one lock, held only while entries are copied in or out.
class TextStore {
 public:
  explicit TextStore(std::vector<TextEntry> restored = {});

  // Appends a text and drops the oldest beyond kTextsKept; gives its entry.
  TextEntry add(std::string peer, std::string text, std::int64_t time);
  // False when no entry has that id.
  bool remove(std::uint64_t id);
  // A copy, oldest first.
  std::vector<TextEntry> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<TextEntry> entries_;
  std::uint64_t nextId_ = 1;
};

// Per-user configuration folder + "Flitzbox/texte.json"; none without a
// home folder.
std::optional<std::string> textsFile();

// Reads `path` at start-up. A missing file is an empty list. A file that
// cannot be decoded is renamed to path + ".defekt" (replacing an older one)
// and an empty list used; `log` gets one line saying so. Blocks: call it
// before the listener runs or on the disk pool.
std::vector<TextEntry> loadTexts(const std::string& path, const std::function<void(std::string_view)>& log);

// Writes the store's current entries to `path` (folder created as needed).
// Saves are serialised by a lock of their own and each writes the entries
// as they are when it runs, so the last save to run writes the newest list
// whatever order the saves were queued in. Blocks: run it on the disk pool.
std::error_code saveTexts(const TextStore& store, const std::string& path);

}  // namespace flitz::texts
