"""Reading the boot page off the screen. The boot page is the shell's own and
takes no test script, so its state is read from screenshots of the window:
its colours, the primary button, the spinner's arc."""

import math
import re
import subprocess
import time

from harness import TestFailure, check, wait_for

# The boot page's colours, light and dark.
LIGHT = {"bg": (0xff, 0xff, 0xff), "fg": (0x0a, 0x0a, 0x0a), "border": (0xe4, 0xe4, 0xe7),
         "accent": (0x0a, 0x0a, 0x0a)}
DARK = {"bg": (0x0a, 0x0a, 0x0a), "fg": (0xfa, 0xfa, 0xfa), "border": (0x27, 0x27, 0x2a),
        "accent": (0xfa, 0xfa, 0xfa)}


def hex_colour(rgb):
    return "#%02x%02x%02x" % rgb


class Picture:
    """The pixels of a screenshot."""

    def __init__(self, path):
        size = subprocess.run(["identify", "-format", "%w %h", str(path)], capture_output=True,
                              text=True, check=True).stdout.split()
        self.width, self.height = int(size[0]), int(size[1])
        self.data = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"],
                                   capture_output=True, check=True).stdout
        if len(self.data) != self.width * self.height * 3:
            raise TestFailure(f"cannot read {path}")
        self.path = path

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def _matches(self, pattern, box):
        """(x, y, length in pixels) of each match of a byte pattern that
        starts on a pixel inside `box`."""
        x0, y0, x1, y1 = box
        found = []
        for match in re.finditer(pattern, self.data):
            start = match.start()
            if start % 3:
                continue
            y, x = divmod(start // 3, self.width)
            if x0 <= x < x1 and y0 <= y < y1:
                found.append((x, y, (match.end() - start) // 3))
        return found

    def central(self):
        return (self.width // 4, self.height // 4, 3 * self.width // 4, 3 * self.height // 4)

    def primary_button(self, colours):
        """The box (left, top, right, bottom) of the solid button, or None.
        Nothing else on the boot page has a long run of the accent colour:
        text strokes are short."""
        pattern = b"(?:" + re.escape(bytes(colours["accent"])) + b"){60,}"
        runs = self._matches(pattern, self.central())
        if not runs:
            return None
        return (min(x for x, _, _ in runs), min(y for _, y, _ in runs),
                max(x + n - 1 for x, _, n in runs), max(y for _, y, _ in runs))

    def ghost_button(self, colours, primary):
        """The box of the outlined button right of the primary one: its 1px
        border crosses the primary button's middle row twice."""
        y = (primary[1] + primary[3]) // 2
        xs = [x for x in range(primary[2] + 2, min(self.width, primary[2] + 300))
              if self.at(x, y) == colours["border"]]
        if len(xs) < 2:
            return None
        return (xs[0], primary[1], xs[-1], primary[3])

    def spinner(self, colours):
        """The spinner's box: the only thing of the border colour on the
        loading screen."""
        points = self._matches(re.escape(bytes(colours["border"])), self.central())
        if len(points) < 20:
            return None
        return (min(x for x, _, _ in points), min(y for _, y, _ in points),
                max(x for x, _, _ in points), max(y for _, y, _ in points))

    def arc_angle(self, box, colours):
        """The direction, in degrees clockwise from the top, of the spinner's
        arc: the centroid of the pixels near the arc's colour."""
        cx, cy = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
        fg, bg = colours["fg"], colours["bg"]
        sx = sy = 0.0
        for y in range(box[1] - 2, box[3] + 3):
            for x in range(box[0] - 2, box[2] + 3):
                pixel = self.at(x, y)
                # How far the pixel is from the background towards the arc.
                weight = sum(abs(p - b) for p, b in zip(pixel, bg)) / \
                    max(1, sum(abs(f - b) for f, b in zip(fg, bg)))
                if weight > 0.6:
                    sx += (x - cx) * weight
                    sy += (y - cy) * weight
        if sx == 0 and sy == 0:
            return None
        return math.degrees(math.atan2(sx, -sy)) % 360


class Grabber:
    """Reads a window's pixels straight from the X server, quickly enough to
    follow an animation (a screenshot through ImageMagick takes a good part
    of a second)."""

    def __init__(self, display_name):
        import ctypes

        class XImage(ctypes.Structure):
            _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int),
                        ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                        ("data", ctypes.POINTER(ctypes.c_char)), ("byte_order", ctypes.c_int),
                        ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                        ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                        ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong),
                        ("blue_mask", ctypes.c_ulong)]

        self.ct = ctypes
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                       ctypes.c_ulong, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # A window that is unmapped while it is read makes the request fail;
        # Xlib's default answer to that would end this process.
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._on_error = handler_type(lambda display, event: 0)
        self.x11.XSetErrorHandler.argtypes = [handler_type]
        self.x11.XSetErrorHandler(self._on_error)
        self.display = self.x11.XOpenDisplay(display_name.encode())
        if not self.display:
            raise TestFailure(f"cannot open display {display_name}")

    def grab(self, window, box):
        """The pixels of `box` (left, top, right, bottom; window coordinates,
        inclusive) as a Picture addressed in window coordinates, or None
        when the window cannot be read (it is not mapped)."""
        left, top, right, bottom = box
        width, height = right - left + 1, bottom - top + 1
        image = self.x11.XGetImage(self.display, int(window), left, top, width, height,
                                   0xFFFFFFFF, 2)
        if not image:
            return None
        try:
            info = image.contents
            if info.bits_per_pixel != 32 or info.red_mask != 0xff0000 or info.byte_order != 0:
                raise TestFailure("the display's pixel format is not 32-bit BGRX")
            stride = info.bytes_per_line
            raw = self.ct.string_at(info.data, stride * height)
        finally:
            self.x11.XDestroyImage(image)
        rows = b"".join(raw[y * stride:y * stride + width * 4] for y in range(height))
        rgb = bytearray(width * height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = rows[2::4], rows[1::4], rows[0::4]
        return Region(left, top, width, height, bytes(rgb))

    def close(self):
        self.x11.XCloseDisplay(self.display)


class Region(Picture):
    """A part of a window, addressed in window coordinates."""

    def __init__(self, left, top, width, height, data):
        self.left, self.top, self.width, self.height, self.data = left, top, width, height, data

    def at(self, x, y):
        return super().at(x - self.left, y - self.top)


def spinner_period(grabber, window, box, colours, seconds=2.5):
    """The time for one turn of the spinner, in seconds, from its arc's
    direction sampled many times over `seconds`."""
    margin = 3
    area = (box[0] - margin, box[1] - margin, box[2] + margin, box[3] + margin)
    samples = []
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        before = time.monotonic()
        region = grabber.grab(window, area)
        moment = (before + time.monotonic()) / 2
        angle = region.arc_angle(box, colours) if region else None
        if angle is not None:
            samples.append((moment, angle))
        time.sleep(0.01)
    if len(samples) < 10:
        raise TestFailure(f"only {len(samples)} readings of the spinner")
    # The turn between readings 0.08 to 0.25 s apart: short enough that it is
    # less than half a turn even at 700 ms per turn, long enough that the
    # arc has moved well beyond the reading's noise. The median of these
    # speeds does not mind the odd late reading of a loaded machine.
    speeds = []
    for i, (t0, a0) in enumerate(samples):
        for t1, a1 in samples[i + 1:]:
            if t1 - t0 > 0.25:
                break
            if t1 - t0 >= 0.08:
                speeds.append(((a1 - a0 + 180) % 360 - 180) / (t1 - t0))
                break
    if len(speeds) < 5:
        raise TestFailure(f"only {len(speeds)} usable pairs of readings")
    slope = sorted(speeds)[len(speeds) // 2]
    if slope <= 0:
        raise TestFailure(f"the spinner does not turn clockwise ({slope:.0f} degrees/s)")
    return 360.0 / slope, len(samples)


class Screen:
    """The boot page as one shell's window shows it."""

    def __init__(self, sandbox, shell, colours):
        self.sandbox, self.shell, self.colours = sandbox, shell, colours
        self.grabber = Grabber(sandbox.display.name)

    def __del__(self):
        self.grabber.close()

    def picture(self, name=None):
        """What the window shows; saved as a test artefact under `name`."""
        # The pointer stays off the buttons, whose hover look would differ.
        self.sandbox.display.x("xdotool", "mousemove", "0", "0")
        if name:
            return Picture(self.shell.screenshot(name))
        info = self.shell.window_info()
        return self.grabber.grab(self.shell.window_id(),
                                 (0, 0, int(info["Width"]) - 1, int(info["Height"]) - 1))

    def state(self, picture):
        """"offline" when the primary button shows, "loading" when the
        spinner does, else None."""
        if picture is None:
            return None
        if picture.primary_button(self.colours):
            return "offline"
        if picture.spinner(self.colours):
            return "loading"
        return None

    def wait_state(self, state, timeout):
        return wait_for(lambda: self.state(self.picture()) == state, timeout, interval=0.1,
                        what=f"the {state} screen")

    def click(self, box):
        info = self.shell.window_info()
        x = int(info["Absolute upper-left X"]) + (box[0] + box[2]) // 2
        y = int(info["Absolute upper-left Y"]) + (box[1] + box[3]) // 2
        self.sandbox.display.x("xdotool", "mousemove", str(x), str(y), "click", "1")

    def buttons(self):
        picture = self.picture()
        retry = picture.primary_button(self.colours)
        check(retry is not None, "no primary button")
        quit_ = picture.ghost_button(self.colours, retry)
        check(quit_ is not None, "no outlined button beside the primary one")
        return retry, quit_
