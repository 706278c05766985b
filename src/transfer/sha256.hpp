// SHA-256 (FIPS 180-4), the second algorithm the resumable upload route
// checks in "Content-Digest: sha-256=…" (RFC 9530). Our own small one: a
// digest over each chunk is all it is for, and it keeps the program free
// of a crypto library.
//
// A streaming value type: feed pieces of any size with update(), then
// finish() once. Nothing is allocated; a Sha256 is a few hundred bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace flitz::transfer {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  // Continues the message with `data`.
  void update(std::span<const char> data);
  // The digest of everything fed in; the object is spent afterwards.
  Digest finish();

 private:
  void block(const std::uint8_t* p);

  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t used_ = 0;       // bytes waiting in buf_
  std::uint64_t total_ = 0;    // message length in bytes
};

// The digest of one whole message.
Sha256::Digest sha256(std::span<const char> data);

}  // namespace flitz::transfer
