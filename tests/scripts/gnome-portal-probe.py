#!/usr/bin/env python3
"""The headless GNOME desktop as lumavane's capture needs it, checked with nothing of
lumavane: run by scripts/with-gnome, it opens ScreenCast portal sessions the way a
screen-capture program does (CreateSession, SelectSources for one monitor with
persist_mode=2, Start, OpenPipeWireRemote) and checks that

  - the first Start shows the "Share Screen" dialog, which scripts/share-dialog
    answers through the accessibility bus, and returns a stream and a restore token;
  - a session with that token starts with no dialog and returns a new token;
  - "Stop Screen Sharing" (gnome-session stop-sharing) closes the session;
  - after the portal backend was killed and started again, the token still works;
  - with Cancel pressed, Start answers "cancelled" (response 1).

It prints the time of each Start and exits 0 when all of that holds.
"""

import os
import subprocess
import sys
import time

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
SHARE_DIALOG = os.path.join(HERE, "..", "..", "scripts", "share-dialog")
SESSION = os.path.join(HERE, "..", "..", "scripts", "gnome-session")
PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SCREENCAST = "org.freedesktop.portal.ScreenCast"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
sender = bus.get_unique_name()[1:].replace(".", "_")
counter = 0
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def token():
    global counter
    counter += 1
    return f"probe{os.getpid()}_{counter}"


def request(method, args_builder, timeout_s=60):
    """Calls a portal method that answers through a Request object's Response signal;
    returns (response code, results dict)."""
    handle = token()
    path = f"/org/freedesktop/portal/desktop/request/{sender}/{handle}"
    loop = GLib.MainLoop()
    answer = {}

    def on_response(_conn, _sender, _path, _iface, _signal, params):
        answer["code"], answer["results"] = params.unpack()
        loop.quit()

    sub = bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Request", "Response", path, None,
                               Gio.DBusSignalFlags.NONE, on_response)
    bus.call_sync(PORTAL, PORTAL_PATH, SCREENCAST, method, args_builder(handle), None,
                  Gio.DBusCallFlags.NONE, -1, None)
    timer = GLib.timeout_add_seconds(timeout_s, loop.quit)
    loop.run()
    if "code" in answer:
        GLib.source_remove(timer)
    bus.signal_unsubscribe(sub)
    if "code" not in answer:
        return None, {}
    return answer["code"], answer["results"]


def open_session(restore_token=None, answer=None, expect_dialog=True, cursor_mode=1):
    """One session up to its stream; returns (session path, response, results, start s)."""
    code, res = request("CreateSession", lambda h: GLib.Variant("(a{sv})", ({
        "handle_token": GLib.Variant("s", h),
        "session_handle_token": GLib.Variant("s", token()),
    },)))
    check(code == 0, f"CreateSession answers 0 (got {code})")
    session = res.get("session_handle")
    opts = {
        "handle_token": None,
        "types": GLib.Variant("u", 1),
        "multiple": GLib.Variant("b", False),
        "persist_mode": GLib.Variant("u", 2),
    }
    if cursor_mode is not None:
        opts["cursor_mode"] = GLib.Variant("u", cursor_mode)
    if restore_token:
        opts["restore_token"] = GLib.Variant("s", restore_token)

    def select(h):
        o = dict(opts)
        o["handle_token"] = GLib.Variant("s", h)
        return GLib.Variant("(oa{sv})", (session, o))

    code, _ = request("SelectSources", select)
    check(code == 0, f"SelectSources answers 0 (got {code})")

    # The dialog watcher runs beside Start: it either answers the dialog or makes
    # sure that none appears.
    if expect_dialog:
        watcher = subprocess.Popen([SHARE_DIALOG, "--timeout", "30"] + (["--cancel"] if answer == "cancel" else []),
                                   stdout=subprocess.PIPE, text=True)
    else:
        watcher = subprocess.Popen([SHARE_DIALOG, "--expect-none", "3"], stdout=subprocess.PIPE, text=True)
    begin = time.monotonic()
    code, res = request("Start", lambda h: GLib.Variant("(osa{sv})", (session, "", {
        "handle_token": GLib.Variant("s", h)})))
    took = time.monotonic() - begin
    out, _ = watcher.communicate(timeout=40)
    print("  " + out.strip(), flush=True)
    check(watcher.returncode == 0, "the dialog was " + ("answered" if expect_dialog else "not shown"))
    return session, code, res, took


def close(session):
    try:
        bus.call_sync(PORTAL, session, "org.freedesktop.portal.Session", "Close", None, None,
                      Gio.DBusCallFlags.NONE, -1, None)
    except GLib.Error:
        pass  # a cancelled session is closed already


def pipewire_fd(session):
    reply, fds = bus.call_with_unix_fd_list_sync(
        PORTAL, PORTAL_PATH, SCREENCAST, "OpenPipeWireRemote",
        GLib.Variant("(oa{sv})", (session, {})), GLib.VariantType("(h)"), Gio.DBusCallFlags.NONE, -1, None, None)
    return fds.get(reply.unpack()[0]) if fds else -1


def main():
    version = bus.call_sync(PORTAL, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
                            GLib.Variant("(ss)", (SCREENCAST, "version")), None,
                            Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
    print(f"ScreenCast portal version {version}", flush=True)

    session, code, res, took = open_session()
    restore = res.get("restore_token")
    streams = res.get("streams") or []
    print(f"first Start (with the dialog): {took:.2f} s, streams {[s[0] for s in streams]}", flush=True)
    check(code == 0, f"first Start answers 0 after Share (got {code})")
    check(len(streams) == 1, "one stream")
    check(bool(restore), "a restore token")
    if failures:
        return 1
    fd = pipewire_fd(session)
    check(fd >= 0, "a PipeWire remote")
    if fd >= 0:
        os.close(fd)
    close(session)

    for i in range(3):
        session, code, res, took = open_session(restore_token=restore, expect_dialog=False)
        new = res.get("restore_token")
        print(f"Start with the token #{i + 1}: {took:.3f} s, token {restore} -> {new}", flush=True)
        check(code == 0 and len(res.get("streams") or []) == 1, "it streams")
        # GNOME's backend hands back the token it was given; others may make a new
        # one each time. Either way the newest is the one to keep.
        check(bool(new), "a token back (" + ("the same" if new == restore else "a new one") + ")")
        check(took < 2.0, "within 2 s")
        restore = new or restore
        close(session)

    # "Stop Screen Sharing" in the top bar: the portal tells the program that its
    # session is closed.
    session, code, res, took = open_session(restore_token=restore, expect_dialog=False)
    check(code == 0, "a session to stop from the desktop")
    closed = []
    sub = bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Session", "Closed", session, None,
                               Gio.DBusSignalFlags.NONE, lambda *_: closed.append(time.monotonic()))
    begin = time.monotonic()
    stopped = subprocess.run([SESSION, "stop-sharing", os.environ["LUMAVANE_GNOME_SESSION"]],
                             capture_output=True, text=True)
    check(stopped.returncode == 0 and stopped.stdout.strip() == "1", f"stop-sharing stops one cast ({stopped.stdout.strip()})")
    context = GLib.MainContext.default()
    while not closed and time.monotonic() - begin < 5:
        context.iteration(False)
        time.sleep(0.01)
    bus.signal_unsubscribe(sub)
    check(bool(closed), "the portal says Closed after Stop Screen Sharing"
          + (f" ({closed[0] - begin:.3f} s)" if closed else ""))

    # The backend killed and started again: the token still starts a session
    # without a dialog. xdg-desktop-portal keeps no cursor modes of the new backend
    # (it read them from the first one only), so a SelectSources that names a
    # cursor mode is refused from then on until the portal itself restarts; one
    # without a cursor mode gets the backend's default.
    restarted = subprocess.run([SESSION, "restart-portal", os.environ["LUMAVANE_GNOME_SESSION"]])
    check(restarted.returncode == 0, "restart-portal")
    # The new backend takes a moment before it serves sessions; until then the
    # portal answers CreateSession with 2 (as lumavane sees, which tries again).
    ready = time.monotonic()
    while True:
        code, res = request("CreateSession", lambda h: GLib.Variant("(a{sv})", ({
            "handle_token": GLib.Variant("s", h),
            "session_handle_token": GLib.Variant("s", token()),
        },)))
        if code == 0:
            close(res.get("session_handle"))
            break
        if time.monotonic() - ready > 10:
            check(False, f"the restarted backend serves sessions within 10 s (CreateSession answers {code})")
            break
        time.sleep(0.2)
    print(f"  the restarted backend serves sessions after {time.monotonic() - ready:.2f} s", flush=True)
    try:
        open_session(restore_token=restore, expect_dialog=False)
        print("  after the backend's restart, SelectSources with cursor_mode=1 is accepted", flush=True)
    except GLib.Error as e:
        print(f"  after the backend's restart, SelectSources with cursor_mode=1: {e.message}", flush=True)
    session, code, res, took = open_session(restore_token=restore, expect_dialog=False, cursor_mode=None)
    check(code == 0 and len(res.get("streams") or []) == 1, f"after the backend's restart, the token streams ({took:.3f} s)")
    close(session)

    session, code, res, took = open_session(answer="cancel", cursor_mode=None)  # after the restart above
    check(code == 1, f"Start answers 1 (cancelled) after Cancel (got {code})")
    close(session)

    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
