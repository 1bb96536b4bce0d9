"""The dialog service's file choosers as a user meets them: a page of the
service asks, the native chooser comes up over the window with the page's
title, folder and filters, the user types or picks with the keyboard, and
the page gets the chosen path(s), or null when the user cancels. One chooser
at a time, and none over a hidden window."""

import contextlib

import harness
from harness import check, driven_shell, error, ok, wait_for

ACTIONS = {
    # The call stays open while the user answers: the page is told at once
    # that it started, and asks for the answer with a later order.
    "start": "window.pending = attempt(order.cmd, order.args); return true;",
    "finish": "return await window.pending;",
    "call": "return await attempt(order.cmd, order.args);",
}


def main(sandbox):
    cases = harness.Cases()
    home = sandbox.home
    documents = home / "Documentos"
    pictures = home / "Imagens"
    for folder in (documents, pictures):
        folder.mkdir()
    (documents / "relatorio-anual.pdf").write_bytes(b"%PDF-1.4\n")
    for name in ("foto.png", "praia.JPG", "notas.txt"):
        (pictures / name).write_bytes(b"x")
    with contextlib.ExitStack() as stack:
        driver, shell = driven_shell(sandbox, stack, ACTIONS)
        display = sandbox.display

        def chooser(title):
            """The chooser's window, once it is up and active. GTK makes more
            than one X window of that name; the window manager activates the
            dialog's own."""
            def active():
                named = display.x("xdotool", "search", "--pid", str(shell.proc.pid), "--name",
                                  f"^{title}$").stdout.split()
                current = display.x("xdotool", "getactivewindow").stdout.strip()
                return current if current in named else None
            return wait_for(active, 20, what=f"the chooser \"{title}\" to be the active window")

        def keys(*names):
            display.x("xdotool", "key", "--delay", "60", *names)

        def type_text(text):
            display.x("xdotool", "type", "--delay", "30", text)

        def start(args, command="open"):
            check(driver.order("start", cmd=f"plugin:dialog|{command}", args=args),
                  "the call did not start")

        def finish():
            return driver.order("finish", timeout=30)

        with cases.case("a file typed into the chooser is the page's answer"):
            start({"options": {"title": "Escolher relatório", "defaultPath": str(documents)}})
            chooser("Escolher relatório")
            # A second chooser while one is up is refused, the first stays.
            check(driver.order("call", cmd="plugin:dialog|save", args={}) ==
                  error("a file dialog is already open"), "a second chooser opened")
            keys("ctrl+l")
            type_text(str(documents / "relatorio-anual.pdf"))
            keys("Return")
            check(finish() == ok(str(documents / "relatorio-anual.pdf")), "open")

        with cases.case("a cancelled chooser answers null"):
            start({"options": {"title": "Cancelar isto"}})
            chooser("Cancelar isto")
            keys("Escape")
            check(finish() == ok(None), "cancel")

        with cases.case("several files through the page's filter, any case of extension"):
            start({"options": {"title": "Escolher fotos", "multiple": True,
                               "defaultPath": str(pictures),
                               "filters": [{"name": "Imagens", "extensions": ["png", "jpg"]}]}})
            chooser("Escolher fotos")
            # The list of the folder, filtered: select all, then open.
            keys("ctrl+a")
            keys("Return")
            answer = finish()
            check(answer["ok"] and sorted(answer["value"]) ==
                  [str(pictures / "foto.png"), str(pictures / "praia.JPG")], f"multiple: {answer}")

        with cases.case("saving proposes the page's name in its folder, and writes nothing"):
            start({"options": {"title": "Salvar como",
                               "defaultPath": str(documents / "novo relatório.txt")}},
                  command="save")
            chooser("Salvar como")
            keys("Return")
            check(finish() == ok(str(documents / "novo relatório.txt")), "save")
            check(not (documents / "novo relatório.txt").exists(), "the chooser wrote the file")

        with cases.case("a folder can be chosen"):
            start({"options": {"title": "Escolher pasta", "directory": True,
                               "defaultPath": str(home)}})
            chooser("Escolher pasta")
            keys("ctrl+l")
            type_text(str(pictures) + "/")
            keys("Return")
            answer = finish()
            check(answer == ok(str(pictures)), f"folder: {answer}")

        with cases.case("bad options are refused, and no chooser over a hidden window"):
            check(driver.order("call", cmd="plugin:dialog|open",
                               args={"options": {"filters": [{"name": "x"}]}}) ==
                  error("invalid args `filters` for command `plugin:dialog|open`: "
                        "a filter needs a sequence of extensions"), "filters")
            check(driver.order("call", cmd="plugin:dialog|open",
                               args={"options": {"multiple": "sim"}}) ==
                  error("invalid args `multiple` for command `plugin:dialog|open`: "
                        "invalid type: string \"sim\", expected a boolean"), "multiple")
            check(driver.order("call", cmd="plugin:window|hide", args={}) == ok(None), "hide")
            check(driver.order("call", cmd="plugin:dialog|open", args={}) ==
                  error("the window is hidden"), "hidden")
            check(driver.order("call", cmd="plugin:window|show", args={}) == ok(None), "show")
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
