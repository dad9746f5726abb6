#!/usr/bin/python3
"""A desktop portal backend for the tests: GlobalShortcuts and RemoteDesktop.

It answers the dialogs itself and records what the frontend forwards. A control
object on the bus lets the test steer it:
  org.orvel.TestPortal.SetAnswer(s method, u response)  e.g. "BindShortcuts", 1
  org.orvel.TestPortal.Hold(s method)     its answers wait (an open dialog) until Finish()
  org.orvel.TestPortal.Finish()           answers what waits
  org.orvel.TestPortal.Reset()            forgets answers, holds and records
  org.orvel.TestPortal.Press(s shortcut_id) / Release(s shortcut_id)
  org.orvel.TestPortal.Calls() -> as     every call, in order, as text
  org.orvel.TestPortal.Keysyms() -> a(iu) the NotifyKeyboardKeysym calls
"""
import sys

import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib

NAME = sys.argv[1] if len(sys.argv) > 1 else 'org.freedesktop.impl.portal.desktop.orveltest'
PATH = '/org/freedesktop/portal/desktop'
KEYBOARD = 1

XML = '''
<node>
 <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
  <method name="CreateSession">
   <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
   <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
   <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
  </method>
  <method name="BindShortcuts">
   <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
   <arg type="a(sa{sv})" name="shortcuts" direction="in"/><arg type="s" name="parent_window" direction="in"/>
   <arg type="a{sv}" name="options" direction="in"/>
   <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
  </method>
  <method name="ListShortcuts">
   <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
   <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
  </method>
  <signal name="Activated">
   <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
   <arg type="a{sv}" name="options"/>
  </signal>
  <signal name="Deactivated">
   <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
   <arg type="a{sv}" name="options"/>
  </signal>
  <signal name="ShortcutsChanged">
   <arg type="o" name="session_handle"/><arg type="a(sa{sv})" name="shortcuts"/>
  </signal>
  <property name="version" type="u" access="read"/>
 </interface>
 <interface name="org.freedesktop.impl.portal.RemoteDesktop">
  <method name="CreateSession">
   <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
   <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
   <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
  </method>
  <method name="SelectDevices">
   <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
   <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
   <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
  </method>
  <method name="Start">
   <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
   <arg type="s" name="app_id" direction="in"/><arg type="s" name="parent_window" direction="in"/>
   <arg type="a{sv}" name="options" direction="in"/>
   <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
  </method>
  <method name="NotifyKeyboardKeysym">
   <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
   <arg type="i" name="keysym" direction="in"/><arg type="u" name="state" direction="in"/>
  </method>
  <method name="NotifyKeyboardKeycode">
   <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
   <arg type="i" name="keycode" direction="in"/><arg type="u" name="state" direction="in"/>
  </method>
  <property name="AvailableDeviceTypes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
 </interface>
 <interface name="org.orvel.TestPortal">
  <method name="SetAnswer"><arg type="s" direction="in"/><arg type="u" direction="in"/></method>
  <method name="Hold"><arg type="s" direction="in"/></method>
  <method name="Finish"/>
  <method name="Reset"/>
  <method name="Press"><arg type="s" direction="in"/></method>
  <method name="Release"><arg type="s" direction="in"/></method>
  <method name="Calls"><arg type="as" direction="out"/></method>
  <method name="Keysyms"><arg type="a(iu)" direction="out"/></method>
 </interface>
</node>
'''

SESSION_XML = '''
<node>
 <interface name="org.freedesktop.impl.portal.Session">
  <method name="Close"/>
  <signal name="Closed"/>
  <property name="version" type="u" access="read"/>
 </interface>
</node>
'''

answers = {}          # method -> response code (0 granted, 1 cancelled, 2 ended)
calls = []            # "Interface.Method detail"
keysyms = []          # (keysym, state)
bound = {}            # shortcuts session -> [(id, {description, trigger_description})]
sessions = {}         # session handle -> registration id
started = set()       # remote-desktop sessions that started
holds = set()         # methods whose answers wait
waiting = []          # (invocation, answer) held back


def export_session(conn, path):
    node = Gio.DBusNodeInfo.new_for_xml(SESSION_XML)

    def call(conn, sender, obj, iface, method, params, invocation):
        calls.append('Session.Close ' + obj)
        reg = sessions.pop(obj, None)
        bound.pop(obj, None)
        started.discard(obj)
        invocation.return_value(None)
        if reg is not None:
            GLib.idle_add(lambda: conn.unregister_object(reg) and False)

    def prop(conn, sender, obj, iface, name):
        return GLib.Variant('u', 1)

    sessions[path] = conn.register_object(path, node.interfaces[0], call, prop, None)


def shortcut_list(session):
    items = []
    for sid, info in bound.get(session, []):
        items.append((sid, {'description': GLib.Variant('s', info.get('description', '')),
                            'trigger_description': GLib.Variant('s', info.get('preferred_trigger', ''))}))
    return GLib.Variant('a(sa{sv})', items)


def on_call(conn, sender, obj, iface, method, params, invocation):
    try:
        handle_call(conn, iface, method, params, invocation)
    except Exception as e:  # an answer, so the frontend never waits on a fault here
        invocation.return_dbus_error('org.orvel.TestPortal.Error', repr(e))


def handle_call(conn, iface, method, params, invocation):
    short = iface.rsplit('.', 1)[-1]
    if iface == 'org.orvel.TestPortal':
        if method == 'SetAnswer':
            answers[params[0]] = params[1]
            invocation.return_value(None)
        elif method == 'Hold':
            holds.add(params[0])
            invocation.return_value(None)
        elif method == 'Finish':
            holds.clear()
            for held, answer in waiting:
                held.return_value(answer)
            waiting.clear()
            invocation.return_value(None)
        elif method == 'Reset':
            answers.clear()
            holds.clear()
            calls.clear()
            keysyms.clear()
            invocation.return_value(None)
        elif method in ('Press', 'Release'):
            signal = 'Activated' if method == 'Press' else 'Deactivated'
            for session in list(bound):
                conn.emit_signal(None, PATH, 'org.freedesktop.impl.portal.GlobalShortcuts', signal,
                                 GLib.Variant('(osta{sv})', (session, params[0],
                                                              GLib.get_monotonic_time() // 1000, {})))
            invocation.return_value(None)
        elif method == 'Calls':
            invocation.return_value(GLib.Variant('(as)', (calls,)))
        elif method == 'Keysyms':
            invocation.return_value(GLib.Variant('(a(iu))', (keysyms,)))
        return
    if method == 'NotifyKeyboardKeysym':
        session, _, sym, state = params
        calls.append('%s.%s %d %d' % (short, method, sym, state))
        keysyms.append((sym, state))
        invocation.return_value(None)
        return
    if method == 'NotifyKeyboardKeycode':
        calls.append('%s.%s %d %d' % (short, method, params[2], params[3]))
        invocation.return_value(None)
        return
    session = params[1]
    response = answers.get(method, 0)
    results = {}
    detail = ''
    if method == 'CreateSession':
        export_session(conn, session)
    elif method == 'BindShortcuts':
        shortcuts = params[2]
        detail = ' '.join('%s=%s' % (sid, info.get('preferred_trigger', '')) for sid, info in shortcuts)
        if response == 0:
            bound[session] = list(shortcuts)
            results['shortcuts'] = shortcut_list(session)
    elif method == 'ListShortcuts':
        results['shortcuts'] = shortcut_list(session)
    elif method == 'SelectDevices':
        detail = 'types=%d' % params[3].get('types', 0)
    elif method == 'Start':
        if response == 0:
            started.add(session)
            results['devices'] = GLib.Variant('u', KEYBOARD)
    calls.append(('%s.%s %s' % (short, method, detail)).rstrip())
    answer = GLib.Variant('(ua{sv})', (response, results))
    if method in holds:
        waiting.append((invocation, answer))
    else:
        invocation.return_value(answer)


def on_prop(conn, sender, obj, iface, name):
    if name == 'AvailableDeviceTypes':
        return GLib.Variant('u', 7)
    return GLib.Variant('u', 1)


def on_bus(conn, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    for interface in node.interfaces:
        conn.register_object(PATH, interface, on_call, on_prop, None)


def on_name(conn, name):
    print('ready', flush=True)


def on_lost(conn, name):
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.MainLoop().run()
