// The camera's settings as form controls, built from its option lists. A control is greyed out when
// the camera offers no choice, or while it records or processes (it refuses changes then).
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
  { name: 'iso', label: 'ISO', text: (v) => (v ? String(v) : 'Auto'), manual: true },
  { name: 'shutterSpeed', label: 'Shutter', text: format.shutter, manual: true },
  { name: 'exposureCompensation', label: 'Exposure', text: format.ev },
  { name: 'whiteBalance', label: 'White balance', text: named('whiteBalance') },
  { name: '_antiBanding', label: 'Anti-banding', text: named('_antiBanding') },
  { name: '_stabilization', label: 'Stabilisation', toggle: true },
  { name: '_noiseReduction', label: 'Noise reduction', toggle: true },
  { name: '_faceDetection', label: 'Face detection', toggle: true },
];

export const OPTION_NAMES = [
  'captureStatus', 'exposureProgram', 'exposureProgramSupport', 'previewFormat',
  'remainingSpace', 'totalSpace', 'remainingPictures', 'remainingVideoSeconds',
  ...CONTROLS.flatMap((c) => (c.toggle ? [c.name] : [c.name, `${c.name}Support`])),
];

const key = (v) => JSON.stringify(v);

// ISO or shutter other than auto need the manual program; both on auto go back to the normal one.
export function withExposureProgram(change, options) {
  const supported = options.exposureProgramSupport ?? [];
  if (!('iso' in change || 'shutterSpeed' in change)) return change;
  const iso = change.iso ?? options.iso;
  const speed = change.shutterSpeed ?? options.shutterSpeed;
  const program = iso || speed ? 1 : 2;
  if (supported.includes(program) && options.exposureProgram !== program) {
    return { ...change, exposureProgram: program };
  }
  return change;
}

export class Controls {
  constructor(form, { onChange }) {
    this.form = form;
    this.onChange = onChange;
    this.rows = new Map();
    this.options = {};
    this.busy = false;
    for (const control of CONTROLS) this.rows.set(control.name, this.makeRow(control));
  }

  makeRow(control) {
    const row = document.createElement('label');
    row.className = 'control';
    row.dataset.option = control.name;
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

  get values() {
    return (this._values ??= new Map());
  }

  // options: what camera.getOptions answered; busy: the camera records or processes.
  show(options, busy) {
    this.options = options;
    this.busy = busy;
    for (const { control, row, input } of this.rows.values()) {
      const value = options[control.name];
      const present = value !== undefined;
      row.hidden = !present || (control.videoOnly && options.captureMode !== 'video');
      if (!present) continue;
      if (control.toggle) {
        input.checked = Boolean(value);
        input.disabled = busy;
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
      input.disabled = busy || choices.length < 2;
    }
  }
}
