// Content sniffing: a media type from the first bytes of a resource, for
// files whose name says nothing about their type.
//
// Implements the WHATWG MIME Sniffing Standard, "identifying a resource with
// an unknown MIME type" with the sniff-scriptable flag set, in this order:
//   1. HTML tags (leading white space skipped, letters in any case, the tag
//      followed by a blank or ">"), "<?xml", "%PDF-";
//   2. "%!PS-Adobe-" and the UTF-16BE/UTF-16LE/UTF-8 byte-order marks;
//   3. image signatures (ICO/CUR, BMP, GIF, WebP, PNG, JPEG);
//   4. audio/video signatures (AIFF, MP3 with ID3, Ogg, MIDI, AVI, WAVE,
//      the MP4 "ftyp" box walk, the WebM EBML DocType walk);
//   5. archives (gzip, zip, RAR 4 and 5);
//   6. "text/plain; charset=utf-8" when no byte is a binary data byte
//      (00-08, 0B, 0E-1A, 1C-1F), else "application/octet-stream".
// Deviations from the standard: text types carry a charset parameter, and RAR
// uses the real "Rar!" signature (the standard's table has "Rar " with a
// blank, which no RAR file starts with). MP3 frames without an ID3 tag are
// not recognised.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace flitz::http {

// Bytes that the algorithm looks at; callers need not read more.
inline constexpr std::size_t kSniffLength = 512;

// Never fails; an empty input is "text/plain; charset=utf-8". Bytes past
// kSniffLength are ignored.
std::string sniffContentType(std::string_view head);

}  // namespace flitz::http
