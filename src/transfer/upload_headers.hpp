// The header values of the resumable upload route ("/api/uploads"), read
// as structured fields (RFC 8941) the way the resumable-upload draft and
// RFC 9530 write them. Pure functions on text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace flitz::transfer {

// "Upload-Offset: 1234": a non-negative sf-integer (at most 15 digits, no
// sign, no fraction), blanks around it allowed; none for anything else.
std::optional<std::uint64_t> parseUploadOffset(std::string_view value);

// What "Content-Digest" asks to be checked.
struct DigestRequest {
  bool wellFormed = true;
  // The CRC32C the body must have, when the client sent one.
  std::optional<std::uint32_t> crc32c;
  // The SHA-256 the body must have, when the client sent one.
  std::optional<std::array<std::uint8_t, 32>> sha256;
};

// A dictionary of byte sequences, "crc32c=:AAAAAA==:, sha-256=:…:".
// crc32c must decode to exactly 4 bytes (network byte order), sha-256 to
// exactly 32. Other algorithms are ignored as RFC 9530 lets a receiver
// ignore algorithms it does not support. A member that is not key=:base64:
// (parameters after ";" allowed) makes the whole value ill-formed.
DigestRequest parseContentDigest(std::string_view value);

// Whether a Content-Type is application/partial-upload (case-insensitive,
// parameters ignored).
bool isPartialUpload(std::string_view contentType);

// The sf-boolean of Upload-Complete.
inline std::string_view completeValue(bool complete) { return complete ? "?1" : "?0"; }

}  // namespace flitz::transfer
