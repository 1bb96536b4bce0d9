"""The framework's own commands as a page of the service calls them, one
table per service: the path service against a home laid out as a pt-BR
desktop lays it out, the window's queries and its maximizing from the page
(seen by the window manager), and the web view's inspector, which a release
build does not have."""

import base64
import contextlib
import os
import struct
import zlib

import harness
from harness import check, check_answers, driven_shell, error, ok, sh, wait_for

ACTIONS = {"call": "return await attempt(order.cmd, order.args);"}

# The folders as xdg-user-dirs writes them for a pt-BR desktop.
USER_DIRS = """# Este arquivo foi escrito por xdg-user-dirs-update
XDG_DESKTOP_DIR="$HOME/Área de trabalho"
XDG_DOWNLOAD_DIR="$HOME/Downloads"
XDG_DOCUMENTS_DIR="$HOME/Documentos"
XDG_MUSIC_DIR="$HOME/Música"
XDG_PICTURES_DIR="$HOME/Imagens"
XDG_VIDEOS_DIR="$HOME/Vídeos"
"""

ARGS = "invalid args `{}` for command `plugin:path|{}`: "


def path_table(sandbox, identifier):
    home = str(sandbox.home)
    data = sandbox.xdg["XDG_DATA_HOME"]
    config = sandbox.xdg["XDG_CONFIG_HOME"]
    temp = os.path.normpath(os.environ.get("TMPDIR") or "/tmp")
    cwd = os.getcwd()
    return [
        ("resolve_directory", {"directory": 21}, ok(home)),
        ("resolve_directory", {"directory": "Home"}, ok(home)),
        ("resolve_directory", {"directory": 14}, ok(f"{data}/{identifier}")),
        ("resolve_directory", {"directory": 13}, ok(f"{config}/{identifier}")),
        ("resolve_directory", {"directory": 16}, ok(f"{sandbox.cache}/{identifier}")),
        ("resolve_directory", {"directory": 17}, ok(f"{data}/{identifier}/logs")),
        ("resolve_directory", {"directory": 7}, ok(f"{home}/Downloads")),
        ("resolve_directory", {"directory": 6}, ok(f"{home}/Documentos")),
        ("resolve_directory", {"directory": 8}, ok(f"{home}/Imagens")),
        ("resolve_directory", {"directory": 18}, ok(f"{home}/Área de trabalho")),
        ("resolve_directory", {"directory": 23}, ok(f"{home}/Templates")),
        ("resolve_directory", {"directory": 12}, ok(temp)),
        ("resolve_directory", {"directory": 22}, ok(f"{sandbox.tmp}/runtime")),
        ("resolve_directory", {"directory": 14, "path": "sub/../banco.db"},
         ok(f"{data}/{identifier}/banco.db")),
        ("resolve_directory", {"directory": 11},
         error("the folder Resource is unknown here: the application keeps its resources "
               "inside its executable")),
        ("resolve_directory", {"directory": 99},
         error(ARGS.format("directory", "resolve_directory") + "no folder is named 99")),
        ("resolve_directory", {},
         error(ARGS.format("directory", "resolve_directory") +
               "command plugin:path|resolve_directory missing required key directory")),
        ("join", {"paths": ["a", "/b", "../c.txt"]}, ok("a/c.txt")),
        ("join", {"paths": []}, ok(".")),
        ("resolve", {"paths": ["x", "/srv", "y/./z"]}, ok("/srv/y/z")),
        ("resolve", {"paths": ["x"]}, ok(f"{cwd}/x")),
        ("normalize", {"path": "/a//b/../c/."}, ok("/a/c")),
        ("dirname", {"path": "/home/ana/relatório.pdf"}, ok("/home/ana")),
        ("dirname", {"path": "arquivo"}, ok(".")),
        ("basename", {"path": "/home/ana/relatório.pdf"}, ok("relatório.pdf")),
        ("basename", {"path": "/home/ana/relatório.pdf", "ext": ".pdf"}, ok("relatório")),
        ("extname", {"path": "foto.tar.gz"}, ok("gz")),
        ("extname", {"path": ".bashrc"}, ok("")),
        ("is_absolute", {"path": "/etc"}, ok(True)),
        ("is_absolute", {"path": "etc"}, ok(False)),
        ("normalize", {"path": "/a\u0000b"},
         error(ARGS.format("path", "normalize") + "a path cannot hold a NUL character")),
        ("join", {"paths": ["a", 3]},
         error(ARGS.format("paths", "join") + "invalid type: integer `3`, expected a string")),
        ("dirname", {}, error(ARGS.format("path", "dirname") +
                              "command plugin:path|dirname missing required key path")),
    ]


WINDOW_ARGS = "invalid args `{}` for command `plugin:window|monitor_from_point`: "
# Xvfb's one screen, as "primary_monitor" describes it.
SCREEN = {"name": "screen", "size": {"width": 1920, "height": 1080},
          "position": {"x": 0, "y": 0}, "scaleFactor": 1}
WINDOW_TABLE = [
    ("plugin:window|monitor_from_point", {"x": 100, "y": 200.5}, ok(SCREEN)),
    ("plugin:window|monitor_from_point", {"x": 1919, "y": 1079}, ok(SCREEN)),
    ("plugin:window|monitor_from_point", {"x": 1920, "y": 10}, ok(None)),
    ("plugin:window|monitor_from_point", {"x": -5000, "y": -5000}, ok(None)),
    ("plugin:window|monitor_from_point", {"x": 1},
     error(WINDOW_ARGS.format("y") +
           "command plugin:window|monitor_from_point missing required key y")),
    ("plugin:window|monitor_from_point", {"x": "1", "y": 2},
     error(WINDOW_ARGS.format("x") + "invalid type: string \"1\", expected a number")),
    ("plugin:window|activity_name", {}, error("`activity_name` exists only on mobile platforms")),
    ("plugin:window|scene_identifier", {},
     error("`scene_identifier` exists only on mobile platforms")),
    ("plugin:webview|internal_toggle_devtools", {}, error("the inspector is off in this build")),
]


def png(width, height, rgba):
    """A PNG file of RGBA pixels, written as the format describes it."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + \
            struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + rgba[y * width * 4:(y + 1) * width * 4] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


PIXELS = bytes([255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0,
                10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120])  # 3 x 2
IMAGE_ARGS = "invalid args `{}` for command `plugin:image|{}`: "


def maximized(sandbox, shell):
    state = sandbox.display.x("xprop", "-id", shell.window_id(), "_NET_WM_STATE").stdout
    return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state


def main(sandbox):
    cases = harness.Cases()
    config = sandbox.xdg["XDG_CONFIG_HOME"]
    with open(os.path.join(config, "user-dirs.dirs"), "w", encoding="utf-8") as dirs:
        dirs.write(USER_DIRS)
    for name in ("Documentos", "Música", "Imagens", "Vídeos", "Área de trabalho"):
        (sandbox.home / name).mkdir()
    with contextlib.ExitStack() as stack:
        driver, shell = driven_shell(sandbox, stack, ACTIONS)

        def call(cmd, args=None):
            return driver.order("call", cmd=cmd, args=args or {})

        identifier = call("plugin:app|identifier")["value"]
        with cases.case("the path service answers every call of its table"):
            check_answers(lambda cmd, args: call("plugin:path|" + cmd, args),
                          path_table(sandbox, identifier))

        with cases.case("the window and web view services answer their tables"):
            check(call("plugin:window|primary_monitor") == ok(SCREEN), "primary monitor")
            check_answers(call, WINDOW_TABLE)

        with cases.case("images are made, read and released as the page's resources"):
            photo = sandbox.home / "Imagens" / "foto.jpg"
            sh("convert", "-size", "4x3", "xc:#c82850", str(photo))
            (sandbox.home / "Imagens" / "icone.png").write_bytes(png(3, 2, PIXELS))
            made = {
                "new": call("plugin:image|new", {"rgba": list(PIXELS), "width": 3, "height": 2}),
                "PNG bytes": call("plugin:image|from_bytes", {"bytes": list(png(3, 2, PIXELS))}),
                "PNG base64": call("plugin:image|from_bytes",
                                   {"bytes": base64.b64encode(png(3, 2, PIXELS)).decode()}),
                "PNG file": call("plugin:image|from_path",
                                 {"path": str(sandbox.home / "Imagens" / "icone.png")}),
            }
            for how, answer in made.items():
                check(answer["ok"] and isinstance(answer["value"], int), f"{how}: {answer}")
                rid = answer["value"]
                size = call("plugin:image|size", {"rid": rid})
                check(size == ok({"width": 3, "height": 2}), f"{how}: size {size}")
                check(call("plugin:image|rgba", {"rid": rid}) == ok(list(PIXELS)), f"{how}: rgba")
            jpeg = call("plugin:image|from_path", {"path": str(photo)})
            check(jpeg["ok"], f"JPEG: {jpeg}")
            check(call("plugin:image|size", {"rid": jpeg["value"]}) ==
                  ok({"width": 4, "height": 3}), "JPEG size")
            pixels = call("plugin:image|rgba", {"rid": jpeg["value"]})["value"]
            check(all(abs(a - b) <= 8 for a, b in zip(pixels[:4], [0xc8, 0x28, 0x50, 255])),
                  f"JPEG pixels {pixels[:4]}")
            rid = made["new"]["value"]
            check(call("plugin:resources|close", {"rid": rid}) == ok(None), "close")
            gone = error(f"resource id {rid} is invalid")
            check(call("plugin:image|size", {"rid": rid}) == gone, "size after close")
            check(call("plugin:resources|close", {"rid": rid}) == gone, "second close")

        with cases.case("images the service cannot take are refused with their reason"):
            refusals = [
                ("new", {"rgba": [0] * 16, "width": 3, "height": 2},
                 "an image of 3 x 2 pixels takes 24 bytes of RGBA, not 16"),
                ("new", {"rgba": [256], "width": 1, "height": 1},
                 IMAGE_ARGS.format("rgba", "new") +
                 "invalid type: integer `256`, expected a byte (0 to 255)"),
                ("new", {"rgba": [], "width": 0, "height": 1},
                 IMAGE_ARGS.format("width", "new") + "a side of 0 pixels"),
                ("from_bytes", {"bytes": list(b"GIF89a")}, "the image is neither PNG nor JPEG"),
                ("from_bytes", {"bytes": "não é base64"},
                 IMAGE_ARGS.format("bytes", "from_bytes") + "Invalid symbol 195, offset 1."),
                ("from_bytes", {"bytes": list(png(60000, 60000, b""))},
                 "the image is too large: 60000 x 60000 pixels, at most 16384 on a side and "
                 "32 megapixels are taken"),
                ("from_path", {"path": "/etc/passwd"}, "the image is neither PNG nor JPEG"),
                ("from_path", {"path": str(sandbox.home / "nada.png")},
                 f"cannot read the image `{sandbox.home / 'nada.png'}`: No such file or directory"),
                ("from_path", {"path": str(sandbox.home)},
                 f"cannot read the image `{sandbox.home}`: not a file"),
                ("size", {"rid": 987654}, "resource id 987654 is invalid"),
            ]
            check_answers(lambda cmd, args: call("plugin:image|" + cmd, args),
                          [(cmd, args, error(text)) for cmd, args, text in refusals])

        with cases.case("the page maximizes the window and gives it its size back"):
            before = shell.window_info()
            check(not maximized(sandbox, shell), "the window started maximized")
            check(call("plugin:window|internal_toggle_maximize") == ok(None), "first toggle")
            wait_for(lambda: maximized(sandbox, shell), 10, what="the window to be maximized")
            wait_for(lambda: call("plugin:window|is_maximized") == ok(True), 10,
                     what="the page to see the window maximized")
            check(call("plugin:window|internal_toggle_maximize") == ok(None), "second toggle")
            wait_for(lambda: not maximized(sandbox, shell), 10, what="the window's size back")
            wait_for(lambda: shell.window_info()["Width"] == before["Width"], 10,
                     what="the window's former width")

        with cases.case("a hidden window is not maximized"):
            check(call("plugin:window|hide") == ok(None), "hide")
            check(call("plugin:window|internal_toggle_maximize") == error("the window is hidden"),
                  "toggle while hidden")
            check(call("plugin:window|show") == ok(None), "show")
            check(not maximized(sandbox, shell), "the hidden window was maximized")
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
