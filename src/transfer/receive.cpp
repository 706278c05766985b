#include "transfer/receive.hpp"

#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "http/reply.hpp"
#include "transfer/file_store.hpp"
#include "transfer/received_list.hpp"

namespace flitz::transfer {
namespace {

// The coroutine owns a reference to the deps, so nothing dangles if the
// wrapping std::function is copied or dropped while a request runs.
http::net::awaitable<http::Response> receive(http::Request& req, std::shared_ptr<const TransferDeps> shared) {
  const TransferDeps& deps = *shared;
  if (req.method != "POST") co_return http::plainError(http::Status::method_not_allowed, "nur POST");

  const core::Config cfg = deps.config();
  SaveOptions options;
  options.keep = receivedMax;
  options.temp = deps.temp;
  options.floor = deps.floor;
  options.onStored = [&](const fileEntry& e) {
    deps.log("Empfangen: " + core::logSafe(core::joinPath(cfg.Zielordner, e.Name)));
  };
  const SaveOutcome outcome = co_await saveMultipart(req, cfg.Zielordner, *deps.inflight, std::move(options));

  if (outcome.count > 0) {
    deps.received->append(outcome.saved);
    if (cfg.Ton) deps.onReceived();
    if (deps.onLanded) {
      std::vector<std::string> names;
      names.reserve(outcome.saved.size());
      for (const fileEntry& e : outcome.saved) names.push_back(e.Name);
      deps.onLanded(cfg.Zielordner, names, outcome.count);
    }
  }

  if (outcome.error) co_return uploadErrorReply(outcome.error);
  co_return http::textReply(std::to_string(outcome.count) + " Datei(en) gespeichert");
}

}  // namespace

std::shared_ptr<ReceivedList> makeReceivedList() { return std::make_shared<ReceivedList>(); }

http::Handler uploadHandler(TransferDeps deps) {
  auto shared = std::make_shared<const TransferDeps>(std::move(deps));
  return [shared](http::Request& req) { return receive(req, shared); };
}

http::Handler receivedHandler(std::shared_ptr<ReceivedList> list) {
  return [list](http::Request&) -> http::net::awaitable<http::Response> {
    co_return http::writeJSON(entriesJson(list->newestFirst()));
  };
}

}  // namespace flitz::transfer
