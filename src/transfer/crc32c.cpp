/*
 * Computes CRC32C over a buffer, continuing from a running value. crc32c asks crc32cInstruction
 * once which way the CPU allows and keeps that answer; the tables are the fallback. Both ways fold
 * eight bytes a step and finish the rest singly.
 */
#include "transfer/crc32c.hpp"

#include <array>
#include <cstring>

namespace flitz::transfer {
namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// tables[0] is the byte-at-a-time table; tables[k][i] is the CRC of byte i
// followed by k zero bytes, so eight bytes fold in one step.
constexpr Tables makeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // One bit leaves per round: i = 128 is down to 1 after seven rounds, and the eighth makes
    // t[0][128] 0x82F63B78.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = makeTables();

std::uint32_t byteStep(std::uint32_t crc, unsigned char b) { return kTables[0][(crc ^ b) & 0xFF] ^ (crc >> 8); }

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  // memcpy, because p need not be aligned to 8 bytes.
  std::memcpy(&v, p, 8);
  return v;  // the tables read it as little-endian, as every supported CPU stores it
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("sse4.2"))) std::uint32_t withInstruction(std::span<const char> data, std::uint32_t crc) {
  // Complemented while still 32 bits wide, so the upper half of c starts as zero.
  std::uint64_t c = ~crc;
  const char* p = data.data();
  std::size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) c = __builtin_ia32_crc32di(c, load64(p));
  auto c32 = static_cast<std::uint32_t>(c);
  for (; n > 0; ++p, --n) c32 = __builtin_ia32_crc32qi(c32, static_cast<unsigned char>(*p));
  return ~c32;
}
#endif

}  // namespace

std::uint32_t crc32cTables(std::span<const char> data, std::uint32_t crc) {
  // Takes back the complement the previous call ended with, which is what lets calls chain; empty
  // data returns crc unchanged.
  crc = ~crc;
  const char* p = data.data();
  std::size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    // The running value is mixed into the first four bytes. The block's first byte has seven
    // behind it and so uses kTables[7], its last kTables[0]. 19 bytes take two blocks and three
    // single steps.
    const std::uint64_t v = load64(p) ^ crc;
    crc = kTables[7][v & 0xFF] ^ kTables[6][(v >> 8) & 0xFF] ^ kTables[5][(v >> 16) & 0xFF] ^
          kTables[4][(v >> 24) & 0xFF] ^ kTables[3][(v >> 32) & 0xFF] ^ kTables[2][(v >> 40) & 0xFF] ^
          kTables[1][(v >> 48) & 0xFF] ^ kTables[0][v >> 56];
  }
  for (; n > 0; ++p, --n) crc = byteStep(crc, static_cast<unsigned char>(*p));
  return ~crc;
}

Crc32cWay crc32cInstruction() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // Must be known before withInstruction runs: a CPU without SSE 4.2 faults on its instructions.
  static const bool has = __builtin_cpu_supports("sse4.2");
  if (has) return withInstruction;
#endif
  return nullptr;
}

std::uint32_t crc32c(std::span<const char> data, std::uint32_t crc) {
  static const Crc32cWay fast = crc32cInstruction();
  return fast ? fast(data, crc) : crc32cTables(data, crc);
}

}  // namespace flitz::transfer
