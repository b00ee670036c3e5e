#!/usr/bin/python3
# An application on the accessibility bus that never answers: it embeds
# itself in the registry as every accessible application does, shows an
# active window of its own (kept off the bus by NO_AT_BRIDGE) and keeps
# announcing that one of its elements took the focus, but leaves every call
# made to it without a reply. Prints "READY <pid>" once its window is
# active and "CALL <interface>.<member>" for each call it leaves unanswered;
# ends with its standard input.
import os
import sys

os.environ["NO_AT_BRIDGE"] = "1"

import dbus  # noqa: E402
import dbus.lowlevel  # noqa: E402
import gi  # noqa: E402
from dbus.mainloop.glib import DBusGMainLoop  # noqa: E402

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

ELEMENT = "/org/a11y/atspi/accessible/1"


def main():
    DBusGMainLoop(set_as_default=True)
    address = dbus.SessionBus().call_blocking(
        "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", "", [])
    bus = dbus.bus.BusConnection(str(address))

    def swallow(connection, message):
        if message.get_type() == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            sys.stdout.write("CALL %s.%s\n" % (message.get_interface(), message.get_member()))
            sys.stdout.flush()
            return dbus.lowlevel.HANDLER_RESULT_HANDLED  # and no reply, ever
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    bus.add_message_filter(swallow)
    bus.call_blocking("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                      "org.a11y.atspi.Socket", "Embed", "(so)",
                      [(bus.get_unique_name(), dbus.ObjectPath("/org/a11y/atspi/accessible/root"))])

    def focus_event():
        signal = dbus.lowlevel.SignalMessage(ELEMENT, "org.a11y.atspi.Event.Object", "StateChanged")
        signal.append("focused", 1, 0, dbus.Int32(0, variant_level=1), dbus.Dictionary({}, signature="sv"),
                      signature="siiva{sv}")
        bus.send_message(signal)
        return True

    window = Gtk.Window(title="DorvHungPeer")
    window.set_default_size(300, 60)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    window.present()

    def announce():
        if not window.is_active():
            window.present()
            return True
        focus_event()
        GLib.timeout_add(200, focus_event)
        sys.stdout.write("READY %d\n" % os.getpid())
        sys.stdout.flush()
        return False

    def on_input(fd, condition):
        if not os.read(fd, 4096):
            Gtk.main_quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    GLib.timeout_add(50, announce)
    Gtk.main()


if __name__ == "__main__":
    main()
