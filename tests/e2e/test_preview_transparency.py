"""A clip with transparency looks the same in the preview while it plays (compact pictures) and
when it is paused (the exact frame): the window shows the same pixels in its transparent and
half-transparent parts."""
import base64
import subprocess

from selenium.webdriver.common.by import By

from conftest import FFMPEG

# 320 x 240: white at alpha 0 on the left, dark orange at alpha 128 in the middle, opaque green
# on the right.
ALPHA = "if(lt(X,100),0,if(lt(X,200),128,255))"
RED = "if(lt(X,100),255,if(lt(X,200),230,40))"
GREEN = "if(lt(X,100),255,if(lt(X,200),120,200))"
BLUE = "if(lt(X,100),255,if(lt(X,200),20,60))"
POINTS = [(50, 120), (150, 120), (260, 120)]


def clip_with_alpha(path):
    assert FFMPEG, 'ffmpeg is needed for this test'
    subprocess.run([FFMPEG, '-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=black:size=320x240:rate=25',
                    '-vf', f"format=rgba,geq=r='{RED}':g='{GREEN}':b='{BLUE}':a='{ALPHA}'", '-t', '3',
                    '-c:v', 'qtrle', '-pix_fmt', 'argb', str(path)], check=True)
    return path


# The window's pixels at points of the frame, read from a screenshot that the page decodes.
JS_SCREEN_PIXELS = """
const [png, points] = arguments;
const done = arguments[arguments.length - 1];
const image = new Image();
image.onload = () => {
  const c = document.createElement('canvas');
  c.width = image.width;
  c.height = image.height;
  const ctx = c.getContext('2d');
  ctx.drawImage(image, 0, 0);
  const canvas = document.getElementById('preview-canvas');
  const box = canvas.getBoundingClientRect();
  const sx = box.width / canvas.width, sy = box.height / canvas.height;
  done(points.map(([x, y]) => Array.from(ctx.getImageData(Math.round(box.left + (x + 0.5) * sx),
                                                          Math.round(box.top + (y + 0.5) * sy), 1, 1).data.slice(0, 3))));
};
image.onerror = () => done(null);
image.src = 'data:image/png;base64,' + png;
"""


def screen_pixels(app):
    png = app.driver.get_screenshot_as_base64()
    pixels = app.driver.execute_async_script(JS_SCREEN_PIXELS, png, POINTS)
    assert pixels is not None
    return pixels


def test_transparent_parts_look_the_same_playing_and_paused(app):
    driver = app.driver
    app.wait_for("app.settings !== null && window.innerHeight > 0")
    clip = clip_with_alpha(app.root / 'alpha.mov')
    added = app.invoke('add_files', {'paths': [str(clip)]})
    assert 'value' in added, added
    driver.execute_script("return app.refreshJobs();")
    driver.execute_script("app.selectedJobId = app.jobs[0].job_id; return app.loadPreview(app.jobs[0].job_id);")
    app.wait_for("app.previewInfo && app.lastPreviewFrame && app.lastPreviewFrame.rgba && !app.previewLoading")
    # The exact frame carries the alpha.
    alphas = driver.execute_script(
        "const f = app.lastPreviewFrame; return arguments[0].map(([x, y]) => f.rgba[(y * f.width + x) * 4 + 3]);",
        POINTS)
    assert alphas == [0, 128, 255]
    paused = screen_pixels(app)

    driver.find_element(By.ID, 'btn-play').click()
    app.wait_for("app.previewPlaying && app.lastPreviewFrame && !!app.lastPreviewFrame.picture")
    playing = screen_pixels(app)
    assert driver.execute_script("return app.previewPlaying && !!app.lastPreviewFrame.picture")
    app.screenshot('preview_transparency_playing')
    driver.find_element(By.ID, 'btn-play').click()
    app.wait_for("!app.previewPlaying && app.lastPreviewFrame && !!app.lastPreviewFrame.rgba")
    app.screenshot('preview_transparency_paused')
    paused_again = screen_pixels(app)

    # Black behind the transparent part, the half-transparent part over black, the opaque part
    # as it is; JPEG may move a channel by a few levels.
    assert paused == paused_again
    for point, exact, compact in zip(POINTS, paused, playing):
        assert all(abs(a - b) <= 6 for a, b in zip(exact, compact)), (point, exact, compact)
    assert max(paused[0]) <= 2, paused
