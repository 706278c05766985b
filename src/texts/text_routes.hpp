// "POST /api/texts", "GET /api/texts" and "DELETE /api/texts/{id}".
//
// POST takes {"text": "..."} (text_body.hpp) from any peer the request
// guard lets through, as "/upload" does, and answers 201 {"id": <n>}.
// Refusals are plain German text: 400 for a body that is not the object, not
// UTF-8 or holds an empty text; 413 beyond kTextMax bytes of text; 429 when
// the peer (admission key: an IPv4 address, an IPv6 /64) sent
// kTextsPerMinute texts in the last minute. At most kTextBodyRead bytes of
// the body are read; memory holds the text and one read buffer.
//
// GET answers the list, newest first (textsReplyJson); DELETE answers 204,
// or 404 for an unknown id. Both act for the desktop user: the caller wraps
// them in http::onlyDesktopUser.
//
// Every change is saved to the store's file as a job on the disk pool,
// never on a loop thread; a failed save is logged and the change stays in
// memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/blocking_pool.hpp"
#include "http/message.hpp"
#include "texts/rate_window.hpp"
#include "texts/text_body.hpp"
#include "texts/text_store.hpp"

namespace flitz::texts {

inline constexpr std::size_t kTextsPerMinute = 20;
// The longest body a text of kTextMax bytes can need, with room for the
// object around it and white space; more is refused as tooLarge.
inline constexpr std::size_t kTextBodyRead = kTextMaxEscaped + 4096;

struct TextRouteDeps {
  std::shared_ptr<TextStore> store;
  std::optional<std::string> file;  // none: the texts live in memory only
  core::BlockingPool* disk = nullptr;  // null: saves run on the request's thread (tests)
  std::shared_ptr<RateWindow> rate = std::make_shared<RateWindow>(kTextsPerMinute, std::chrono::minutes(1));
  std::function<void(std::string_view)> log;
  // A text was stored: the desktop's notification. May be empty; must
  // return at once.
  std::function<void(const TextEntry&)> onText;
};

// The status for each refusal, its text the error's message. Pure.
http::Status statusFor(TextError e);

http::Handler postTextHandler(TextRouteDeps deps);
http::Handler listTextsHandler(TextRouteDeps deps);
http::Handler deleteTextHandler(TextRouteDeps deps);

}  // namespace flitz::texts
