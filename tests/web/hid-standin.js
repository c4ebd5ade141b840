// A stand-in navigator.hid for the page's tests, injected with
// page.addInitScript before any script of the page runs (never shipped).
// Its devices are korvex-pad-emulator pads behind the relay (relay.js), whose
// WebSocket address the test puts in globalThis.__KORVEX_HID_RELAY first.
// It behaves as Chromium's WebHID does where the page can tell:
//   - requestDevice needs a user gesture (transient activation) and the
//     filters; what the "user" picks is the relay's chooser (the test's), and
//     a cancel resolves to [];
//   - getDevices() gives the granted devices present, the same HIDDevice
//     object for a device as long as it stays;
//   - a granted device that appears fires 'connect' and one that leaves fires
//     'disconnect' (its object is closed and stays gone: one that comes back
//     is a new object); a pad back under other IDs is granted by nobody;
//   - sendReport needs an open device and the report ID its collections have
//     (0 for a device without numbered reports), and resolves once the relay
//     has put the report on the pad's stream;
//   - inputreport events carry reportId and the data after the ID byte.
// Test hooks: globalThis.__korvexHid.calls (every call the page made, in
// order: ["requestDevice", filters], ["open", id], ...), .errors, .ready.
(() => {
  'use strict';
  if (window.top !== window) return;
  if (!/^https?:$/.test(location.protocol)) return;
  const relayUrl = globalThis.__KORVEX_HID_RELAY;
  if (!relayUrl) return;

  const calls = [];
  const errors = [];
  const kOutReport = 0x01;
  const kInReport = 0x02;

  let socket;
  let seq = 1;
  const waiting = new Map();  // seq -> resolve
  const queued = [];
  let helloReceived;
  const ready = new Promise(resolve => { helloReceived = resolve; });
  // id -> HIDDevice, the granted devices present.
  const known = new Map();

  function post(data) {
    if (socket.readyState === WebSocket.OPEN) socket.send(data);
    else queued.push(data);
  }
  function ask(message) {
    const number = seq++;
    return new Promise(resolve => {
      waiting.set(number, resolve);
      post(JSON.stringify({ ...message, seq: number }));
    });
  }
  function askBinary(build) {
    const number = seq++;
    return new Promise(resolve => {
      waiting.set(number, resolve);
      post(build(number));
    });
  }

  function handlerProperty(target, type) {
    let handler = null;
    Object.defineProperty(target, 'on' + type, {
      configurable: true,
      enumerable: true,
      get() { return handler; },
      set(value) {
        if (handler) this.removeEventListener(type, handler);
        handler = typeof value === 'function' ? value : null;
        if (handler) this.addEventListener(type, handler);
      },
    });
  }
  function eventWith(type, fields) {
    const event = new Event(type);
    for (const [key, value] of Object.entries(fields)) {
      Object.defineProperty(event, key, { value, enumerable: true });
    }
    return event;
  }
  function deepFreeze(value) {
    if (value && typeof value === 'object') {
      Object.values(value).forEach(deepFreeze);
      Object.freeze(value);
    }
    return value;
  }

  class HIDDevice extends EventTarget {
    #id;
    #opened = false;
    #changing = false;
    #gone = false;
    #reportIds;
    constructor(description) {
      super();
      this.#id = description.id;
      Object.defineProperties(this, {
        vendorId: { value: description.vendorId, enumerable: true },
        productId: { value: description.productId, enumerable: true },
        productName: { value: description.productName, enumerable: true },
        collections: { value: deepFreeze(description.collections), enumerable: true },
      });
      this.#reportIds = new Set(description.collections.flatMap(c => c.outputReports.map(r => r.reportId)));
      handlerProperty(this, 'inputreport');
    }
    get opened() { return this.#opened; }
    get standinId() { return this.#id; }

    async open() {
      calls.push(['open', this.#id]);
      if (this.#changing) {
        throw new DOMException('An operation that changes the device state is in progress.', 'InvalidStateError');
      }
      if (this.#opened) throw new DOMException('The device is already open.', 'InvalidStateError');
      if (this.#gone) throw new DOMException('Failed to open the device.', 'NotAllowedError');
      this.#changing = true;
      try {
        const answer = await ask({ t: 'open', id: this.#id });
        if (!answer.ok || this.#gone) {
          errors.push(`open ${this.#id}: ${answer.error || 'the device left'}`);
          throw new DOMException('Failed to open the device.', 'NotAllowedError');
        }
        this.#opened = true;
      } finally {
        this.#changing = false;
      }
    }

    async close() {
      calls.push(['close', this.#id]);
      if (this.#changing) {
        throw new DOMException('An operation that changes the device state is in progress.', 'InvalidStateError');
      }
      if (!this.#opened) return;
      this.#opened = false;
      await ask({ t: 'close', id: this.#id });
    }

    async forget() {
      calls.push(['forget', this.#id]);
      this.#opened = false;
      known.delete(this.#id);
      await ask({ t: 'forget', id: this.#id });
    }

    async sendReport(reportId, data) {
      if (!this.#opened) throw new DOMException('The device must be opened first.', 'InvalidStateError');
      let bytes;
      if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
      else if (ArrayBuffer.isView(data)) bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      else throw new TypeError("Failed to execute 'sendReport' on 'HIDDevice': The provided value is not of type '(ArrayBuffer or ArrayBufferView)'.");
      reportId = Number(reportId) & 0xff;
      // Chromium refuses a report ID the device does not use (a numbered
      // device's 0, or a number for one without IDs).
      if (!this.#reportIds.has(reportId)) {
        errors.push(`sendReport: report ID ${reportId} on a device with IDs [${[...this.#reportIds]}]`);
        throw new DOMException('Failed to write the report.', 'NotAllowedError');
      }
      const answer = await askBinary(number => {
        const message = new Uint8Array(10 + bytes.length);
        const view = new DataView(message.buffer);
        message[0] = kOutReport;
        view.setUint32(1, number, true);
        view.setUint32(5, this.#id, true);
        message[9] = reportId;
        message.set(bytes, 10);
        return message.buffer;
      });
      if (!answer.ok) {
        errors.push(`sendReport ${this.#id}: ${answer.error}`);
        throw new DOMException('Failed to write the report.', 'NotAllowedError');
      }
    }

    async sendFeatureReport() {
      throw new DOMException('Failed to write the feature report.', 'NotAllowedError');
    }
    async receiveFeatureReport() {
      throw new DOMException('Failed to receive the feature report.', 'NotAllowedError');
    }

    // From the relay.
    _input(bytes) {
      if (!this.#opened) return;
      const copy = bytes.slice();
      this.dispatchEvent(eventWith('inputreport', {
        device: this,
        reportId: copy[0],
        data: new DataView(copy.buffer, 1),
      }));
    }
    _gone() {
      this.#gone = true;
      this.#opened = false;
    }
  }

  class HID extends EventTarget {
    constructor() {
      super();
      handlerProperty(this, 'connect');
      handlerProperty(this, 'disconnect');
    }
    async getDevices() {
      calls.push(['getDevices']);
      await ready;
      return [...known.values()];
    }
    async requestDevice(options) {
      if (!options || !Array.isArray(options.filters)) {
        throw new TypeError("Failed to execute 'requestDevice' on 'HID': required member filters is undefined.");
      }
      calls.push(['requestDevice', options.filters]);
      if (navigator.userActivation && !navigator.userActivation.isActive) {
        errors.push('requestDevice without a user gesture');
        throw new DOMException('Must be handling a user gesture to show a permission request.', 'SecurityError');
      }
      await ready;
      const filters = options.filters.map(f => ({
        vendorId: f.vendorId, productId: f.productId, usagePage: f.usagePage, usage: f.usage,
      }));
      const answer = await ask({ t: 'request', filters });
      return answer.devices.map(description => deviceFor(description));
    }
  }

  function deviceFor(description) {
    let device = known.get(description.id);
    if (!device) {
      device = new HIDDevice(description);
      known.set(description.id, device);
    }
    return device;
  }

  const hid = new HID();
  Object.defineProperty(Navigator.prototype, 'hid', {
    configurable: true,
    enumerable: true,
    get() { return hid; },
  });
  globalThis.HIDDevice = HIDDevice;
  globalThis.__korvexHid = { calls, errors, ready, known };

  socket = new WebSocket(relayUrl);
  socket.binaryType = 'arraybuffer';
  socket.addEventListener('open', () => {
    for (const data of queued.splice(0)) socket.send(data);
  });
  socket.addEventListener('close', () => {
    errors.push('the relay closed the connection');
    for (const resolve of waiting.values()) resolve({ ok: false, error: 'the relay is gone', devices: [] });
    waiting.clear();
  });
  socket.addEventListener('message', event => {
    if (event.data instanceof ArrayBuffer) {
      const bytes = new Uint8Array(event.data);
      if (bytes[0] !== kInReport || bytes.length < 6) return;
      const id = new DataView(event.data).getUint32(1, true);
      const device = known.get(id);
      if (device) device._input(bytes.subarray(5));
      return;
    }
    const message = JSON.parse(event.data);
    switch (message.t) {
      case 'hello':
        for (const description of message.devices) deviceFor(description);
        helloReceived();
        break;
      case 'reply': {
        const resolve = waiting.get(message.seq);
        waiting.delete(message.seq);
        if (resolve) resolve(message);
        break;
      }
      case 'added': {
        if (known.has(message.device.id)) break;
        const device = deviceFor(message.device);
        hid.dispatchEvent(eventWith('connect', { device }));
        break;
      }
      case 'removed': {
        const device = known.get(message.id);
        if (!device) break;
        known.delete(message.id);
        device._gone();
        hid.dispatchEvent(eventWith('disconnect', { device }));
        break;
      }
      default:
        break;
    }
  });
})();
