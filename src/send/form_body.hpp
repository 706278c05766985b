// The framing of the multipart form that `flitzbox senden` streams to
// "POST /outbox": the same form a browser sends for a file input named
// "files" (RFC 7578), built piece by piece so that file data never has to
// be held whole.
//
//   --B CRLF
//   Content-Disposition: form-data; name="files"; filename="<name>" CRLF
//   Content-Type: application/octet-stream CRLF
//   CRLF
//   <file bytes>
//   CRLF --B CRLF            (the next part's head begins with the CRLF)
//   ...
//   CRLF --B-- CRLF          (after the last part; "--B--" CRLF with none)
//
// Pure functions; no state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace flitz::send {

// A boundary from 16 random bytes: "----flitzbox" and 32 hex digits. RFC
// 2046 5.1.1 requires that it appear in no part; with 128 random bits a
// file holds it by chance with negligible odds, as with browsers' own.
std::string boundaryFrom(const std::array<std::uint8_t, 16>& random);

// The file name as the quoted filename parameter: the bytes as they are
// (UTF-8 stays UTF-8, as browsers send it), with '"', CR and LF written
// %22, %0D and %0A as the HTML form encoding does (RFC 7578 4.2 leaves the
// escaping to the sender; a line break would end the header), and '\'
// doubled because the reader treats a backslash before a special character
// as an escape.
std::string quotedFileName(std::string_view name);

// The head of one file part; `first` leaves out the CRLF that ends the
// previous part's data.
std::string partHead(std::string_view boundary, std::string_view fileName, bool first);

// The closing delimiter; `anyPart` adds the CRLF after the last data.
std::string closingDelimiter(std::string_view boundary, bool anyPart);

}  // namespace flitz::send
