// CRC32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum the
// resumable upload route accepts in "Content-Digest: crc32c=…": cheap
// enough to run over every byte of a chunk while it is written, and one
// a phone page can compute on plain HTTP, where browsers offer no hashing.
//
// It runs over every byte a phone sends in chunks, so it must cost little
// beside writing them: on x86-64 CPUs with SSE 4.2 (all since 2008) the
// processor's own crc32 instruction does it, 8 bytes a step; elsewhere
// tables, 8 bytes a step ("slicing by 8"). Both give the same value.
//
// Pure; no state beyond the running value.
#pragma once

#include <cstdint>
#include <span>

namespace flitz::transfer {

// Continues a CRC over `data`: crc32c(b, crc32c(a)) == crc32c(a + b). Start
// with 0.
std::uint32_t crc32c(std::span<const char> data, std::uint32_t crc = 0);

// The two ways, for tests that hold them against each other; the
// instruction's is nothing where the CPU lacks it.
std::uint32_t crc32cTables(std::span<const char> data, std::uint32_t crc = 0);
using Crc32cWay = std::uint32_t (*)(std::span<const char>, std::uint32_t);
Crc32cWay crc32cInstruction();

}  // namespace flitz::transfer
