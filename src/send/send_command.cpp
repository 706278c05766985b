#include "send/send_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/lan_ip.hpp"
#include "core/os.hpp"
#include "core/phone_address.hpp"
#include "core/port.hpp"
#include "core/socket_owner.hpp"
#include "send/messages.hpp"
#include "send/outbox_client.hpp"
#include "send/text_file.hpp"
#include "qr/terminal_qr.hpp"

namespace flitz::send {
namespace {

void writeFlushed(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// The progress line is redrawn in place: CR, the text, and EL (ECMA-48
// 8.3.41) to clear what a longer earlier text left. It is redrawn only when
// the whole percentage moves, so a 2 GiB file costs about a hundred writes.
class ProgressLine {
 public:
  ProgressLine(std::uint64_t total, bool shown) : total_(total), shown_(shown) {}
  void update(std::uint64_t sent) {
    if (!shown_) return;
    const unsigned percent = percentSent(sent, total_);
    if (drawn_ && percent == lastPercent_) return;
    lastPercent_ = percent;
    drawn_ = true;
    writeFlushed(stderr, "\r" + progressText(sent, total_) + "\x1b[K");
  }
  void clear() {
    if (drawn_) writeFlushed(stderr, "\r\x1b[K");
    drawn_ = false;
  }

 private:
  std::uint64_t total_;
  bool shown_;
  bool drawn_ = false;
  unsigned lastPercent_ = 0;
};

// The kernel names a listener's owner on Linux; elsewhere no lookup is
// wired in and the listener is taken on trust, as the server takes its
// loopback peers there (http::localPeerCheck).
constexpr bool listenerOwnerKnown(core::Os os) { return os == core::Os::linux; }

void reportFile(const std::string& path, std::error_code ec) {
  writeFlushed(stderr, path + ": " + fileErrorText(ec) + "\n");
}

struct Readable {
  std::vector<SendFile> files;
  std::uint64_t total = 0;  // bytes
  bool all = true;          // no file was left out
};

// The files that can be read; the others are named on standard error.
Readable readableFiles(std::span<const std::string_view> args) {
  Readable readable;
  for (const auto arg : args) {
    const std::string path(arg);
    auto size = checkReadable(path);
    if (!size) {
      reportFile(path, size.error());
      readable.all = false;
      continue;
    }
    readable.files.push_back({path, baseName(path), *size});
    readable.total += *size;
  }
  return readable;
}

// While no instance runs, any account on this machine can take the port;
// the user's files must reach only a program the user runs. The check
// leaves its German reason in refusal.
std::function<std::error_code()> listenerCheck(unsigned short port, const std::string& where,
                                               std::string& refusal) {
  return [port, where, &refusal]() -> std::error_code {
    if (!listenerOwnerKnown(core::kThisOs)) return {};
    const boost::asio::ip::tcp::endpoint listening{boost::asio::ip::address_v4::loopback(), port};
    refusal = listenerRefusal(core::socketOwner(core::listenerEnds(listening), core::SocketRole::listener),
                              core::thisUser(), where);
    return refusal.empty() ? std::error_code{} : make_error_code(ClientError::serverRefused);
  };
}

// Says how the upload ended; false when the files did not go out.
bool reportReply(const Result<ServerReply>& reply, const std::string& refusal, const std::string& where,
                 const ClientDeadlines& deadlines) {
  if (!reply) {
    writeFlushed(stderr, reply.error() == ClientError::serverRefused
                             ? refusal
                             : failureText(reply.error(), where, deadlines));
    return false;
  }
  // Whatever the server says reaches the terminal escaped: a program that
  // passed every check may still send escape sequences.
  if (reply->status != 200) {
    writeFlushed(stderr, "Flitzbox hat die Dateien abgelehnt: " + std::to_string(reply->status) + " " +
                             serverText(reply->body) + "\n");
    return false;
  }
  const std::string url = core::pickupUrl(core::phoneUrlFor(core::lanIP()));
  writeFlushed(stdout, serverText(reply->body) + "\n" +
                           qr::urlWithQr("Abholen auf dem Handy: ", url, ::isatty(STDOUT_FILENO) == 1));
  return true;
}

// Sends what could be read and reports how it went; the exit status.
int sendReadable(const Readable& readable, const ClientDeadlines& deadlines) {
  bool allSent = readable.all;
  const auto port = static_cast<unsigned short>(core::kPort);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  std::string refusal;
  ProgressLine progress(readable.total, ::isatty(STDERR_FILENO) == 1);
  UploadEvents events{
      .checkServer = listenerCheck(port, where, refusal),
      .progress = [&](std::uint64_t sent) { progress.update(sent); },
      .fileFailed =
          [&](const SendFile& file, std::error_code ec) {
            progress.clear();
            reportFile(file.path, ec);
            allSent = false;
          },
  };
  auto reply = uploadToOutbox(port, readable.files, events, deadlines);
  progress.clear();
  if (!reportReply(reply, refusal, where, deadlines)) return 1;
  return allSent ? 0 : 1;
}

// "--text TEXT" or "--text -" (standard input): the text goes out as the
// file "Text <date> <time>.txt", through a temporary file removed after.
int sendText(std::span<const std::string_view> args, const ClientDeadlines& deadlines) {
  if (args.size() != 1) {
    writeFlushed(stderr, "Aufruf: flitzbox senden --text TEXT (oder - für die Standardeingabe)\n");
    return 2;
  }
  auto text = args[0] == "-" ? readStandardInput(kTextInputMax) : Result<std::string>(std::string(args[0]));
  if (!text) {
    writeFlushed(stderr, "Standardeingabe: " + fileErrorText(text.error()) + "\n");
    return 1;
  }
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) {
    writeFlushed(stderr, "Kein Text zum Senden.\n");
    return 1;
  }
  auto path = writeTextFile(*text);
  if (!path) {
    writeFlushed(stderr, "Temporäre Datei: " + fileErrorText(path.error()) + "\n");
    return 1;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  Readable readable;
  readable.files.push_back({*path, textFileName(local), text->size()});
  readable.total = text->size();
  const int status = sendReadable(readable, deadlines);
  ::unlink(path->c_str());
  return status;
}

}  // namespace

int runSendCommand(std::span<const std::string_view> args, const ClientDeadlines& deadlines) {
  if (!args.empty() && args.front() == "--text") return sendText(args.subspan(1), deadlines);
  if (args.empty()) {
    writeFlushed(stderr, "Aufruf: flitzbox senden DATEI…\n");
    return 2;
  }
  const Readable readable = readableFiles(args);
  if (readable.files.empty()) {
    writeFlushed(stderr, "Keine Datei zum Senden.\n");
    return 1;
  }
  return sendReadable(readable, deadlines);
}

}  // namespace flitz::send
