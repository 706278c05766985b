// Uploads to "/upload" while they run: who sends, what, and how far along.
//
// The host page shows them above the received list and the tray may show
// them in its label; both read snapshots. An entry lives exactly as long as
// its request's handler, success or not, so the registry holds at most one
// entry per connection the server admits (ServerOptions::caps) and needs no
// cap of its own. The only text it keeps from the client, the first file's
// name, is cut to kNameLimit bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "transfer/listing.hpp"

namespace flitz::transfer {

// One running upload as the desktop sees it.
struct IncomingUpload {
  std::string peer;        // the client's address; IPv4 without the ::ffff: mapping
  std::string name;        // the first file part's name as sent; "" until one begins
  std::uint64_t files = 0;     // file parts begun so far
  std::uint64_t received = 0;  // body bytes read so far (multipart framing included)
  std::optional<std::uint64_t> total;  // Content-Length, when the request had one
  Nanotime started{};
  // A resumable upload ("/api/uploads"), which stays listed between its
  // requests: when bytes last arrived, and whether that is kResumableIdle
  // ago (transfer/resumable.hpp).
  bool resumable = false;
  Nanotime last{};
  bool waiting = false;
};

inline constexpr std::size_t kNameLimit = 1024;

// The address as people write it: "192.168.77.3" for an IPv4 peer that a
// dual-stack socket reports as ::ffff:192.168.77.3.
std::string peerText(const boost::asio::ip::address& peer);

// Thread-safe: one lock, held only to copy or update an entry.
class IncomingUploads : public std::enable_shared_from_this<IncomingUploads> {
 public:
  // Keeps one upload's entry up to date and removes it when destroyed.
  // Move-only; used by the request's own task only.
  class Ticket {
   public:
    Ticket(std::shared_ptr<IncomingUploads> registry, std::uint64_t id);
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    void partBegun(std::string_view nameAsSent);
    void bodyRead(std::size_t bytes);

   private:
    std::shared_ptr<IncomingUploads> registry_;
    std::uint64_t id_;
  };

  // Registers an upload that starts now. Must be called on an object owned
  // by a shared_ptr (the ticket keeps the registry alive).
  Ticket begin(const boost::asio::ip::address& peer, std::optional<std::uint64_t> total, Nanotime now);

  // Every running upload, oldest first.
  std::vector<IncomingUpload> snapshot() const;
  std::size_t running() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, IncomingUpload> running_;  // by id, so oldest first
};

}  // namespace flitz::transfer
