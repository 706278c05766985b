// CRC32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum the
// resumable upload route accepts in "Content-Digest: crc32c=…": cheap
// enough to run over every byte of a chunk while it is written, and one
// a phone page can compute on plain HTTP, where browsers offer no hashing.
//
// Pure; table-driven (one byte per step), no state beyond the running value.
#pragma once

#include <cstdint>
#include <span>

namespace flitz::transfer {

// Continues a CRC over `data`: crc32c(b, crc32c(a)) == crc32c(a + b). Start
// with 0.
std::uint32_t crc32c(std::span<const char> data, std::uint32_t crc = 0);

}  // namespace flitz::transfer
