#!/usr/bin/python3
# A GTK 3 application for the desktop tests to paste and type into, beside
# the Qt test target: one window ("DorvGtkTarget") with one focused entry,
# on the accessibility bus as any GTK application is. It prints
# "READY <pid>" once the window is active and the entry has the keyboard
# focus, then answers commands from standard input, one per line, each with
# exactly one line, as the Qt target does (testing/TargetProtocol.h escapes
# the arguments):
#
#   gtk_target.py [--text T] [--title T]
#
#   text              TEXT <text>
#   set-text <t>      OK
#   focus             activates the window and focuses the entry: OK
#   focused           FOCUSED 1 or FOCUSED 0
#   quit              BYE, and the program ends (so does end of input)
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

# The window's class, which the per-application insertion modes key on.
GLib.set_prgname("dorv-gtk-target")
Gdk.set_program_class("DorvGtkTarget")


def escape(s):
    return s.replace("\\", "\\\\").replace(" ", "\\s").replace("\n", "\\n").replace("\t", "\\t")


def unescape(s):
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c == "\\" and i + 1 < len(s):
            i += 1
            out.append({"s": " ", "n": "\n", "t": "\t"}.get(s[i], s[i]))
        else:
            out.append(c)
        i += 1
    return "".join(out)


def answer(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    args = sys.argv[1:]
    text, title = "", "DorvGtkTarget"
    while args:
        option, value = args[0], args[1] if len(args) > 1 else ""
        if option == "--text":
            text = value
        elif option == "--title":
            title = value
        args = args[2:]

    window = Gtk.Window(title=title)
    window.set_default_size(480, 80)
    window.move(200, 200)
    entry = Gtk.Entry()
    entry.set_text(text)
    window.add(entry)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    window.present()
    entry.grab_focus()

    def focused():
        return window.is_active() and entry.has_focus()

    def announce():
        if not focused():
            window.present()
            return True
        answer("READY %d" % os.getpid())
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
        return False

    pending = b""

    def on_input(fd, condition):
        nonlocal pending
        chunk = os.read(fd, 65536)
        if not chunk:
            Gtk.main_quit()
            return False
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if not command(line.decode("utf-8")):
                Gtk.main_quit()
                return False
        return True

    def command(line):
        parts = line.split(" ")
        name, rest = parts[0], [unescape(p) for p in parts[1:]]
        if name == "text":
            answer("TEXT " + escape(entry.get_text()))
        elif name == "set-text":
            entry.set_text(rest[0] if rest else "")
            answer("OK")
        elif name == "focus":
            window.present()
            entry.grab_focus()
            answer("OK")
        elif name == "focused":
            answer("FOCUSED %d" % (1 if focused() else 0))
        elif name == "quit":
            answer("BYE")
            return False
        else:
            answer("UNKNOWN " + escape(name))
        return True

    GLib.timeout_add(50, announce)
    Gtk.main()


if __name__ == "__main__":
    main()
