'''Desktop portal stand-in: org.freedesktop.portal.Inhibit's Inhibit on the
session bus, with a request object per call whose Response it sends.

Parameters (JSON):
  response   the response code (default 0)
  respond    "after" (default: delay_ms after the reply), "before" (the
             Response is sent before the reply to Inhibit) or "never"
  delay_ms   how long after the reply the Response comes (default 20)
  body       "normal" (ua{sv}), "code-only" (u) or "string-code" (sa{sv})
  handle     "expected" (default), "other" (last byte differs) or "longer"
  close_error  when set, Close on the request fails with this error name
'''

import dbus
import dbus.lowlevel
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False

REQUEST_IFACE = 'org.freedesktop.portal.Request'


def load(mock, parameters):
    mock.zentrova_parameters = parameters


def response_message(path, code, body):
    message = dbus.lowlevel.SignalMessage(path, REQUEST_IFACE, 'Response')
    if body == 'code-only':
        message.append(dbus.UInt32(code), signature='u')
    elif body == 'string-code':
        message.append(str(code), dbus.Dictionary({}, signature='sv'), signature='sa{sv}')
    else:
        message.append(dbus.UInt32(code), dbus.Dictionary({}, signature='sv'), signature='ua{sv}')
    return message


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o',
                     sender_keyword='sender', connection_keyword='connection')
def Inhibit(self, window, flags, options, sender=None, connection=None):
    # pylint: disable=unused-argument
    parameters = self.zentrova_parameters
    token = str(options.get('handle_token', ''))
    element = sender.lstrip(':').replace('.', '_')
    path = f'/org/freedesktop/portal/desktop/request/{element}/{token}'
    close_error = parameters.get('close_error', '')
    close_code = f'raise dbus.exceptions.DBusException("close refused", name="{close_error}")' if close_error else ''
    self.AddObject(path, REQUEST_IFACE, {}, [('Close', '', '', close_code)])

    handle = path
    if parameters.get('handle') == 'other':
        handle = path[:-1] + ('0' if path[-1] != '0' else '1')
    elif parameters.get('handle') == 'longer':
        handle = path + '0'

    message = response_message(path, int(parameters.get('response', 0)), parameters.get('body', 'normal'))
    respond = parameters.get('respond', 'after')
    if respond == 'before':
        connection.send_message(message)
    elif respond == 'after':
        GLib.timeout_add(int(parameters.get('delay_ms', 20)), lambda: connection.send_message(message) and False)
    return dbus.ObjectPath(handle)
