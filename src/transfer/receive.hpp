// Receiving files ("/upload", "GET /api/received") and what the receiving
// handlers need from the rest of the program.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/config.hpp"
#include "core/inflight.hpp"
#include "http/message.hpp"
#include "transfer/disk_floor.hpp"
#include "transfer/listing.hpp"
#include "transfer/temp_file.hpp"
#include "transfer/transfers.hpp"

namespace flitz::transfer {

class ReceivedList;     // defined in transfer/received_list.hpp
class IncomingUploads;  // transfer/incoming.hpp

// Everything "/upload" touches outside its folder, handed in by the service
// run (the program's own state, logger and sound worker) or by a test
// (fakes that record). All members are set unless said otherwise; each
// callable may be called from any request task at once.
struct UploadDeps {
  // A fresh snapshot of the live settings; one per upload, so a settings
  // change while a long upload runs takes effect with the next one.
  std::function<core::Config()> config;
  // Files being written; the shutdown path removes what is left in it.
  // Outlives every handler.
  core::InflightFiles* inflight = nullptr;
  std::shared_ptr<ReceivedList> received;
  // The receipt signal (the sound): once per upload that stored at least one
  // file while its snapshot has Ton on. Must return at once; whether a sound
  // plays never changes the reply.
  std::function<void()> onReceived;
  // The landing itself, for the desktop notification: once per upload that
  // stored at least one file, whatever Ton says, with the folder, the names
  // of the newest receivedMax files in part order, and how many were stored
  // in all. Must return at once. May be empty (no desktop to tell).
  std::function<void(const std::string& folder, std::span<const std::string> names, std::size_t count)> onLanded;
  // One log line (core::logLine in the program).
  std::function<void(std::string_view)> log;
  TempKind temp = TempKind::automatic;
  // The free space uploads leave on the target's disk.
  DiskFloor floor{};
  // Uploads while they run; null: not tracked.
  std::shared_ptr<IncomingUploads> incoming;
  // Where the file work runs (SaveOptions::disk). Null: on the request's own
  // thread, for tests. Outlives every handler.
  core::BlockingPool* disk = nullptr;
  // SaveOptions::writeDelay, the slow-disk test hook; zero in the program.
  std::chrono::milliseconds writeDelay{0};
};

// The hint header on "GET /api/received" (desktop-only like the list):
// "incoming=<uploads running, resumable ones that moved within
// kResumableIdle among them>; pickups=<ledger version, 0 while no file
// counts as picked up>". The host page
// polls "GET /api/transfers" only while uploads run or after the pickups
// changed, so an idle page sends nothing beyond its list refreshes.
inline constexpr std::string_view kActivityHeader = "Flitzbox-Transfers";

// "/upload": every method but POST is 405 "nur POST". A POST is an entry
// in deps.incoming while its handler runs. Stores the file parts
// in the snapshot's Zielordner (saveMultipart), logs "Empfangen: <path>" for
// each file as it is stored (the path escaped by core::logSafe), appends the
// newest receivedMax of them to the received list in one step, calls
// onReceived and onLanded, and answers "<n> Datei(en) gespeichert" or the upload error
// reply. Files stored before an error are listed and signalled all the same.
http::Handler uploadHandler(UploadDeps deps);

// What "/upload" does with a stored file, for every route that receives
// files (transfer/resumable_route.hpp too): the log line "Empfangen: <path>"
// as each file is stored, then for the batch the received list entry, the
// sound (when `ton`) and the desktop notification.
void logStored(const UploadDeps& deps, const std::string& folder, const fileEntry& stored);
void announceLanded(const UploadDeps& deps, bool ton, const std::string& folder, const std::vector<fileEntry>& saved,
                    std::size_t count);

// "GET /api/received": the received list as JSON, newest first, with the
// kActivityHeader hint from `activity`; obDir is where the picked-up files
// are checked for still being the version that was fetched.
http::Handler receivedHandler(std::shared_ptr<ReceivedList> list, std::string obDir, ActivityDeps activity);

}  // namespace flitz::transfer
