"""A page's own dialogs and the window's close, as a user meets them:
confirm() asks and answers the user's choice as true or false (also to a
page that awaits it); alert() on the sign-in host, whose pages may not call
the shell, still shows the engine's box; closing the window from the window
manager asks first when the page holds unsaved work (its beforeunload
listener prevents the default), stays on "Cancelar" and ends with 0 on
"Sair"; a page without such a listener, window.close() and the page's
plugin:process|exit end the shell at once with 0; a page that does not
answer, or keeps opening dialogs, is closed by a second close."""

import time

import harness
from a11y import AccessibilityBus
from harness import PageDriver, check, driven_page, page, wait_for
from inbox import windows_of

SIGNIN_URL = "https://accounts.google.com/signin"

# A page with a text field, and a beforeunload listener that asks to keep
# what was typed once there is something.
SETUP = """
document.body.insertAdjacentHTML('beforeend', '<textarea id="text" autofocus></textarea>');
document.getElementById('text').focus();
addEventListener('beforeunload', (event) => {
  if (document.getElementById('text').value) event.preventDefault();
});
"""
ACTIONS = {
    "confirm": "const answer = confirm(order.text); return {type: typeof answer, answer};",
    "await-confirm": "const answer = await confirm(order.text); return {type: typeof answer, answer};",
    "prompt": "const answer = prompt(order.text, 'rascunho.txt'); return {type: typeof answer, answer};",
    "leave": "location.href = '/elsewhere'; return true;",
    "typed": "return document.getElementById('text').value;",
    "signin": f"location.href = '{SIGNIN_URL}'; return true;",
    "close": "window.close(); return true;",
    "exit": "return await attempt('plugin:process|exit', {code: 0});",
    "busy": "setTimeout(() => { for (;;) {} }, 0); return true;",
    "dialogs": "setTimeout(() => { for (;;) confirm('de novo'); }, 0); return true;",
}
SIGNIN_PAGE = page("alert('Bem-vindo ao login'); await report('alerted');")
LEAVE = {"texts": ["Sair do Tavro?", "As alterações que você fez podem não ser salvas."],
         "buttons": ["Cancelar", "Sair"]}


class Window:
    """One shell on the driven page, the test's hands on its window."""

    def __init__(self, sandbox, bus):
        self.sandbox, self.bus = sandbox, bus
        self.driver = PageDriver(sandbox.service)
        self.shell = sandbox.start_shell(bus.shell_env())
        self.driver.wait_ready()
        wait_for(self.shell.is_visible, 10, what="the window to be shown")
        self.main = self.shell.window_id()
        self.x("xdotool", "windowactivate", "--sync", self.main)

    def x(self, *args):
        return self.sandbox.display.x(*args, check_rc=True)

    def send(self, action, **extra):
        """Gives the page an order without waiting for its reply."""
        self.driver.next_id += 1
        self.driver.orders.put({"action": action, "id": self.driver.next_id, **extra})
        return self.driver.next_id

    def reply(self, ident, timeout=30):
        deadline = time.monotonic() + timeout
        while ident not in self.driver.replies:
            self.driver.take(max(0.1, deadline - time.monotonic()))
        return self.driver.replies.pop(ident)

    def dialogs(self):
        return self.bus.dialogs(self.sandbox.display, self.shell.proc.pid)

    def dialog(self, what):
        found = wait_for(self.dialogs, 20, what=what)
        check(len(found) == 1, f"dialogs: {found}")
        return {"texts": found[0]["texts"], "buttons": found[0]["buttons"]}

    def into_dialog(self, *keys):
        """Keys pressed into the dialog window, as the user does."""
        others = wait_for(lambda: [w for w in windows_of(self.sandbox, self.shell.proc.pid)
                                   if w != int(self.main)], 10, what="the dialog's window")
        self.x("xdotool", "windowactivate", "--sync", str(others[-1]))
        self.x("xdotool", "key", "--delay", "30", *keys)
        wait_for(lambda: self.dialogs() == [], 10, what="the dialog to close")

    def close(self):
        """The window manager's close, as the title bar's button does it."""
        self.x("wmctrl", "-i", "-c", self.main)

    def ended(self):
        try:
            code = self.shell.wait(20)
        finally:
            # The next shell must not find this one still running.
            self.shell.stop()
        check(code == 0, f"exit status {code}")


def confirm(cases, window):
    with cases.case("confirm asks, and answers OK as true and Cancelar as false, also awaited"):
        for action, keys, answer in [("confirm", "Return", True), ("confirm", "Escape", False),
                                     ("await-confirm", "Return", True)]:
            ident = window.send(action, text="Excluir o arquivo?")
            shown = window.dialog("the dialog of confirm")
            check(shown == {"texts": ["Excluir o arquivo?"], "buttons": ["Cancelar", "OK"]},
                  f"{action}: {shown}")
            window.into_dialog(keys)
            got = window.reply(ident)
            check(got == {"type": "boolean", "answer": answer}, f"{action} with {keys}: {got}")

    with cases.case("prompt gives the text, or null when cancelled"):
        for keys, answer in [(["End", "x", "Return"], "rascunho.txtx"), (["Escape"], None)]:
            ident = window.send("prompt", text="Nome do arquivo")
            shown = window.dialog("the dialog of prompt")
            check(shown == {"texts": ["Nome do arquivo"], "buttons": ["Cancelar", "OK"]},
                  f"prompt: {shown}")
            window.into_dialog(*keys)
            got = window.reply(ident)
            check(got["answer"] == answer, f"prompt with {keys}: {got}")


def closing(cases, window):
    with cases.case("a close asks a page with unsaved work, and Cancelar keeps it"):
        window.x("xdotool", "windowactivate", "--sync", window.main)
        window.x("xdotool", "type", "--delay", "30", "rascunho")
        wait_for(lambda: window.driver.order("typed") == "rascunho", 10, what="the text typed")
        window.close()
        check(window.dialog("the question before leaving") == LEAVE, "the question")
        window.into_dialog("Escape")
        check(window.driver.order("typed") == "rascunho", "the text is gone")
        check(window.shell.proc.poll() is None, "the shell ended")

    with cases.case("leaving the page for another asks too, and Cancelar stays"):
        ident = window.send("leave")
        window.reply(ident)
        shown = window.dialog("the question before leaving the page")
        check(shown == {"texts": ["Sair desta página?", LEAVE["texts"][1]],
                        "buttons": LEAVE["buttons"]}, f"{shown}")
        window.into_dialog("Escape")
        check(window.driver.order("typed") == "rascunho", "the page went")

    with cases.case("... and Sair closes the window, with exit status 0"):
        window.close()
        check(window.dialog("the question before leaving") == LEAVE, "the question")
        window.into_dialog("alt+s")
        window.ended()


def at_once(cases, sandbox, bus):
    with cases.case("a close of a page that keeps nothing ends the shell at once"):
        window = Window(sandbox, bus)
        window.close()
        window.ended()

    with cases.case("window.close() closes the window, with exit status 0"):
        window = Window(sandbox, bus)
        window.driver.orders.put({"action": "close", "id": 0})
        window.ended()

    with cases.case("the page's exit does not ask, even with unsaved work"):
        window = Window(sandbox, bus)
        window.x("xdotool", "type", "--delay", "30", "rascunho")
        wait_for(lambda: window.driver.order("typed") == "rascunho", 10, what="the text typed")
        window.send("exit")
        window.ended()

    for action in ("busy", "dialogs"):
        with cases.case(f"a page that does not let go ({action}) is closed by a second close"):
            window = Window(sandbox, bus)
            window.driver.order(action)
            if action == "dialogs":
                window.dialog("the page's dialog")
            window.close()
            if action == "dialogs":
                # The dialog up was answered, and the page opened the next.
                wait_for(lambda: window.shell.proc.poll() is not None or window.dialogs(), 20,
                         what="the next dialog")
            window.close()
            window.ended()


def signin_alert(cases, window):
    with cases.case("alert on the sign-in host shows the engine's box"):
        window.driver.orders.put({"action": "signin", "id": 0})
        shown = window.dialog("the alert of the sign-in page")
        check(shown == {"texts": ["Bem-vindo ao login"], "buttons": ["OK"]}, f"{shown}")
        window.into_dialog("Return")
        window.sandbox.service.report(kind="alerted")


def main(sandbox):
    bus = AccessibilityBus()
    try:
        cases = harness.Cases()
        sandbox.service.page("/login", driven_page(ACTIONS, SETUP))
        sandbox.service.page("accounts.google.com/signin", SIGNIN_PAGE)
        sandbox.service.start()
        window = Window(sandbox, bus)
        confirm(cases, window)
        closing(cases, window)
        at_once(cases, sandbox, bus)
        window = Window(sandbox, bus)
        signin_alert(cases, window)
        window.shell.stop()
        cases.finish()
    finally:
        bus.stop()


if __name__ == "__main__":
    harness.run(main)
