/*
 * Supplies the scripts that stand in for browser interface inside a page, and reads what they
 * report back. PageSettings, worked out from the engine's browser settings, decides which
 * fragments the page, worker and engine-world scripts contain. The world script watches the
 * pointer, context menus and form pickers and sends JSON through a binding; ParseReport turns each
 * message into a checked Report. For cursor reports, CursorOrder compares the reported point with
 * the pointer positions noted earlier, to drop reports that arrive late, and CursorOf maps the CSS
 * keyword to a cursor type. The page's own script reaches the world script only through DOM
 * events, so the event names in the two must match.
 */
#include "browser/cef/engine/pageui.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include "browser/cef/engine/pipe.h"
#include "core/dictionary.h"
#include "core/str.h"

namespace browser::cef::engine::pageui {
namespace {

// The engine's world. It reports to the binding as JSON: {"t":"cursor",
// "c":keyword}, {"t":"menu","x","y","view"} and {"t":"close"}.
constexpr const char* kWorldScript = R"JS((() => {
'use strict';
const report = globalThis.__klEngineReport;
if (typeof report !== 'function') return;
const send = (message) => { try { report(JSON.stringify(message)); } catch (e) {} };
const FLAGS = %FLAGS%;

// Drop-down lists: Chromium draws the in-page list of its own.
const sheet = new CSSStyleSheet();
sheet.replaceSync('select:not([multiple]):not([size]),select[size="0"]:not([multiple]),' +
  'select[size="1"]:not([multiple]),::picker(select){appearance:base-select !important}' +
  (FLAGS.textAreaResize ? '' : ':where(textarea){resize:none}'));
const adopt = () => {
  if (!document.adoptedStyleSheets.includes(sheet)) document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
};
adopt();
document.addEventListener('DOMContentLoaded', adopt);
addEventListener('load', adopt);

// The cursor under the pointer, resolved as Chromium does for "auto".
const TEXT_INPUTS = new Set(['text', 'search', 'url', 'tel', 'email', 'password', 'number']);
const keywordOf = (value) => {
  const parts = String(value || '').split(',');
  return (parts[parts.length - 1].trim().split(/\s+/)[0] || 'auto').toLowerCase();
};
function overText(x, y) {
  const range = document.caretRangeFromPoint ? document.caretRangeFromPoint(x, y) : null;
  const node = range && range.startContainer;
  if (!node || node.nodeType !== Node.TEXT_NODE || !node.data.trim()) return false;
  const probe = document.createRange();
  for (const [a, b] of [[range.startOffset, range.startOffset + 1], [range.startOffset - 1, range.startOffset]]) {
    if (a < 0 || b > node.length) continue;
    probe.setStart(node, a);
    probe.setEnd(node, b);
    for (const r of probe.getClientRects())
      if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return true;
  }
  return false;
}
function cursorAt(el, x, y) {
  if (!(el instanceof Element)) return 'default';
  const style = getComputedStyle(el);
  const named = keywordOf(style.cursor);
  if (named !== 'auto') return named;
  if (el.closest('a[href],area[href]') && !el.isContentEditable) return 'pointer';
  if (el.isContentEditable) return 'text';
  if (el instanceof HTMLTextAreaElement) return el.disabled ? 'default' : 'text';
  if (el instanceof HTMLInputElement) return TEXT_INPUTS.has(el.type) && !el.disabled ? 'text' : 'default';
  if (el.closest('button,select')) return 'default';
  return style.userSelect !== 'none' && overText(x, y) ? 'text' : 'default';
}
// The image of a cursor: the first url() of its value, as a PNG data URL
// of at most 128 x 128 pixels, once loaded (null until then, or when the
// page may not read it), with its hot spot.
const images = new Map();
let lastPointer = null;
function imageOf(value) {
  const m = /url\(\s*(["']?)(.*?)\1\s*\)(?:\s+(\d+)\s+(\d+))?/.exec(String(value || ''));
  if (!m) return null;
  const url = m[2];
  if (!images.has(url)) {
    images.set(url, null);
    const image = new Image();
    image.onload = () => {
      try {
        const canvas = document.createElement('canvas');
        canvas.width = Math.min(128, image.naturalWidth);
        canvas.height = Math.min(128, image.naturalHeight);
        canvas.getContext('2d').drawImage(image, 0, 0);
        images.set(url, canvas.toDataURL('image/png'));
      } catch (e) {
        return;
      }
      if (lastPointer) { lastCursor = null; showCursor(...lastPointer); }
    };
    image.src = url;
  }
  const data = images.get(url);
  return data ? {data, x: Math.min(127, +(m[3] || 0)), y: Math.min(127, +(m[4] || 0))} : null;
}
let lastCursor = null;
// Frames of other sites report from processes of their own, in no order
// among each other: each report tells the screen point of its event, and
// the top page also the point in the view, from which the browser learns
// where the view is on the screen and which report is the newest.
const atTop = window === window.top;
function showCursor(el, x, y, sx, sy) {
  // A frame's own page reports the cursor inside it.
  if (el instanceof HTMLIFrameElement || el instanceof HTMLFrameElement) { lastCursor = null; return; }
  lastPointer = [el, x, y, sx, sy];
  const cursor = cursorAt(el, x, y);
  const image = el instanceof Element ? imageOf(getComputedStyle(el).cursor) : null;
  const key = image ? cursor + ' ' + image.x + ' ' + image.y + ' ' + image.data : cursor;
  if (key === lastCursor) return;
  lastCursor = key;
  const message = image ? {t: 'cursor', c: cursor, image: image.data, x: image.x, y: image.y} : {t: 'cursor', c: cursor};
  message.sx = Math.round(sx);
  message.sy = Math.round(sy);
  if (atTop) {
    const v = globalThis.visualViewport;
    message.vx = Math.round((x - (v ? v.offsetLeft : 0)) * (v ? v.scale : 1));
    message.vy = Math.round((y - (v ? v.offsetTop : 0)) * (v ? v.scale : 1));
  }
  send(message);
}
const targetOf = (e) => { const path = e.composedPath(); return path.length ? path[0] : e.target; };
const onPointer = (e) => showCursor(targetOf(e), e.clientX, e.clientY, e.screenX, e.screenY);
addEventListener('mousemove', onPointer, {capture: true, passive: true});
addEventListener('mouseover', onPointer, {capture: true, passive: true});
// A press may restyle what is under the pointer.
addEventListener('mouseup', (e) => {
  const el = targetOf(e), x = e.clientX, y = e.clientY, sx = e.screenX, sy = e.screenY;
  setTimeout(() => { lastCursor = null; showCursor(el, x, y, sx, sy); });
}, {capture: true, passive: true});

// Context menus the page lets happen, at their point in the view.
function viewPoint(x, y) {
  let w = window;
  try {
    while (w !== w.top) {
      const frame = w.frameElement;
      if (!frame) return null;
      const r = frame.getBoundingClientRect();
      x += r.left + frame.clientLeft;
      y += r.top + frame.clientTop;
      w = w.parent;
    }
  } catch (e) {
    return null;
  }
  return [x, y];
}
addEventListener('contextmenu', (e) => {
  const x = e.clientX, y = e.clientY;
  setTimeout(() => {
    if (e.defaultPrevented) return;
    const p = viewPoint(x, y);
    send({t: 'menu', x: Math.round(p ? p[0] : x), y: Math.round(p ? p[1] : y), view: !!p});
  });
}, true);

// window.close() of the page's own world.
if (FLAGS.closeWindows)
  document.addEventListener('kl-engine-close', () => { if (window === window.top) send({t: 'close'}); }, true);

// Pickers of date, time and colour fields and the suggestions of a
// datalist, drawn inside the page: Chromium's own would take the keys
// without being seen.
const CALENDAR_TYPES = new Set(['date', 'datetime-local', 'week']);
const PICKER_TYPES = new Set(['date', 'datetime-local', 'week', 'month', 'time', 'color']);
const pad = (n, width = 2) => String(n).padStart(width, '0');
let picker = null;
function changed(input, value) {
  if (input.value === value) return;
  input.value = value;
  input.dispatchEvent(new Event('input', {bubbles: true, composed: true}));
  input.dispatchEvent(new Event('change', {bubbles: true}));
}
function closePicker(focusInput) {
  if (!picker) return;
  const p = picker;
  picker = null;
  p.host.remove();
  if (focusInput) p.input.focus({preventScroll: true});
}
const usable = (el) => el instanceof HTMLInputElement && !el.disabled && !el.readOnly;
function onIndicator(input, x) {
  const r = input.getBoundingClientRect(), s = getComputedStyle(input);
  return x >= r.right - parseFloat(s.borderRightWidth || 0) - parseFloat(s.paddingRight || 0) - 24;
}
const PANEL_CSS = ':host{all:initial}' +
  '.panel{box-sizing:border-box;background:#fff;color:#111;border:1px solid #767676;border-radius:4px;' +
  'box-shadow:0 2px 8px rgba(0,0,0,.25);padding:6px;font:13px system-ui,sans-serif;cursor:default;user-select:none}' +
  '.grid{display:grid;gap:2px}.head{display:flex;align-items:center;justify-content:space-between;margin-bottom:4px}' +
  '.cell{box-sizing:border-box;border:1px solid transparent;border-radius:3px;text-align:center;line-height:24px;' +
  'min-width:28px;height:26px;outline:none}.cell:hover{background:#e8f0fe}.cell:focus{border-color:#1a73e8}' +
  '.cell.now{font-weight:bold}.cell.other{color:#888}.cell.off{color:#ccc;pointer-events:none}' +
  '.name{text-align:center;color:#555;font-size:11px;line-height:18px}' +
  '.swatch{width:22px;min-width:0;height:22px;border:1px solid rgba(0,0,0,.2)}.swatch:focus{border:2px solid #1a73e8}' +
  '.btn{border:1px solid #ccc;border-radius:3px;background:#f5f5f5;min-width:26px;text-align:center;line-height:22px}' +
  '.row{display:flex;gap:6px;margin-top:6px;align-items:center}input{font:inherit;width:90px}';
const make = (tag, className, text) => {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
};
// A panel under (or above) input; build fills it and answers what gets
// the focus once it shows.
function openPanel(input, build) {
  closePicker(false);
  const host = document.createElement('kl-engine-picker');
  host.setAttribute('popover', 'manual');
  host.style.cssText = 'all:initial;position:fixed;inset:auto;left:0;top:0;margin:0;padding:0;border:0;' +
    'overflow:visible;background:transparent;z-index:2147483647';
  const root = host.attachShadow({mode: 'closed'});
  root.append(make('style', '', PANEL_CSS));
  const panel = make('div', 'panel');
  root.append(panel);
  for (const type of ['mousedown', 'mouseup', 'click', 'dblclick', 'keydown', 'keyup', 'keypress', 'wheel'])
    panel.addEventListener(type, (e) => e.stopPropagation());
  panel.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' || e.key === 'Tab') { e.preventDefault(); closePicker(true); }
  });
  const focus = build(panel);
  document.documentElement.append(host);
  picker = {host, input};
  try { host.showPopover(); } catch (e) {}
  const r = input.getBoundingClientRect(), w = panel.offsetWidth, h = panel.offsetHeight;
  const top = r.bottom + h <= innerHeight || r.top < h ? r.bottom : r.top - h;
  host.style.left = Math.max(0, Math.min(r.left, innerWidth - w)) + 'px';
  host.style.top = Math.max(0, top) + 'px';
  if (focus) focus();
}
const HUES = [0, 30, 55, 120, 180, 215, 270, 310];
function hslHex(h, s, l) {
  s /= 100;
  l /= 100;
  const a = s * Math.min(l, 1 - l);
  const f = (n) => {
    const k = (n + h / 30) % 12;
    return Math.round(255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return '#' + [f(0), f(8), f(4)].map((v) => v.toString(16).padStart(2, '0')).join('');
}
const PALETTE = ['#000000', '#333333', '#555555', '#777777', '#999999', '#bbbbbb', '#dddddd', '#ffffff',
  ...[88, 72, 55, 40, 25].flatMap((l) => HUES.map((h) => hslHex(h, 85, l)))];
function colourPicker(input) {
  openPanel(input, (panel) => {
    const grid = make('div', 'grid');
    grid.style.gridTemplateColumns = 'repeat(8, 22px)';
    const cells = PALETTE.map((hex) => {
      const cell = make('div', 'cell swatch');
      cell.tabIndex = -1;
      cell.style.background = hex;
      cell.dataset.value = hex;
      cell.title = hex;
      grid.append(cell);
      return cell;
    });
    const row = make('div', 'row');
    const field = make('input');
    field.value = input.value;
    field.spellcheck = false;
    row.append(field);
    panel.append(grid, row);
    let at = Math.max(0, PALETTE.indexOf(String(input.value).toLowerCase()));
    const focus = (i) => { at = (i + cells.length) % cells.length; cells[at].focus(); };
    const pick = (hex) => { closePicker(true); changed(input, hex); };
    grid.addEventListener('click', (e) => { const cell = e.target.closest('.cell'); if (cell) pick(cell.dataset.value); });
    grid.addEventListener('keydown', (e) => {
      const moves = {ArrowLeft: -1, ArrowRight: 1, ArrowUp: -8, ArrowDown: 8};
      if (e.key in moves) { e.preventDefault(); focus(at + moves[e.key]); }
      else if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); pick(cells[at].dataset.value); }
    });
    field.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      const value = field.value.trim().toLowerCase();
      if (/^#[0-9a-f]{6}$/.test(value)) pick(value);
    });
    return () => focus(at);
  });
}
// A panel's head (back, title, on) over a grid of columns.
function pagedGrid(panel, columns) {
  const head = make('div', 'head');
  const previous = make('div', 'btn', '\u2039'), next = make('div', 'btn', '\u203a'), title = make('div');
  head.append(previous, title, next);
  const grid = make('div', 'grid');
  grid.style.gridTemplateColumns = columns;
  panel.append(head, grid);
  return {previous, next, title, grid};
}
const dateOf = (text) => {
  const m = /^(\d{4,})-(\d\d)-(\d\d)/.exec(text || '');
  return m ? new Date(+m[1], +m[2] - 1, +m[3]) : null;
};
const isoOf = (d) => pad(d.getFullYear(), 4) + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
const addDays = (d, n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
const addMonths = (d, n) => {
  const last = new Date(d.getFullYear(), d.getMonth() + n + 1, 0).getDate();
  return new Date(d.getFullYear(), d.getMonth() + n, Math.min(d.getDate(), last));
};
function firstWeekday() {
  try {
    const locale = new Intl.Locale(navigator.language);
    const info = locale.getWeekInfo ? locale.getWeekInfo() : locale.weekInfo;
    return info && info.firstDay ? info.firstDay % 7 : 0;
  } catch (e) {
    return 0;
  }
}
// The Monday of an ISO week ("2024-W11"), and the week of a day.
function weekStart(text) {
  const m = /^(\d{4,})-W(\d\d)$/.exec(text || '');
  if (!m) return null;
  const jan4 = new Date(+m[1], 0, 4);
  return addDays(jan4, -((jan4.getDay() + 6) % 7) + (+m[2] - 1) * 7);
}
function weekOf(d) {
  const t = addDays(d, 3 - (d.getDay() + 6) % 7);  // the week's Thursday holds its year
  const jan4 = new Date(t.getFullYear(), 0, 4);
  const first = addDays(jan4, -((jan4.getDay() + 6) % 7));
  return pad(t.getFullYear(), 4) + '-W' + pad(Math.round((t - first) / 604800000) + 1);
}
function datePicker(input) {
  const withTime = input.type === 'datetime-local', week = input.type === 'week';
  const time = (/T(\d\d:\d\d(:\d\d(\.\d+)?)?)$/.exec(input.value) || [0, '00:00'])[1];
  const parse = week ? weekStart : dateOf;
  const min = parse(input.min), max = week && input.max ? addDays(parse(input.max), 6) : parse(input.max);
  const today = new Date();
  const inRange = (d) => (!min || d >= min) && (!max || d <= max);
  let day = parse(input.value) || new Date(today.getFullYear(), today.getMonth(), today.getDate());
  if (min && day < min) day = min;
  if (max && day > max) day = max;
  const first = firstWeekday();
  const pick = (d) => {
    if (!inRange(d)) return;
    closePicker(true);
    changed(input, week ? weekOf(d) : withTime ? isoOf(d) + 'T' + time : isoOf(d));
  };
  openPanel(input, (panel) => {
    const {previous, next, title, grid} = pagedGrid(panel, 'repeat(7, 30px)');
    const names = new Intl.DateTimeFormat(navigator.language, {weekday: 'narrow'});
    const months = new Intl.DateTimeFormat(navigator.language, {month: 'long', year: 'numeric'});
    let cells = [];
    const render = () => {
      title.textContent = months.format(day);
      grid.replaceChildren();
      for (let i = 0; i < 7; ++i) grid.append(make('div', 'name', names.format(new Date(2023, 0, 1 + (first + i) % 7))));
      const start = new Date(day.getFullYear(), day.getMonth(), 1);
      const from = addDays(start, -((start.getDay() - first + 7) % 7));
      cells = [];
      for (let i = 0; i < 42; ++i) {
        const d = addDays(from, i);
        const cell = make('div', 'cell', String(d.getDate()));
        cell.tabIndex = -1;
        cell.dataset.value = isoOf(d);
        if (d.getMonth() !== day.getMonth()) cell.classList.add('other');
        if (!inRange(d)) cell.classList.add('off');
        if (isoOf(d) === isoOf(today)) cell.classList.add('now');
        grid.append(cell);
        cells.push(cell);
      }
    };
    const focusDay = () => {
      const cell = cells.find((c) => c.dataset.value === isoOf(day));
      if (cell) cell.focus();
    };
    const move = (d) => {
      const month = d.getMonth() !== day.getMonth() || d.getFullYear() !== day.getFullYear();
      day = d;
      if (month) render();
      focusDay();
    };
    previous.addEventListener('click', () => move(addMonths(day, -1)));
    next.addEventListener('click', () => move(addMonths(day, 1)));
    grid.addEventListener('click', (e) => { const cell = e.target.closest('.cell'); if (cell) pick(dateOf(cell.dataset.value)); });
    grid.addEventListener('keydown', (e) => {
      const days = {ArrowLeft: -1, ArrowRight: 1, ArrowUp: -7, ArrowDown: 7}[e.key];
      const monthStep = {PageUp: -1, PageDown: 1}[e.key];
      if (days) move(addDays(day, days));
      else if (monthStep) move(addMonths(day, monthStep));
      else if (e.key === 'Enter' || e.key === ' ') pick(day);
      else return;
      e.preventDefault();
    });
    render();
    return focusDay;
  });
}
function monthPicker(input) {
  const monthOf = (text) => { const m = /^(\d{4,})-(\d\d)$/.exec(text || ''); return m ? new Date(+m[1], +m[2] - 1, 1) : null; };
  const min = monthOf(input.min), max = monthOf(input.max);
  const now = new Date();
  let month = monthOf(input.value) || new Date(now.getFullYear(), now.getMonth(), 1);
  const inRange = (d) => (!min || d >= min) && (!max || d <= max);
  const text = (d) => pad(d.getFullYear(), 4) + '-' + pad(d.getMonth() + 1);
  const pick = (d) => { if (!inRange(d)) return; closePicker(true); changed(input, text(d)); };
  openPanel(input, (panel) => {
    const {previous, next, title, grid} = pagedGrid(panel, 'repeat(4, 52px)');
    const names = new Intl.DateTimeFormat(navigator.language, {month: 'short'});
    let cells = [];
    const render = () => {
      title.textContent = String(month.getFullYear());
      grid.replaceChildren();
      cells = [];
      for (let i = 0; i < 12; ++i) {
        const d = new Date(month.getFullYear(), i, 1);
        const cell = make('div', 'cell', names.format(d));
        cell.tabIndex = -1;
        cell.dataset.value = text(d);
        if (!inRange(d)) cell.classList.add('off');
        grid.append(cell);
        cells.push(cell);
      }
    };
    const move = (d) => {
      const year = d.getFullYear() !== month.getFullYear();
      month = d;
      if (year) render();
      cells[month.getMonth()].focus();
    };
    previous.addEventListener('click', () => move(new Date(month.getFullYear() - 1, month.getMonth(), 1)));
    next.addEventListener('click', () => move(new Date(month.getFullYear() + 1, month.getMonth(), 1)));
    grid.addEventListener('click', (e) => { const cell = e.target.closest('.cell'); if (cell) pick(monthOf(cell.dataset.value)); });
    grid.addEventListener('keydown', (e) => {
      const months = {ArrowLeft: -1, ArrowRight: 1, ArrowUp: -4, ArrowDown: 4, PageUp: -12, PageDown: 12}[e.key];
      if (months) move(new Date(month.getFullYear(), month.getMonth() + months, 1));
      else if (e.key === 'Enter' || e.key === ' ') pick(month);
      else return;
      e.preventDefault();
    });
    render();
    return () => cells[month.getMonth()].focus();
  });
}
// A list to choose from under input: items of {value, label}; pick gets
// the chosen value. With keepFocus the input keeps the keys and its
// handlers move through the list.
function listPanel(input, items, current, pick, keepFocus) {
  const rows = [];
  let at = items.findIndex((i) => i.value === current);
  const show = (i) => {
    if (!rows.length) return;
    at = (i + rows.length) % rows.length;
    for (const row of rows) row.style.background = '';
    rows[at].style.background = '#e8f0fe';
    rows[at].scrollIntoView({block: 'nearest'});
    if (!keepFocus) rows[at].focus();
  };
  const move = (key) => {
    if (key === 'ArrowDown') show(at + 1);
    else if (key === 'ArrowUp') show(at < 0 ? -1 : at - 1);
    else if (key === 'Enter' && at >= 0) pick(rows[at].dataset.value);
    else return false;
    return true;
  };
  openPanel(input, (panel) => {
    const list = make('div');
    list.style.cssText = 'max-height:220px;overflow-y:auto;min-width:' + Math.round(input.offsetWidth) + 'px';
    for (const item of items) {
      const row = make('div', 'cell', item.label ? item.value + '  ' + item.label : item.value);
      row.style.textAlign = 'left';
      row.style.padding = '0 6px';
      row.tabIndex = -1;
      row.dataset.value = item.value;
      list.append(row);
      rows.push(row);
    }
    panel.append(list);
    // A press on the list leaves the focus where it is.
    list.addEventListener('mousedown', (e) => { if (keepFocus) e.preventDefault(); });
    list.addEventListener('click', (e) => { const row = e.target.closest('.cell'); if (row) pick(row.dataset.value); });
    list.addEventListener('keydown', (e) => { if (move(e.key)) e.preventDefault(); });
    return () => { if (at >= 0) show(at); };
  });
  return move;
}
function timePicker(input) {
  const minutesOf = (text) => { const m = /^(\d\d):(\d\d)/.exec(text || ''); return m ? +m[1] * 60 + +m[2] : null; };
  const step = Math.max(30, Math.round((parseFloat(input.step) || 0) / 60));
  const min = minutesOf(input.min), max = minutesOf(input.max);
  const items = [];
  for (let m = 0; m < 24 * 60; m += step)
    if ((min === null || m >= min) && (max === null || m <= max)) items.push({value: pad(Math.floor(m / 60)) + ':' + pad(m % 60)});
  const now = minutesOf(input.value);
  const nearest = now === null ? '' : items.reduce((a, b) => Math.abs(minutesOf(b.value) - now) < Math.abs(minutesOf(a.value) - now) ? b : a, items[0] || {value: ''}).value;
  listPanel(input, items, nearest, (value) => { closePicker(true); changed(input, value); }, false);
}
function openPicker(el) {
  if (el.type === 'color') colourPicker(el);
  else if (el.type === 'month') monthPicker(el);
  else if (el.type === 'time') timePicker(el);
  else if (CALENDAR_TYPES.has(el.type)) datePicker(el);
}
// A datalist's suggestions for what the field holds.
let suggestions = null;
function suggest(input) {
  const list = input.list;
  if (!list || !usable(input)) return;
  const typed = input.value.toLowerCase();
  const items = [...list.options].filter((o) => !o.disabled && o.value && o.value.toLowerCase().includes(typed) && o.value !== input.value)
    .map((o) => ({value: o.value, label: o.label !== o.value ? o.label : ''}));
  if (!items.length) { closePicker(false); return; }
  suggestions = {input, move: listPanel(input, items, '', (value) => { closePicker(false); suggestions = null; changed(input, value); }, true)};
  suggestions.host = picker.host;
}
addEventListener('click', (e) => {
  const el = targetOf(e);
  if (!usable(el)) return;
  if (el.type === 'color' || (PICKER_TYPES.has(el.type) && onIndicator(el, e.clientX))) {
    e.preventDefault();
    openPicker(el);
  } else if (el.list && (!picker || picker.input !== el)) {
    suggest(el);
  }
}, true);
addEventListener('input', (e) => { const el = targetOf(e); if (el instanceof HTMLInputElement && el.list && e.isTrusted) suggest(el); }, true);
addEventListener('keydown', (e) => {
  const el = targetOf(e);
  if (!usable(el)) return;
  if (suggestions && picker && picker.host === suggestions.host && suggestions.input === el) {
    if (e.key === 'Escape') { closePicker(false); e.preventDefault(); return; }
    if (suggestions.move(e.key)) { e.preventDefault(); e.stopPropagation(); return; }
  }
  const opener = (e.altKey && e.key === 'ArrowDown') || e.key === 'F4';
  if (opener && PICKER_TYPES.has(el.type)) { e.preventDefault(); openPicker(el); }
  else if (e.key === 'ArrowDown' && el.list && !picker) { e.preventDefault(); suggest(el); }
}, true);
addEventListener('kl-engine-picker', (e) => { const el = targetOf(e); if (usable(el)) openPicker(el); }, true);
const outside = (e) => { if (picker && !e.composedPath().includes(picker.host)) closePicker(false); };
addEventListener('mousedown', outside, true);
addEventListener('scroll', outside, true);
addEventListener('resize', () => closePicker(false));
})();)JS";

// The page's own world, before its scripts: the settings, and showPicker()
// of the pickers the engine's world draws.
constexpr const char* kPageScriptStart = R"JS((() => {
'use strict';
const showPicker = HTMLInputElement.prototype.showPicker;
if (showPicker)
  Object.defineProperty(HTMLInputElement.prototype, 'showPicker', {
    value: function() {
      const type = String(this.type);
      if (['color', 'date', 'datetime-local', 'week', 'month', 'time'].includes(type)) {
        this.dispatchEvent(new CustomEvent('kl-engine-picker', {bubbles: true, composed: true}));
        return;
      }
      return showPicker.call(this);
    },
    writable: true, configurable: true});
)JS";

// Added to the page script when local storage is off. The getter hides the storage behind null,
// and the property is not configurable, so the page cannot define it back. The try block matters
// because the fragments share one function: an exception here would keep the WebGL and close
// fragments after it from running.
constexpr const char* kNoLocalStorage = R"JS(try {
  Object.defineProperty(window, 'localStorage', {get() { return null; }, enumerable: true, configurable: false});
} catch (e) {}
)JS";

// Makes getContext answer null for "webgl", "webgl2" and their "experimental-" forms, as a browser
// without WebGL would, and passes other types such as "2d" to the original method. It serves pages
// and workers alike: a worker has no HTMLCanvasElement, so the loop skips a missing class instead
// of failing on its prototype.
constexpr const char* kNoWebGL = R"JS(const webgl = /^(experimental-)?webgl2?$/;
for (const C of [globalThis.HTMLCanvasElement, globalThis.OffscreenCanvas]) {
  if (!C) continue;
  const getContext = C.prototype.getContext;
  Object.defineProperty(C.prototype, 'getContext', {
    value: function(type, ...rest) { return webgl.test(String(type)) ? null : getContext.call(this, type, ...rest); },
    writable: true, configurable: true});
}
)JS";

// Tells the engine's world of a window.close() call by an event on the document, which both worlds
// share, and then runs the original close. The listener in the world script exists only when
// closeWindows is set in its flags, so both scripts must be built from the same settings. Frames
// below the top page keep their own close untouched.
constexpr const char* kCloseWindows = R"JS(if (window === window.top) {
  const closeWindow = window.close;
  Object.defineProperty(window, 'close', {
    value: function() {
      document.dispatchEvent(new CustomEvent('kl-engine-close'));
      return closeWindow.call(window);
    },
    writable: true, configurable: true});
}
)JS";

// Each row pairs a CSS keyword with the engine's cursor type and a third name from a smaller set,
// so several keywords share one: "grab" and "grabbing" both give "move", "cell" gives "crosshair".
// The first row doubles as the fallback of CursorOf and must stay "default". The array size is
// written out: keep it equal to the number of rows, since a larger size would leave empty rows at
// the end and a smaller one does not compile.
constexpr std::array<Cursor, 36> kCursors{{
    {"default", CT_POINTER, "default"},
    {"auto", CT_POINTER, "auto"},
    {"none", CT_NONE, "default"},
    {"context-menu", CT_CONTEXTMENU, "default"},
    {"help", CT_HELP, "help"},
    {"pointer", CT_HAND, "pointer"},
    {"progress", CT_PROGRESS, "progress"},
    {"wait", CT_WAIT, "wait"},
    {"cell", CT_CELL, "crosshair"},
    {"crosshair", CT_CROSS, "crosshair"},
    {"text", CT_IBEAM, "text"},
    {"vertical-text", CT_VERTICALTEXT, "text"},
    {"alias", CT_ALIAS, "default"},
    {"copy", CT_COPY, "default"},
    {"move", CT_MOVE, "move"},
    {"no-drop", CT_NODROP, "nodrop"},
    {"not-allowed", CT_NOTALLOWED, "not-allowed"},
    {"grab", CT_GRAB, "move"},
    {"grabbing", CT_GRABBING, "move"},
    {"all-scroll", CT_ALLSCROLL, "allscroll"},
    {"col-resize", CT_COLUMNRESIZE, "ew-resize"},
    {"row-resize", CT_ROWRESIZE, "ns-resize"},
    {"n-resize", CT_NORTHRESIZE, "n-resize"},
    {"e-resize", CT_EASTRESIZE, "e-resize"},
    {"s-resize", CT_SOUTHRESIZE, "s-resize"},
    {"w-resize", CT_WESTRESIZE, "w-resize"},
    {"ne-resize", CT_NORTHEASTRESIZE, "ne-resize"},
    {"nw-resize", CT_NORTHWESTRESIZE, "nw-resize"},
    {"se-resize", CT_SOUTHEASTRESIZE, "se-resize"},
    {"sw-resize", CT_SOUTHWESTRESIZE, "sw-resize"},
    {"ew-resize", CT_EASTWESTRESIZE, "ew-resize"},
    {"ns-resize", CT_NORTHSOUTHRESIZE, "ns-resize"},
    {"nesw-resize", CT_NORTHEASTSOUTHWESTRESIZE, "nesw-resize"},
    {"nwse-resize", CT_NORTHWESTSOUTHEASTRESIZE, "nwse-resize"},
    {"zoom-in", CT_ZOOMIN, "default"},
    {"zoom-out", CT_ZOOMOUT, "default"},
}};

// A PNG of 128 x 128 pixels, as base64, is far smaller.
constexpr size_t kMaxCursorImage = 256 * 1024;

// Resolves a three-way setting to a yes or no. Only STATE_DEFAULT takes the given default; of the
// explicit states, only STATE_ENABLED gives true.
bool On(cef_state_t state, bool chromium_default) {
  return state == STATE_DEFAULT ? chromium_default : state == STATE_ENABLED;
}

// Replaces the first occurrence only and leaves the text as it was when there is none. That is
// enough for the placeholders of the world script, which each occur once; a second use of one
// would stay unreplaced.
void Replace(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

// Reduces the engine's settings to the four switches the scripts know. Those that were asked for
// but cannot be met are described in not_applied, which may be null when nobody wants the text.
PageSettings SettingsOf(const cef_browser_settings_t& settings, std::string* not_applied) {
  PageSettings page;
  // Unlike the three below, this one is off unless enabled outright: both the default and the
  // disabled state give false, so it does not go through On.
  page.close_windows = settings.javascript_close_windows == STATE_ENABLED;
  page.text_area_resize = On(settings.text_area_resize, true);
  page.local_storage = On(settings.local_storage, true);
  page.webgl = On(settings.webgl, true);
  if (not_applied) {
    // Clears what the caller's string held, so that an empty string afterwards means nothing was
    // refused.
    not_applied->clear();
    // Chromium lets no page read the clipboard through script, and has
    // dropped the Web SQL databases altogether.
    if (settings.javascript_dom_paste == STATE_ENABLED)
      *not_applied += "DOM paste stays off: Chromium lets no page paste through script. ";
    if (settings.databases == STATE_ENABLED)
      *not_applied += "Web SQL databases stay off: Chromium has none. ";
    // Each sentence above ends in a space to part it from a next one, and the last space goes
    // here. The test for emptiness is needed because pop_back on an empty string is undefined.
    if (!not_applied->empty()) not_applied->pop_back();
  }
  return page;
}

// Fills the two placeholders of the constant script in a fresh copy. The result depends on the
// settings alone, so it has to be built again when they change.
std::string WorldScript(const PageSettings& settings) {
  std::string script = kWorldScript;
  // The script looks up the reporting function under this name and returns at once when it finds
  // none. The binding must therefore be registered as kBinding and be there before the script
  // runs, or cursors, menus and pickers all stay without effect.
  Replace(script, "__klEngineReport", kBinding);
  // Writes a JavaScript object literal in place of the marker. With the default settings the line
  // becomes const FLAGS = {textAreaResize: true, closeWindows: false}; and the property names must
  // match those the script reads.
  Replace(script, "%FLAGS%",
          std::string("{textAreaResize: ") + (settings.text_area_resize ? "true" : "false") +
              ", closeWindows: " + (settings.close_windows ? "true" : "false") + "}");
  return script;
}

// Workers need only the WebGL switch, so the script is empty when WebGL is allowed. Otherwise the
// fragment gets a function of its own around it, which keeps its constant out of the worker's
// global scope; in a page, PageScript provides that wrapping.
std::string WorkerScript(const PageSettings& settings) {
  return settings.webgl ? std::string() : std::string("(() => {\n'use strict';\n") + kNoWebGL + "})();";
}

namespace {

// Points sent to the page that a cursor report may still answer.
constexpr size_t kPointerPoints = 64;

}  // namespace

// Records a point sent to the page, in view coordinates, oldest at the front and newest at the
// back. It has to be called for each pointer position sent, because IsStale can order only reports
// whose points are found here.
void CursorOrder::NotePointer(int x, int y) {
  // A repeat of the newest point adds nothing to the order and would push older points out. Only
  // the last entry is compared: a pointer that leaves a point and comes back to it is recorded
  // twice.
  if (!points_.empty() && points_.back().x == x && points_.back().y == y) return;
  points_.push_back({x, y});
  // One point goes in per call, so dropping one is enough to hold the limit: the 65th point pushes
  // out the first.
  if (points_.size() > kPointerPoints) points_.pop_front();
}

// Answers the position of a screen point in the trail, so a larger number means a newer point,
// contrary to what the name suggests. Numbers shift when the front is dropped, so compare only
// those taken without a NotePointer call in between.
int CursorOrder::Age(cef_point_t screen) const {
  // Brings the screen point into view coordinates, as the trail holds them. With the origin at
  // (100, 50), screen point (140, 90) becomes (40, 40) and matches a noted (41, 39) but not (42,
  // 40). The search below runs from the newest point back, so a place visited twice counts as its
  // latest visit.
  const int x = screen.x - origin_.x, y = screen.y - origin_.y;
  // Within a pixel: the pages round their points.
  for (size_t i = points_.size(); i-- > 0;)
    if (std::abs(points_[i].x - x) <= 1 && std::abs(points_[i].y - y) <= 1) return static_cast<int>(i);
  // Not in the trail: the point was never noted, has been pushed out, or the origin has moved
  // since. IsStale takes this as no ground for dropping a report.
  return -1;
}

// Decides whether a cursor report is older than the one last accepted. It is more than a question:
// it learns the view's origin and remembers an accepted report as the one shown, so call it once
// for each report, in order of arrival, and show the cursor when it answers false.
bool CursorOrder::IsStale(const Report& report) {
  // Without a screen point there is nothing to compare. The report passes, and the remembered
  // origin and point stay as they were.
  if (!report.has_screen) return false;
  // Only the top page knows its points in the view.
  if (report.has_view) {
    // The same event seen in both systems gives the view's place on the screen: screen (140, 90)
    // with view (40, 40) puts the origin at (100, 50). It is taken anew from each such report, so
    // a moved window corrects itself, and before the comparison, so that this report is already
    // judged by it.
    origin_ = {report.screen.x - report.view.x, report.screen.y - report.view.y};
    origin_known_ = true;
  }
  // Until a top page has reported, screen points cannot be placed in the trail, and until one
  // report was accepted there is nothing to be older than. In both cases the report is accepted.
  if (origin_known_ && shown_placed_) {
    // Both points are looked up now instead of keeping the earlier number, since the trail may
    // have lost entries at its front and the origin may have changed since the last report.
    const int mine = Age(report.screen), shown = Age(shown_);
    // Suppose (10, 10) and then (50, 50) were noted and the report for the second is shown. A late
    // one for the first gives 0 < 1 and is dropped, and the early return keeps the newer point as
    // the shown one. Equal positions pass, so a restyled element under a resting pointer can still
    // change its cursor; so does a report when either point is not found.
    if (mine >= 0 && shown >= 0 && mine < shown) return true;
  }
  // Reached only by accepted reports. Were a stale one remembered here, the next late report could
  // be measured against it and get through.
  shown_placed_ = true;
  shown_ = report.screen;
  return false;
}

// Joins the opening part with the fragments the settings call for. The opening part starts a
// function that it does not close, so the fragments share its strict mode and scope, and their
// top-level constants must have different names.
std::string PageScript(const PageSettings& settings) {
  std::string script = kPageScriptStart;
  // The two fragments for storage and WebGL are added when a feature is off, the one for closing
  // windows when it is on.
  if (!settings.local_storage) script += kNoLocalStorage;
  if (!settings.webgl) script += kNoWebGL;
  if (settings.close_windows) script += kCloseWindows;
  // Ends the function begun in kPageScriptStart. Without it the whole script is a syntax error and
  // none of it runs, whichever settings were chosen.
  script += "})();";
  return script;
}

// Turns one message of the world script into a Report. The kind is set only once the fields that
// message needs have passed their checks, so a malformed message comes back with the kind a new
// Report starts with.
Report ParseReport(std::string_view payload) {
  Report report;
  MessagePtr message = ParseMessage(payload);
  if (!message) return report;
  void* root = Dictionary_SkipRoot(message->root);
  // The values of "t" are the ones the world script sends: "cursor", "menu" and "close". Anything
  // else matches no branch below, so a new message needs a change on both sides.
  const std::string kind = GetString(root, "t");
  if (kind == "cursor") {
    report.cursor = GetString(root, "c");
    // Accepts a keyword of 1 to 64 characters without asking whether it is a known one; CursorOf
    // settles that with its fallback. The image and points below are read even when the keyword
    // fails, so the kind must be looked at first.
    if (!report.cursor.empty() && report.cursor.size() <= 64) report.kind = Report::kCursor;
    constexpr std::string_view kPng = "data:image/png;base64,";
    const std::string image = GetString(root, "image");
    // A missing hot spot reads as -1, which the range test below refuses. An image without both
    // coordinates is therefore left out, and the report goes on with its keyword alone.
    const int64_t x = GetInt(root, "x", -1), y = GetInt(root, "y", -1);
    // All conditions must hold or the image is dropped as a whole. The limit of 262144 characters
    // counts the prefix too and leaves ample room: 128 x 128 pixels of four bytes are 65536 bytes,
    // about 87384 characters in base64. The hot spot must lie in 0 to 127, inside the largest
    // image the script draws.
    if (image.compare(0, kPng.size(), kPng) == 0 && image.size() <= kMaxCursorImage && x >= 0 && x < 128 && y >= 0 &&
        y < 128) {
      // Keeps only the base64 text after the comma. It is not decoded here, so whoever uses it
      // must still expect text that is no valid PNG.
      report.image = image.substr(kPng.size());
      report.hot_x = static_cast<int>(x);
      report.hot_y = static_cast<int>(y);
    }
    // Reads a pair of coordinates and writes to out only when both are usable, so a failed read
    // leaves the target's earlier value. NAN as the default makes a missing field fail the same
    // test as a number that is not finite.
    const auto point = [&](const char* kx, const char* ky, cef_point_t* out) {
      const double px = GetDouble(root, kx, NAN), py = GetDouble(root, ky, NAN);
      // The bound has to be checked before the casts that follow, because converting a double that
      // does not fit an int is undefined behaviour. 999999 passes and 1000000 does not.
      if (!std::isfinite(px) || !std::isfinite(py) || std::fabs(px) >= 1e6 || std::fabs(py) >= 1e6) return false;
      *out = {static_cast<int>(px), static_cast<int>(py)};
      return true;
    };
    // IsStale relies on these two flags to know which points it may read, since the points alone
    // do not show whether they were sent.
    report.has_screen = point("sx", "sy", &report.screen);
    // The view point counts only along with a screen point, because the origin is the difference
    // of the two. Frames below the top page send no "vx" and "vy", so for them this stays false
    // and they never move the origin.
    report.has_view = report.has_screen && point("vx", "vy", &report.view);
  } else if (kind == "menu") {
    const double x = GetDouble(root, "x", NAN), y = GetDouble(root, "y", NAN);
    // The same limits as for cursor points, again ahead of the casts. A menu message without a
    // usable position opens no menu, as its kind is never set.
    if (std::isfinite(x) && std::isfinite(y) && std::fabs(x) < 1e6 && std::fabs(y) < 1e6) {
      report.kind = Report::kContextMenu;
      report.x = static_cast<int>(x);
      report.y = static_cast<int>(y);
      // False when the script could not follow the frames up to the top page, for instance across
      // sites. The coordinates are then those within the frame itself and still lack the frame's
      // offset in the view.
      report.in_view = GetBool(root, "view");
    }
  } else if (kind == "close") {
    // Carries no fields to check. The script sends it from the top page only, and only when
    // closing windows is enabled.
    report.kind = Report::kClose;
  }
  return report;
}

// Finds the row of a CSS keyword by walking the table, which is short enough for that. The
// reference answered leads into a constant table and stays valid for the life of the program.
const Cursor& CursorOf(std::string_view css) {
  const core::StringCaseEqualTo equal;
  for (const Cursor& cursor : kCursors)
    if (equal(cursor.css, css)) return cursor;
  // A keyword without a row, for instance one newer than the table, gets the first row, the plain
  // "default" pointer, so the caller has a cursor to show in every case.
  return kCursors[0];
}

}  // namespace browser::cef::engine::pageui
