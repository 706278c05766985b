// "GET /api/info", "GET /api/settings", "POST /api/settings".
//
// info answers {"app":"flitzbox","name":<device name>,"v":1} with
// Cache-Control "no-store"; the settings routes answer the settings object
// (settings_rules.hpp) and refuse a change with 400 and a JSON error object.
// None of the handlers looks at the query string or at request headers.
// Which peers may reach the settings routes is the caller's concern
// (http::onlyDesktopUser around them).
#pragma once

#include <cstddef>

#include "api/settings_commit.hpp"
#include "core/blocking_pool.hpp"
#include "http/message.hpp"

namespace flitz::api {

http::Handler infoHandler();
http::Handler getSettingsHandler();

// Reads at most kSettingsBodyLimit bytes of the body and decodes the first
// JSON value in them (core/config_decoder.hpp); checks it (settings_rules.hpp);
// then commits it (settings_commit.hpp) and answers the new settings.
//
// The check (a probe file in the target folder) and the commit (an fsync,
// a whole mDNS re-registration) block; they run as one job on `disk`, so
// they hold no thread that serves sockets (null: on the request's own
// thread, for tests). A job the pool refuses is answered 503 with
// "Speicherfehler" and changes nothing.
//
// Build it once, after the live configuration is set and before any
// settings request: it takes the live device name at that moment as the
// name the start-up registration announces. `effects` make an accepted
// change live (settings_commit.hpp).
http::Handler postSettingsHandler(CommitEffects effects, core::BlockingPool* disk);

// Bytes of a settings body that are read; what the client sends beyond them
// is not looked at, so a value not complete by then is refused.
inline constexpr std::size_t kSettingsBodyLimit = 1 << 20;

}  // namespace flitz::api
