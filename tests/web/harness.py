"""What the browser tests share: a camera server on a free loopback port with its own media folder,
headless Chromium driven by chromedriver, and screenshots read back through ffmpeg."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request
from urllib.parse import urlparse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "[::1]", "::1"}
LOCAL_SCHEMES = {"data", "blob", "about", "chrome-error"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


class CameraServer:
    """`vrcam serve` on 127.0.0.1:port; stop() and start() again keep the port and the media folder."""

    def __init__(self, vrcam, web_dir, workdir):
        self.vrcam = vrcam
        self.web_dir = web_dir
        self.media = os.path.join(workdir, "media")
        os.makedirs(self.media, exist_ok=True)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}/"
        self.log = open(os.path.join(workdir, "server.log"), "ab")
        self.process = None

    def command(self):
        return [self.vrcam, "serve", "--listen", f"127.0.0.1:{self.port}", "--web", self.web_dir,
                "--media", self.media]

    def start(self):
        self.process = subprocess.Popen(self.command(), stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        wait_until(self.answers, 15, "the camera server to answer")

    def answers(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the camera server exited with {self.process.returncode}")
        try:
            with urllib.request.urlopen(self.url + "osc/info", timeout=1) as r:
                return r.status == 200
        except OSError:
            return False

    def post(self, path, body):
        request = urllib.request.Request(self.url + path.lstrip("/"), data=json.dumps(body).encode(), headers={
            "Content-Type": "application/json;charset=utf-8", "X-XSRF-Protected": "1"})
        with urllib.request.urlopen(request, timeout=10) as r:
            return json.load(r)

    def pause(self, paused):
        """SIGSTOP / SIGCONT: a camera that stays connected but answers nothing (out of Wi-Fi reach)."""
        self.process.send_signal(signal.SIGSTOP if paused else signal.SIGCONT)

    def stop(self):
        """SIGTERM; the server must finish cleanly (0, or 130 for an interrupt) and within 10 s."""
        process, self.process = self.process, None
        if process is None:
            return
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                raise AssertionError("the camera server did not stop within 10 s of SIGTERM")
        if process.returncode not in (0, 130):
            raise AssertionError(f"the camera server ended with {process.returncode} (see {self.log.name})")


def start_browser(width=1280, height=900):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", f"--window-size={width},{height}",
                 "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist",
                 "--autoplay-policy=no-user-gesture-required", "--no-first-run", "--disable-sync",
                 "--disable-background-networking", "--disable-component-update", "--disable-default-apps",
                 "--disable-features=Translate,OptimizationHints,MediaRouter"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def requested_urls(driver):
    """URLs the page asked for since the last call (from the DevTools network events)."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def file_responses(driver, path_part):
    """HTTP statuses of the responses whose URL holds path_part, since the last read of the log."""
    statuses = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.responseReceived" and path_part in message["params"]["response"]["url"]:
            statuses.append(message["params"]["response"]["status"])
    return statuses


def off_loopback(urls):
    out = []
    for url in urls:
        u = urlparse(url)
        if u.scheme in LOCAL_SCHEMES:
            continue
        if u.hostname not in LOOPBACK_HOSTS and f"[{u.hostname}]" not in LOOPBACK_HOSTS:
            out.append(url)
    return out


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def gray_pixels(png_bytes, width=128, height=64, pix_fmt="gray"):
    """The screenshot scaled to width x height, one byte of luma per pixel (decoded by ffmpeg);
    pix_fmt rgb24 gives three bytes a pixel."""
    return subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-f", "png_pipe", "-i", "-", "-vf", f"scale={width}:{height}",
         "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"],
        input=png_bytes, capture_output=True, check=True).stdout


def halves_picture(path):
    """A 2:1 JPEG: left half red, right half blue, its top eighth green."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=red:s=1024x512",
                    "-f", "lavfi", "-i", "color=blue:s=512x512", "-f", "lavfi", "-i", "color=green:s=1024x64",
                    "-filter_complex", "[0][1]overlay=512:0[a];[a][2]overlay=0:0", "-frames:v", "1", path],
                   check=True)


def mean_difference(a, b):
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def spread(pixels):
    mean = sum(pixels) / len(pixels)
    return (sum((p - mean) ** 2 for p in pixels) / len(pixels)) ** 0.5


def exif(path):
    out = subprocess.run(["exiftool", "-j", "-n", "-a", "-G1", path], capture_output=True, check=True, text=True)
    return json.loads(out.stdout)[0]


def video_seconds(path):
    """Duration of the file's video stream from its decoded frames (ffprobe counts them)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                          "stream=nb_read_frames,avg_frame_rate", "-of", "json", path],
                         capture_output=True, check=True, text=True)
    stream = json.loads(out.stdout)["streams"][0]
    num, den = (int(x) for x in stream["avg_frame_rate"].split("/"))
    return int(stream["nb_read_frames"]) * den / num


class Workdir:
    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="vrcamera-web-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
