// How a safe name (file_names.hpp: safeName) becomes the name a file is
// stored under: fitted into one directory entry, kept out of the program's
// own temporary names, numbered on a collision, and given a name that
// cannot collide once a numbered series runs long.
//
// Pure functions on text; the search that tries the names on disk is
// publishUnique (file_names.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace flitz::transfer {

// The longest name one directory entry takes, in bytes (NAME_MAX on Linux
// file systems). Longer names are cut, never refused.
inline constexpr std::size_t kNameMax = 255;

// An extension longer than this is no extension worth keeping whole; the
// name is then cut like one without an extension.
inline constexpr std::size_t kExtensionMax = 32;

// The longest prefix of text of at most `limit` bytes that ends on a code
// point boundary, so a cut never leaves half a UTF-8 sequence behind.
std::string_view cutAtCodePoint(std::string_view text, std::size_t limit);

// The safe name as it may be stored: a name that begins with the prefix of
// the program's temporary files (kTempPrefix) gets a "_" in front, so the
// start-up sweep never takes a received file for a leftover of its own.
std::string storedForm(std::string_view safeName);

// base + suffix + ext, where `ext` is the part of `name` from its last "."
// (none when longer than kExtensionMax) and `base` the rest, cut at a code
// point boundary so the whole fits kNameMax. The suffix and the extension
// are never cut; an empty suffix gives the (fitted) name itself.
std::string candidateName(std::string_view name, std::string_view suffix);

// " (n)" for n ≥ 1, "" for 0: the ordinary numbering "Foto (1).jpg".
std::string numberedSuffix(std::uint64_t n);

// " (YYYYMMDD-HHMMSS-xxxxxxxx)": the UTC time and 32 random bits in hex,
// for a name whose numbered series is exhausted.
std::string uniqueSuffix(std::chrono::system_clock::time_point now, std::uint64_t random);

}  // namespace flitz::transfer
