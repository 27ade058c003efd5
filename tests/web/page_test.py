#!/usr/bin/env python3
"""The camera's web page in headless Chromium against a running `vrcam serve`.

page_test.py --vrcam PATH --web DIR --artefacts DIR
Each check prints one line; the exit status is 1 when one fails."""
import argparse
import os
import shutil
import urllib.request
import sys
import time
import traceback

sys.dont_write_bytecode = True  # nothing written beside the sources
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import harness
from harness import wait_until

READY_JS = "return document.body.dataset.live === 'ready'"


def element_pixels(driver, element_id):
    return harness.gray_pixels(driver.find_element(By.ID, element_id).screenshot_as_png)


def connection(driver):
    return driver.find_element(By.ID, "connection").text


def gallery_names(driver, processed_only=False):
    selector = "#gallery li.card" + ('[data-processed="true"]' if processed_only else "")
    return driver.execute_script(f"return [...document.querySelectorAll('{selector}')].map(li => li.dataset.name)")


def wait_for_new_file(driver, server, before, suffix, timeout=20):
    """The first name that is in the gallery as processed and in the media folder, and not in `before`."""
    def new():
        shown = [n for n in gallery_names(driver, processed_only=True) if n not in before and n.endswith(suffix)]
        return next((n for n in shown if os.path.isfile(os.path.join(server.media, n))), None)
    return wait_until(new, timeout, f"a new {suffix} in the gallery and on disk")


def click(driver, selector, timeout=5):
    """Clicks what the selector finds, again if the list was redrawn in between."""
    def attempt():
        try:
            driver.find_element(By.CSS_SELECTOR, selector).click()
            return True
        except (StaleElementReferenceException, NoSuchElementException):
            return False
    wait_until(attempt, timeout, f"a click on {selector}")


def choose(driver, option, text):
    select = Select(driver.find_element(By.NAME, option))
    wait_until(lambda: select.first_selected_option is not None and select.first_selected_option.is_enabled(), 5,
               f"the {option} control")
    select.select_by_visible_text(text)
    wait_until(lambda: Select(driver.find_element(By.NAME, option)).first_selected_option.text == text, 5,
               f"{option} to read {text}")


def check_loads_from_loopback_only(ctx):
    d = ctx.a
    d.get(ctx.server.url)
    wait_until(lambda: d.execute_script(READY_JS), 10, "the live view")
    wait_until(lambda: connection(d) == "Connected", 5, "the connection pill")
    time.sleep(0.5)  # settings and gallery have answered
    urls = harness.requested_urls(d)
    assert any("/preview.mjpeg" in u for u in urls), urls
    leaving = harness.off_loopback(urls)
    assert not leaving, f"requests off loopback: {leaving}"
    errors = harness.console_errors(d)
    assert not errors, f"console errors: {errors}"
    ready = d.execute_script("return window.vrcamera.live.readyMs")
    print(f"    live view shown {ready:.0f} ms after navigation start")


def check_live_view_moves(ctx):
    d = ctx.a
    first = element_pixels(d, "viewer")
    time.sleep(1)
    second = element_pixels(d, "viewer")
    assert harness.spread(first) > 10 and harness.spread(second) > 10, "the viewer is blank"
    difference = harness.mean_difference(first, second)
    assert difference > 0.5, f"two screenshots a second apart are alike (mean difference {difference:.2f})"


def check_picture_with_manual_exposure(ctx):
    d = ctx.a
    choose(d, "captureMode", "Picture")
    choose(d, "iso", "800")
    choose(d, "shutterSpeed", "1/125 s")
    before = set(gallery_names(d))
    d.find_element(By.ID, "shutter").click()
    name = wait_for_new_file(d, ctx.server, before, ".jpg")
    tags = harness.exif(os.path.join(ctx.server.media, name))
    assert tags.get("ExifIFD:ISO") == 800, tags.get("ExifIFD:ISO")
    assert abs(tags.get("ExifIFD:ExposureTime", 0) - 1 / 125) < 1e-4, tags.get("ExifIFD:ExposureTime")
    assert tags.get("XMP-GPano:ProjectionType") == "equirectangular", {k: v for k, v in tags.items() if "GPano" in k}
    href = d.find_element(By.CSS_SELECTOR, f'#gallery li[data-name="{name}"] a[download]').get_attribute("href")
    with urllib.request.urlopen(href, timeout=10) as r, open(os.path.join(ctx.server.media, name), "rb") as f:
        assert r.read() == f.read(), "the download differs from the file"
    ctx.picture = name


def check_picture_opens_and_drags(ctx):
    d = ctx.a
    click(d, f'#gallery li[data-name="{ctx.picture}"] .thumb')
    wait_until(lambda: d.execute_script("return document.body.dataset.opened") == ctx.picture, 10, "the picture")
    time.sleep(0.3)
    before = element_pixels(d, "viewer")
    canvas = d.find_element(By.CSS_SELECTOR, "#viewer canvas")
    ActionChains(d).click_and_hold(canvas).move_by_offset(-160, 40).move_by_offset(-160, 20).release().perform()
    time.sleep(0.3)
    after = element_pixels(d, "viewer")
    assert harness.spread(before) > 10, "the picture is blank in the viewer"
    assert harness.mean_difference(before, after) > 2, "dragging did not change the view"
    canvas.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
    time.sleep(0.3)
    keyed = element_pixels(d, "viewer")
    assert harness.mean_difference(after, keyed) > 2, "the arrow keys did not change the view"
    after = keyed
    d.find_element(By.ID, "flat-toggle").click()
    time.sleep(0.3)
    flat = element_pixels(d, "viewer")
    assert harness.mean_difference(after, flat) > 2, "the flat view looks like the 360 one"
    d.find_element(By.ID, "flat-toggle").click()
    d.find_element(By.ID, "back-live").click()


def check_recording_seen_by_both_pages(ctx):
    a, b = ctx.a, ctx.b
    b.get(ctx.server.url)
    wait_until(lambda: b.execute_script(READY_JS), 10, "the second page's live view")
    choose(a, "captureMode", "Video")
    wait_until(lambda: b.execute_script("return window.vrcamera.optionsNow().captureMode") == "video", 5,
               "the second page to see video mode")
    time.sleep(0.6)  # the second page may be resting its throttleTimeout (0.5 s) after the mode change
    before = set(gallery_names(a))
    clicked = a.execute_script("const t = Date.now(); document.getElementById('shutter').click(); return t;")
    seen = wait_until(lambda: b.execute_script(
        "return window.vrcamera.seen.find(s => s.status === 'shooting')?.atMs"), 3, "the second page to see the recording")
    print(f"    second page saw the recording {seen - clicked:.0f} ms after the click")
    assert seen - clicked <= 1000, f"{seen - clicked:.0f} ms"
    wait_until(lambda: "Recording" in a.find_element(By.ID, "capture-state").text, 2, "the elapsed time")
    for fixed in ("captureMode", "_recordingMode", "fileFormat"):  # the camera's _fixedWhileRecording
        assert a.find_element(By.NAME, fixed).get_attribute("disabled"), f"{fixed} stays changeable while recording"
    assert not a.find_element(By.NAME, "iso").get_attribute("disabled"), "ISO is locked while recording"
    shown = a.execute_script("return window.vrcamera.live.shown")
    time.sleep(3)
    painted = a.execute_script("return window.vrcamera.live.shown") - shown
    # a preview that stops or stalls while recording paints none; sanitizer builds paint fewer than 90
    assert painted >= 20, f"the live view painted {painted} frames in 3 s of recording"
    b.find_element(By.ID, "shutter").click()  # stopped from the other page
    name = wait_for_new_file(a, ctx.server, before, ".mp4")
    seconds = harness.video_seconds(os.path.join(ctx.server.media, name))
    assert 2.5 <= seconds <= 5, f"{name} holds {seconds:.2f} s of video"
    ctx.video = name


def check_video_plays_pauses_and_seeks(ctx):
    d = ctx.a
    harness.file_responses(d, ctx.video)  # what came before
    click(d, f'#gallery li[data-name="{ctx.video}"] .thumb')
    wait_until(lambda: d.execute_script("return document.body.dataset.opened") == ctx.video, 10, "the video")
    now = lambda: d.execute_script("return window.vrcamera.video().currentTime")  # noqa: E731
    start = now()
    wait_until(lambda: now() > start + 0.5, 5, "the video's time to advance")
    assert harness.spread(element_pixels(d, "viewer")) > 10, "the video is blank in the viewer"
    d.find_element(By.ID, "video-play").click()
    paused = now()
    time.sleep(0.5)
    assert abs(now() - paused) < 0.05, "the video goes on after Pause"
    d.execute_script("""const s = document.getElementById('video-seek');
        s.value = '100'; s.dispatchEvent(new Event('input'));""")
    duration = d.execute_script("return window.vrcamera.video().duration")
    wait_until(lambda: abs(now() - duration / 10) < 0.2, 5, "the seek to a tenth")
    statuses = harness.file_responses(d, f"/files/{ctx.video}")
    assert 206 in statuses, f"the video was not read in ranges: {statuses}"
    d.find_element(By.ID, "back-live").click()


def check_connection_lost_and_back(ctx):
    d = ctx.a
    ctx.server.stop()
    stopped = time.monotonic()
    wait_until(lambda: connection(d) == "Connection lost", 5, "'Connection lost'")
    print(f"    lost connection shown {time.monotonic() - stopped:.1f} s after the server stopped")
    assert "Connection lost" in d.find_element(By.ID, "banner").text
    shown = d.execute_script("return window.vrcamera.live.shown")
    ctx.server.start()
    wait_until(lambda: connection(d) == "Connected", 8, "the page to reconnect")
    wait_until(lambda: d.execute_script("return window.vrcamera.live.shown") > shown + 10, 8,
               "live frames after reconnecting")
    assert d.find_element(By.ID, "banner").get_attribute("hidden") is not None


def check_silent_camera_noticed(ctx):
    d = ctx.a
    ctx.server.pause(True)
    try:
        paused = time.monotonic()
        wait_until(lambda: connection(d) == "Connection lost", 8, "'Connection lost' from a silent camera")
        print(f"    silent camera noticed {time.monotonic() - paused:.1f} s after it stopped answering")
    finally:
        ctx.server.pause(False)
    wait_until(lambda: connection(d) == "Connected", 10, "the page to reconnect")
    shown = d.execute_script("return window.vrcamera.live.shown")
    wait_until(lambda: d.execute_script("return window.vrcamera.live.shown") > shown + 10, 10,
               "live frames after the camera answers again")


def check_delete_with_confirmation(ctx):
    d = ctx.a
    card = f'#gallery li[data-name="{ctx.picture}"]'
    click(d, f"{card} .delete")
    click(d, "#confirm-delete button[value=cancel]")
    time.sleep(0.3)
    assert os.path.exists(os.path.join(ctx.server.media, ctx.picture)), "kept after 'Keep'"
    click(d, f"{card} .delete")
    click(d, "#confirm-yes")
    wait_until(lambda: ctx.picture not in gallery_names(d), 5, "the card to go")
    assert not os.path.exists(os.path.join(ctx.server.media, ctx.picture))


def check_refused_value_is_explained(ctx):
    d = ctx.a
    answer = ctx.server.post("/osc/commands/execute", {"name": "camera.startCapture"})
    assert answer.get("state") != "error", answer
    try:
        wait_until(lambda: "Recording" in d.find_element(By.ID, "capture-state").text, 2, "the recording")
        d.execute_script("""const s = document.querySelector('select[name=captureMode]');
            s.disabled = false; s.selectedIndex = [...s.options].findIndex(o => o.text === 'Picture');
            s.dispatchEvent(new Event('change'));""")
        text = wait_until(lambda: d.find_element(By.ID, "message").is_displayed() and
                          d.find_element(By.ID, "message-text").text, 3, "a message")
        assert text.startswith("Not possible right now"), text
        assert Select(d.find_element(By.NAME, "captureMode")).first_selected_option.text == "Video", \
            "the refused value stays shown"
    finally:
        ctx.server.post("/osc/commands/execute", {"name": "camera.stopCapture"})


def check_gallery_pages(ctx):
    d = ctx.a
    video = os.path.join(ctx.server.media, ctx.video)
    for n in range(900001, 900014):  # more than a page of files
        shutil.copy(video, os.path.join(ctx.server.media, f"VID_{n:06d}.mp4"))
    on_disk = set(os.listdir(ctx.server.media))
    d.refresh()
    wait_until(lambda: d.find_element(By.ID, "page-label").text == "1 / 2", 5, "two gallery pages")
    first = gallery_names(d)
    assert d.find_element(By.ID, "page-newer").get_attribute("disabled")
    click(d, "#page-older")
    wait_until(lambda: d.find_element(By.ID, "page-label").text == "2 / 2", 5, "the second page")
    second = wait_until(lambda: gallery_names(d) if gallery_names(d) != first else None, 5, "the older files")
    assert d.find_element(By.ID, "page-older").get_attribute("disabled")
    assert len(first) == 12 and sorted(first + second) == sorted(on_disk), (first, second, on_disk)
    click(d, "#page-newer")
    wait_until(lambda: gallery_names(d) == first, 5, "the first page again")


def colour_at(pixels, width, x, y):
    """'red', 'green' or 'blue': the strongest channel of the pixel at x, y of an rgb24 picture."""
    r, g, b = pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]
    return max((r, "red"), (g, "green"), (b, "blue"))[1]


def check_view_is_upright_and_not_mirrored(ctx):
    d = ctx.a
    harness.halves_picture(os.path.join(ctx.server.media, "IMG_990001.jpg"))  # the newest file
    d.refresh()
    wait_until(lambda: d.execute_script(READY_JS), 10, "the live view")
    click(d, '#gallery li[data-name="IMG_990001.jpg"] .thumb')
    wait_until(lambda: d.execute_script("return document.body.dataset.opened") == "IMG_990001.jpg", 10, "the picture")
    time.sleep(0.3)
    shot = lambda: harness.gray_pixels(  # noqa: E731
        d.find_element(By.ID, "viewer").screenshot_as_png, 64, 32, pix_fmt="rgb24")
    sphere = shot()
    # facing the picture's centre: its left half on the left, its right half on the right
    assert (colour_at(sphere, 64, 8, 16), colour_at(sphere, 64, 56, 16)) == ("red", "blue")
    d.find_element(By.ID, "flat-toggle").click()
    time.sleep(0.3)
    flat = shot()
    assert (colour_at(flat, 64, 8, 30), colour_at(flat, 64, 56, 30), colour_at(flat, 64, 32, 1)) == \
        ("red", "blue", "green"), "the flat view is not the picture as it is"
    d.find_element(By.ID, "flat-toggle").click()
    d.find_element(By.ID, "back-live").click()


def check_leaving_lets_go_of_the_preview(ctx):
    d = ctx.a
    viewers = lambda: ctx.server.post("/osc/state", {})["state"]["_previewViewers"]  # noqa: E731
    wait_until(lambda: viewers() == 2, 5, "both pages' live views")
    d.get("about:blank")
    wait_until(lambda: viewers() == 1, 3, "the camera to drop the left page's viewer")
    d.get(ctx.server.url)
    wait_until(lambda: d.execute_script(READY_JS), 10, "the live view after coming back")


def check_phone_screen(ctx):
    d = ctx.a
    d.set_window_size(390, 844)
    d.execute_script("window.scrollTo(0, 0)")
    time.sleep(0.5)
    wide = d.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
    assert wide <= 0, f"the page is {wide} px wider than a phone's screen"
    d.save_screenshot(os.path.join(ctx.artefacts, "web-page-phone.png"))
    d.set_window_size(1280, 900)


CHECKS = [
    check_loads_from_loopback_only,
    check_live_view_moves,
    check_picture_with_manual_exposure,
    check_picture_opens_and_drags,
    check_recording_seen_by_both_pages,
    check_video_plays_pauses_and_seeks,
    check_refused_value_is_explained,
    check_connection_lost_and_back,
    check_silent_camera_noticed,
    check_delete_with_confirmation,
    check_gallery_pages,
    check_view_is_upright_and_not_mirrored,
    check_leaving_lets_go_of_the_preview,
    check_phone_screen,
]


class Context:
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vrcam", required=True)
    parser.add_argument("--web", required=True)
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)
    failed = 0
    with harness.Workdir() as workdir:
        ctx = Context()
        ctx.artefacts = args.artefacts
        ctx.server = harness.CameraServer(args.vrcam, args.web, workdir)
        ctx.server.start()
        ctx.a = harness.start_browser()
        ctx.b = harness.start_browser()
        try:
            for check in CHECKS:
                began = time.monotonic()
                try:
                    check(ctx)
                    print(f"PASS {check.__name__} ({time.monotonic() - began:.1f} s)", flush=True)
                except Exception:
                    failed += 1
                    print(f"FAIL {check.__name__}", flush=True)
                    traceback.print_exc()
                    ctx.a.save_screenshot(os.path.join(args.artefacts, f"{check.__name__}.png"))
            ctx.a.set_window_size(1280, 1000)
            ctx.a.execute_script("window.scrollTo(0, 0)")
            time.sleep(0.3)
            ctx.a.save_screenshot(os.path.join(args.artefacts, "web-page.png"))
        finally:
            ctx.a.quit()
            ctx.b.quit()
        try:
            ctx.server.stop()
        except AssertionError:
            failed += 1
            traceback.print_exc()
            shutil.copy(ctx.server.log.name, os.path.join(args.artefacts, "server.log"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
