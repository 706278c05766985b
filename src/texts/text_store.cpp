/*
 * Keeps the texts in a locked list and turns that list to and from JSON. loadTexts reads and
 * decodes the file into the entries a TextStore can be built from, and the store numbers on from
 * the ids it finds there. Changes to the store touch memory alone; saveTexts makes them last by
 * copying the list out, encoding it and replacing the file. File and reply share one entry format
 * but differ in order.
 */
#include "texts/text_store.hpp"

#include <cstdio>

#include <algorithm>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/config.hpp"
#include "texts/text_body.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "http/json_writer.hpp"

namespace flitz::texts {

namespace {

namespace json = boost::json;

// A hundred texts of 64 KiB, each escaped at worst six bytes for one: a
// file larger than this was not written by this program.
constexpr std::size_t kFileMax = kTextsKept * kTextMaxEscaped;

// Writes the four keys decodeEntry insists on: a key renamed here alone would make the next load
// refuse the whole file. The id goes out signed, the one integer kind the decoder takes.
void writeEntry(http::JsonWriter& w, const TextEntry& e) {
  w.beginObject();
  w.key("id").value(static_cast<std::int64_t>(e.id));
  w.key("peer").value(e.peer);
  w.key("text").value(e.text);
  w.key("time").value(e.time);
  w.endObject();
}

std::optional<TextEntry> decodeEntry(const json::value& v) {
  const json::object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  const json::value* id = o->if_contains("id");
  const json::value* peer = o->if_contains("peer");
  const json::value* text = o->if_contains("text");
  const json::value* time = o->if_contains("time");
  if (id == nullptr || peer == nullptr || text == nullptr || time == nullptr) return std::nullopt;
  // Boost.JSON gives int64 only for whole numbers that fit it, so 1.5 or an id above INT64_MAX
  // fails here. Ids start at 1, so 0 is refused too.
  if (!id->is_int64() || id->as_int64() <= 0 || !peer->is_string() || !text->is_string() || !time->is_int64()) {
    return std::nullopt;
  }
  return TextEntry{.id = static_cast<std::uint64_t>(id->as_int64()),
                   .peer = std::string(peer->as_string()),
                   .text = std::string(text->as_string()),
                   .time = time->as_int64()};
}

}  // namespace

std::string encodeTexts(const std::vector<TextEntry>& entries) {
  http::JsonWriter w;
  w.beginArray();
  for (const TextEntry& e : entries) writeEntry(w, e);
  w.endArray();
  return std::move(w).finish();
}

std::optional<std::vector<TextEntry>> decodeTexts(std::string_view content) {
  json::error_code ec;
  const json::value v = json::parse(json::string_view(content.data(), content.size()), ec);
  if (ec || !v.is_array()) return std::nullopt;
  std::vector<TextEntry> out;
  for (const json::value& item : v.as_array()) {
    auto entry = decodeEntry(item);
    if (!entry) return std::nullopt;
    out.push_back(std::move(*entry));
  }
  // Oldest first means the surplus sits at the front: of 103 entries the first 3 go.
  if (out.size() > kTextsKept) out.erase(out.begin(), out.end() - kTextsKept);
  return out;
}

std::string textsReplyJson(const std::vector<TextEntry>& newestLast) {
  http::JsonWriter w;
  w.beginArray();
  for (auto it = newestLast.rbegin(); it != newestLast.rend(); ++it) writeEntry(w, *it);
  w.endArray();
  return std::move(w).finish();
}

TextStore::TextStore(std::vector<TextEntry> restored) : entries_(std::move(restored)) {
  // Looks for the highest id rather than the last, so the order in the file does not matter: 4, 9,
  // 7 gives 10. An empty list leaves nextId_ at 1.
  for (const TextEntry& e : entries_) nextId_ = std::max(nextId_, e.id + 1);
}

TextEntry TextStore::add(std::string peer, std::string text, std::int64_t time) {
  std::lock_guard lock(mu_);
  entries_.push_back({.id = nextId_++, .peer = std::move(peer), .text = std::move(text), .time = time});
  if (entries_.size() > kTextsKept) entries_.erase(entries_.begin(), entries_.end() - kTextsKept);
  // The caller's copy is made before the lock is released; a reference could dangle after another
  // thread's add or remove.
  return entries_.back();
}

bool TextStore::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const TextEntry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<TextEntry> TextStore::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::optional<std::string> textsFile() {
  auto dir = core::configDir();
  if (!dir) return std::nullopt;
  return core::joinPath(*dir, "texte.json");
}

std::vector<TextEntry> loadTexts(const std::string& path, const std::function<void(std::string_view)>& log) {
  auto content = core::readWholeFile(path, kFileMax);
  if (!content && content.error() == std::errc::no_such_file_or_directory) return {};
  if (content) {
    if (auto entries = decodeTexts(*content)) return std::move(*entries);
  }
  // Set aside rather than overwritten by the next save: what it held may
  // still be read by hand.
  const std::string aside = path + ".defekt";
  const bool moved = std::rename(path.c_str(), aside.c_str()) == 0;
  log("Textliste unlesbar, " + std::string(moved ? "beiseitegelegt als " + aside : "nicht verschiebbar: " + path) +
      " – es geht mit einer leeren Liste weiter");
  return {};
}

std::error_code saveTexts(const TextStore& store, const std::string& path) {
  static std::mutex saveMu;
  std::lock_guard lock(saveMu);
  // Without a slash rfind gives npos and this is the whole path; for a file directly under the
  // root it is empty. Neither case has a folder to create.
  const std::string slash = path.substr(0, path.rfind('/'));
  if (!slash.empty() && slash != path) {
    if (auto ec = core::makeDirs(slash, 0755)) return ec;
  }
  // entries() must run with saveMu held: a copy taken before the lock could be written after a
  // newer one and undo it on disk.
  return core::replaceFileAtomically(path, encodeTexts(store.entries()), 0600);
}

}  // namespace flitz::texts
