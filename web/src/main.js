// The page: live 360 view, shutter and record, settings and gallery, wired to the camera.
import './style.css';
import { CameraError, describeError, execute, getState, onReachability } from './osc.js';
import { CameraState } from './camera-state.js';
import { Controls, OPTION_NAMES } from './controls.js';
import { Gallery, isVideo, sameOrigin } from './gallery.js';
import { LivePreview } from './live-preview.js';
import { SphereView } from './sphere-view.js';
import { VideoPlayer } from './video-player.js';
import * as format from './format.js';

const $ = (id) => document.getElementById(id);

const view = new SphereView($('viewer'));
const viewerStatus = (text) => {
  $('viewer-status').textContent = text ?? '';
  $('viewer-status').hidden = !text;
};

// ---- messages ----
let messageTimer = 0;
function tell(text, { sticky = false } = {}) {
  $('message-text').textContent = text;
  $('message').hidden = false;
  clearTimeout(messageTimer);
  if (!sticky) messageTimer = setTimeout(() => ($('message').hidden = true), 8000);
}
const fail = (error) => tell(describeError(error));
$('message-close').addEventListener('click', () => ($('message').hidden = true));

// ---- what the camera is doing ----
const camera = { state: {}, options: {}, stateAt: 0, connected: false };
const seen = []; // capture status changes and when this page learnt them (wall clock ms)

const live = new LivePreview(view, {
  onStatus: (text) => mode === 'live' && viewerStatus(text),
  onLost: async () => {
    try {
      await getState(1500); // a stalled preview is the first sign of a camera out of reach
    } catch {
      // the state poll notices the lost connection and reconnects
    }
  },
});

const watcher = new CameraState({
  onState: (state) => {
    const before = camera.state;
    const first = camera.stateAt === 0;
    camera.state = state;
    if (state._captureStatus !== before._captureStatus) {
      seen.push({ status: state._captureStatus, atMs: Date.now() });
      if (seen.length > 100) seen.shift();
    }
    if (!first) tellCameraError(state._lastError, before._lastError); // an old failure is not news
    camera.stateAt = performance.now();
    showCapture();
    if (state._latestFileUrl !== before._latestFileUrl || state._captureStatus !== before._captureStatus) {
      gallery.reload();
    }
  },
  onPoll: () => loadOptions(),
  onConnection: (ok, was) => {
    camera.connected = ok;
    const pill = $('connection');
    pill.dataset.state = ok ? 'online' : 'lost';
    pill.textContent = ok ? 'Connected' : 'Connection lost';
    document.body.dataset.connection = ok ? 'online' : 'lost';
    if (!ok) {
      showBanner('Connection lost: the camera cannot be reached. Reconnecting…');
    } else {
      showBanner(null);
      if (was === false) {
        gallery.reload();
        if (mode === 'live') {
          live.stop();
          live.start();
        }
      }
    }
  },
});
onReachability((ok) => {
  if (!ok && camera.connected) watcher.setConnected(false);
});

function showBanner(text) {
  const banner = $('banner');
  const disk = diskProblem();
  banner.textContent = text ?? disk ?? '';
  banner.hidden = !(text ?? disk);
}

function diskProblem() {
  const s = camera.state;
  const none = s._remainingSpace === 0 || (videoMode() ? s._remainingVideoSeconds === 0 : camera.options.remainingPictures === 0);
  return none ? 'The card is full: delete files to take pictures or record again.' : null;
}

// A failure the camera reports in its state (e.g. a recording stopped by a full disk), once when it happens.
function tellCameraError(error, before) {
  if (!error || JSON.stringify(error) === JSON.stringify(before)) return;
  const full = /full|space/i.test(`${error.code} ${error.message}`);
  tell(`${full ? 'The card is full' : 'The camera reports a failure'}: ${error.message}`, { sticky: true });
}

// ---- shutter and record ----
let acting = false;
const recording = () => camera.state._captureStatus === 'shooting';
const videoMode = () => camera.options.captureMode === 'video';

function showCapture() {
  const s = camera.state;
  const button = $('shutter');
  button.dataset.kind = videoMode() ? 'record' : 'picture';
  button.classList.toggle('recording', recording());
  button.setAttribute('aria-label', recording() ? 'Stop recording' : videoMode() ? 'Start recording' : 'Take a picture');
  button.disabled = acting || !camera.connected || s._captureStatus === 'processing';
  let text;
  if (recording()) {
    const elapsed = (s._recordedSeconds ?? 0) + (performance.now() - camera.stateAt) / 1000;
    text = `● Recording ${format.clock(elapsed)}`;
  } else if (s._captureStatus === 'processing') {
    text = 'Processing the picture…';
  } else {
    text = videoMode() ? 'Ready to record' : 'Ready';
  }
  $('capture-state').textContent = text;
  $('capture-state').classList.toggle('rec', recording());
  const space = [];
  if (s._remainingSpace !== undefined) space.push(`${format.bytes(s._remainingSpace)} free`);
  if (videoMode() && s._remainingVideoSeconds !== undefined) space.push(`room for ${format.roughDuration(s._remainingVideoSeconds)} of video`);
  if (!videoMode() && camera.options.remainingPictures !== undefined) space.push(`about ${camera.options.remainingPictures} pictures`);
  $('capture-space').textContent = space.join(' · ');
  controls.show(camera.options, recording());
  if (camera.connected !== false) showBanner(null);
}
setInterval(() => recording() && showCapture(), 250);

$('shutter').addEventListener('click', async () => {
  acting = true;
  showCapture();
  try {
    if (recording()) {
      await execute('camera.stopCapture');
    } else if (videoMode()) {
      await execute('camera.startCapture');
    } else {
      const results = await execute('camera.takePicture');
      if (results.fileUrl) tell('Picture taken');
    }
  } catch (e) {
    fail(e);
  } finally {
    acting = false;
    await watcher.refresh().catch(() => {});
    gallery.reload();
    showCapture();
  }
});

// ---- settings ----
let optionsLoading = null;
function loadOptions() {
  optionsLoading ??= execute('camera.getOptions', { optionNames: OPTION_NAMES })
    .then((r) => {
      camera.options = r.options ?? {};
      showCapture();
    })
    .catch(() => {})
    .finally(() => (optionsLoading = null));
  return optionsLoading;
}

const controls = new Controls($('controls'), {
  onChange: async (change) => {
    try {
      await execute('camera.setOptions', { options: change });
    } catch (e) {
      fail(e);
    }
    await loadOptions(); // shows the camera's value again, refused or not
  },
});

// ---- the viewer: live, a picture or a video ----
let mode = 'live';
const player = new VideoPlayer({
  bar: $('video-bar'), play: $('video-play'), seek: $('video-seek'), time: $('video-time'),
});

let opening = 0; // the latest file asked for; one that arrives after another was asked for is dropped

function showLive() {
  opening++;
  player.close();
  delete document.body.dataset.opened;
  mode = 'live';
  $('viewer-title').textContent = 'Live';
  $('back-live').hidden = true;
  live.start();
}

async function openEntry(entry) {
  const ticket = ++opening;
  live.stop();
  player.close();
  mode = 'file';
  $('viewer-title').textContent = entry.name;
  $('back-live').hidden = false;
  const url = sameOrigin(entry.fileUrl);
  try {
    if (isVideo(entry)) {
      viewerStatus('Loading the video…');
      const video = await player.open(url);
      if (ticket !== opening) return; // the player already holds the newer one
      view.showVideo(video);
    } else {
      viewerStatus('Loading the picture…');
      const response = await fetch(url);
      if (!response.ok) throw new CameraError('unexpected', `the file answered ${response.status}`);
      const bitmap = await decodeForTexture(await response.blob());
      if (ticket !== opening) {
        bitmap.close();
        return;
      }
      view.showBitmap(bitmap);
    }
    viewerStatus(null);
    document.body.dataset.opened = entry.name;
  } catch (e) {
    if (ticket !== opening) return;
    viewerStatus(null);
    tell(`Cannot open ${entry.name}: ${e.message}`);
  }
}

// A picture larger than the GPU takes is scaled down to fit.
async function decodeForTexture(blob) {
  const probe = await createImageBitmap(blob);
  const max = view.maxTextureSize;
  const scale = Math.min(1, max / probe.width, max / probe.height);
  const size = { resizeWidth: Math.floor(probe.width * scale), resizeHeight: Math.floor(probe.height * scale) };
  probe.close();
  return createImageBitmap(blob, { imageOrientation: 'flipY', resizeQuality: 'high', ...size });
}

$('back-live').addEventListener('click', showLive);
$('flat-toggle').addEventListener('click', () => {
  const flat = !view.flat;
  view.setFlat(flat);
  $('flat-toggle').setAttribute('aria-pressed', String(flat));
  $('flat-toggle').textContent = flat ? '360' : 'Flat';
});

// ---- gallery ----
const confirmDialog = $('confirm-delete');
const gallery = new Gallery(
  {
    list: $('gallery'), empty: $('gallery-empty'), count: $('gallery-count'),
    label: $('page-label'), newer: $('page-newer'), older: $('page-older'),
  },
  {
    onOpen: openEntry,
    onError: fail,
    onDelete: (entry) => {
      $('confirm-name').textContent = entry.name;
      confirmDialog.returnValue = '';
      confirmDialog.onclose = async () => {
        if (confirmDialog.returnValue !== 'delete') return;
        try {
          await execute('camera.delete', { fileUrls: [entry.fileUrl] });
          if (document.body.dataset.opened === entry.name) showLive();
          tell(`${entry.name} deleted`);
        } catch (e) {
          fail(e);
        }
        gallery.reload();
      };
      confirmDialog.showModal();
    },
  },
);

// ---- start ----
// For measurements and tests: the live view's counters, what the page knows, the open video.
window.vrcamera = {
  get live() {
    return live.stats;
  },
  resetLiveStats: () => live.resetStats(),
  optionsNow: () => camera.options,
  seen,
  video: () => player.video,
};
// the camera keeps the preview running for as long as a viewer is connected: let go when leaving
addEventListener('pagehide', () => live.stop());
addEventListener('pageshow', (e) => e.persisted && mode === 'live' && live.start());
showLive();
watcher.run();
gallery.reload();
loadOptions();
