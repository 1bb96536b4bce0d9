"""Media of each common format plays in the window, with the engine's sandbox
on: WAV, Ogg Vorbis, Ogg Opus, MP3, WebM (VP8), AAC in MP4 and MP4 with
H.264 and AAC. For each the page's canPlayType answers "probably" or "maybe",
and an element playing the file (muted, as a page may start it without a
gesture) reaches a later time than 0 and, for video, knows its picture's
size. The files are made here with GStreamer's own encoders, a second of
each."""

import json
import shutil
import subprocess
import tempfile
from pathlib import Path

import harness
from harness import check, page
from skip import skip

AUDIO = ("audiotestsrc num-buffers=50 ! audio/x-raw,rate=44100,channels=2 ! audioconvert")
VIDEO = ("videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=30/1 "
         "! videoconvert")

SINK = "filesink location={target}"

# file, served as, asked of canPlayType, element, GStreamer pipeline to make it
FORMATS = [
    ("a.wav", "audio/wav", "audio/wav", "audio", f"{AUDIO} ! wavenc ! {SINK}"),
    ("a.ogg", "audio/ogg", 'audio/ogg; codecs="vorbis"', "audio",
     f"{AUDIO} ! vorbisenc ! oggmux ! {SINK}"),
    ("a.opus", "audio/ogg", 'audio/ogg; codecs="opus"', "audio",
     f"{AUDIO} ! audioresample ! opusenc ! oggmux ! {SINK}"),
    ("a.mp3", "audio/mpeg", "audio/mpeg", "audio", f"{AUDIO} ! lamemp3enc ! {SINK}"),
    ("v.webm", "video/webm", 'video/webm; codecs="vp8"', "video",
     f"{VIDEO} ! vp8enc ! webmmux ! {SINK}"),
    ("a.m4a", "audio/mp4", 'audio/mp4; codecs="mp4a.40.2"', "audio",
     f"{AUDIO} ! avenc_aac ! aacparse ! mp4mux ! {SINK}"),
    ("v.mp4", "video/mp4", 'video/mp4; codecs="avc1.640028, mp4a.40.2"', "video",
     f"mp4mux name=m ! {SINK} {VIDEO} ! x264enc ! m. {AUDIO} ! avenc_aac ! aacparse ! m."),
]

SCRIPT = """
const formats = %s;
for (const [file, type, kind] of formats) {
  const element = document.createElement(kind);
  const answer = element.canPlayType(type);
  element.muted = true;
  document.body.appendChild(element);
  const outcome = await new Promise((resolve) => {
    element.addEventListener('timeupdate', () => {
      if (element.currentTime > 0) {
        resolve({played: element.currentTime, width: element.videoWidth || 0});
      }
    });
    element.addEventListener('error', () => resolve({error: element.error && element.error.code}));
    element.src = '/media/' + file;
    element.play().catch((error) => resolve({error: String(error)}));
  });
  element.pause();
  await report('format', {file, answer, ...outcome});
}
await report('done');
"""


def make_media(folder):
    """The media files, or a skip when the encoders are not installed."""
    if not shutil.which("gst-launch-1.0"):
        skip("gst-launch-1.0 is not installed (scripts/setup-debian.sh installs it)")
    for name, _, _, _, pipeline in FORMATS:
        target = folder / name
        made = subprocess.run(["gst-launch-1.0", "-q", *pipeline.format(target=target).split()],
                              capture_output=True, text=True, timeout=60)
        if made.returncode != 0 or not target.exists():
            skip(f"GStreamer could not make {name} here: {made.stderr.strip()[-300:]}")


def main(sandbox):
    folder = Path(tempfile.mkdtemp(prefix="tavro-media-"))
    make_media(folder)
    for name, served_as, _, _, _ in FORMATS:
        body = (folder / name).read_bytes()
        sandbox.service.route(f"/media/{name}", lambda request, body=body, kind=served_as: (
            200, {"Content-Type": kind, "Cache-Control": "no-store"}, body))
    asked = [[name, question, element] for name, _, question, element, _ in FORMATS]
    sandbox.service.page("/login", page(SCRIPT % json.dumps(asked)))
    sandbox.service.start()
    sandbox.start_shell()

    cases = harness.Cases()
    for name, _, question, element, _ in FORMATS:
        with cases.case(f"{name} ({question})"):
            outcome = sandbox.service.report(60, kind="format")
            check(outcome["file"] == name, f"reports out of order: {outcome}")
            check(outcome["answer"] in ("probably", "maybe"),
                  f"canPlayType answered {outcome['answer']!r}")
            check("played" in outcome, f"the element did not play: {outcome}")
            if element == "video":
                check(outcome["width"] == 160, f"the picture's width: {outcome['width']}")
    sandbox.service.report(30, kind="done")
    shutil.rmtree(folder, ignore_errors=True)
    cases.finish()


harness.run(main)
