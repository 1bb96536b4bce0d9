"""Permission prompts and desktop notifications: a service page asks for
notifications, the user answers in the window's bar (read and pressed
through the accessibility tree), and what the page then shows reaches a
recording notification service on a private session bus: title, body and
application, a tag that replaces, close(), a click that brings the window
to the front and reaches the page's onclick. "Bloquear" holds across a
restart, deleting the answers' file asks again, a foreign frame is refused
without a prompt, and without a notification service the page's onerror
fires and the shell carries on."""

import json
import time

import harness
from a11y import AccessibilityBus
from harness import PageDriver, check, driven_page, wait_for
from notification_service import NotificationService

PROMPT = {"texts": ["O site app.tavro.example quer mostrar notificações na sua área de trabalho."],
          "buttons": ["Bloquear", "Permitir"]}

# A button over the whole page, so that the test's click is the user's
# gesture the engine wants before it lets a page ask.
SETUP = """
window.shown = {};
function arm(then) {
  const button = document.createElement('button');
  button.textContent = 'Pedir';
  button.style.cssText = 'position: fixed; inset: 0; width: 100%; height: 100%; z-index: 9;';
  button.addEventListener('click', () => { button.remove(); then(); }, {once: true});
  document.body.appendChild(button);
}
"""

ACTIONS = {
    "arm": """arm(() => Notification.requestPermission().then(
                  (permission) => report('permission', {permission})));
              return 'armed';""",
    "state": """const query = await navigator.permissions.query({name: 'notifications'});
                return {permission: Notification.permission, query: query.state};""",
    "notify": """const n = new Notification(order.title, {body: order.body, tag: order.tag,
                                                     icon: '/icon.png'});
                 n.onclick = () => report('clicked', {title: order.title});
                 n.onerror = () => report('notification-error', {title: order.title});
                 window.shown[order.title] = n;
                 return 'made';""",
    "close": "window.shown[order.title].close(); return 'closed';",
    "burst": """for (let i = 0; i < order.count; i++) {
                  const title = 'Rajada ' + i;
                  const n = new Notification(title, {body: order.body});
                  n.onerror = () => report('burst-error', {title});
                }
                return 'shown';""",
    "frame": """const frame = document.createElement('iframe');
                frame.src = 'https://evil.example/frame';
                frame.id = 'foreign';
                frame.style.cssText = 'position: fixed; inset: 0; width: 100%; height: 100%;' +
                                      'border: 0; z-index: 10;';
                document.body.appendChild(frame);
                return 'framed';""",
    "unframe": "document.querySelector('iframe').remove(); return 'gone';",
    "ownframe": """const frame = document.createElement('iframe');
                   frame.src = '/ownframe';
                   document.body.appendChild(frame);
                   return 'framed';""",
    "geoframe": """const frame = document.createElement('iframe');
                   frame.src = 'https://evil.example/geoframe';
                   frame.allow = 'geolocation; camera; microphone';
                   frame.id = 'foreign';
                   document.body.appendChild(frame);
                   return 'framed';""",
    # A page that sets the user up: a field that holds the focus, and a
    # button across the top of the page where the bar's buttons will appear,
    # whose first click asks for the location.
    "lure": """const field = document.createElement('input');
               field.id = 'field';
               field.style.cssText = 'position: fixed; left: 40px; top: 500px;';
               field.addEventListener('input', () => report('typed', {value: field.value}));
               document.body.insertBefore(field, document.body.firstChild);
               const strip = document.createElement('button');
               strip.textContent = 'Continuar';
               strip.style.cssText = 'position: fixed; left: 0; top: 0; width: 100%;' +
                                     'height: 240px; z-index: 9;';
               window.stripClicks = 0;
               strip.addEventListener('click', () => {
                 window.stripClicks += 1;
                 if (window.stripClicks > 1) return;
                 addEventListener('resize', () => report('resized'), {once: true});
                 navigator.geolocation.getCurrentPosition(() => report('geo', {code: 0}),
                   (error) => report('geo', {code: error.code}), {timeout: 5000});
               });
               document.body.appendChild(strip);
               return 'lured';""",
    "strip-clicks": "return window.stripClicks;",
    "focus-field": "document.getElementById('field').focus(); return document.activeElement.id;",
}

FRAME = """<!doctype html><meta charset="utf-8"><title>foreign</title>
<button id="ask" style="position: fixed; inset: 0; width: 100%; height: 100%;">Pedir</button>
<script>
const report = (kind, data) => fetch('/report', {method: 'POST',
  body: JSON.stringify(Object.assign({kind}, data || {}))});
document.getElementById('ask').addEventListener('click', () =>
  Notification.requestPermission().then((permission) => report('frame-permission', {permission})));
report('frame-ready');
</script>"""


# A frame of another origin that its page lets use the location, the camera
# and the microphone. It asks at once, and again through a window it makes
# inside itself, whose functions are the engine's unless replaced there too.
GEO_FRAME = """<!doctype html><meta charset="utf-8"><title>foreign</title>
<script>
const report = (kind, data) => fetch('/report', {method: 'POST',
  body: JSON.stringify(Object.assign({kind}, data || {}))});
const ask = (geolocation) => new Promise((resolve) => geolocation.getCurrentPosition(
  () => resolve(0), (error) => resolve(error.code), {timeout: 5000}));
const inner = document.createElement('iframe');
document.documentElement.appendChild(inner);
Promise.all([
  ask(navigator.geolocation),
  ask(inner.contentWindow.navigator.geolocation),
  navigator.mediaDevices.getUserMedia({audio: true}).then(() => 'granted', (e) => e.name),
]).then(([own, inner, media]) => report('frame-geo', {own, inner, media}));
</script>"""

# A frame of the page's own origin, which asks for the location at once.
OWN_FRAME = """<!doctype html><meta charset="utf-8"><title>own</title>
<script>
navigator.geolocation.getCurrentPosition(() => {}, () => {}, {timeout: 60000});
</script>"""

GEO_PROMPT = {"texts": ["O site app.tavro.example quer saber a sua localização."],
              "buttons": ["Bloquear", "Permitir"]}


class Session:
    """One shell on the test page, its window and its page's reports."""

    def __init__(self, sandbox, bus):
        self.sandbox = sandbox
        self.bus = bus
        self.page = PageDriver(sandbox.service)
        self.shell = sandbox.start_shell(env=bus.shell_env())
        self.page.wait_ready()
        wait_for(self.shell.is_visible, 10, what="the window to be revealed")
        self.reports = []
        # The accessibility bus starts when the shell first asks for it;
        # until the page can be read there, no bar could be either.
        wait_for(self.readable, 30, interval=0.2, what="the window to be readable")

    def readable(self):
        try:
            return self.bus.read(self.sandbox.display, self.shell.proc.pid) is not None
        except RuntimeError:
            return False

    def report(self, kind, timeout=20):
        """The next report of `kind`; the others meanwhile are kept."""
        while True:
            for i, item in enumerate(self.reports):
                if item.get("kind") == kind:
                    return self.reports.pop(i)
            self.reports.append(self.page.take(timeout))

    def order(self, action, **extra):
        """Gives the page an order and answers its reply; what else the page
        reports meanwhile is kept for report()."""
        driver = self.page
        driver.next_id += 1
        ident = driver.next_id
        driver.orders.put({"action": action, "id": ident, **extra})
        while ident not in driver.replies:
            item = driver.take(30)
            if item.get("kind") != "reply":
                self.reports.append(item)
        return driver.replies.pop(ident)

    def click_page(self):
        wid = self.shell.window_id()
        self.sandbox.display.x("xdotool", "mousemove", "--window", wid, "700", "450",
                               "click", "1", check_rc=True)

    def bars(self):
        return self.bus.bars(self.sandbox.display, self.shell.proc.pid)

    def ask(self):
        """The page asks for notifications on the user's click."""
        check(self.order("arm") == "armed", "the page did not arm its button")
        self.click_page()

    def press(self, name):
        """Presses a bar's button once it takes presses, a moment after the
        bar appears (a press before that is lost, as a user's would be)."""
        wait_for(lambda: (self.bar_button(name) or {}).get("sensitive"), 15, interval=0.2,
                 what=f"the button {name!r} to take presses")
        check(self.bus.press(self.sandbox.display, self.shell.proc.pid, name),
              f"no button {name!r} to press")

    def bar_button(self, name):
        return self.bus.bar_button(self.sandbox.display, self.shell.proc.pid, name)

    def click_at(self, x, y):
        self.sandbox.display.x("xdotool", "mousemove", "--window", self.shell.window_id(),
                               str(x), str(y), "click", "1", check_rc=True)

    def diagnostics(self):
        return [line for line in self.shell.output().splitlines()
                if line.startswith("tavro: a notificação")]

    def stop(self):
        self.shell.stop()


def main(sandbox):
    bus = AccessibilityBus()
    service = None
    try:
        # A service that reads a body as markup, as dunst's default does.
        service = NotificationService(bus.address,
                                      capabilities=("actions", "body", "body-markup"))
        notifications(sandbox, bus, service)
    finally:
        if service:
            service.stop()
        bus.stop()


def notifications(sandbox, bus, service):
    cases = harness.Cases()
    sandbox.service.page("/login", driven_page(ACTIONS, SETUP))
    sandbox.service.page("/frame", FRAME)
    sandbox.service.page("/geoframe", GEO_FRAME)
    sandbox.service.page("/ownframe", OWN_FRAME)
    sandbox.service.start()
    answers = sandbox.tmp / "xdg-data" / "example.tavro.app" / "permissions.json"
    session = Session(sandbox, bus)

    with cases.case("a foreign frame's request is refused without a prompt"):
        check(session.order("frame") == "framed", "no frame")
        session.report("frame-ready")
        session.click_page()
        reply = session.report("frame-permission")
        check(reply["permission"] == "denied", f"the frame got {reply}")
        check(session.bars() == [], f"a prompt showed: {session.bars()}")
        check(session.order("unframe") == "gone", "the frame stayed")

    with cases.case("a foreign frame that its page lets ask for the location is refused"):
        check(session.order("geoframe") == "framed", "no frame")
        reply = session.report("frame-geo")
        check(reply == {"kind": "frame-geo", "own": 1, "inner": 1, "media": "NotAllowedError"},
              f"the frame got {reply}")
        check(session.bars() == [], f"a prompt showed: {session.bars()}")
        check(session.order("unframe") == "gone", "the frame stayed")

    with cases.case("a question of the page's own frame goes with the frame"):
        check(session.order("ownframe") == "framed", "no frame")
        check(wait_for(session.bars, 15, what="the prompt") == [GEO_PROMPT],
              f"the prompt reads {session.bars()}")
        check(session.order("unframe") == "gone", "the frame stayed")
        wait_for(lambda: session.bars() == [], 10, what="the prompt to go")
        check(not answers.exists(), "an answer was kept")

    allow = None
    with cases.case("the prompt names the site, Permitir grants, the answer is kept"):
        session.ask()
        bars = wait_for(session.bars, 15, what="the prompt")
        check(bars == [PROMPT], f"the prompt reads {bars}")
        # Where the bar's "Permitir" appears, for the page that lures below.
        allow = wait_for(lambda: session.bar_button("Permitir"), 10, what="Permitir's place")
        session.press("Permitir")
        reply = session.report("permission")
        check(reply["permission"] == "granted", f"the page got {reply}")
        wait_for(lambda: session.bars() == [], 10, what="the prompt to go")
        kept = json.loads(answers.read_text())
        check(kept["origins"] == {harness.ORIGIN: {"notifications": "allow"}}, f"kept {kept}")
        check(oct(answers.stat().st_mode & 0o777) == "0o600", "the answers are not the user's alone")

    with cases.case("neither a double-click nor Shift+Tab and Space answers the prompt"):
        check(session.order("lure") == "lured", "the page did not set its lure")
        x, y = allow["x"] + allow["width"] // 2, allow["y"] + allow["height"] // 2
        # The double-click's first click asks; the bar comes up under the
        # pointer, where its second lands.
        session.click_at(x, y)
        session.report("resized")
        session.click_at(x, y)
        check(wait_for(session.bars, 15, what="the prompt") == [GEO_PROMPT],
              f"the prompt reads {session.bars()}")
        check(session.order("strip-clicks") == 1, "the second click reached the page")
        # Once the bar takes presses: out of the page's field backwards, and
        # Space.
        wait_for(lambda: (session.bar_button("Permitir") or {}).get("sensitive"), 10,
                 what="the bar to take presses")
        session.sandbox.display.x("xdotool", "windowactivate", "--sync", session.shell.window_id(),
                                  check_rc=True)
        check(session.order("focus-field") == "field", "the field did not take the focus")
        # Then Tab back into the page and a letter in its field: by the time
        # the field has it, the window has handled the Space.
        session.sandbox.display.x("xdotool", "key", "--delay", "60", "shift+Tab", "space", "Tab",
                                  "x", check_rc=True)
        typed = session.report("typed")
        check(typed["value"] == "x", f"the field holds {typed}")
        check(session.bars() == [GEO_PROMPT], f"the bars read {session.bars()}")
        check(not [r for r in session.reports if r.get("kind") == "geo"],
              f"the page was answered: {session.reports}")
        session.press("Bloquear")
        reply = session.report("geo")
        check(reply["code"] == 1, f"the page got {reply}")
        kept = json.loads(answers.read_text())
        check(kept["origins"][harness.ORIGIN].get("geolocation") == "block", f"kept {kept}")

    first = None
    with cases.case("a notification reaches the desktop with its title, body and application"):
        session.order("notify", title="Nova mensagem", body="Olá, tudo bem?", tag="chat")
        first = service.wait_call("Notify")
        check(first["summary"] == "Nova mensagem" and first["body"] == "Olá, tudo bem?",
              f"recorded {first}")
        check(first["app_name"] == "Tavro" and first["app_icon"] == "tavro-desktop",
              f"named {first['app_name']!r}, {first['app_icon']!r}")
        check(first["replaces_id"] == 0 and "default" in first["actions"], f"recorded {first}")

    second = None
    with cases.case("a notification of the same tag replaces the earlier one"):
        session.order("notify", title="Duas mensagens", body="E mais uma.", tag="chat")
        second = service.wait_call("Notify")
        check(second["replaces_id"] == first["id"] and second["summary"] == "Duas mensagens",
              f"recorded {second} after {first}")

    with cases.case("close() withdraws it from the desktop"):
        session.order("notify", title="Lembrete", body="Reunião às 10h.", tag="")
        third = service.wait_call("Notify")
        check(third["replaces_id"] == 0 and third["id"] not in (first["id"], second["id"]),
              f"recorded {third}")
        session.order("close", title="Lembrete")
        closed = service.wait_call("CloseNotification")
        check(closed["id"] == third["id"], f"closed {closed}, not {third['id']}")
        # The one it replaced was never closed, only replaced.
        check([c for c in service.calls if c["call"] == "CloseNotification"] == [closed],
              f"calls {service.calls}")

    with cases.case("a title and body reach the desktop as plain text, cut to a length"):
        body = ("<b>Olá</b> & <a href=\"https://evil.example\">aqui</a> "
                "<img src=\"file:///etc/passwd\">" + "ç" * 3000)
        session.order("notify", title="<i>Alerta</i> & \ud800 " + "t" * 500, body=body, tag="")
        shown = service.wait_call("Notify")
        cut = body[:999] + "…"
        escaped = cut.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        check(shown["body"] == escaped, f"the body reads {shown['body'][:200]!r}")
        title = ("<i>Alerta</i> & \ufffd " + "t" * 500)[:119] + "…"
        check(shown["summary"] == title, f"the title reads {shown['summary']!r}")
        asked = [c for c in service.calls if c["call"] == "GetCapabilities"]
        check(len(asked) == 1, f"the capabilities were asked {len(asked)} times")

    with cases.case("a click brings the window to the front and reaches onclick"):
        wid = session.shell.window_id()
        sandbox.display.x("xdotool", "windowminimize", wid)
        wait_for(lambda: not session.shell.is_visible(), 5, what="the window to be minimised")
        # Only the service that owns the name is heard.
        service.order(f"forge {second['id']}")
        service.order(f"click {second['id']}")
        reply = session.report("clicked")
        check(reply["title"] == "Duas mensagens", f"clicked {reply}")
        wait_for(lambda: session.shell.is_visible() and session.shell.is_focused(), 10,
                 what="the window to be in front and focused")
        # Whatever the forged click would have brought came before this.
        session.order("state")
        check(not [r for r in session.reports if r.get("kind") == "clicked"],
              f"a second click reached the page: {session.reports}")

    with cases.case("a burst gets a few shown, the rest fail with one line"):
        count = 60
        # Long bodies, which the page's error events match by their beginning.
        session.order("burst", count=count, body="x" * 5000)
        shown, failed = 0, 0
        deadline = time.monotonic() + 30
        # Every one of them either reaches the desktop or fails to the page.
        while shown + failed < count:
            check(time.monotonic() < deadline, f"{shown} shown, {failed} failed of {count}")
            try:
                if service.next(0.1).get("summary", "").startswith("Rajada"):
                    shown += 1
            except TimeoutError:
                pass
            try:
                session.report("burst-error", timeout=0.1)
                failed += 1
            except harness.TestFailure:
                pass
        # The few that the pace lets through (the burst less what the cases
        # before took, and one a second), far fewer than the page showed.
        check(0 < shown < count // 2, f"{shown} shown, {failed} failed")
        lines = [line for line in session.diagnostics() if "demais" in line]
        check(lines == ["tavro: a notificação da página não foi mostrada: "
                        "notificações demais em pouco tempo"], f"lines {lines}")

    session.stop()

    with cases.case("after a restart the allowed page shows notifications without asking"):
        session = Session(sandbox, bus)
        state = session.order("state")
        check(state == {"permission": "granted", "query": "granted"}, f"state {state}")
        session.order("notify", title="De volta", body="Depois de reabrir.", tag="")
        shown = service.wait_call("Notify")
        check(shown["summary"] == "De volta", f"recorded {shown}")

    with cases.case("without a notification service onerror fires and the shell carries on"):
        service.stop()
        session.order("notify", title="Sem serviço", body="Ninguém ouve.", tag="")
        reply = session.report("notification-error")
        check(reply["title"] == "Sem serviço", f"error for {reply}")
        lines = wait_for(session.diagnostics, 10, what="the diagnostic line")
        check(len(lines) == 1 and "org.freedesktop.Notifications" in lines[0],
              f"lines {lines}")
        state = session.order("state")
        check(state == {"permission": "granted", "query": "granted"}, f"state {state}")
    session.stop()

    with cases.case("deleting the answers' file asks again; Bloquear denies now and later"):
        answers.unlink()
        session = Session(sandbox, bus)
        session.ask()
        check(wait_for(session.bars, 15, what="the prompt") == [PROMPT], "another prompt")
        session.press("Bloquear")
        reply = session.report("permission")
        check(reply["permission"] == "denied", f"the page got {reply}")
        session.ask()
        reply = session.report("permission")
        check(reply["permission"] == "denied" and session.bars() == [],
              f"the page got {reply}, bars {session.bars()}")
        session.stop()

    with cases.case("after a restart the blocked page is denied without a prompt"):
        session = Session(sandbox, bus)
        session.ask()
        reply = session.report("permission")
        check(reply["permission"] == "denied" and session.bars() == [],
              f"the page got {reply}, bars {session.bars()}")
        # The engine tells "denied" apart from "default" (and "prompt") only
        # to a page that has asked.
        state = session.order("state")
        check(state == {"permission": "denied", "query": "denied"}, f"state {state}")
        session.stop()
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
