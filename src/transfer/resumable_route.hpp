// The resumable upload route, after the HTTP working group's
// resumable-upload draft (its header names and semantics), one file per
// upload:
//
//   POST /api/uploads {"name":…,"size":N,"modified":ms|null}
//        201, Location /api/uploads/{id}, Upload-Offset 0, Upload-Length N,
//        {"id":…,"offset":0,"size":N}
//   HEAD /api/uploads/{id}    204, Upload-Offset, Upload-Length, Upload-Complete ?0
//   PATCH /api/uploads/{id}   Upload-Offset, Content-Type application/partial-upload,
//        optional Content-Digest crc32c and/or sha-256 (transfer/upload_headers.hpp);
//        204 with the new Upload-Offset, or 200, Upload-Complete ?1 and the
//        stored entry for the append that completes the file
//   DELETE /api/uploads/{id}  204, the data gone
//
// An unknown, finished, cancelled or expired id is 404. Refusals carry a
// German text: 400 for a bad announcement or name, a missing or wrong
// header, a digest mismatch and bytes past the length (none of which
// change the offset); 409 with the current Upload-Offset for a wrong
// offset or an upload another request is working on; 415 for another
// Content-Type; 429 past the per-peer cap, 503 past the total cap, 507
// (the text of "/upload") below the disk floor.
//
// Completion publishes exactly as "/upload" does (transfer/receive.hpp):
// the first free name in the folder where the upload began, never over
// anything, the log line, the received list, the sound and notification.
// Not local-only: phones use it. The request guard applies as to "/upload".
#pragma once

#include <memory>
#include <string>

#include "http/message.hpp"
#include "transfer/receive.hpp"
#include "transfer/resumable.hpp"

namespace flitz::transfer {

struct ResumableDeps {
  std::shared_ptr<ResumableUploads> uploads;
  // Where the records lie (the per-user state folder's "uploads").
  std::string recordsDir;
  // What "/upload" uses: the target folder from config() at creation, the
  // floor, the disk pool, the received list, log, sound and notification.
  UploadDeps upload;
};

// "POST /api/uploads".
http::Handler createUploadHandler(ResumableDeps deps);
// "/api/uploads/{id}": HEAD, PATCH, DELETE; other methods 405.
http::Handler uploadResourceHandler(ResumableDeps deps);

}  // namespace flitz::transfer
