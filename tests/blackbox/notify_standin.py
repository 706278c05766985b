#!/usr/bin/env python3
"""Stand-ins for the desktop's notification service and file manager.

    notify_standin.py LOG [--no-file-manager] [--markup]

Owns org.freedesktop.Notifications (and org.freedesktop.FileManager1 unless
--no-file-manager) on the session bus named by $DBUS_SESSION_BUS_ADDRESS and
appends one JSON line per call to LOG: {"call": "Notify", "args": [...]}
or {"call": "ShowItems", ...}. Prints "ready" once both names are owned.

A test clicks a notification through the control object:
    /test  test.Control.Invoke(u id, s action)
which sends ActionInvoked(id, action) to the client that asked for that
notification (as notification daemons do) and then NotificationClosed(id, 2).
"""
import json
import sys

from gi.repository import Gio, GLib

NOTIFY = "org.freedesktop.Notifications"
FM = "org.freedesktop.FileManager1"

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
  <interface name="test.Control">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""


def main():
    log_path = sys.argv[1]
    file_manager = "--no-file-manager" not in sys.argv
    caps = ["actions", "body"] + (["body-markup"] if "--markup" in sys.argv else [])
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    clients = {}  # notification id -> unique name of the client that asked
    next_id = [0]

    def record(call, args):
        with open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"call": call, "args": args}) + "\n")

    def on_call(conn, sender, path, iface, method, params, invocation):
        args = params.unpack()
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (caps,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("standin", "test", "1", "1.2")))
        elif method == "Notify":
            next_id[0] += 1
            clients[next_id[0]] = sender
            record("Notify", [args[0], args[1], args[2], args[3], args[4], list(args[5]),
                              {k: str(v) for k, v in args[6].items()}, args[7], next_id[0]])
            invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method in ("ShowItems", "ShowFolders"):
            record(method, [list(args[0]), args[1]])
            invocation.return_value(None)
        elif method == "Invoke":
            ident, action = args
            dest = clients.get(ident)
            conn.emit_signal(dest, "/org/freedesktop/Notifications", NOTIFY, "ActionInvoked",
                             GLib.Variant("(us)", (ident, action)))
            conn.emit_signal(dest, "/org/freedesktop/Notifications", NOTIFY, "NotificationClosed",
                             GLib.Variant("(uu)", (ident, 2)))
            invocation.return_value(None)

    by_name = {i.name: i for i in info.interfaces}
    bus.register_object("/org/freedesktop/Notifications", by_name[NOTIFY], on_call, None, None)
    bus.register_object("/test", by_name["test.Control"], on_call, None, None)
    names = [NOTIFY]
    if file_manager:
        bus.register_object("/org/freedesktop/FileManager1", by_name[FM], on_call, None, None)
        names.append(FM)
    for n in names:
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "RequestName", GLib.Variant("(su)", (n, 4)), GLib.VariantType("(u)"),
                              Gio.DBusCallFlags.NONE, 5000, None)
        if reply.unpack()[0] != 1:
            sys.exit(f"could not own {n}")
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
