"""Measures preview playback in the real window, by hand (not a test; it asserts nothing):

    xvfb-run -a -s "-screen 0 1600x1000x24" python3 tests/e2e/measure_preview.py [SECONDS]

For a 1280x720 clip with sound and an 800x600 SWF with moving shapes it plays SECONDS (10) of
preview and prints the frames painted per second, the time a frame request takes, the painting
time, the stalls of the page's event loop (gaps between timer ticks that should come every few
milliseconds, less that interval): the longest, and each one over 50 ms; and for sound, how far
it is queued ahead of the audio clock and how often the queue ran dry before a frame's chunk. Then,
for the clip, sound against pictures after a late frame: one frame's reply held back LATE_MS, then
SECONDS of playback, printing how long after its picture each chunk starts (its start on the audio
clock less the clock's time when the picture was painted; 25 ms when the queue has run dry). Uses
build/kavriconverter unless KAVRI_APP names another program.
"""
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

from selenium.webdriver.common.by import By

from conftest import FFMPEG, SCRATCH, App
from test_preview import load_job

TICK_MS = 4

JS_START_MONITOR = f"""
const m = window.measure = {{frames: 0, requestMs: 0, paintMs: 0, stallMs: 0, longStalls: [], soundRanDry: 0,
                             start: performance.now(), last: performance.now()}};
if (!window.measureWrapped) {{
  window.measureWrapped = true;
  const fetchFrame = window.previewFrame;
  window.previewFrame = async (...args) => {{
    const t0 = performance.now();
    try {{ return await fetchFrame(...args); }} finally {{ window.measure.requestMs += performance.now() - t0; }}
  }};
  const paint = app.updatePreviewFrameDisplay.bind(app);
  app.updatePreviewFrameDisplay = (frame) => {{
    const t0 = performance.now();
    paint(frame);
    window.measure.paintMs += performance.now() - t0;
    window.measure.frames += 1;
  }};
  const queueSound = app.queuePreviewAudio.bind(app);
  app.queuePreviewAudio = (frame) => {{
    const ctx = app.previewAudioContext;
    if (ctx && app.previewAudioNextTime > 0 && ctx.currentTime + 0.025 > app.previewAudioNextTime) {{
      window.measure.soundRanDry += 1;
    }}
    queueSound(frame);
  }};
  setInterval(() => {{
    const now = performance.now();
    const mm = window.measure;
    const stall = now - mm.last - {TICK_MS};
    mm.stallMs = Math.max(mm.stallMs, stall);
    if (stall > 50) mm.longStalls.push([Math.round(now - mm.start), Math.round(stall)]);
    mm.last = now;
  }}, {TICK_MS});
}}
"""


LATE_MS = 150

# Each chunk's start against its picture, and one reply held back once playback has run a second.
JS_SOUND_LAG_MONITOR = f"""
const fetchFrame = window.previewFrame;
const m = window.soundLag = {{chunks: [], lateAt: null, start: performance.now(), fetchFrame}};
window.previewFrame = async (...args) => {{
  if (m.lateAt === null && performance.now() - m.start > 1000) {{
    m.lateAt = performance.now() - m.start;
    await new Promise((resolve) => setTimeout(resolve, {LATE_MS}));
  }}
  return fetchFrame(...args);
}};
const queueSound = app.queuePreviewAudio.bind(app);
app.queuePreviewAudio = (frame) => {{
  const ctx = app.previewAudioContext;
  const paintedAt = ctx && ctx.currentTime;
  const before = app.previewAudioNextTime;
  queueSound(frame);
  if (!ctx || app.previewAudioNextTime === before) return;
  const n = Math.floor(frame.audio_pcm.length / frame.audio_channels);
  const start = app.previewAudioNextTime - n / frame.audio_sample_rate;
  const chained = Math.max(paintedAt + 0.025, before);
  m.chunks.push([performance.now() - m.start, (start - paintedAt) * 1000, start < chained - 0.001]);
}};
"""


def measure_sound_after_late_frame(app, path, seconds):
    load_job(app, path)
    driver = app.driver
    play = driver.find_element(By.ID, 'btn-play')
    driver.execute_script(JS_SOUND_LAG_MONITOR)
    play.click()
    app.wait_for("window.soundLag.lateAt !== null")
    time.sleep(seconds)
    m = driver.execute_script("return window.soundLag;")
    play.click()
    driver.execute_script("window.previewFrame = window.soundLag.fetchFrame;")
    chunks = [(at - m['lateAt'], lag, dropped) for at, lag, dropped in m['chunks']]
    before = [lag for at, lag, _ in chunks if at < 0]
    after = [(at, lag) for at, lag, _ in chunks if at >= 0]
    if not after:
        print(f"{path.name}: no sound was queued (no audio output?)")
        return
    worst = max(after, key=lambda c: c[1])
    settled = sorted(lag for at, lag in after if at >= 1000)
    if not settled:
        print(f"{path.name}: no sound was queued from 1 s after the gap")
        return
    share = lambda q: settled[min(len(settled) - 1, int(q * len(settled)))]
    print(f"{path.name}: one reply held back {LATE_MS} ms; how long after its picture's paint each chunk "
          f"starts: before the gap max {max(before, default=0):.0f} ms; after it max "
          f"{worst[1]:.0f} ms (at {worst[0]:.0f} ms after the gap); from 1 s after the gap to {seconds} s over "
          f"{len(settled)} chunks: median {share(0.5):.0f} ms, 95% {share(0.95):.0f} ms, max {settled[-1]:.0f} ms; "
          f"lag dropped {sum(1 for c in chunks if c[2])} times ({sum(1 for c in chunks if c[2] and c[0] >= 0)} "
          f"after the gap)")
    marks = [0, 100, 250, 500, 1000, 2000, 5000, seconds * 1000 - 500]
    print("  lag (ms) at ms after the gap: " + ", ".join(
        f"{mark}: {next((lag for at, lag in after if at >= mark), float('nan')):.0f}" for mark in marks))


def clip_1280x720(path: Path, seconds: int) -> Path:
    subprocess.run([FFMPEG, '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=30',
                    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', str(seconds),
                    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
                    '-shortest', str(path)], check=True)
    return path


class Bits:
    def __init__(self):
        self.bits = ''

    def unsigned(self, value, count):
        self.bits += format(value, f'0{count}b') if count else ''

    def signed(self, value, count):
        self.bits += format(value & ((1 << count) - 1), f'0{count}b')

    def bytes(self):
        padded = self.bits + '0' * (-len(self.bits) % 8)
        return int(padded, 2).to_bytes(len(padded) // 8, 'big') if padded else b''


def signed_bits(*values):
    return max(max(abs(v) for v in values).bit_length() + 1, 2)


def rect(x0, x1, y0, y1):
    b = Bits()
    n = signed_bits(x0, x1, y0, y1)
    b.unsigned(n, 5)
    for v in (x0, x1, y0, y1):
        b.signed(v, n)
    return b.bytes()


def tag(code, body):
    if len(body) < 63:
        return struct.pack('<H', code << 6 | len(body)) + body
    return struct.pack('<HI', code << 6 | 63, len(body)) + body


def square_shape(shape_id, side, rgb):
    """DefineShape: a filled square of `side` twips with its corner at the origin."""
    b = Bits()
    b.unsigned(1, 4)  # fill bits
    b.unsigned(0, 4)  # line bits
    b.unsigned(0, 1); b.unsigned(0b00011, 5)  # style change: fill style 1, move to
    b.unsigned(2, 5); b.signed(0, 2); b.signed(0, 2)
    b.unsigned(1, 1)
    n = signed_bits(side)
    for dx, dy in ((side, 0), (0, side), (-side, 0), (0, -side)):
        b.unsigned(1, 1); b.unsigned(1, 1); b.unsigned(n - 2, 4); b.unsigned(1, 1)
        b.signed(dx, n); b.signed(dy, n)
    b.unsigned(0, 6)  # end of shape
    fills = bytes([1, 0x00]) + bytes(rgb) + bytes([0])
    return tag(2, struct.pack('<H', shape_id) + rect(0, side, 0, side) + fills + b.bytes())


def place(depth, shape_id, x, y, new):
    b = Bits()
    b.unsigned(0, 1); b.unsigned(0, 1)
    n = signed_bits(x, y)
    b.unsigned(n, 5); b.signed(x, n); b.signed(y, n)
    flags = 0x04 | (0x02 if new else 0x01)
    body = bytes([flags]) + struct.pack('<H', depth) + (struct.pack('<H', shape_id) if new else b'') + b.bytes()
    return tag(26, body)


def moving_swf(path: Path, frames=96) -> Path:
    """An SWF 8 with an 800x600 stage at 24 fps: three squares crossing it in different directions."""
    width, height = 800 * 20, 600 * 20
    squares = [(1, 200 * 20, (220, 40, 40)), (2, 150 * 20, (40, 200, 60)), (3, 100 * 20, (40, 80, 230))]
    tags = [tag(9, bytes([250, 250, 240]))] + [square_shape(i, side, rgb) for i, side, rgb in squares]
    for f in range(frames):
        t = f / frames
        spots = [(int(t * (width - 4000)), int(t * (height - 4000))),
                 (int((1 - t) * (width - 3000)), int(t * (height - 3000))),
                 (int(t * (width - 2000)), int((1 - t) * (height - 2000)))]
        tags += [place(i, i, x, y, f == 0) for (i, _, _), (x, y) in zip(squares, spots)]
        tags.append(tag(1, b''))
    tags.append(tag(0, b''))
    body = rect(0, width, 0, height) + struct.pack('<HH', 24 << 8, frames) + b''.join(tags)
    path.write_bytes(b'FWS' + bytes([8]) + struct.pack('<I', 8 + len(body)) + body)
    return path


def measure(app, path, seconds, label=''):
    load_job(app, path)
    driver = app.driver
    driver.execute_script(JS_START_MONITOR)
    play = driver.find_element(By.ID, 'btn-play')
    play.click()  # a click, so that the sound may start
    app.wait_for("window.measure.frames >= 3")
    driver.execute_script(JS_START_MONITOR)  # from here on, without the start-up
    time.sleep(seconds)
    m = driver.execute_script("""
      const ctx = app.previewAudioContext;
      window.measure.soundLead = ctx && app.previewAudioNextTime > 0 ? app.previewAudioNextTime - ctx.currentTime : null;
      return window.measure;""")
    play.click()
    size = driver.execute_script("return [app.lastPreviewFrame.width, app.lastPreviewFrame.height];")
    frames = max(1, m['frames'])
    print(f"{path.name}{label}: {size[0]}x{size[1]}, {m['frames'] / seconds:.1f} frames per second over {seconds} s; "
          f"request {m['requestMs'] / frames:.1f} ms, paint {m['paintMs'] / frames:.1f} ms a frame; "
          f"longest event-loop stall {m['stallMs']:.0f} ms; stalls over 50 ms [at ms, ms]: {m['longStalls']}")
    if m['soundLead'] is not None:
        print(f"  sound: queued {m['soundLead'] * 1000:.0f} ms ahead of its clock at the end; "
              f"ran dry {m['soundRanDry']} times")


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    assert FFMPEG, 'ffmpeg is needed'
    root = SCRATCH / 'measure-preview'
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    clip = clip_1280x720(root / 'clip-1280x720.mp4', seconds + 10)
    swf = moving_swf(root / 'moving-800x600.swf')
    print(subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip())
    app = App(root).start()
    try:
        app.wait_for("app.settings !== null")
        # The window's first sound starts its audio output, which holds up the page once.
        measure(app, clip, 2, ' (first playback, starting the sound)')
        for path in (clip, swf):
            measure(app, path, seconds)
        measure_sound_after_late_frame(app, clip, seconds)
    finally:
        app.stop()
    print(subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip())


if __name__ == '__main__':
    main()
