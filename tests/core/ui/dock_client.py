#!/usr/bin/python3
"""A dock's side of the launcher entry, for the tests.

Prints "ready", then every com.canonical.Unity.LauncherEntry "Update" signal
as a JSON line. At the first one whose progress is the given fraction it
reads the quicklist's layout from the signal's sender (printed as JSON),
clicks the item with the given label and prints "clicked". Ends when its
standard input closes.

Usage: dock_client.py LABEL FRACTION"""

import json
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MENU = "com.canonical.dbusmenu"


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, dbus.String):
        return str(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    return str(value)


def tree(node):
    number, properties, children = node
    return {
        "id": int(number),
        "properties": {str(k): plain(v) for k, v in properties.items()},
        "children": [tree(child) for child in children],
    }


def find(node, label):
    if node["properties"].get("label") == label:
        return node["id"]
    for child in node["children"]:
        found = find(child, label)
        if found is not None:
            return found
    return None


def main():
    label, fraction = sys.argv[1], float(sys.argv[2])
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    done = []

    def on_update(app, properties, sender=None):
        progress = float(properties.get("progress", -1))
        print(json.dumps({
            "app": str(app),
            "progress": progress,
            "visible": bool(properties.get("progress-visible", False)),
            "quicklist": str(properties.get("quicklist", "")),
        }), flush=True)
        if done or abs(progress - fraction) > 1e-9:
            return
        done.append(True)
        menu = bus.get_object(sender, str(properties["quicklist"]))
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        root = tree(layout)
        print(json.dumps({"layout": root}), flush=True)
        menu.Event(dbus.Int32(find(root, label)), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface=MENU)
        print("clicked", flush=True)

    bus.add_signal_receiver(on_update, signal_name="Update", dbus_interface="com.canonical.Unity.LauncherEntry",
                            sender_keyword="sender")
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, lambda *args: loop.quit())
    GLib.timeout_add_seconds(120, loop.quit)
    # The match rule is in place once the bus has answered a call.
    bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetId(dbus_interface="org.freedesktop.DBus")
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
