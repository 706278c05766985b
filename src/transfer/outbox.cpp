#include "transfer/outbox.hpp"

#include <unistd.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "http/reply.hpp"
#include "http/static_file.hpp"
#include "transfer/content_disposition.hpp"
#include "transfer/file_store.hpp"

namespace flitz::transfer {
namespace {

using http::net::awaitable;

constexpr std::string_view kNotFound = "nicht gefunden";

// The handlers are thin lambdas over these coroutines: each coroutine frame
// owns its copy of the folder path, so nothing dangles if the wrapping
// std::function is copied or dropped while a request runs.

awaitable<http::Response> uploadToOutbox(http::Request& req, std::string obDir,
                                         std::shared_ptr<const TransferDeps> deps) {
  SaveOptions options;
  options.temp = deps->temp;
  options.floor = deps->floor;
  // Files stored before a failure stay in the outbox, so each is logged as
  // it is stored, whatever the outcome.
  options.onStored = [&](const fileEntry& e) {
    deps->log("Outbox: " + core::logSafe(core::joinPath(obDir, e.Name)));
  };
  SaveOutcome outcome = co_await saveMultipart(req, obDir, *deps->inflight, std::move(options));
  if (outcome.error) co_return uploadErrorReply(outcome.error);
  co_return http::textReply(std::to_string(outcome.count) + " Datei(en) bereitgestellt");
}

awaitable<http::Response> listOutbox(std::string obDir) {
  co_return http::writeJSON(entriesJson(listDir(obDir)));
}

awaitable<http::Response> downloadFromOutbox(http::Request& req, std::string obDir) {
  const OutboxName file = outboxFilePath(obDir, req.param("name"));
  if (!file.ok) co_return http::plainError(http::Status::not_found, kNotFound);
  http::Response res;
  res.headers.set(http::Field::content_disposition, attachmentDisposition(file.name));
  co_return http::serveFile(req, file.path, std::move(res));
}

awaitable<http::Response> deleteFromOutbox(http::Request& req, std::string obDir,
                                           std::shared_ptr<const TransferDeps> deps) {
  const OutboxName file = outboxFilePath(obDir, req.param("name"));
  if (!file.ok) co_return http::plainError(http::Status::not_found, kNotFound);
  // unlink, not remove(): a link goes, never its target, and a folder that
  // took the file's place after the check is left alone.
  // outboxFilePath refused every name that holds a NUL, so the path is
  // exactly the file that was checked.
  if (::unlink(file.path.c_str()) != 0) {
    co_return http::plainError(http::Status::internal_server_error, "Löschfehler");
  }
  deps->log("Outbox entfernt: " + core::logSafe(file.name));
  co_return http::textReply("entfernt");
}

}  // namespace

http::Handler outboxUploadHandler(std::string obDir, TransferDeps deps) {
  auto shared = std::make_shared<const TransferDeps>(std::move(deps));
  return [obDir = std::move(obDir), shared](http::Request& req) { return uploadToOutbox(req, obDir, shared); };
}

http::Handler outboxListHandler(std::string obDir) {
  return [obDir = std::move(obDir)](http::Request&) { return listOutbox(obDir); };
}

http::Handler outboxDownloadHandler(std::string obDir) {
  return [obDir = std::move(obDir)](http::Request& req) { return downloadFromOutbox(req, obDir); };
}

http::Handler outboxDeleteHandler(std::string obDir, TransferDeps deps) {
  auto shared = std::make_shared<const TransferDeps>(std::move(deps));
  return [obDir = std::move(obDir), shared](http::Request& req) { return deleteFromOutbox(req, obDir, shared); };
}

}  // namespace flitz::transfer
