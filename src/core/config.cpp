#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <boost/json/basic_parser_impl.hpp>

#include "core/fs.hpp"
#include "core/json_string.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace flitz::core {

Config defaultConfig() {
  return Config{downloadsDir(), true, instanceName(), true};
}

boost::system::result<std::string> configDir() {
  auto base = userConfigBase(kThisOs, processEnv());
  if (!base) return boost::system::error_code(ENOENT, boost::system::generic_category());
  return joinPath(*base, "Flitzbox");
}

namespace {

// Letter-case-insensitive key comparison as a record decoder does it: ASCII
// folding plus the two non-ASCII letters that fold onto ASCII ones
// (U+017F LATIN SMALL LETTER LONG S -> s, U+212A KELVIN SIGN -> k).
bool foldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    char32_t a = nextCodePoint(key, i);
    char32_t b = nextCodePoint(name, j);
    auto fold = [](char32_t c) -> char32_t {
      if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
      if (c == 0x17F) return 's';
      if (c == 0x212A) return 'k';
      return c;
    };
    if (fold(a) != fold(b)) return false;
  }
  return i == key.size() && j == name.size();
}

enum class Field { none, zielordner, ton, geraetename, autostart };

Field fieldFor(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"zielordner", Field::zielordner},
      {"ton", Field::ton},
      {"geraetename", Field::geraetename},
      {"autostart", Field::autostart},
  };
  for (auto [name, f] : kFields)
    if (key == name) return f;
  for (auto [name, f] : kFields)
    if (foldEquals(key, name)) return f;
  return Field::none;
}

// Push handler for Boost.JSON's basic_parser: applies the top-level members
// of one object onto a Config and fails on the first type mismatch.
struct ConfigHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Config cfg;
  int depth = 0;
  Field pending = Field::none;  // member whose value comes next (depth 1 only)
  std::string key;
  std::string str;

  using ec_t = boost::system::error_code;
  static bool fail(ec_t& ec) {
    ec = boost::json::error::syntax;  // any error: the caller only needs "failed"
    return false;
  }
  // A value is about to start at the current depth.
  bool scalarAtTop(ec_t& ec) { return depth == 0 ? fail(ec) : true; }
  bool memberTypeOk(bool ok, ec_t& ec) {
    if (depth == 1 && pending != Field::none && !ok) return fail(ec);
    return true;
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t& ec) {
    if (depth == 0) return fail(ec);
    if (!memberTypeOk(false, ec)) return false;
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_object_begin(ec_t& ec) {
    if (depth >= 1 && !memberTypeOk(false, ec)) return false;
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, ec_t&) {
    if (depth == 1) {
      key.append(s.data(), s.size());
      pending = fieldFor(key);
      key.clear();
    }
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, ec_t& ec) {
    if (!scalarAtTop(ec) || !memberTypeOk(pending == Field::zielordner || pending == Field::geraetename, ec))
      return false;
    if (depth == 1) str.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_t& ec) {
    if (!scalarAtTop(ec) || !memberTypeOk(pending == Field::zielordner || pending == Field::geraetename, ec))
      return false;
    if (depth == 1) {
      str.append(s.data(), s.size());
      if (pending == Field::zielordner) cfg.Zielordner = toValidUtf8(str);
      if (pending == Field::geraetename) cfg.Geraetename = toValidUtf8(str);
      str.clear();
    }
    return true;
  }
  bool number(ec_t& ec) { return scalarAtTop(ec) && memberTypeOk(false, ec); }
  bool on_number_part(boost::json::string_view, ec_t& ec) { return number(ec); }
  bool on_int64(std::int64_t, boost::json::string_view, ec_t& ec) { return number(ec); }
  bool on_uint64(std::uint64_t, boost::json::string_view, ec_t& ec) { return number(ec); }
  bool on_double(double, boost::json::string_view, ec_t& ec) { return number(ec); }
  bool on_bool(bool b, ec_t& ec) {
    if (!scalarAtTop(ec) || !memberTypeOk(pending == Field::ton || pending == Field::autostart, ec))
      return false;
    if (depth == 1 && pending == Field::ton) cfg.Ton = b;
    if (depth == 1 && pending == Field::autostart) cfg.Autostart = b;
    return true;
  }
  bool on_null(ec_t&) { return true; }  // top-level null or a null member: no change
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }
};

bool onlyJsonSpace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

}  // namespace

std::optional<Config> decodeConfigJson(std::string_view json, const Config& base, Trailing trailing) {
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // bad bytes become U+FFFD instead of failing
  boost::json::basic_parser<ConfigHandler> parser(opts);
  parser.handler().cfg = base;
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
  // write_some stops after the first complete value and reports the extra
  // data as an error; that is the one error the settings API tolerates.
  if (ec == boost::json::error::extra_data) {
    if (trailing == Trailing::onlySpace && !onlyJsonSpace(json.substr(used))) return std::nullopt;
    ec = {};
  }
  if (ec || !parser.done()) return std::nullopt;
  if (trailing == Trailing::onlySpace && !onlyJsonSpace(json.substr(used))) return std::nullopt;
  return parser.handler().cfg;
}

void repairConfig(Config& cfg, const Config& defaults) {
  std::string folder = cleanPath(trimUnicodeSpace(cfg.Zielordner));
  if (!folder.empty() && folder.front() == '/' && isDirectory(folder)) {
    cfg.Zielordner = folder;
  } else {
    cfg.Zielordner = defaults.Zielordner;
  }
  if (auto name = validGeraetename(cfg.Geraetename)) {
    cfg.Geraetename = *name;
  } else {
    cfg.Geraetename = defaults.Geraetename;
  }
}

namespace {
std::optional<std::string> readWhole(const std::string& path, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}
}  // namespace

LoadedConfig loadConfig() {
  Config defaults = defaultConfig();
  auto dir = configDir();
  if (!dir) return {defaults, false};
  int err = 0;
  auto text = readWhole(joinPath(*dir, "config.json"), err);
  if (!text) return {defaults, err == ENOENT};
  auto decoded = decodeConfigJson(*text, defaults, Trailing::onlySpace);
  if (!decoded) return {defaultConfig(), false};
  repairConfig(*decoded, defaults);
  return {*decoded, false};
}

std::string encodeConfig(const Config& cfg) {
  std::string out = "{\n  \"zielordner\": ";
  appendJsonString(out, cfg.Zielordner);
  out += ",\n  \"ton\": ";
  out += cfg.Ton ? "true" : "false";
  out += ",\n  \"geraetename\": ";
  appendJsonString(out, cfg.Geraetename);
  out += ",\n  \"autostart\": ";
  out += cfg.Autostart ? "true" : "false";
  out += "\n}";
  return out;
}

namespace {
std::error_code lastError() { return {errno, std::generic_category()}; }

std::error_code writeFileSynced(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return lastError();
  std::error_code ec;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = lastError();
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename, so a crash can never leave a config.json
  // that points at an empty or partial file.
  if (!ec && ::fsync(fd) != 0) ec = lastError();
  if (::close(fd) != 0 && !ec) ec = lastError();
  return ec;
}
}  // namespace

std::error_code saveConfig(const Config& cfg) {
  // Two saves share config.json.tmp; without this lock an overlap could
  // rename a file that holds parts of both.
  static std::mutex saveMu;
  std::lock_guard lock(saveMu);
  auto dir = configDir();
  if (!dir) return std::error_code(dir.error().value(), std::generic_category());
  if (auto ec = makeDirs(*dir, 0755)) return ec;
  std::string tmp = joinPath(*dir, "config.json.tmp");
  if (auto ec = writeFileSynced(tmp, encodeConfig(cfg))) return ec;
  if (::rename(tmp.c_str(), joinPath(*dir, "config.json").c_str()) != 0) return lastError();
  return {};
}

std::optional<std::string> validGeraetename(std::string_view s) {
  std::string_view trimmed = trimUnicodeSpace(s);
  if (trimmed.empty()) return std::nullopt;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    char32_t c = nextCodePoint(trimmed, i);
    if (++count > 40) return std::nullopt;
    if (c != kBadUtf8 && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace flitz::core
