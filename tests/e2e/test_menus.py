"""Menus a page of the service builds: a menu bar in the window, reached
with the keyboard as a user reaches it (F10, the arrows, an accelerator), a
menu popped up over the window, items whose clicks reach the page as
"menu-item-clicked" events, and the menu service's answers and refusals."""

import contextlib

import harness
from harness import check, check_answers, driven_shell, error, ok, wait_for

SETUP = """
window.clicks = [];
await window.TavroShell.event.listen('menu-item-clicked', (e) => window.clicks.push(e.payload));
"""
ACTIONS = {
    "call": "return await attempt(order.cmd, order.args);",
    "clicks": "return window.clicks;",
}


def main(sandbox):
    cases = harness.Cases()
    with contextlib.ExitStack() as stack:
        driver, shell = driven_shell(sandbox, stack, ACTIONS, SETUP)
        display = sandbox.display

        def call(cmd, args=None):
            return driver.order("call", cmd="plugin:menu|" + cmd, args=args or {})

        def new(kind, **options):
            answer = call("new", {"kind": kind, "options": options})
            check(answer["ok"], f"new {kind} {options}: {answer}")
            return answer["value"][0]

        def keys(*names):
            wid = shell.window_id()
            display.x("xdotool", "windowactivate", "--sync", wid)
            wait_for(lambda: display.x("xdotool", "getactivewindow").stdout.strip() == str(int(wid)),
                     10, what="the window to be active")
            display.x("xdotool", "key", "--delay", "80", *names)

        def clicks_become(expected, what):
            wait_for(lambda: driver.order("clicks") == expected, 15, what=what)

        novo = new("MenuItem", id="novo", text="&Novo", accelerator="CmdOrCtrl+N")
        negrito = new("Check", id="negrito", text="Negrito")
        desligado = new("MenuItem", id="desligado", text="Desligado", enabled=False)
        separator = new("Predefined", item="Separator")
        sobre = new("MenuItem", id="sobre", text="Sobre o Tavro")
        mais = new("Submenu", id="mais", text="Mais", items=[[sobre, "MenuItem"]])
        arquivo = new("Submenu", id="arquivo", text="&Arquivo",
                      items=[novo, negrito, desligado, separator, [mais, "Submenu"]])
        bar = new("Menu", items=[arquivo])

        with cases.case("the menu bar answers for its tree"):
            check(call("set_as_window_menu", {"rid": bar}) == ok(None), "set as window menu")
            check(call("items", {"rid": arquivo}) ==
                  ok([[novo, "MenuItem"], [negrito, "Check"], [desligado, "MenuItem"],
                      [separator, "Predefined"], [mais, "Submenu"]]), "items")
            check(call("get", {"rid": bar, "id": "sobre"}) == ok([sobre, "MenuItem"]), "get")
            check(call("get", {"rid": bar, "id": "nada"}) == ok(None), "get nothing")
            check(call("text", {"rid": arquivo}) == ok("&Arquivo"), "text")
            check(call("is_enabled", {"rid": desligado}) == ok(False), "is_enabled")
            check(call("is_checked", {"rid": negrito}) == ok(False), "is_checked")

        with cases.case("an accelerator and the keyboard reach items of the bar"):
            keys("ctrl+n")
            clicks_become([{"id": "novo"}], "the accelerator's click")
            # F10 opens the first menu; the disabled item is passed over.
            keys("F10", "Down", "Down", "Return")
            clicks_become([{"id": "novo"}, {"id": "negrito", "checked": True}],
                          "the check item's click")
            check(call("is_checked", {"rid": negrito}) == ok(True), "checked after the click")

        with cases.case("a change to an item shows in the bar"):
            check(call("set_enabled", {"rid": desligado, "enabled": True}) == ok(None), "enable")
            keys("F10", "Down", "Down", "Down", "Return")
            clicks_become([{"id": "novo"}, {"id": "negrito", "checked": True},
                           {"id": "desligado"}], "the enabled item's click")

        with cases.case("a menu pops up over the window and its click reaches the page"):
            extra = new("MenuItem", id="copiar-link", text="Copiar link")
            context = new("Menu", items=[extra, [sobre, "MenuItem"]])
            def shown():
                return len(display.x("xdotool", "search", "--onlyvisible", "--pid",
                                     str(shell.proc.pid), "--name", "").stdout.split())
            before = shown()
            check(call("popup", {"rid": context, "at": {"x": 200, "y": 150}}) == ok(None), "popup")
            wait_for(lambda: shown() > before, 10, what="the popped-up menu")
            display.x("xdotool", "key", "--delay", "80", "Down", "Return")
            clicks_become([{"id": "novo"}, {"id": "negrito", "checked": True},
                           {"id": "desligado"}, {"id": "copiar-link"}], "the popup's click")

        with cases.case("the menu service refuses what it cannot do"):
            item = [novo, "MenuItem"]
            table = [
                ("set_as_windows_menu_for_nsapp", {"rid": bar},
                 error("`set_as_windows_menu_for_nsapp` exists only on macOS")),
                ("set_as_help_menu_for_nsapp", {"rid": bar},
                 error("`set_as_help_menu_for_nsapp` exists only on macOS")),
                ("new", {"kind": "Janela"},
                 error("invalid args `kind` for command `plugin:menu|new`: "
                       "no kind is named \"Janela\"")),
                ("new", {"kind": "MenuItem", "options": {"accelerator": "Ctrl+"}},
                 error("invalid args `accelerator` for command `plugin:menu|new`: "
                       "no accelerator is written Ctrl+")),
                ("append", {"rid": mais, "items": [arquivo, "Submenu"]},
                 error("a menu cannot hold itself")),
                ("append", {"rid": arquivo, "items": [bar, "Menu"]},
                 error("a menu goes into another only as a submenu")),
                ("append", {"rid": novo, "items": [sobre, "MenuItem"]},
                 error("only menus hold items")),
                ("remove_at", {"rid": mais, "position": 1},
                 error("invalid args `position` for command `plugin:menu|remove_at`: "
                       "position 1 is outside the menu")),
                ("popup", {"rid": novo}, error("only a menu can pop up")),
                ("set_as_window_menu", {"rid": arquivo}, error("only a menu can be a menu bar")),
                ("is_checked", {"rid": novo}, error("only check items are checked")),
                ("text", {"rid": 999999}, error("resource id 999999 is invalid")),
                ("remove", {"rid": mais, "item": item}, error("the item is not in this menu")),
            ]
            check_answers(call, table)

        with cases.case("items come and go; the default menu is in Portuguese"):
            check(call("insert", {"rid": mais, "items": [item], "position": 0}) == ok(None),
                  "insert")
            check(call("remove_at", {"rid": mais, "position": 1}) == ok([sobre, "MenuItem"]),
                  "remove_at")
            check(call("items", {"rid": mais}) == ok([item]), "items after")
            default = call("create_default")
            check(default["ok"], f"create_default: {default}")
            submenus = call("items", {"rid": default["value"][0]})
            check(submenus["ok"], f"items of the default menu: {submenus}")
            submenus = submenus["value"]
            texts = [call("text", {"rid": rid})["value"] for rid, _ in submenus]
            check(texts == ["&Arquivo", "&Editar"], f"default menu: {texts}")
            check(call("set_as_app_menu", {"rid": default["value"][0]}) == ok(None), "app menu")
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
