/*
 * Tracks running uploads in a map under one mutex. begin() adds an entry and hands out a Ticket,
 * whose calls find that entry by id and update it while the request runs; destroying the ticket
 * erases it. Readers get copies from snapshot(), so they hold no lock while they use them.
 */
#include "transfer/incoming.hpp"

#include "core/unmapped.hpp"

namespace flitz::transfer {
namespace {

// Cuts at most `limit` bytes without splitting a UTF-8 sequence, so the
// JSON writer does not turn a cut letter into U+FFFD.
std::string cutName(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return std::string(name);
  // name[end] is the first byte left out; while it is a continuation byte, the cut lies inside a
  // letter and moves back. With limit 2, the bytes 61 C3 A4 are cut to 61.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

}  // namespace

std::string peerText(const boost::asio::ip::address& peer) { return core::unmapped(peer).to_string(); }

IncomingUploads::Ticket::Ticket(std::shared_ptr<IncomingUploads> registry, std::uint64_t id)
    : registry_(std::move(registry)), id_(id) {}

IncomingUploads::Ticket::Ticket(Ticket&& other) noexcept : registry_(std::move(other.registry_)), id_(other.id_) {}

IncomingUploads::Ticket::~Ticket() {
  // A moved-from ticket holds no registry, so an entry is erased once, by the ticket that holds it
  // last.
  if (!registry_) return;
  std::lock_guard lock(registry_->mu_);
  registry_->running_.erase(id_);
}

void IncomingUploads::Ticket::partBegun(std::string_view nameAsSent) {
  std::lock_guard lock(registry_->mu_);
  IncomingUpload& u = registry_->running_.at(id_);
  // Tested before the count goes up, so later parts leave the first name in place.
  if (u.files == 0) u.name = cutName(nameAsSent, kNameLimit);
  ++u.files;
}

void IncomingUploads::Ticket::bodyRead(std::size_t bytes) {
  std::lock_guard lock(registry_->mu_);
  registry_->running_.at(id_).received += bytes;
}

IncomingUploads::Ticket IncomingUploads::begin(const boost::asio::ip::address& peer,
                                               std::optional<std::uint64_t> total, Nanotime now) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextId_++;
  running_.emplace(id, IncomingUpload{.peer = peerText(peer), .total = total, .started = now});
  return Ticket(shared_from_this(), id);
}

std::vector<IncomingUpload> IncomingUploads::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<IncomingUpload> out;
  out.reserve(running_.size());
  for (const auto& [id, upload] : running_) out.push_back(upload);
  return out;
}

std::size_t IncomingUploads::running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

}  // namespace flitz::transfer
