// The demo game's page: lists the game the demo content server offers, then
// installs it, applies its update, verifies it and launches it, each step a
// workflow of this skin, showing its progress and its result. The server's
// URL comes from the "--democontent=<url>" switch; the workflows reach it as
// the {demoContent} macro. Each step's result also goes to the log as a
// line "Game - <step>: ok ..." (or "FAILED").
'use strict';

const kStepSeconds = 300;

let app = null;
let manager = null;
// The runs in flight by workflow id: the start task's id once it starts,
// and the settle functions of the step.
const runs = new Map();

async function log(line) {
  try {
    await Native.call(app, 'log', { message: 'Game - ' + line });
  } catch (e) {
    console.error('log', e);
  }
}

// The running step's line. A sync step's line has a progress bar of its
// own, which keeps what the step reached once it is over.
let current = null;

function showProgress(line, value) {
  if (!line || !line.bar) return;
  line.bar.value = Math.max(0, Math.min(1, value));
  line.percent.textContent = Math.round(line.bar.value * 100) + ' %';
}

// The run whose start task sent the notification.
function runOf(sender) {
  for (const run of runs.values()) if (run.task === sender) return run;
  return null;
}

async function observeTasks() {
  await Native.observe('Task', 'Start', (payload) => {
    const info = payload.info || {};
    const run = runs.get(info.workflow);
    if (run && String(info.name).toLowerCase() === 'start') run.task = payload.sender;
  });
  await Native.observe('Task', 'Status', (payload) => {
    const run = runOf(payload.sender);
    const info = payload.info || {};
    if (!run) return;
    if (typeof info.progress === 'number') {
      showProgress(run.line, info.progress);
      run.progress = Math.max(run.progress, info.progress);
    }
    if (typeof info.output === 'string') run.output = info.output;
  });
  await Native.observe('Task', 'Complete', (payload) => {
    const run = runOf(payload.sender);
    if (!run) return;
    const info = payload.info || {};
    if (info.successful === true) run.resolve(run);
    else run.reject(new Error('errors ' + JSON.stringify(info.errors || info)));
  });
}

// Adds the skin's workflow document and waits for its start task to end;
// the run: the progress its start task reached and the program output it
// captured, if any.
function runWorkflow(name) {
  let resolve, reject;
  const done = new Promise((yes, no) => { resolve = yes; reject = no; });
  const timer = setTimeout(() => reject(new Error(name + ': no end in ' + kStepSeconds + ' s')), kStepSeconds * 1000);
  let workflow = null;
  const added = Native.callback((payload) => {
    workflow = payload.sender;
    runs.set(workflow, { task: null, output: '', progress: 0, line: current, resolve, reject });
  });
  const url = new URL(name, location.href).href;
  return Native.call(manager, 'add', { json: { url }, callbackId: added })
    .then((ok) => {
      if (!ok) throw new Error(name + ': refused');
      return done;
    })
    .finally(() => {
      clearTimeout(timer);
      Native.forget(added);
      if (workflow) runs.delete(workflow);
    });
}

async function fetchJson(url) {
  const response = await fetch(url, { cache: 'no-store' });
  if (!response.ok) throw new Error(url + ' answered ' + response.status);
  return response.json();
}

// A repository sync; its detail is the progress it reported.
async function sync(name) {
  const run = await runWorkflow(name);
  return 'progress ' + Math.round(run.progress * 100) + ' %';
}

let content = '';
const steps = [
  ['list', 'lists the game the server offers', async () => {
    const alias = await fetchJson(content + 'alias-v1.json');
    const first = await fetchJson(content + alias.game + '/catalog.json');
    const next = await fetchJson(content + 'alias-v2.json');
    const update = await fetchJson(content + next.game + '/' + first.id + '/catalog.json');
    document.getElementById('game').textContent =
      'Game "' + Object.keys(alias)[0] + '": version ' + first.id + ', then the update to ' + update.id;
    return first.id + ' then ' + update.id;
  }],
  ['install', 'installs version v1', () => sync('game-install.yaml')],
  ['update', 'applies the update to v2', () => sync('game-update.yaml')],
  ['verify', 'verifies every installed piece', () => sync('game-verify.yaml')],
  ['launch', 'launches the game', async () => {
    const output = (await runWorkflow('game-launch.yaml')).output.trim();
    document.getElementById('output').textContent = output;
    return output;
  }],
];

async function run() {
  app = await Native.create('QVX.WorkflowApp');
  const windowInstance = await Native.create('QVX.SkinWindow');
  // As on the demo page: the window closes when the page says so, after it
  // gives up what it holds, so a quit or SIGTERM ends the program.
  await Native.observe('SkinWindow', 'Close', async () => {
    try {
      await Native.call(windowInstance, 'setCanClose', { canClose: true });
      await Native.call(windowInstance, 'close');
    } finally {
      await Native.releaseAll();
    }
  }, Native.windowId);
  await Native.call(windowInstance, 'loaded');
  await Native.call(windowInstance, 'show');
  const list = document.getElementById('steps');
  const items = steps.map(([name, what]) => {
    const item = document.createElement('li');
    const text = document.createElement('span');
    text.className = 'what';
    text.textContent = what;
    item.append(text);
    const line = { item, text, bar: null, percent: null };
    if (name !== 'list' && name !== 'launch') {
      line.bar = document.createElement('progress');
      line.bar.max = 1;
      line.bar.value = 0;
      line.percent = document.createElement('span');
      line.percent.className = 'percent';
      item.append(line.bar, line.percent);
    }
    list.append(item);
    return line;
  });

  content = (await Native.call(app, 'getCommandFieldByName', { commandField: 'democontent' })) || '';
  if (!/^https?:\/\/[^/]+\//.test(content)) {
    const text = 'No demo content server: start the launcher with --democontent=<url ending in "/">';
    document.getElementById('game').textContent = text;
    await log('FAILED  ' + text);
    return;
  }
  await Native.call(app, 'addMacro', { key: 'demoContent', value: content });
  manager = await Native.create('QVX.WorkflowManager');
  await observeTasks();
  const folder = await Native.call(app, 'expandString', { expand: '{localStorage}demo-game/' });
  await log('Install folder: ' + folder);

  for (const [i, [name, what, fn]] of steps.entries()) {
    current = items[i];
    current.item.className = 'running';
    showProgress(current, 0);
    const started = performance.now();
    let line;
    try {
      const detail = await fn();
      const seconds = ((performance.now() - started) / 1000).toFixed(1);
      current.item.className = 'ok';
      current.text.textContent = what + ': done in ' + seconds + ' s' + (detail ? ' (' + detail + ')' : '');
      line = name + ': ok' + (detail ? ' (' + detail + ')' : '');
    } catch (e) {
      current.item.className = 'failed';
      current.text.textContent = what + ': failed (' + e.message + ')';
      line = name + ': FAILED (' + e.message + ')';
    }
    // The step's result is on screen before the log says so.
    const frame = new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await Promise.race([frame, new Promise((r) => setTimeout(r, 1000))]);
    await log(line);
    if (current.item.className === 'failed') break;
  }
  await log('done');
}

run().catch((e) => {
  document.getElementById('game').textContent = 'The game page failed: ' + e.message;
  log('FAILED  page (' + e.message + ')');
});
