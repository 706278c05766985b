// The files of resumable uploads: the hidden data file in the target
// folder where the upload began, and the record in the per-user state
// folder that says what it is (transfer/resumable.hpp). The data file's
// name is a random key unrelated to the id; so is the record's, and the
// record is readable by the user only.
//
// Every function blocks on the disk: request handlers run them through the
// disk pool. Free functions; one upload's files are touched by one request
// at a time (the registry's busy flag), different uploads' at once.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "transfer/listing.hpp"
#include "transfer/resumable.hpp"

namespace flitz::transfer {

// The record's path in recordsDir.
std::string recordPath(const std::string& recordsDir, const ResumableRecord& r);

// Creates the folders, the record (0600, written atomically) and then an
// empty data file (exclusively): a crash between the two leaves a record
// without data, which the sweep takes as inconsistent. On failure nothing
// is left.
std::error_code createUploadFiles(const std::string& recordsDir, const ResumableRecord& r);

// Removes the data file, then the record (the other way round a crash
// would leave data that no record names). Missing files are no error.
void removeUploadFiles(const std::string& recordsDir, const ResumableRecord& r);

// Opens the data file for appending at `offset`: a file longer than that
// (bytes a killed run wrote but never confirmed) is cut back to it; a
// shorter one, or one that is not a regular file, is an error.
Result<core::UniqueFd> openForAppend(const ResumableRecord& r, std::uint64_t offset);

// Writes `data` at `at`, all of it.
std::error_code writeAt(int fd, const char* data, std::size_t size, std::uint64_t at);

// Makes the file's first `length` bytes durable and cuts off anything
// beyond, so the offset the route reports is what a power cut keeps.
std::error_code settle(int fd, std::uint64_t length);

// Gives the complete data file its visible name in the upload's folder the
// way "/upload" names a file (safeName, storedForm, publishUnique: first
// free name, never replacing anything), then removes the record. The entry
// as the received list keeps it; an error leaves both files in place.
Result<fileEntry> publishUpload(const std::string& recordsDir, const ResumableRecord& r, core::UniqueFd fd);

// Start-up: reads every record in recordsDir and returns the uploads that
// go on. Removes the files of those whose last append (the data file's
// modification time) lies `expiry` before now, and of inconsistent ones: a
// record that cannot be read, whose data file is missing, not a regular
// file or longer than the size; also stray temporary records.
struct RestoredUpload {
  ResumableRecord record;
  std::uint64_t offset = 0;
  Nanotime lastAppend{};
};
std::vector<RestoredUpload> sweepUploads(const std::string& recordsDir, Nanotime now,
                                         std::chrono::milliseconds expiry);

}  // namespace flitz::transfer
