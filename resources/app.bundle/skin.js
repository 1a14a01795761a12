// The skin's bridge to the launcher's native script classes.
//
// Page to native: the skin web server's "instances/" interface. POST
// "instances/" with {"typename", "window"} creates an instance (201, its id
// as the body); POST "instances/<id>" with {"method", ...arguments} calls a
// method ({"returnValue": ...}); DELETE "instances/<id>" releases it. Every
// request carries the header "X-QVX-Bridge".
//
// Native to page: the launcher calls the global DispatchInteropCallback
// with its execute callback id and a JSON array of payloads; each payload
// names the script callback ("callbackId") it is meant for.
//
// In the Chromium host the page also has NativeInterop, whose synchronous
// functions reach the same classes without a fetch: they are used when
// present (createInstance answers the id, invoke the answer's text, and
// both false when refused).
(function (global) {
  'use strict';

  const query = new URLSearchParams(global.location.search);
  const base = new URL('instances/', global.location.href).href;
  const interop = global.NativeInterop;
  const callbacks = new Map();
  const instances = new Set();
  let nextCallback = 1;
  let notificationCenter = null;

  class NativeError extends Error {}

  // A NativeInterop function's answer; false when its request failed.
  function attempt(fn) {
    try {
      return fn();
    } catch (e) {
      return false;
    }
  }

  const observers = [];
  // The requests in flight; once the page is leaving, only releases start.
  const inFlight = new Set();
  let leaving = false;

  async function send(method, url, body) {
    const response = await fetch(url, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      // The server answers only requests that carry it: no beacon, form or
      // link can, and a frame of another origin would need a preflight.
      headers: { 'X-QVX-Bridge': '1' },
    });
    const text = await response.text();
    return { status: response.status, text };
  }

  // giveUp: a request that gives back what the page holds, which may go
  // while the page is leaving.
  function request(method, url, body, giveUp = false) {
    if (leaving && !giveUp) return Promise.reject(new NativeError('the page is leaving'));
    const sent = send(method, url, body);
    inFlight.add(sent);
    sent.catch(() => {}).finally(() => inFlight.delete(sent));
    return sent;
  }

  const Native = {
    windowId: query.get('window') || '',

    // A new instance of a QVX. class for this page's window; its id.
    async create(typename, instanceId) {
      const body = { typename, window: Native.windowId };
      if (instanceId) body.instanceId = instanceId;
      if (interop) {
        if (leaving) throw new NativeError('the page is leaving');
        global.instanceId = Native.windowId;
        const id = attempt(() => interop.createInstance(typename, instanceId || ''));
        if (typeof id !== 'string' || !id) throw new NativeError(typename + ': create refused');
        instances.add(id);
        return id;
      }
      const { status, text } = await request('POST', base, body);
      if (status !== 201 || !text) throw new NativeError(typename + ': create answered ' + status);
      instances.add(text);
      return text;
    },

    // Calls a method; its "returnValue".
    async call(id, method, args, giveUp = false) {
      if (interop) {
        if (leaving && !giveUp) throw new NativeError('the page is leaving');
        const answer = attempt(() => interop.invoke(id, JSON.stringify(Object.assign({ method }, args || {}))));
        if (answer === true) return undefined;
        if (typeof answer !== 'string') throw new NativeError(method + ': call refused');
        return JSON.parse(answer).returnValue;
      }
      const { status, text } = await request('POST', base + encodeURIComponent(id),
                                             Object.assign({ method }, args || {}), giveUp);
      if (status !== 200) throw new NativeError(method + ': call answered ' + status);
      const answer = JSON.parse(text);
      return answer.returnValue;
    },

    async release(id) {
      instances.delete(id);
      if (interop) return attempt(() => interop.releaseInstance(id)) === true;
      const { status } = await request('DELETE', base + encodeURIComponent(id), undefined, true);
      return status === 200;
    },

    // Gives up what the page holds: its observers, then its instances.
    async releaseAll() {
      if (notificationCenter) {
        for (const o of observers.splice(0)) {
          const args = { type: o.type, notification: o.notification, callbackId: o.callbackId };
          if (o.sender) args.sender = o.sender;
          await Native.call(notificationCenter, o.sender ? 'removeInstanceObserver' : 'removeObserver', args, true)
            .catch(() => {});
        }
      }
      for (const id of Array.from(instances)) await Native.release(id);
      notificationCenter = null;
    },

    // Leaves this page for href in the same window (with the window's
    // query). What the page holds is given up first: its instances belong
    // to the window, no later page could give them back, and the window's
    // close would wait for them.
    async leave(href) {
      leaving = true;
      try {
        // Calls under way may still make instances: let them land first.
        while (inFlight.size) await Promise.allSettled(Array.from(inFlight));
        await Native.releaseAll();
      } finally {
        const url = new URL(href, global.location.href);
        url.search = global.location.search;
        global.location.assign(url.href);
      }
    },

    // A script callback id for fn, which receives each payload sent to it.
    callback(fn) {
      const id = 'cb' + (nextCallback++) + '-' + Math.random().toString(16).slice(2, 10);
      callbacks.set(id, fn);
      return id;
    },

    forget(id) { callbacks.delete(id); },

    // The page's one QVX.NotificationCenter, which registers this page as
    // a receiver of callbacks.
    async notifications() {
      if (!notificationCenter) notificationCenter = await Native.create('QVX.NotificationCenter');
      return notificationCenter;
    },

    // Observes type/notification (from sender when given); fn(payload).
    async observe(type, notification, fn, sender) {
      const center = await Native.notifications();
      const callbackId = Native.callback(fn);
      const ok = sender
        ? await Native.call(center, 'addInstanceObserver', { type, notification, sender, callbackId })
        : await Native.call(center, 'addObserver', { type, notification, callbackId });
      if (!ok) throw new NativeError('observe ' + type + ' ' + notification + ' refused');
      observers.push({ type, notification, sender, callbackId });
      return callbackId;
    },
  };

  // Called by the launcher: payloads is the JSON text of an array.
  global.DispatchInteropCallback = function (executeCallbackId, payloads) {
    let batch;
    try {
      batch = JSON.parse(payloads);
    } catch (e) {
      console.error('DispatchInteropCallback: not JSON', e);
      return;
    }
    if (!Array.isArray(batch)) batch = [batch];
    for (const payload of batch) {
      const fn = callbacks.get(payload.callbackId);
      try {
        if (fn) fn(payload, executeCallbackId);
      } catch (e) {
        console.error('DispatchInteropCallback: callback failed', e);
      }
      // A retained sender holds a reference for this page; give it back.
      if (payload.retained && notificationCenter && payload.sender)
        Native.call(notificationCenter, 'releaseInteropReference', { instanceId: payload.sender }).catch(() => {});
    }
  };

  global.Native = Native;
  global.NativeError = NativeError;
})(window);
