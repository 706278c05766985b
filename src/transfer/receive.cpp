#include "transfer/receive.hpp"

#include <string>
#include <thread>

#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "desktop/sound.hpp"
#include "http/reply.hpp"
#include "transfer/file_store.hpp"
#include "transfer/received_list.hpp"

namespace flitz::transfer {

std::shared_ptr<ReceivedList> makeReceivedList() { return std::make_shared<ReceivedList>(); }

http::Handler uploadHandler(std::shared_ptr<ReceivedList> list) {
  return [list](http::Request& req) -> http::net::awaitable<http::Response> {
    if (req.method != "POST") co_return http::plainError(http::Status::method_not_allowed, "nur POST");

    // One snapshot for the whole request: a settings change while a long
    // upload runs takes effect with the next one.
    const core::Config cfg = core::currentConfig();
    const SaveOutcome outcome = co_await saveMultipart(req, cfg.Zielordner, core::app().inflight);

    if (!outcome.saved.empty()) {
      list->append(outcome.saved);
      for (const auto& e : outcome.saved) core::logLine("Empfangen: " + core::joinPath(cfg.Zielordner, e.Name));
      // Starting a process may block for a moment; the reply does not wait.
      if (cfg.Ton) std::thread(desktop::playSound).detach();
    }

    if (outcome.error) co_return uploadErrorReply(outcome.error);
    co_return http::textReply(std::to_string(outcome.saved.size()) + " Datei(en) gespeichert");
  };
}

http::Handler receivedHandler(std::shared_ptr<ReceivedList> list) {
  return [list](http::Request&) -> http::net::awaitable<http::Response> {
    co_return http::writeJSON(entriesJson(list->newestFirst()));
  };
}

}  // namespace flitz::transfer
