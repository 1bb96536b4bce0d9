"""The tray icon as a desktop's panel meets it: a page of the service puts an
icon with its title, tooltip, picture and menu into the tray (a recording
StatusNotifierWatcher on the test's session bus), a left click on it reaches
the page, which brings the window back to the front, a right click pops the
icon's menu up and the chosen item reaches the page, and the icon goes when
hidden or removed. Without a tray the page is told so, and the shell says
it once."""

import contextlib

import harness
from harness import check, driven_shell, error, ok, wait_for
from tray_host import TrayHost

SETUP = """
window.heard = [];
await window.TavroShell.event.listen('tray-icon-clicked', async (e) => {
  window.heard.push({event: 'tray', payload: e.payload});
  // What a chat application does on a click on its icon.
  await window.TavroShell.core.invoke('plugin:window|show', {});
  await window.TavroShell.core.invoke('plugin:window|set_focus', {});
});
await window.TavroShell.event.listen('menu-item-clicked',
                                     (e) => window.heard.push({event: 'menu', payload: e.payload}));
"""
ACTIONS = {
    "call": "return await attempt(order.cmd, order.args);",
    "heard": "return window.heard;",
}
NO_TRAY = "the desktop has no tray: no StatusNotifierWatcher on the session bus"
# 2 x 1: an opaque red pixel and a half-transparent blue one.
PIXELS = [255, 0, 0, 255, 0, 0, 255, 128]


def main(sandbox):
    cases = harness.Cases()
    host = None
    with contextlib.ExitStack() as stack:
        driver, shell = driven_shell(sandbox, stack, ACTIONS, SETUP)
        display = sandbox.display

        def call(cmd, args=None):
            return driver.order("call", cmd=cmd, args=args or {})

        def heard_becomes(expected, what):
            wait_for(lambda: driver.order("heard") == expected, 15, what=what)

        with cases.case("without a tray the page is told so, and the shell says it once"):
            for _ in range(2):
                check(call("plugin:tray|new", {"options": {"id": "chat"}}) == error(NO_TRAY),
                      "no tray")
            lines = [line for line in shell.output().splitlines() if "área de notificação" in line]
            check(len(lines) == 1, f"lines: {lines}")

        host = TrayHost(sandbox.bus.address)
        stack.callback(host.stop)
        image = call("plugin:image|new", {"rgba": PIXELS, "width": 2, "height": 1})["value"]
        abrir = call("plugin:menu|new", {"kind": "MenuItem",
                                         "options": {"id": "abrir", "text": "Abrir o Tavro"}})
        sair = call("plugin:menu|new", {"kind": "MenuItem", "options": {"id": "sair",
                                                                        "text": "Sair"}})
        menu = call("plugin:menu|new", {"kind": "Menu", "options": {
            "items": [abrir["value"][0], sair["value"][0]]}})["value"][0]

        with cases.case("the icon reaches the tray with its title, tooltip and picture"):
            made = call("plugin:tray|new", {"options": {
                "id": "chat", "title": "Tavro", "tooltip": "3 mensagens novas", "icon": image,
                "menu": menu, "showMenuOnLeftClick": False}})
            check(made["ok"] and made["value"][1] == "chat", f"new: {made}")
            rid = made["value"][0]
            host.wait("registered")
            props = host.properties()
            check(props["Id"] == "chat" and props["Title"] == "Tavro", f"{props}")
            check(props["ToolTip"] == ["", 0, "Tavro", "3 mensagens novas"], props["ToolTip"])
            # ARGB, in network byte order.
            check(props["IconPixmap"] == [[2, 1, [255, 255, 0, 0, 128, 0, 0, 255]]],
                  props["IconPixmap"])
            check(props["ItemIsMenu"] is False and props["Status"] == "Active", f"{props}")
            check(call("plugin:tray|get_by_id", {"id": "chat"})["ok"], "get_by_id")
            check(call("plugin:tray|get_by_id", {"id": "outro"}) == ok(None), "get_by_id none")

        with cases.case("a left click reaches the page, which brings the window back"):
            check(call("plugin:window|hide") == ok(None), "hide")
            wait_for(lambda: not shell.is_visible(), 10, what="the window to hide")
            host.order("activate 40 12")
            host.wait("called")
            heard_becomes([{"event": "tray", "payload": {
                "id": "chat", "button": "Left", "position": {"x": 40, "y": 12}}}], "the click")
            wait_for(shell.is_visible, 10, what="the window to come back")

        with cases.case("a right click pops the menu up and the item reaches the page"):
            def shown():
                return len(display.x("xdotool", "search", "--onlyvisible", "--pid",
                                     str(shell.proc.pid), "--name", "").stdout.split())
            before = shown()
            host.order("context 300 200")
            host.wait("called")
            wait_for(lambda: shown() > before, 10, what="the icon's menu")
            display.x("xdotool", "key", "--delay", "80", "Down", "Return")
            heard_becomes([{"event": "tray", "payload": {
                "id": "chat", "button": "Left", "position": {"x": 40, "y": 12}}},
                {"event": "menu", "payload": {"id": "abrir"}}], "the menu's click")

        with cases.case("a change reaches the tray; hidden or removed, the icon goes"):
            check(call("plugin:tray|set_tooltip", {"rid": rid, "tooltip": "Nenhuma mensagem"}) ==
                  ok(None), "set_tooltip")
            host.wait("signal")
            check(host.properties()["ToolTip"][3] == "Nenhuma mensagem", "tooltip after")
            check(call("plugin:tray|set_visible", {"rid": rid, "visible": False}) == ok(None),
                  "hide")
            host.wait("gone")
            check(call("plugin:tray|set_visible", {"rid": rid, "visible": True}) == ok(None),
                  "show")
            host.wait("registered")
            check(call("plugin:tray|remove_by_id", {"id": "chat"}) == ok(None), "remove")
            host.wait("gone")
            check(call("plugin:tray|get_by_id", {"id": "chat"}) == ok(None), "removed")
            check(call("plugin:tray|set_title", {"rid": rid, "title": "x"}) ==
                  {"ok": False, "error": "the tray icon was removed", "type": "string"},
                  "set after remove")
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
