// The camera's settings as form controls, built from its option lists. A control is greyed out when
// the camera offers no choice, and while it records for the options it lists as fixed then.
import * as format from './format.js';

const TEXTS = {
  captureMode: { image: 'Picture', video: 'Video', interval: 'Interval' },
  _recordingMode: { plain: 'Plain', fov: 'Field of view', ppd: 'Pixels per degree' },
  whiteBalance: {
    auto: 'Auto', incandescent: 'Incandescent', fluorescent: 'Fluorescent', daylight: 'Daylight',
    'cloudy-daylight': 'Cloudy', shade: 'Shade',
  },
  _antiBanding: { off: 'Off', '50Hz': '50 Hz', '60Hz': '60 Hz', auto: 'Auto' },
};

const named = (option) => (v) => TEXTS[option]?.[v] ?? String(v);

// One row per control: option name, label, how a value reads, and which values apply now.
export const CONTROLS = [
  { name: 'captureMode', label: 'Mode', text: named('captureMode') },
  { name: '_recordingMode', label: 'Recording mode', text: named('_recordingMode'), videoOnly: true },
  {
    name: 'fileFormat', label: 'Size', text: (f) => `${f.width}\u00d7${f.height}`,
    applies: (f, options) => f.type === (options.captureMode === 'video' ? 'mp4' : 'jpeg'),
  },
  { name: 'iso', label: 'ISO', text: (v) => (v ? String(v) : 'Auto') },
  { name: 'shutterSpeed', label: 'Shutter', text: format.shutter },
  { name: 'exposureCompensation', label: 'Exposure', text: format.ev },
  { name: 'whiteBalance', label: 'White balance', text: named('whiteBalance') },
  { name: '_antiBanding', label: 'Anti-banding', text: named('_antiBanding') },
  { name: '_stabilization', label: 'Stabilisation', toggle: true },
  { name: '_noiseReduction', label: 'Noise reduction', toggle: true },
  { name: '_faceDetection', label: 'Face detection', toggle: true },
];

export const OPTION_NAMES = [
  'captureStatus', 'previewFormat', '_fixedWhileRecording',
  'remainingSpace', 'totalSpace', 'remainingPictures', 'remainingVideoSeconds',
  ...CONTROLS.flatMap((c) => (c.toggle ? [c.name] : [c.name, `${c.name}Support`])),
];

const key = (v) => JSON.stringify(v);

export class Controls {
  constructor(form, { onChange }) {
    this.form = form;
    this.onChange = onChange;
    this.rows = new Map();
    this.values = new Map(); // per select: the values its entries stand for, in order
    this.options = {};
    for (const control of CONTROLS) this.rows.set(control.name, this.makeRow(control));
  }

  makeRow(control) {
    const row = document.createElement('label');
    row.className = 'control';
    row.dataset.option = control.name;
    row.hidden = true; // until the camera's options are known
    const caption = document.createElement('span');
    caption.textContent = control.label;
    let input;
    if (control.toggle) {
      input = document.createElement('input');
      input.type = 'checkbox';
      input.addEventListener('change', () => this.onChange({ [control.name]: input.checked }));
    } else {
      input = document.createElement('select');
      input.addEventListener('change', () => {
        const value = this.values.get(control.name)?.[input.selectedIndex];
        if (value !== undefined) this.onChange({ [control.name]: value });
      });
    }
    input.name = control.name;
    row.append(caption, input);
    this.form.append(row);
    return { control, row, input };
  }

  // options: what camera.getOptions answered; recording: a video is being recorded.
  show(options, recording) {
    this.options = options;
    const fixed = new Set(options._fixedWhileRecording ?? []);
    for (const { control, row, input } of this.rows.values()) {
      const value = options[control.name];
      const present = value !== undefined;
      row.hidden = !present || (control.videoOnly && options.captureMode !== 'video');
      if (!present) continue;
      const locked = recording && fixed.has(control.name);
      if (control.toggle) {
        input.checked = Boolean(value);
        input.disabled = locked;
        continue;
      }
      let choices = (options[`${control.name}Support`] ?? [value]).filter(
        (v) => !control.applies || control.applies(v, options),
      );
      if (!choices.some((v) => key(v) === key(value))) choices = [value, ...choices];
      this.values.set(control.name, choices);
      const texts = choices.map((v) => control.text(v));
      if (key(texts) !== input.dataset.texts) {
        input.replaceChildren(...texts.map((t) => new Option(t)));
        input.dataset.texts = key(texts);
      }
      input.selectedIndex = choices.findIndex((v) => key(v) === key(value));
      input.disabled = locked || choices.length < 2;
    }
  }
}
