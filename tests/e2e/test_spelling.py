"""Spelling is checked as the user types into a page's text field, in
Brazilian Portuguese and in the language of the user's locale (English
here): a misspelt word is underlined in red, words of either language are
not, and a right click on the misspelt word offers the dictionary's
suggestions in the context menu. The dictionaries are read only once the
user first goes into a field to type. Real clicks and key presses; the
underline is read from the window's pixels, the menu as a screen reader
reads it."""

from pathlib import Path

import harness
from a11y import AccessibilityBus
from harness import PageDriver, check, driven_page, wait_for

MISSPELT = "computadr"
SUGGESTION = "computador"
TEXT = f"Eu gosto do {MISSPELT} e da house "

SETUP = """
const field = document.createElement('textarea');
field.style.cssText = 'position:fixed;left:40px;top:40px;width:900px;height:120px;' +
  'font:32px sans-serif;border:1px solid #888;background:#fff;color:#000';
field.spellcheck = true;
document.body.appendChild(field);
"""

# Where each word of the field lies in the page: a mirror of the field's
# text in the same place and font, whose ranges the page can measure (a
# textarea's own text has no ranges).
ACTIONS = {
    "text": "return field.value;",
    "words": """
      const mirror = document.createElement('div');
      const style = getComputedStyle(field);
      mirror.style.cssText = 'position:fixed;visibility:hidden;white-space:pre-wrap;' +
        `left:${field.offsetLeft}px;top:${field.offsetTop}px;width:${field.clientWidth}px;` +
        `font:${style.font};padding:${style.padding};border:${style.border};`;
      mirror.textContent = field.value;
      document.body.appendChild(mirror);
      const rects = {};
      for (const word of order.words) {
        const at = field.value.indexOf(word);
        const range = document.createRange();
        range.setStart(mirror.firstChild, at);
        range.setEnd(mirror.firstChild, at + word.length);
        const r = range.getBoundingClientRect();
        rects[word] = [r.left, r.top, r.right, r.bottom];
      }
      mirror.remove();
      return rects;
    """,
}


def red_pixels(path, box):
    """How many clearly red pixels lie in `box` (left, top, right, bottom) of
    the picture, and a little below it, where an underline goes."""
    left, top, right, bottom = (int(v) for v in box)
    crop = f"{right - left}x{bottom - top + 8}+{left}+{top}"
    out = harness.sh("convert", str(path), "-crop", crop, "+repage", "-fx",
                     "(r>0.6 && g<0.45 && b<0.45) ? 1 : 0", "-format", "%[fx:mean*w*h]",
                     "info:").stdout.strip()
    return round(float(out or 0))


def main(sandbox):
    bus = AccessibilityBus()
    try:
        sandbox.service.page("/login", driven_page(ACTIONS, SETUP))
        sandbox.service.start()
        driver = PageDriver(sandbox.service)
        shell = sandbox.start_shell({**bus.shell_env(), "LANG": "en_US.UTF-8",
                                     "TAVRO_TRACE_PHASES": "1"})
        driver.wait_ready()
        wait_for(shell.is_visible, 10, what="the window to be shown")
        x = sandbox.display.x
        x("xdotool", "windowactivate", "--sync", shell.window_id(), check_rc=True)
        info = shell.window_info()
        origin = (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]))

        cases = harness.Cases()

        def read():
            return "fase spelling" in Path(shell.log.name).read_text(errors="replace")

        with cases.case("the dictionaries are read once the user goes into a field, not before"):
            # A round trip through the page: whatever it did on loading has
            # reached the shell.
            driver.order("text")
            check(not read(), "the dictionaries were read before anyone went into a field")
            x("xdotool", "mousemove", str(origin[0] + 200), str(origin[1] + 100), check_rc=True)
            x("xdotool", "click", "1", check_rc=True)
            wait_for(read, 20, what="the dictionaries to be read")
        x("xdotool", "type", "--delay", "40", TEXT, check_rc=True)
        wait_for(lambda: driver.order("text") == TEXT, 20, what="the text to be typed")

        words = driver.order("words", words=[MISSPELT, "gosto", "house"])
        with cases.case("the misspelt word is underlined in red, the others are not"):
            def underlined():
                shot = shell.screenshot("spelling.png")
                return red_pixels(shot, words[MISSPELT]) > 10 and shot
            shot = wait_for(underlined, 20, what=f"a red underline under {MISSPELT}")
            for word in ("gosto", "house"):
                check(red_pixels(shot, words[word]) == 0, f"{word!r} is marked as misspelt")

        with cases.case("a right click on it offers the dictionary's suggestion"):
            left, top, right, bottom = words[MISSPELT]
            at = (int(info["Absolute upper-left X"]) + int((left + right) / 2),
                  int(info["Absolute upper-left Y"]) + int((top + bottom) / 2))
            x("xdotool", "mousemove", *map(str, at), check_rc=True)
            x("xdotool", "click", "3", check_rc=True)

            def offered():
                items = [name for role, name in bus.widgets(sandbox.display, shell.proc.pid)
                         if role in ("menu item", "check menu item")]
                return items if SUGGESTION in items else None
            items = wait_for(offered, 20, what=f"{SUGGESTION!r} in the context menu")
            # The suggestions come first, above the menu's own items.
            suggestions = items[:items.index(SUGGESTION) + 1]
            check(len(suggestions) <= 10 and not {"Cut", "Recortar", "Copy", "Copiar"} & set(
                suggestions), f"the suggestion is not among the first items: {items}")
            x("xdotool", "key", "Escape")
        cases.finish()
    finally:
        bus.stop()


harness.run(main)
