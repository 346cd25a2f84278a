// The viewer: niivue's three planes and rendering of a .zv3 container, redrawn at each quality step
// that the worker decodes. window.zv3View tells a test what the page holds.
import { Niivue } from '@niivue/niivue';

const status = document.getElementById('status');
const stop = document.getElementById('stop');
const nv = new Niivue({
  backColor: [0.07, 0.07, 0.07, 1],
  multiplanarForceRender: true,
  show3Dcrosshair: true,
  dragAndDropEnabled: false, // a dropped file is a container, which the worker reads
});
await nv.attachToCanvas(document.getElementById('gl'));
nv.setSliceType(nv.sliceTypeMultiplanar);

const state = { steps: [], lossless: false, checksum: null, error: null, drawn: 0 };
window.zv3View = state;
let worker = null;
let openedAt = 0;
let drawing = Promise.resolve();

function draw(message) {
  drawing = drawing.then(async () => {
    const old = nv.volumes.slice();
    await nv.loadFromArrayBuffer(message.nifti, 'zv3.nii');
    for (const v of old) nv.removeVolume(v);
    // The whole range of the values: an early step's few distinct values would mislead a robust window.
    const volume = nv.volumes[0];
    volume.cal_min = volume.global_min;
    volume.cal_max = volume.global_max;
    nv.updateGLVolume();
    const percent = (100 * message.bytesRead) / message.size;
    status.textContent = `step ${message.step} of ${message.steps}: ${message.bytesRead} of ${message.size} bytes read ` +
      `(${percent.toFixed(2)} %), ${message.bitsPerVoxel.toFixed(3)} bits/voxel, bit planes ${message.step}` +
      (message.psnr ? `, PSNR ${message.psnr}` : '') + (message.lossless ? ', lossless' : '') +
      (message.volumes > 1 ? `, volume 1 of ${message.volumes}` : '') + `; decoded in ${message.decodeMs.toFixed(0)} ms`;
    state.steps.push({
      step: message.step, bytesRead: message.bytesRead, size: message.size, psnr: message.psnr,
      decodeMs: message.decodeMs, shownMs: performance.now() - openedAt,
    });
    state.checksum = message.checksum;
    state.lossless = message.lossless;
    state.drawn = message.step;
  });
}

function open(source) {
  worker?.terminate();
  openedAt = performance.now();
  Object.assign(state, { steps: [], lossless: false, checksum: null, error: null, drawn: 0 });
  worker = new Worker(new URL('worker.js', import.meta.url), { type: 'module' });
  worker.onmessage = (e) => {
    const m = e.data;
    if (m.type === 'opened') {
      stop.replaceChildren(new Option('lossless', '0'));
      for (let k = 1; k < m.steps; ++k) stop.add(new Option(m.indexed ? `bit plane ${k}` : `step ${k}`, String(k)));
      stop.value = String(stopParameter());
      status.textContent = `${m.size} bytes, ${m.steps} steps${m.indexed ? ' (indexed)' : ' (doubling prefixes)'}`;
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
