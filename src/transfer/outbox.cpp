#include "transfer/outbox.hpp"

#include <unistd.h>

#include "core/app_state.hpp"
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

awaitable<http::Response> uploadToOutbox(http::Request& req, std::string obDir) {
  SaveOutcome outcome = co_await saveMultipart(req, obDir, core::app().inflight);
  // Files stored before a failure stay in the outbox, so they are logged
  // whatever the outcome.
  for (const fileEntry& e : outcome.saved) {
    core::logLine("Outbox: " + core::joinPath(obDir, e.Name));
  }
  if (outcome.error) co_return uploadErrorReply(outcome.error);
  co_return http::textReply(std::to_string(outcome.saved.size()) + " Datei(en) bereitgestellt");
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

awaitable<http::Response> deleteFromOutbox(http::Request& req, std::string obDir) {
  const OutboxName file = outboxFilePath(obDir, req.param("name"));
  if (!file.ok) co_return http::plainError(http::Status::not_found, kNotFound);
  // unlink, not remove(): a link goes, never its target, and a folder that
  // took the file's place after the check is left alone.
  if (::unlink(file.path.c_str()) != 0) {
    co_return http::plainError(http::Status::internal_server_error, "Löschfehler");
  }
  core::logLine("Outbox entfernt: " + file.name);
  co_return http::textReply("entfernt");
}

}  // namespace

http::Handler outboxUploadHandler(std::string obDir) {
  return [obDir = std::move(obDir)](http::Request& req) { return uploadToOutbox(req, obDir); };
}

http::Handler outboxListHandler(std::string obDir) {
  return [obDir = std::move(obDir)](http::Request&) { return listOutbox(obDir); };
}

http::Handler outboxDownloadHandler(std::string obDir) {
  return [obDir = std::move(obDir)](http::Request& req) { return downloadFromOutbox(req, obDir); };
}

http::Handler outboxDeleteHandler(std::string obDir) {
  return [obDir = std::move(obDir)](http::Request& req) { return deleteFromOutbox(req, obDir); };
}

}  // namespace flitz::transfer
