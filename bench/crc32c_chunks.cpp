// Prints the CRC32C of each CHUNK-byte piece of FILE, one hex value a line:
// the digests the resumable benchmark sends, worked out before the clock
// runs (Python has no fast CRC32C). Uses the program's own table.
//   crc32c_chunks FILE CHUNK
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "transfer/crc32c.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE CHUNK\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> buf(std::strtoull(argv[2], nullptr, 10));
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    std::printf("%08x\n", flitz::transfer::crc32c({buf.data(), n}));
  }
  return 0;
}
