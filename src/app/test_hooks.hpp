// The few values in which the test-hook program (flitzbox-testhooks) differs
// from the program: it is built from the same sources with
// FLITZBOX_TEST_HOOKS defined, and only these functions look at that.
// Black-box tests use it so they need not wait a minute for the address
// watcher; the program itself never reads these variables.
#pragma once

#include <chrono>

#include "http/server.hpp"
#include "send/outbox_client.hpp"

namespace flitz::app {

// The address watcher's interval: presence::kAddressCheckInterval, or in the
// test-hook program a positive number of milliseconds from
// FLITZBOX_TEST_ADDRESS_CHECK_MS when that is set.
std::chrono::milliseconds addressCheckInterval();

// In the test-hook program only: FLITZBOX_TEST_DEADLINES_MS
// ("header,idle,progress", positive milliseconds) replaces the server's
// deadlines, so a black-box test need not wait a minute per case. Anything
// else leaves `d` as it is.
void applyTestDeadlines(http::Deadlines& d);

// The deadlines of `flitzbox senden`: send::ClientDeadlines{}, or in the
// test-hook program FLITZBOX_TEST_SEND_DEADLINES_MS ("connect,info,progress",
// positive milliseconds) when that is set and well formed.
send::ClientDeadlines sendDeadlines();

}  // namespace flitz::app
