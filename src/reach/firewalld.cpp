/*
 * Asks firewalld over D-Bus for one zone and its services, copies the answers into plain rule
 * structs, and judges those without the bus. readFirewalld drives it: it finds the zone, reads its
 * settings, then collects the services and their includes into a map. zoneOpens walks that map
 * once for each port in question. The order matters, as a service missing from the map counts as
 * opening nothing. Without GIO only the judging part does any work, and the facts keep their
 * defaults.
 */
#include "reach/firewalld.hpp"

#include <charconv>
#include <set>

#ifdef FLITZBOX_HAVE_GIO
#include <gio/gio.h>
#endif

namespace flitz::reach {
namespace {

// Both ends of a range count: "5000-6000" gives low 5000 and high 6000 and covers 5757. A single
// port is a range of one, with high equal to low. Text that does not start with a number covers
// nothing.
bool covers(const PortRule& rule, unsigned port, std::string_view protocol) {
  if (rule.protocol != protocol) return false;
  std::string_view text = rule.port;
  unsigned low = 0, high = 0;
  const auto dash = text.find('-');
  const std::string_view first = text.substr(0, dash);
  if (std::from_chars(first.data(), first.data() + first.size(), low).ec != std::errc()) return false;
  high = low;
  if (dash != std::string_view::npos) {
    const std::string_view second = text.substr(dash + 1);
    if (std::from_chars(second.data(), second.data() + second.size(), high).ec != std::errc()) return false;
  }
  return low <= port && port <= high;
}

// Depth-first search through a service and its includes. `seen` is shared by the whole search, so
// two services that include each other end it instead of recursing for ever; a service met again
// was already searched and can be skipped.
bool serviceOpens(const std::string& name, const std::map<std::string, ServiceRules>& services,
                  unsigned port, std::string_view protocol, std::set<std::string>& seen) {
  if (!seen.insert(name).second) return false;  // an include cycle
  const auto it = services.find(name);
  if (it == services.end()) return false;
  for (const PortRule& rule : it->second.ports) {
    if (covers(rule, port, protocol)) return true;
  }
  for (const std::string& included : it->second.includes) {
    if (serviceOpens(included, services, port, protocol, seen)) return true;
  }
  return false;
}

}  // namespace

bool zoneOpens(const ZoneRules& zone, const std::map<std::string, ServiceRules>& services,
               unsigned port, std::string_view protocol) {
  // An accepting target settles it before any rule is looked at; any other target leaves the
  // decision to the ports and services.
  if (zone.target == "ACCEPT") return true;
  for (const PortRule& rule : zone.ports) {
    if (covers(rule, port, protocol)) return true;
  }
  for (const std::string& service : zone.services) {
    std::set<std::string> seen;
    if (serviceOpens(service, services, port, protocol, seen)) return true;
  }
  return false;
}

#ifdef FLITZBOX_HAVE_GIO
namespace {

constexpr const char* kName = "org.fedoraproject.FirewallD1";
constexpr const char* kPath = "/org/fedoraproject/FirewallD1";
constexpr int kTimeoutMs = 1000;

// One reply, or null; owns what it holds.
class Reply {
 public:
  explicit Reply(GVariant* v) : v_(v) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (v_) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  GVariant* v_;
};

// Owns a private connection to the system bus. It is false when no connection could be made, and
// call must not be used then. The destructor may close the connection because nobody else shares
// it, unlike the one g_bus_get_sync hands out.
class Bus {
 public:
  Bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
      g_clear_error(&error);
      return;
    }
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() {
    if (conn_ == nullptr) return;
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  explicit operator bool() const { return conn_ != nullptr; }

  Reply call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
             const char* replyType) {
    GError* error = nullptr;
    // Takes over the floating `args`, so callers never free them. A reply whose type is not
    // `replyType` is an error too and gives null, which is why the readers below can unpack a
    // non-null reply without checking its shape again.
    GVariant* v = g_dbus_connection_call_sync(conn_, dest, path, iface, method, args,
                                              G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs,
                                              nullptr, &error);
    g_clear_error(&error);
    return Reply(v);
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

std::string firstString(const Reply& r) {
  if (!r) return "";
  const gchar* s = nullptr;
  // "&s" borrows the text from the reply; the return copies it while the reply is still alive.
  g_variant_get(r.get(), "(&s)", &s);
  return s ? s : "";
}

std::vector<std::string> strings(GVariant* as) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, as);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

std::vector<PortRule> portRules(GVariant* a_ss) {
  std::vector<PortRule> out;
  GVariantIter it;
  g_variant_iter_init(&it, a_ss);
  const gchar* port = nullptr;
  const gchar* proto = nullptr;
  while (g_variant_iter_next(&it, "(&s&s)", &port, &proto)) out.push_back({port, proto});
  return out;
}

// The a{sv} of a settings reply, by key; absent keys stay empty.
template <typename F>
void eachSetting(const Reply& r, F&& f) {
  // A reply is a tuple, so the dictionary is its child 0. This returns a new reference, released
  // at the end.
  GVariant* dict = g_variant_get_child_value(r.get(), 0);
  GVariantIter it;
  g_variant_iter_init(&it, dict);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed, but each value comes with a reference of its own that is dropped after f;
  // f must copy what it wants to keep.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    f(std::string_view(key), value);
    g_variant_unref(value);
  }
  g_variant_unref(dict);
}

// Values in an a{sv} can have any type, so each is tested before it is read with a fixed format;
// one of another type is skipped and its field stays empty.
bool isType(GVariant* v, const char* type) { return g_variant_is_of_type(v, G_VARIANT_TYPE(type)); }

}  // namespace

FirewalldFacts readFirewalld(const std::string& link) {
  FirewalldFacts facts;
  Bus bus;
  if (!bus) return facts;
  Reply owner = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", kName), "(b)");
  gboolean hasOwner = FALSE;
  if (owner) g_variant_get(owner.get(), "(b)", &hasOwner);
  // Asking for the owner first avoids calling a name nobody holds, which could make the bus try to
  // start the service.
  if (!hasOwner) return facts;

  const std::string zoneIface = std::string(kName) + ".zone";
  std::string zone;
  if (!link.empty()) {
    zone = firstString(bus.call(kName, kPath, zoneIface.c_str(), "getZoneOfInterface",
                                g_variant_new("(s)", link.c_str()), "(s)"));
  }
  // Reached without a link, and also when the interface belongs to no zone or the call failed.
  if (zone.empty()) zone = firstString(bus.call(kName, kPath, kName, "getDefaultZone", nullptr, "(s)"));
  if (zone.empty()) return facts;

  Reply settings = bus.call(kName, kPath, zoneIface.c_str(), "getZoneSettings2",
                            g_variant_new("(s)", zone.c_str()), "(a{sv})");
  if (!settings) return facts;
  ZoneRules rules;
  eachSetting(settings, [&](std::string_view key, GVariant* v) {
    if (key == "target" && isType(v, "s")) rules.target = g_variant_get_string(v, nullptr);
    if (key == "services" && isType(v, "as")) rules.services = strings(v);
    if (key == "ports" && isType(v, "a(ss)")) rules.ports = portRules(v);
  });

  // The zone's services and what they include, each asked once.
  std::map<std::string, ServiceRules> services;
  std::vector<std::string> pending = rules.services;
  // Bounds the number of calls, each of which may block for up to kTimeoutMs. Names left over are
  // not looked up and so open nothing.
  while (!pending.empty() && services.size() < 64) {
    const std::string name = pending.back();
    pending.pop_back();
    if (services.count(name)) continue;
    // Entered before the call, so a service whose settings cannot be read stays as an empty entry
    // and is not asked again when another one includes it.
    ServiceRules& s = services[name];
    Reply r = bus.call(kName, kPath, kName, "getServiceSettings2", g_variant_new("(s)", name.c_str()), "(a{sv})");
    if (!r) continue;
    eachSetting(r, [&](std::string_view key, GVariant* v) {
      if (key == "ports" && isType(v, "a(ss)")) s.ports = portRules(v);
      if (key == "includes" && isType(v, "as")) s.includes = strings(v);
    });
    pending.insert(pending.end(), s.includes.begin(), s.includes.end());
  }

  // Set only once the zone's settings are in hand; each earlier return leaves `running` false and
  // the other facts at their defaults.
  facts.running = true;
  facts.zone = zone;
  facts.portOpen = zoneOpens(rules, services, 5757, "tcp");
  facts.mdnsOpen = zoneOpens(rules, services, 5353, "udp");
  Reply all = bus.call(kName, kPath, kName, "listServices", nullptr, "(as)");
  if (all) {
    GVariant* list = g_variant_get_child_value(all.get(), 0);
    for (const auto& name : strings(list)) facts.flitzboxService |= name == "flitzbox";
    g_variant_unref(list);
  }
  return facts;
}

#else

// No D-Bus client on this system: nothing can be learnt.
FirewalldFacts readFirewalld(const std::string&) { return {}; }

#endif

}  // namespace flitz::reach
