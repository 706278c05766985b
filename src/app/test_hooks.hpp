// The few values in which the test-hook program (flitzbox-testhooks) differs
// from the program: it is built from the same sources with
// FLITZBOX_TEST_HOOKS defined, and only these functions look at that.
// Black-box tests use it so they need not wait a minute for the address
// watcher; the program itself never reads these variables.
#pragma once

#include <chrono>
#include <filesystem>

#include "http/server.hpp"
#include "transfer/disk_floor.hpp"
#include "send/outbox_client.hpp"

namespace flitz::app {

// The address watcher's interval: presence::kAddressCheckInterval, or in the
// test-hook program a positive number of milliseconds from
// FLITZBOX_TEST_ADDRESS_CHECK_MS when that is set.
std::chrono::milliseconds addressCheckInterval();

// In the test-hook program only: FLITZBOX_TEST_DEADLINES_MS
// ("header,idle,window" or "header,idle,window,headerGrace", positive
// milliseconds) replaces the server's deadlines (the minimum rate stays),
// so a black-box test need not wait half a minute per case. Anything else
// leaves `d` as it is.
void applyTestDeadlines(http::Deadlines& d);

// Where ufw's files are looked for: "/", or in the test-hook program the
// folder FLITZBOX_TEST_UFW_ROOT names, so a test can hand in a made-up
// configuration.
std::filesystem::path ufwRoot();

// How long the program must have run before silence from the LAN is a
// finding: reach::kQuietGrace, or in the test-hook program the seconds in
// FLITZBOX_TEST_QUIET_GRACE_S (0 allowed).
std::chrono::seconds quietGrace();

// The disk floor uploads keep (transfer::DiskFloor's defaults), or in the
// test-hook program with FLITZBOX_TEST_FLOOR_MIB set (a positive number)
// that many MiB as the absolute part, so a black-box test can reach the
// floor on a small tmpfs instead of filling gigabytes.
transfer::DiskFloor diskFloor();

// The pause before every write of upload data (UploadDeps::writeDelay and
// OutboxDeps::writeDelay): zero, or in the test-hook program a positive
// number of milliseconds from
// FLITZBOX_TEST_WRITE_DELAY_MS, so a black-box test can make the target as
// slow as a USB stick. Nothing but the writes slows down.
std::chrono::milliseconds writeDelay();

// How long an unfinished resumable upload waits after its last append
// (transfer::kResumableExpiry), or in the test-hook program a positive
// number of milliseconds from FLITZBOX_TEST_UPLOAD_EXPIRY_MS, so a
// black-box test sees an upload expire without waiting a day.
std::chrono::milliseconds uploadExpiry();

// The deadlines of `flitzbox senden`: send::ClientDeadlines{}, or in the
// test-hook program FLITZBOX_TEST_SEND_DEADLINES_MS ("connect,info,progress",
// positive milliseconds) when that is set and well formed.
send::ClientDeadlines sendDeadlines();

}  // namespace flitz::app
