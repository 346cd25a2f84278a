// The viewer: niivue's three planes and rendering of a .zv3 container, redrawn at each quality step
// that the worker decodes. window.zv3View tells a test what the page holds.
import { Niivue } from '@niivue/niivue';

const status = document.getElementById('status');
const stop = document.getElementById('stop');
const frame = document.getElementById('frame');
const frameNumber = document.getElementById('frame-number');
const nv = new Niivue({
  backColor: [0.07, 0.07, 0.07, 1],
  multiplanarForceRender: true,
  show3Dcrosshair: true,
  dragAndDropEnabled: false, // a dropped file is a container, which the worker reads
});
await nv.attachToCanvas(document.getElementById('gl'));
nv.setSliceType(nv.sliceTypeMultiplanar);

const fresh = () => ({ steps: [], lossless: false, checksum: null, error: null, drawn: 0, display: null, volumes: 0, datatype: 0, labels: 0, range: null, frames: 1, frame: 1 });
const state = fresh();
window.zv3View = state;
let worker = null;
let openedAt = 0;
let drawing = Promise.resolve();
let opened = {}; // the worker's 'opened' message of the file shown

// A colour for each label present, spread round the hues; the lowest label (the background) is clear.
function labelColours(volume) {
  // Label maps hold integers of a span of at most 65536.
  let low = Infinity;
  let high = -Infinity;
  for (const v of volume.img) {
    if (v < low) low = v;
    if (v > high) high = v;
  }
  const present = new Uint8Array(high - low + 1);
  for (const v of volume.img) present[v - low] = 1;
  const labels = [];
  present.forEach((p, k) => p && labels.push(low + k));
  const cm = { R: [], G: [], B: [], I: labels };
  labels.forEach((_, k) => {
    const hue = (k * 0.618034) % 1;
    const [r, g, b] = [0, 2 / 3, 1 / 3].map((shift) => 0.55 + 0.4 * Math.cos(2 * Math.PI * (hue + shift)));
    cm.R.push(Math.round(255 * r));
    cm.G.push(Math.round(255 * g));
    cm.B.push(Math.round(255 * b));
  });
  return cm;
}

// The range of floats to show: from 0.5 % to 99.5 % of the finite values (of a sample of at most a
// million), leaving out zeros where they are most of the volume (a background).
function floatRange(volume) {
  const img = volume.img;
  const every = Math.max(1, Math.floor(img.length / 1e6));
  const finite = [];
  for (let k = 0; k < img.length; k += every) if (Number.isFinite(img[k])) finite.push(img[k]);
  const nonzero = finite.filter((v) => v !== 0);
  const values = Float64Array.from(2 * nonzero.length < finite.length ? finite : nonzero).sort();
  if (values.length === 0) return [0, 1];
  const low = values[Math.floor(0.005 * (values.length - 1))];
  const high = values[Math.ceil(0.995 * (values.length - 1))];
  const [a, b] = [low, high > low ? high : low + 1].map((v) => volume.intensityRaw2Scaled(v));
  return [a, b];
}

// Values shown as the container's kinds are: labels in colours, floats by their finite range, other
// images by their whole range (an early step's few distinct values would mislead a robust window).
function showValues(volume) {
  if (opened.display === 'labels') {
    const colours = labelColours(volume);
    volume.setColormapLabel(colours);
    state.labels = colours.I.length;
  } else if (opened.display === 'float') {
    [volume.cal_min, volume.cal_max] = floatRange(volume);
    state.range = [volume.cal_min, volume.cal_max];
  } else {
    volume.cal_min = volume.global_min;
    volume.cal_max = volume.global_max;
  }
}

function draw(message) {
  drawing = drawing.then(async () => {
    const old = nv.volumes.slice();
    await nv.loadFromArrayBuffer(message.nifti, 'zv3.nii');
    for (const v of old) nv.removeVolume(v);
    const volume = nv.volumes[0];
    showValues(volume);
    nv.updateGLVolume();
    showFrame();
    const percent = (100 * message.bytesRead) / message.size;
    status.textContent = `step ${message.step} of ${message.steps}: ${message.bytesRead} of ${message.size} bytes read ` +
      `(${percent.toFixed(2)} %), ${message.bitsPerVoxel.toFixed(3)} bits/voxel` +
      (opened.indexed ? `, bit planes ${message.step}` : '') +
      (message.psnr ? `, PSNR ${message.psnr}` : '') + (message.lossless ? ', lossless' : '') +
      `; decoded in ${message.decodeMs.toFixed(0)} ms`;
    state.steps.push({
      step: message.step, bytesRead: message.bytesRead, size: message.size, psnr: message.psnr,
      decodeMs: message.decodeMs, shownMs: performance.now() - openedAt,
    });
    state.checksum = message.checksum;
    state.frames = volume.nFrame4D;
    state.lossless = message.lossless;
    state.drawn = message.step;
  });
}

// The volume of a 4D container that niivue shows.
function showFrame() {
  frameNumber.textContent = `${frame.value} of ${frame.max}`;
  if (nv.volumes.length > 0) nv.setFrame4D(nv.volumes[0].id, frame.value - 1);
  state.frame = (nv.volumes[0]?.frame4D ?? 0) + 1; // as niivue shows it
}
frame.oninput = showFrame;
window.zv3Frame = (k) => {
  frame.value = String(k);
  showFrame();
};

function open(source) {
  worker?.terminate();
  openedAt = performance.now();
  Object.assign(state, fresh());
  worker = new Worker(new URL('worker.js', import.meta.url), { type: 'module' });
  worker.onmessage = (e) => {
    const m = e.data;
    if (m.type === 'opened') {
      opened = m;
      Object.assign(state, { display: m.display, volumes: m.volumes, datatype: m.datatype });
      frame.max = String(m.volumes);
      frame.value = '1';
      document.getElementById('frames').hidden = m.volumes < 2;
      showFrame();
      stop.replaceChildren(new Option('lossless', '0'));
      for (let k = 1; k < m.steps; ++k) stop.add(new Option(m.indexed ? `bit plane ${k}` : `step ${k}`, String(k)));
      stop.value = String(stopParameter());
      status.textContent = `${m.size} bytes, ${m.steps} steps${m.indexed ? ' (indexed)' : ' (doubling prefixes)'}` +
        (m.volumes > 1 ? `, ${m.volumes} volumes` : '');
    } else if (m.type === 'step') {
      draw(m);
    } else {
      state.error = m.message;
      status.textContent = `Error: ${m.message}`;
    }
  };
  worker.postMessage({ type: 'stop', at: stopParameter() });
  worker.postMessage({ type: 'open', source });
}

function stopParameter() {
  return Number(new URLSearchParams(location.search).get('stop') ?? stop.value ?? 0) || 0;
}

stop.onchange = () => {
  const url = new URL(location.href);
  url.searchParams.set('stop', stop.value);
  history.replaceState(null, '', url);
  worker?.postMessage({ type: 'stop', at: Number(stop.value) });
};
window.zv3Stop = (at) => {
  stop.value = String(at);
  stop.onchange();
};

document.getElementById('open').onclick = () => {
  const url = document.getElementById('url').value.trim();
  if (url) open(new URL(url, location.href).href);
};
const view = document.getElementById('view');
view.addEventListener('dragover', (e) => { e.preventDefault(); view.classList.add('dragging'); }, true);
view.addEventListener('dragleave', () => view.classList.remove('dragging'));
view.addEventListener('drop', (e) => {
  e.preventDefault();
  e.stopPropagation();
  view.classList.remove('dragging');
  const file = e.dataTransfer.files[0];
  if (file) open(file);
}, true);

const file = new URLSearchParams(location.search).get('file');
if (file) {
  document.getElementById('url').value = file;
  open(new URL(file, location.href).href);
}
