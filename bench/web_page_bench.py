#!/usr/bin/env python3
"""The web page's own figures, measured in headless Chromium against `vrcam serve` on loopback:
- live preview frames painted against frames the server sent (X-Frame-Seq span), at 1024x512;
- a frame's latency from leaving the server (X-Frame-Sent-Ms) to its paint, against one frame time;
- page ready (first live frame painted) after navigation start, over several fresh loads;
- the built page's size, gzip -9 of the whole folder.

web_page_bench.py --vrcam build/apps/vrcam/vrcam --web build/web [--seconds 10] [--loads 5]"""
import argparse
import io
import os
import statistics
import sys
import tarfile
import time
import gzip

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import harness  # noqa: E402

PREVIEW = {"width": 1024, "height": 512, "framerate": 30}
READY_JS = "return document.body.dataset.live === 'ready'"


def folder_gzip_bytes(folder):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        tar.add(folder, arcname="web")
    return len(raw.getvalue()), len(gzip.compress(raw.getvalue(), compresslevel=9))


def page_ready_ms(driver, url, loads):
    times = []
    for _ in range(loads):
        driver.get("about:blank")
        time.sleep(0.5)  # the previous page's preview viewer has gone
        driver.get(url)
        try:
            harness.wait_until(lambda: driver.execute_script(READY_JS), 10, "the live view")
        except AssertionError:
            print("the page says:", driver.execute_script("return document.getElementById('viewer-status').textContent"))
            raise
        times.append(driver.execute_script("return window.vrcamera.live.readyMs"))
    return times


def live_figures(driver, seconds):
    driver.execute_script("window.vrcamera.resetLiveStats()")
    time.sleep(seconds)
    s = driver.execute_script("""const s = window.vrcamera.live;
        return {received: s.received, shown: s.shown, firstSeq: s.firstSeq, lastSeq: s.lastSeq,
                latency: s.latencyMs.slice()};""")
    sent = s["lastSeq"] - s["firstSeq"] + 1 if s["firstSeq"] else 0
    return sent, s["received"], s["shown"], s["latency"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vrcam", required=True)
    parser.add_argument("--web", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--loads", type=int, default=5)
    args = parser.parse_args()

    raw, packed = folder_gzip_bytes(args.web)
    with harness.Workdir() as workdir:
        server = harness.CameraServer(args.vrcam, args.web, workdir)
        server.start()
        driver = harness.start_browser()
        try:
            answer = server.post("/osc/commands/execute",
                                 {"name": "camera.setOptions", "parameters": {"options": {"previewFormat": PREVIEW}}})
            if answer.get("state") == "error":
                raise SystemExit(f"previewFormat {PREVIEW} refused: {answer['error']}")
            ready = page_ready_ms(driver, server.url, args.loads)
            sent, received, shown, latency = live_figures(driver, args.seconds)
        finally:
            driver.quit()
            server.stop()

    frame_ms = 1000 / PREVIEW["framerate"]
    median_latency = statistics.median(latency) if latency else float("nan")
    print(f"preview {PREVIEW['width']}x{PREVIEW['height']} at {PREVIEW['framerate']} fps, {args.seconds:.0f} s:")
    print(f"  frames sent (seq span) {sent}, received {received}, painted {shown} "
          f"({shown / args.seconds:.1f} fps of {sent / args.seconds:.1f}): "
          f"painted/sent {shown / sent if sent else 0:.3f} (goal >= 0.95)")
    print(f"  leave server -> paint: median {median_latency:.1f} ms, p90 "
          f"{statistics.quantiles(latency, n=10)[-1] if len(latency) > 10 else float('nan'):.1f} ms; "
          f"median/frame time {median_latency / frame_ms:.2f} (goal <= 1)")
    print(f"  page ready after load: median {statistics.median(ready):.0f} ms, max {max(ready):.0f} ms "
          f"over {len(ready)} loads (goal <= 1500 ms)")
    print(f"  built page: {raw / 1e3:.0f} kB, gzip -9 {packed / 1e3:.0f} kB (goal <= 1000 kB)")


if __name__ == "__main__":
    main()
