/*
 * Turns header text into values, or into a refusal, without keeping any state. The digest parser
 * splits its value at commas, checks the key of each member and passes the text between the colons
 * to the base64 decoder, whose bytes become the checksums. The first malformed member ends the
 * parse and drops sums already read, so callers must look at wellFormed first.
 */
#include "transfer/upload_headers.hpp"

#include <array>

#include "core/ascii.hpp"

namespace flitz::transfer {
namespace {

// "=" gives -1 as well, so the caller has to deal with padding before asking.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" padding, as RFC 8941 byte sequences write it;
// none when malformed.
std::optional<std::string> decodeBase64(std::string_view text) {
  // Empty text passes and decodes to an empty string; the length checks in parseContentDigest then
  // refuse it for the known algorithms.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::array<int, 4> d{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const bool last = i + 4 == text.size();
      // Padding counts only in the last group, as "xx==" or "xxx=". In "AB=C" the "=" falls
      // through to base64Digit and is refused.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        continue;
      }
      if (pad > 0 || (d[k] = base64Digit(c)) < 0) return std::nullopt;
    }
    // Padded places stay 0. "TWE=" gives 19, 22, 4, 0, so v is 0x4D6100; with one pad the bytes
    // 0x4D and 0x61 are written and the third is dropped.
    const std::uint32_t v = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '*';
}

}  // namespace

std::optional<std::uint64_t> parseUploadOffset(std::string_view value) {
  value = core::trimBlanks(value);
  // Fifteen digits stay below 10^15, so the sum below cannot overflow 64 bits; leading zeros count
  // towards the limit.
  if (value.empty() || value.size() > 15) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

DigestRequest parseContentDigest(std::string_view value) {
  DigestRequest out;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view member = core::trimBlanks(value.substr(0, comma));
    member = member.substr(0, member.find(';'));  // parameters say nothing here
    const std::size_t eq = member.find('=');
    const std::string_view key = member.substr(0, eq);
    // A member without "=" gets an empty item and fails the check below, as does the empty member
    // after a trailing comma.
    const std::string_view item = eq == std::string_view::npos ? std::string_view{} : core::trimBlanks(member.substr(eq + 1));
    bool keyOk = !key.empty() && key.front() >= 'a' && key.front() <= 'z';
    for (const char c : key) keyOk = keyOk && isKeyChar(c);
    // The size check keeps a lone ":" from serving as both the opening and the closing colon.
    if (!keyOk || item.size() < 2 || item.front() != ':' || item.back() != ':') return {.wellFormed = false};
    const auto bytes = decodeBase64(item.substr(1, item.size() - 2));
    // Runs before the key is compared, so bad base64 under an unknown algorithm also refuses the
    // whole value.
    if (!bytes) return {.wellFormed = false};
    if (key == "crc32c") {
      if (bytes->size() != 4) return {.wellFormed = false};
      // Going through unsigned char keeps a byte such as 0x80 from being sign-extended to
      // 0xFFFFFF80 and spoiling the higher bytes.
      const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[i])); };
      out.crc32c = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    }
    if (key == "sha-256") {
      if (bytes->size() != 32) return {.wellFormed = false};
      std::array<std::uint8_t, 32> sum;
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = static_cast<std::uint8_t>((*bytes)[i]);
      out.sha256 = sum;
    }
    // Reached after each good member; if a key occurs twice, the later sum has replaced the
    // earlier one.
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

bool isPartialUpload(std::string_view contentType) {
  const std::string_view type = core::trimBlanks(contentType.substr(0, contentType.find(';')));
  return core::asciiIEquals(type, "application/partial-upload");
}

}  // namespace flitz::transfer
