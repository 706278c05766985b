#include "api/settings.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "api/settings_commit.hpp"
#include "core/config_decoder.hpp"
#include "api/settings_rules.hpp"
#include "core/app_state.hpp"
#include "http/disk_job.hpp"
#include "http/reply.hpp"

namespace flitz::api {
namespace {

using http::net::awaitable;

// Feeds the body to the decoder until the first value is complete, the body
// ends, or kSettingsBodyLimit bytes have been read. The rest of the body is
// never read here; the server deals with it after the reply.
awaitable<bool> decodeBody(http::BodySource& body, core::ConfigDecoder& decoder) {
  std::array<char, 16 * 1024> buf;
  std::size_t left = kSettingsBodyLimit;
  while (left > 0 && decoder.state() == core::ConfigDecoder::State::needMore) {
    auto n = co_await body.read(std::span<char>(buf.data(), std::min(buf.size(), left)));
    // A broken connection or bad chunk framing leaves the value unfinished;
    // finish() below turns that into a refusal.
    if (!n || *n == 0) break;
    left -= *n;
    decoder.put(std::string_view(buf.data(), *n));
  }
  co_return decoder.finish() == core::ConfigDecoder::State::complete;
}

}  // namespace

http::Handler infoHandler() {
  return [](http::Request&) -> awaitable<http::Response> {
    http::Response res;
    // Clients that found us by the announcement ask again after a rename;
    // a cached answer would show the old device name.
    res.headers.set(http::Field::cache_control, "no-store");
    http::writeJSON(res, infoJson(core::currentConfig().Geraetename));
    co_return res;
  };
}

http::Handler getSettingsHandler() {
  return [](http::Request&) -> awaitable<http::Response> {
    co_return http::writeJSON(settingsJson(core::currentConfig()));
  };
}

http::Handler postSettingsHandler(CommitEffects effects, core::BlockingPool* disk) {
  auto committer =
      std::make_shared<SettingsCommitter>(core::currentConfig().Geraetename, std::move(effects));
  return [committer, disk](http::Request& req) -> awaitable<http::Response> {
    core::ConfigDecoder decoder(core::currentConfig());
    if (!co_await decodeBody(*req.body, decoder)) {
      co_return http::jsonError(http::Status::bad_request, refusalText(SettingsError::undecodable));
    }
    auto apply = [&] {
      auto checked = checkSettings(decoder.config());
      if (checked) committer->commit(*checked);
      return checked;
    };
    // Routed here only for the desktop user: ahead of every peer's work.
    const auto job = http::diskJob(req, core::JobClass::desktop, "Einstellungen speichern");
    auto applied = co_await core::runBlocking(disk, job, apply);
    if (!applied) co_return http::jsonError(http::Status::service_unavailable, "Speicherfehler");
    // checkSettings refuses only with SettingsError values.
    if (!*applied) {
      co_return http::jsonError(http::Status::bad_request,
                                refusalText(static_cast<SettingsError>(applied->error().value())));
    }
    co_return http::writeJSON(settingsJson(**applied));
  };
}

}  // namespace flitz::api
