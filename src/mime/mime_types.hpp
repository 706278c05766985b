// Media types by file extension.
//
// The table is the system's own (/etc/mime.types on Linux and the BSDs),
// read once on first use, over a small built-in table that answers for the
// common types when the system lacks the file or one of the entries.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace flitz::mime {

// Lower-case extension without the dot ("pdf") -> media type as written.
using MimeTable = std::unordered_map<std::string, std::string>;

// Parses the mime.types format: one media type per line followed by its
// extensions, separated by blanks or tabs; "#" starts a comment. When two
// lines name the same extension the first one wins. Malformed lines (a
// type without a "/") are skipped. Extensions are stored lower-case.
MimeTable parseMimeTypes(std::string_view text);

// The built-in entries (html, css, js, json, pdf, png, jpeg, ...).
const MimeTable& builtinMimeTypes();

// Looks `ext` up in `table`. `ext` is the file name's extension with its dot
// (".PDF"); letter case does not matter, as in common servers, because
// cameras and Windows tools write upper-case extensions. Gives "" for an
// empty or unknown extension. A text/* type without parameters gets
// "; charset=utf-8" so browsers do not guess a legacy encoding.
std::string mimeTypeByExtension(const MimeTable& table, std::string_view ext);

// The same against the process-wide table: the system file over the
// built-in table. Loading happens once; safe to call from any thread.
std::string mimeTypeByExtension(std::string_view ext);

// The extension of a file name as mimeTypeByExtension wants it: from the
// last "." to the end, or "" when the name has no dot.
std::string_view fileExtension(std::string_view name);

}  // namespace flitz::mime
