"""A stand-in for firewalld on a private D-Bus: owns
org.fedoraproject.FirewallD1 and answers the few read-only calls the
reachability check makes, from a JSON description of one zone:

    fake_firewalld.py BUS_ADDRESS '{"zone": "public", "interfaces": ["veth-fb0a"],
        "target": "default", "services": ["ssh"], "ports": [["5757", "tcp"]],
        "known": {"ssh": [[["22", "tcp"]], []], "mdns": [[["5353", "udp"]], []]}}'

A "delay" (seconds) makes every answer come that much later, as from a
busy system bus (the calls wait side by side, not behind each other).

Prints "ready" once the name is owned; runs until killed.
"""
import json
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.fedoraproject.FirewallD1">
    <method name="getDefaultZone"><arg type="s" direction="out"/></method>
    <method name="listServices"><arg type="as" direction="out"/></method>
    <method name="getServiceSettings2"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.fedoraproject.FirewallD1.zone">
    <method name="getZoneOfInterface"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="getZoneSettings2"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
</node>
"""

address, setup = sys.argv[1], json.loads(sys.argv[2])
calls = []


def on_call(conn, sender, path, iface, method, params, invocation):
    delay = setup.get("delay", 0)
    if delay:
        GLib.timeout_add(int(delay * 1000), lambda: answer(method, params, invocation) and False)
    else:
        answer(method, params, invocation)


def answer(method, params, invocation):
    args = params.unpack()
    calls.append(method)
    if method == "getDefaultZone":
        invocation.return_value(GLib.Variant("(s)", (setup["zone"],)))
    elif method == "getZoneOfInterface":
        zone = setup["zone"] if args[0] in setup.get("interfaces", []) else ""
        invocation.return_value(GLib.Variant("(s)", (zone,)))
    elif method == "getZoneSettings2":
        if args[0] != setup["zone"]:
            invocation.return_dbus_error("org.fedoraproject.FirewallD1.Exception", "INVALID_ZONE")
            return
        settings = {
            "target": GLib.Variant("s", setup.get("target", "default")),
            "services": GLib.Variant("as", setup.get("services", [])),
            "ports": GLib.Variant("a(ss)", [tuple(p) for p in setup.get("ports", [])]),
        }
        invocation.return_value(GLib.Variant("(a{sv})", (settings,)))
    elif method == "listServices":
        invocation.return_value(GLib.Variant("(as)", (sorted(setup.get("known", {})),)))
    elif method == "getServiceSettings2":
        known = setup.get("known", {})
        if args[0] not in known:
            invocation.return_dbus_error("org.fedoraproject.FirewallD1.Exception", "INVALID_SERVICE")
            return
        ports, includes = known[args[0]]
        settings = {"ports": GLib.Variant("a(ss)", [tuple(p) for p in ports]),
                    "includes": GLib.Variant("as", includes)}
        invocation.return_value(GLib.Variant("(a{sv})", (settings,)))


conn = Gio.DBusConnection.new_for_address_sync(
    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
info = Gio.DBusNodeInfo.new_for_xml(XML)
for iface in info.interfaces:
    conn.register_object("/org/fedoraproject/FirewallD1", iface, on_call, None, None)
loop = GLib.MainLoop()


def owned(*_):
    print("ready", flush=True)


Gio.bus_own_name_on_connection(conn, "org.fedoraproject.FirewallD1", Gio.BusNameOwnerFlags.NONE, owned, None)
loop.run()
