// The demo: each step drives the launcher's native classes through
// skin.js and paints its square green on success, red on failure.
'use strict';

const kTitle = 'Kethra Demo';
const kWidth = 720;
const kHeight = 480;
const kStepSeconds = 30;

// A promise with its settle functions, failing after the step's time limit.
function pending(what) {
  let resolve, reject;
  const promise = new Promise((yes, no) => { resolve = yes; reject = no; });
  const timer = setTimeout(() => reject(new Error(what + ': no answer in ' + kStepSeconds + ' s')),
                           kStepSeconds * 1000);
  promise.finally(() => clearTimeout(timer)).catch(() => {});
  return { promise, resolve, reject };
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

let windowInstance = null;
let app = null;

// A line in the launcher's log (QVX.WorkflowApp), best effort.
async function log(line) {
  try {
    if (!app) app = await Native.create('QVX.WorkflowApp');
    await Native.call(app, 'log', { message: 'Demo - ' + line });
  } catch (e) {
    console.error('log', e);
  }
}

const steps = [
  ['window', 'creates QVX.SkinWindow and reads its title', async () => {
    windowInstance = await Native.create('QVX.SkinWindow');
    const title = await Native.call(windowInstance, 'getTitle');
    expect(title === kTitle, 'title is "' + title + '"');
    return 'page from ' + location.origin + (window.NativeInterop ? ' through NativeInterop' : '');
  }],
  ['size', 'sets the window size', async () => {
    expect(await Native.call(windowInstance, 'setSize', { width: kWidth, height: kHeight }), 'setSize failed');
    // The window system applies the size a little later.
    let width = 0;
    let height = 0;
    for (let tries = 0; tries < 100; ++tries) {
      width = await Native.call(windowInstance, 'getWidth');
      height = await Native.call(windowInstance, 'getHeight');
      if (width === kWidth && height === kHeight) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    expect(width === kWidth && height === kHeight, 'size is ' + width + 'x' + height);
  }],
  ['show', 'reports the page loaded and shows the window', async () => {
    expect(await Native.call(windowInstance, 'loaded'), 'loaded failed');
    expect(await Native.call(windowInstance, 'show'), 'show failed');
    expect(await Native.call(windowInstance, 'isVisible'), 'not visible');
  }],
  ['core', 'calls a core class', async () => {
    const platform = await Native.create('QVX.Platform');
    const name = await Native.call(platform, 'getName');
    await Native.release(platform);
    expect(typeof name === 'string' && name.length > 0, 'no system name');
    return name;
  }],
  ['notify', 'hears back a notification it fired', async () => {
    const token = 'ping-' + Date.now();
    const heard = pending('Demo.Ping');
    await Native.observe('Demo', 'Ping', (payload) => {
      if (payload.info && payload.info.token === token) heard.resolve(payload);
    });
    const center = await Native.notifications();
    // A page fires under a sender of its own: native senders are not its to use.
    expect(await Native.call(center, 'fire', { type: 'Demo', notification: 'Ping', sender: 'demo-page',
                                               info: { token } }), 'fire failed');
    await heard.promise;
  }],
  ['workflow', 'runs demo.yaml and hears its completion', async () => {
    const manager = await Native.create('QVX.WorkflowManager');
    const done = pending('demo.yaml');
    let workflow = null;
    let announced = false;
    let completed = false;
    const startTasks = new Set();
    const settle = () => { if (announced && completed) done.resolve(); };
    await Native.observe('Demo', 'WorkflowDone', () => { announced = true; settle(); });
    await Native.observe('Task', 'Start', (payload) => {
      const info = payload.info || {};
      if (workflow && info.workflow === workflow && String(info.name).toLowerCase() === 'start')
        startTasks.add(payload.sender);
    });
    await Native.observe('Task', 'Complete', (payload) => {
      if (!startTasks.has(payload.sender)) return;
      if (!payload.info || payload.info.successful !== true)
        done.reject(new Error('start failed: ' + JSON.stringify(payload.info)));
      completed = true;
      settle();
    });
    const added = Native.callback((payload) => { workflow = payload.sender; });
    const url = new URL('demo.yaml', location.href).href;
    expect(await Native.call(manager, 'add', { json: { url }, callbackId: added }), 'add refused');
    await done.promise;
  }],
  ['events', 'listens for Close and handed-over command lines', async () => {
    // The window closes only when the page says so: it gives up what it
    // holds, then closes.
    await Native.observe('SkinWindow', 'Close', async () => {
      try {
        await Native.call(windowInstance, 'setCanClose', { canClose: true });
        await Native.call(windowInstance, 'close');
      } finally {
        await Native.releaseAll();
      }
    }, Native.windowId);
    await Native.observe('SkinApp', 'NewCommandLine', (payload) => {
      const args = (payload.info && payload.info.args) || [];
      const text = args.join(' ');
      document.getElementById('commandline').textContent = 'Command line handed over: ' + text;
      Native.call(windowInstance, 'setTitle', { title: kTitle + ' - ' + text }).catch(() => {});
    });
  }],
  ['speed', 'measures the round trip of a native call', async () => {
    const calls = 100;
    const timed = async (fn) => {
      const each = [];
      for (let i = 0; i < calls; ++i) {
        const start = performance.now();
        await fn(i);
        each.push(performance.now() - start);
      }
      each.sort((a, b) => a - b);
      return { mean: each.reduce((a, b) => a + b, 0) / calls, p99: each[Math.ceil(calls * 0.99) - 1] };
    };
    const call = await timed(() => Native.call(windowInstance, 'getWidth'));
    // A small file of the skin from the same page: the floor a call cannot beat.
    const get = await timed(async (i) => (await fetch('demo.css?n=' + i, { cache: 'no-store' })).text());
    const ms = (value) => value.toFixed(3) + ' ms';
    await log('Round trip of a native call: ' + ms(call.mean) + ' (mean of ' + calls + '), 99th percentile ' +
              ms(call.p99) + '; GET of a skin file ' + ms(get.mean));
    return 'mean ' + ms(call.mean) + ', 99th percentile ' + ms(call.p99) + ', GET ' + ms(get.mean);
  }],
  ['refuse', 'a create for another window is refused', async () => {
    let refused = false;
    const saved = Native.windowId;
    Native.windowId = '00000000000000000000000000000000';
    try {
      await Native.create('QVX.SkinWindow');
    } catch (e) {
      refused = e instanceof NativeError;
    } finally {
      Native.windowId = saved;
    }
    expect(refused, 'a create for an unknown window was answered');
  }],
];

function paint(index, ok) {
  document.getElementById('step-' + index).className = 'step ' + (ok ? 'ok' : 'failed');
}

function report(lines) {
  document.getElementById('status').textContent = lines.join('\n');
}

async function run() {
  const container = document.getElementById('steps');
  steps.forEach(([name], i) => {
    const square = document.createElement('div');
    square.id = 'step-' + i;
    square.className = 'step';
    square.style.left = (24 + 72 * i) + 'px';
    const label = document.createElement('div');
    label.className = 'label';
    label.style.left = (24 + 72 * i) + 'px';
    label.textContent = name;
    container.append(square, label);
  });
  const lines = [];
  for (const [i, [name, what, fn]] of steps.entries()) {
    let line;
    try {
      const detail = await fn();
      paint(i, true);
      line = 'ok      ' + name + ': ' + what + (detail ? ' (' + detail + ')' : '');
    } catch (e) {
      paint(i, false);
      line = 'FAILED  ' + name + ': ' + what + ' (' + e.message + ')';
    }
    lines.push(line);
    report(lines);
    await log(line);
    // The page shows once its window does: the first frame after that.
    if (name === 'show') {
      const frame = new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      await Promise.race([frame, new Promise((r) => setTimeout(r, 2000))]);
      await log('First paint');
    }
  }
  // A window that failed to show itself shows anyway, so its squares can
  // be read.
  if (!windowInstance) return;
  await Native.call(windowInstance, 'show').catch(() => {});
  await saveImage();
}

// A picture of the window once its last square is on the screen.
async function saveImage() {
  try {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await new Promise((r) => setTimeout(r, 500));
    const skinApp = await Native.create('QVX.SkinApp');
    const folder = await Native.call(skinApp, 'expandString', { expand: '{localStorage}' });
    await Native.release(skinApp);
    expect(folder && !folder.includes('{'), 'no local storage folder');
    const path = folder + 'demo-window.png';
    expect(await Native.call(windowInstance, 'saveImage', { path }), 'saveImage failed');
    await log('Window image: ' + path);
  } catch (e) {
    await log('Window image failed: ' + e.message);
  }
}

// A page of another origin (the same server under "localhost") opened on
// request: its call to the script interface must be refused.
document.addEventListener('DOMContentLoaded', () => {
  let popup = null;
  document.getElementById('popup').addEventListener('click', () => {
    const other = new URL(location.href);
    other.hostname = other.hostname === 'localhost' ? '127.0.0.1' : 'localhost';
    other.pathname = other.pathname.replace(/[^/]*$/, 'popup.html');
    popup = window.open(other.href, 'demo-popup');
  });
  window.addEventListener('message', (event) => {
    if (!event.data || !event.data.demoPopup) return;
    const refused = event.data.status === 403;
    const text = 'A page of another origin was ' + (refused ? 'refused' : 'answered') + ' (' + event.data.status + ')';
    document.getElementById('popupresult').textContent = text;
    log('Popup: ' + text);
    if (popup) popup.close();
    popup = null;
  });
});

run();
