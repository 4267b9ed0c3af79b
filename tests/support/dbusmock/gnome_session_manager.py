'''GNOME session manager stand-in: Inhibit and Uninhibit of
org.gnome.SessionManager on the session bus.

Parameters (JSON):
  cookie              the cookie that Inhibit answers (default 7)
  inhibit_error       when set, Inhibit fails with this error name
  uninhibit_failures  how many Uninhibit calls fail before one succeeds
                      (default 0; -1: all of them)
  uninhibit_delay_ms  Uninhibit answers after this long (default 0)
'''

import dbus
from gi.repository import GLib

BUS_NAME = 'org.gnome.SessionManager'
MAIN_OBJ = '/org/gnome/SessionManager'
MAIN_IFACE = 'org.gnome.SessionManager'
SYSTEM_BUS = False

FAILED = 'org.freedesktop.DBus.Error.Failed'


def load(mock, parameters):
    mock.zentrova_cookie = int(parameters.get('cookie', 7))
    mock.zentrova_inhibit_error = parameters.get('inhibit_error', '')
    mock.zentrova_uninhibit_failures = int(parameters.get('uninhibit_failures', 0))
    mock.zentrova_uninhibit_delay = int(parameters.get('uninhibit_delay_ms', 0))


@dbus.service.method(MAIN_IFACE, in_signature='susu', out_signature='u')
def Inhibit(self, app_id, toplevel, reason, flags):
    # pylint: disable=unused-argument
    if self.zentrova_inhibit_error:
        raise dbus.exceptions.DBusException('inhibition refused', name=self.zentrova_inhibit_error)
    return dbus.UInt32(self.zentrova_cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='', async_callbacks=('reply', 'error'))
def Uninhibit(self, cookie, reply, error):
    # pylint: disable=unused-argument
    if self.zentrova_uninhibit_failures != 0:
        if self.zentrova_uninhibit_failures > 0:
            self.zentrova_uninhibit_failures -= 1
        error(dbus.exceptions.DBusException('release refused', name=FAILED))
        return
    if self.zentrova_uninhibit_delay > 0:
        GLib.timeout_add(self.zentrova_uninhibit_delay, lambda: reply() and False)
        return
    reply()
