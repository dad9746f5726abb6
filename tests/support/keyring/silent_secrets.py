#!/usr/bin/python3
"""A Secret Service stand-in that takes every call and never answers, as a keyring
behind an open "choose a password" prompt does. Owns org.freedesktop.secrets on
the session bus until it is ended."""
import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib

held = []


def on_message(connection, message, incoming):
    # Method calls to this name are kept (never answered); the rest passes.
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL and \
            message.get_destination() in ('org.freedesktop.secrets', connection.get_unique_name()):
        held.append(message)
        return None
    return message


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.add_filter(on_message)
Gio.bus_own_name_on_connection(bus, 'org.freedesktop.secrets', Gio.BusNameOwnerFlags.NONE, None, None)
GLib.MainLoop().run()
