/*
 * Turns a file name's extension into a media type. The first lookup without a table parses the
 * system file and adds the built-in entries beneath it; the merged map then serves for the rest of
 * the process. fileExtension cuts the extension off with its dot, and mimeTypeByExtension strips
 * that dot, folds the case and completes text types with a charset.
 */
#include "mime/mime_types.hpp"

#include "core/ascii.hpp"
#include "core/fs.hpp"

namespace flitz::mime {

namespace {

constexpr const char* kSystemTable = "/etc/mime.types";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

MimeTable loadProcessTable() {
  MimeTable table;
  // The system table is some tens of kilobytes; one far larger is read no
  // further and the built-in table serves alone.
  if (auto text = core::readWholeFile(kSystemTable, std::size_t{8} << 20)) table = parseMimeTypes(*text);
  // emplace leaves an existing key alone, so an entry from the system file wins and the built-in
  // one only fills a gap.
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
        // The first word must hold a slash; otherwise the rest of the line is dropped, extensions
        // included.
        if (word.find('/') == std::string_view::npos) break;
        type = std::string(word);
        continue;
      }
      if (word.front() == '.') word.remove_prefix(1);
      if (!word.empty()) table.emplace(core::asciiLowered(word), type);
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
  // A lone "." or an extension without its dot gives "". ".PDF" passes and is looked up as "pdf".
  if (ext.size() < 2 || ext.front() != '.') return {};
  auto it = table.find(core::asciiLowered(ext.substr(1)));
  if (it == table.end()) return {};
  std::string type = it->second;
  // Lowering serves the comparison only; the type keeps its spelling. One that already has a ";"
  // is returned unchanged, so it never gets a second charset.
  if (core::asciiLowered(type).starts_with("text/") && type.find(';') == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

std::string mimeTypeByExtension(std::string_view ext) {
  static const MimeTable table = loadProcessTable();
  return mimeTypeByExtension(table, ext);
}

std::string_view fileExtension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    // A slash ends the backward scan, so a dot in a directory name does not count: "a.d/readme"
    // gives "", "x.tar.gz" gives ".gz".
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace flitz::mime
