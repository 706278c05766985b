/*
 * Maps file name extensions to MIME types. The process table is built from the system's file by
 * parseMimeTypes, then filled up with the built-in entries. Keys are lower case without the dot,
 * so both parsing and lookup lower the extension first. fileExtension returns the dot as well,
 * which is the form mimeTypeByExtension expects.
 */
#include "http/mime_types.hpp"

#include <fstream>
#include <sstream>

#include "core/ascii.hpp"

namespace flitz::http {

using core::asciiLower;

namespace {

constexpr const char* kSystemTable = "/etc/mime.types";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

MimeTable loadProcessTable() {
  MimeTable table;
  std::ifstream in(kSystemTable, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    table = parseMimeTypes(text.str());
  }
  // emplace leaves an existing key alone, so the system's entry wins and the built-in ones only
  // fill gaps. Without a readable file the built-in table is all there is.
  for (const auto& [ext, type] : builtinMimeTypes()) table.emplace(ext, type);
  return table;
}

}  // namespace

MimeTable parseMimeTypes(std::string_view text) {
  MimeTable table;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    std::string type;
    while (!line.empty()) {
      while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
      std::size_t end = 0;
      while (end < line.size() && !isBlank(line[end])) ++end;
      std::string_view word = line.substr(0, end);
      line.remove_prefix(end);
      if (word.empty()) break;
      if (type.empty()) {
        // The first word must be a type with a slash, or the whole line is skipped.
        if (word.find('/') == std::string_view::npos) break;
        type = std::string(word);
        continue;
      }
      if (word.front() == '.') word.remove_prefix(1);
      // The first line to name an extension keeps it; later ones change nothing.
      if (!word.empty()) table.emplace(lower(word), type);
    }
  }
  return table;
}

const MimeTable& builtinMimeTypes() {
  static const MimeTable table = {
      {"avif", "image/avif"},       {"css", "text/css"},
      {"gif", "image/gif"},         {"heic", "image/heic"},
      {"htm", "text/html"},         {"html", "text/html"},
      {"jpeg", "image/jpeg"},       {"jpg", "image/jpeg"},
      {"js", "text/javascript"},    {"json", "application/json"},
      {"m4a", "audio/mp4"},         {"mjs", "text/javascript"},
      {"mov", "video/quicktime"},   {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},         {"pdf", "application/pdf"},
      {"png", "image/png"},         {"svg", "image/svg+xml"},
      {"txt", "text/plain"},        {"wasm", "application/wasm"},
      {"webm", "video/webm"},       {"webp", "image/webp"},
      {"xml", "text/xml"},          {"zip", "application/zip"},
  };
  return table;
}

std::string mimeTypeByExtension(const MimeTable& table, std::string_view ext) {
  if (ext.size() < 2 || ext.front() != '.') return {};
  auto it = table.find(lower(ext.substr(1)));
  if (it == table.end()) return {};
  std::string type = it->second;
  // "text/html" becomes "text/html; charset=utf-8"; a type that already carries a parameter stays
  // as it is.
  if (lower(type).starts_with("text/") && type.find(';') == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

std::string mimeTypeByExtension(std::string_view ext) {
  // Loaded once, on the first call, so later edits to the system's file have no effect on a
  // running process.
  static const MimeTable table = loadProcessTable();
  return mimeTypeByExtension(table, ext);
}

std::string_view fileExtension(std::string_view name) {
  // Searching from the end, "a.tar.gz" gives ".gz"; the slash stops "dir.d/file" from giving
  // ".d/file".
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace flitz::http
