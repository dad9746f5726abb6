#!/usr/bin/python3
"""A StatusNotifierWatcher with a host, as a desktop's tray runs one: it owns
org.kde.StatusNotifierWatcher on the session bus and writes each registered
item's service, one a line, to the file named by its argument."""
import sys

import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib

OUT = sys.argv[1]
XML = '''
<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 </interface>
</node>'''
items = []


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == 'RegisterStatusNotifierItem':
        service = params.unpack()[0]
        # A bare object path names an item on the caller's own connection.
        name = sender if service.startswith('/') else service
        items.append(name)
        with open(OUT, 'a') as f:
            f.write(name + '\n')
        connection.emit_signal(None, '/StatusNotifierWatcher', 'org.kde.StatusNotifierWatcher',
                               'StatusNotifierItemRegistered', GLib.Variant('(s)', (name,)))
    invocation.return_value(None)


def on_get(connection, sender, path, interface, prop):
    if prop == 'RegisteredStatusNotifierItems':
        return GLib.Variant('as', items)
    if prop == 'IsStatusNotifierHostRegistered':
        return GLib.Variant('b', True)
    return GLib.Variant('i', 0)


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
info = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object('/StatusNotifierWatcher', info.interfaces[0], on_call, on_get, None)
Gio.bus_own_name_on_connection(bus, 'org.kde.StatusNotifierWatcher', Gio.BusNameOwnerFlags.NONE, None, None)
GLib.MainLoop().run()
