'use strict';
// The relay between the page's stand-in navigator.hid (hid-standin.js) and
// korvex-pad-emulator --tcp pads: a WebSocket server on 127.0.0.1 that watches
// an emulator directory of VVVV-PPPP[-NAME].tcp files, tells the page which
// granted pads are present, opens one TCP connection to a pad per open device
// and carries the reports both ways (docs/emulator-interface.md, "Loopback
// TCP": each report a 2-byte little-endian length and the report, report-ID
// byte first).
//
// It plays the browser's part too: the chooser (which devices the "user" picks
// in requestDevice, decided by the test) and the permission store (the grants,
// kept here so that they outlive a page reload, as a browser profile keeps
// them). Chromium keeps a grant for a vendor ID, a product ID and a serial
// number; the emulator's USB gadget gives its NAME as the serial number, so a
// grant here is for the IDs and the NAME: a pad that comes back after its
// reset under other IDs is a new device that nobody has granted. A pad with
// no serial number gets only a grant for as long as it stays plugged in
// (Chromium's ephemeral grant, by the device's GUID): relay.ephemeralGrants
// makes every pad such a one.
//
// One WebSocket per page carries everything:
//   page -> relay, text:   {"t":"request","seq","filters"}  the chooser
//                          {"t":"open","seq","id"} {"t":"close","seq","id"}
//                          {"t":"forget","seq","id"}
//   page -> relay, binary: 0x01, seq (u32 LE), id (u32 LE), report ID, data
//                          an output report; answered {"t":"reply","seq","ok"}
//   relay -> page, text:   {"t":"hello","devices"} the granted present devices
//                          {"t":"reply","seq",...} {"t":"added","device"}
//                          {"t":"removed","id"}
//   relay -> page, binary: 0x02, id (u32 LE), the report (report-ID byte first)
//
// Usage from a test: const relay = await startRelay({dir, server}); relay.url
// is the WebSocket address for the stand-in; relay.close() ends it.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { WebSocketServer } = require('ws');

const kPadFile = /^([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})(?:-([^/]*))?\.tcp$/;
const kMaxFrame = 1024;
const kWriteBoundMs = 2000;
const kOutReport = 0x01;
const kInReport = 0x02;

// The framing of the supported rows (src/device/SupportedDevices.h): report ID
// and length with the ID byte; any other pair is unnumbered, 65 bytes.
function framingOf(vendorId, productId) {
  if (vendorId === 0x6b3e && productId === 0x1a01) return { reportId: 0x81, length: 64 };
  return { reportId: 0x00, length: 65 };
}

// What WebHID's HIDDevice.collections says of the pad's report descriptor: the
// one the emulator's USB gadget presents (emulator/PadEmulatorGadget.cpp), a
// vendor-defined collection with a 64-byte report each way, the report ID
// counted in the 64 where there is one.
function collectionsOf(framing) {
  const count = framing.length - 1;
  const item = {
    isAbsolute: true, isArray: false, isBufferedBytes: false, isConstant: false,
    isLinear: true, isRange: false, isVolatile: false, hasNull: false,
    hasPreferredState: true, wrap: false, usages: [0xff000001],
    usageMinimum: 0, usageMaximum: 0, reportSize: 8, reportCount: count,
    unitExponent: 0, unitSystem: 'none', unitFactorLengthExponent: 0,
    unitFactorMassExponent: 0, unitFactorTimeExponent: 0,
    unitFactorTemperatureExponent: 0, unitFactorCurrentExponent: 0,
    unitFactorLuminousIntensityExponent: 0, logicalMinimum: 0, logicalMaximum: 255,
    physicalMinimum: 0, physicalMaximum: 0, strings: [],
  };
  return [{
    usagePage: 0xff00, usage: 0x01, type: 0x01, children: [],
    inputReports: [{ reportId: framing.reportId, items: [item] }],
    outputReports: [{ reportId: framing.reportId, items: [item] }],
    featureReports: [],
  }];
}

function hex4(n) {
  return n.toString(16).padStart(4, '0');
}

// The port in a pad's file, as the tool reads it (TcpEmulatorBackend.cpp):
// a regular file (no link), decimal digits and an optional line end.
function readPort(file) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
    const status = fs.fstatSync(fd);
    if (!status.isFile()) return null;
    const buffer = Buffer.alloc(8);
    const got = fs.readSync(fd, buffer, 0, 8, 0);
    if (got >= 8) return null;
    const text = buffer.subarray(0, got).toString('latin1').replace(/\r?\n$/, '');
    if (!/^[0-9]{1,5}$/.test(text)) return null;
    const port = Number(text);
    return port >= 1 && port <= 65535 ? { port, ino: status.ino } : null;
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

function matchesFilter(device, filter) {
  if (filter.vendorId !== undefined && filter.vendorId !== device.vendorId) return false;
  if (filter.productId !== undefined && filter.productId !== device.productId) return false;
  if (filter.usagePage !== undefined || filter.usage !== undefined) {
    return device.collections.some(c =>
      (filter.usagePage === undefined || filter.usagePage === c.usagePage) &&
      (filter.usage === undefined || filter.usage === c.usage));
  }
  return true;
}

class Relay {
  constructor({ dir, pollMs = 50, log = () => {} }) {
    this.dir = dir;
    this.pollMs = pollMs;
    this.log = log;
    // file name -> device: {id, file, vendorId, productId, name, port, ino, ...}
    this.present = new Map();
    this.nextId = 1;
    // "vvvv:pppp:NAME" of every device the user picked, until forgotten
    // ("device:ID" with ephemeralGrants).
    this.grants = new Set();
    this.ephemeralGrants = false;
    // The test's chooser: (matching devices) => the devices the user picks.
    // By default the user picks every match; () => [] is a cancel.
    this.chooser = devices => devices;
    // Every chooser shown: {filters, offered: [descriptions], picked: [...]}.
    this.chooserShown = [];
    // Output reports the page framed unlike the pad's row, and the like.
    this.anomalies = [];
    // Counts of reports carried, per direction.
    this.counts = { out: 0, in: 0 };
    this.clients = new Set();
    this.timer = null;
    this.wss = null;
    this.url = null;
  }

  grantKey(device) {
    if (this.ephemeralGrants) return `device:${device.id}`;
    return `${hex4(device.vendorId)}:${hex4(device.productId)}:${device.name ?? ''}`;
  }

  isGranted(device) {
    return this.grants.has(this.grantKey(device));
  }

  describe(device) {
    return {
      id: device.id,
      vendorId: device.vendorId,
      productId: device.productId,
      productName: `Korvex pad ${hex4(device.vendorId)}:${hex4(device.productId)}` +
        (device.name ? ` (${device.name})` : ''),
      collections: device.collections,
      name: device.name ?? '',
    };
  }

  // The devices present now, as the tests see them.
  devices() {
    return [...this.present.values()].map(d => ({ ...this.describe(d), file: d.file, granted: this.isGranted(d) }));
  }

  // With `server` (an http.Server that listens on 127.0.0.1, the page's own,
  // see serve.js) the relay answers WebSocket upgrades at `path` on it, so
  // that the page's policy (connect-src 'self') lets the stand-in reach it;
  // without, it listens on a port of its own.
  async start({ server = null, path: urlPath = '/__korvex-hid-relay' } = {}) {
    this.scan();
    this.timer = setInterval(() => this.scan(), this.pollMs);
    if (server) {
      this.wss = new WebSocketServer({ server, path: urlPath });
      this.url = `ws://127.0.0.1:${server.address().port}${urlPath}`;
    } else {
      this.wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
      await new Promise((resolve, reject) => {
        this.wss.once('listening', resolve);
        this.wss.once('error', reject);
      });
      this.url = `ws://127.0.0.1:${this.wss.address().port}/`;
    }
    this.wss.on('connection', socket => this.attach(socket));
    return this;
  }

  async close() {
    clearInterval(this.timer);
    for (const client of this.clients) client.end();
    this.clients.clear();
    if (this.wss) {
      for (const socket of this.wss.clients) socket.terminate();
      await new Promise(resolve => this.wss.close(() => resolve()));
    }
  }

  // Arrivals and removals in the directory since the last look.
  scan() {
    let names;
    try {
      names = fs.readdirSync(this.dir);
    } catch {
      names = [];
    }
    const seen = new Set();
    for (const file of names.sort()) {
      const match = kPadFile.exec(file);
      if (!match) continue;
      const port = readPort(path.join(this.dir, file));
      if (!port) continue;
      seen.add(file);
      const known = this.present.get(file);
      // A file put back under the same name between two looks is another pad.
      if (known && known.port === port.port && known.ino === port.ino) continue;
      if (known) this.remove(file);
      const vendorId = parseInt(match[1], 16);
      const productId = parseInt(match[2], 16);
      const framing = framingOf(vendorId, productId);
      const device = {
        id: this.nextId++, file, vendorId, productId, name: match[3],
        port: port.port, ino: port.ino, framing, collections: collectionsOf(framing),
      };
      this.present.set(file, device);
      this.log(`relay: arrival ${file} (id ${device.id}, port ${device.port})`);
      if (this.isGranted(device)) {
        for (const client of this.clients) client.send({ t: 'added', device: this.describe(device) });
      }
    }
    for (const file of [...this.present.keys()]) {
      if (!seen.has(file)) this.remove(file);
    }
  }

  remove(file) {
    const device = this.present.get(file);
    if (!device) return;
    this.present.delete(file);
    this.log(`relay: removal ${file} (id ${device.id})`);
    for (const client of this.clients) client.deviceGone(device);
  }

  attach(socket) {
    const client = new Client(this, socket);
    this.clients.add(client);
    socket.on('close', () => {
      client.end();
      this.clients.delete(client);
    });
  }

  choose(filters) {
    const offered = [...this.present.values()].filter(d =>
      filters.length === 0 || filters.some(f => matchesFilter(d, f)));
    let picked = this.chooser(offered.map(d => this.describe(d))) || [];
    const pickedIds = new Set(picked.map(d => d.id));
    picked = offered.filter(d => pickedIds.has(d.id));
    for (const d of picked) this.grants.add(this.grantKey(d));
    this.chooserShown.push({
      filters,
      offered: offered.map(d => d.file),
      picked: picked.map(d => d.file),
    });
    this.log(`relay: chooser offered [${offered.map(d => d.file)}], picked [${picked.map(d => d.file)}]`);
    return picked;
  }
}

// One page's WebSocket: its open devices, each a TCP connection to its pad.
class Client {
  constructor(relay, socket) {
    this.relay = relay;
    this.socket = socket;
    // device id -> {device, tcp, pending: Buffer}
    this.open = new Map();
    this.ended = false;
    socket.on('message', (data, isBinary) => this.onMessage(data, isBinary));
    socket.on('error', () => {});
    const granted = [...relay.present.values()].filter(d => relay.isGranted(d));
    this.send({ t: 'hello', devices: granted.map(d => relay.describe(d)) });
  }

  send(message) {
    if (this.socket.readyState === this.socket.OPEN) this.socket.send(JSON.stringify(message));
  }

  sendBinary(buffer) {
    if (this.socket.readyState === this.socket.OPEN) this.socket.send(buffer, { binary: true });
  }

  end() {
    this.ended = true;
    for (const entry of this.open.values()) entry.tcp.destroy();
    this.open.clear();
  }

  findDevice(id) {
    for (const device of this.relay.present.values()) if (device.id === id) return device;
    return null;
  }

  onMessage(data, isBinary) {
    if (isBinary) {
      this.onOutputReport(Buffer.isBuffer(data) ? data : Buffer.concat(data));
      return;
    }
    let message;
    try {
      message = JSON.parse(data.toString());
    } catch {
      return;
    }
    const reply = fields => this.send({ t: 'reply', seq: message.seq, ...fields });
    switch (message.t) {
      case 'request': {
        const picked = this.relay.choose(Array.isArray(message.filters) ? message.filters : []);
        reply({ devices: picked.map(d => this.relay.describe(d)) });
        break;
      }
      case 'open':
        this.openDevice(message.id).then(reply);
        break;
      case 'close':
        this.closeDevice(message.id);
        reply({ ok: true });
        break;
      case 'forget': {
        const device = this.findDevice(message.id);
        if (device) this.relay.grants.delete(this.relay.grantKey(device));
        this.closeDevice(message.id);
        reply({ ok: true });
        break;
      }
      default:
        reply({ ok: false, error: `unknown message ${message.t}` });
    }
  }

  openDevice(id) {
    const device = this.findDevice(id);
    if (!device) return Promise.resolve({ ok: false, error: 'the device is gone' });
    if (!this.relay.isGranted(device)) return Promise.resolve({ ok: false, error: 'not granted' });
    if (this.open.has(id)) return Promise.resolve({ ok: true });
    return new Promise(resolve => {
      const tcp = net.connect({ host: '127.0.0.1', port: device.port });
      tcp.setNoDelay(true);
      const timer = setTimeout(() => {
        tcp.destroy();
        resolve({ ok: false, error: 'the pad accepted no connection within 1000 ms' });
      }, 1000);
      tcp.once('error', error => {
        clearTimeout(timer);
        if (!this.open.has(id)) resolve({ ok: false, error: error.message });
      });
      tcp.once('connect', () => {
        clearTimeout(timer);
        if (this.ended) {
          tcp.destroy();
          resolve({ ok: false, error: 'the page went away' });
          return;
        }
        const entry = { device, tcp, pending: Buffer.alloc(0) };
        this.open.set(id, entry);
        tcp.on('data', chunk => this.onPadData(entry, chunk));
        tcp.on('close', () => this.onPadClosed(entry));
        tcp.on('error', () => {});
        resolve({ ok: true });
      });
    });
  }

  closeDevice(id) {
    const entry = this.open.get(id);
    if (!entry) return;
    this.open.delete(id);
    entry.tcp.destroy();
  }

  onOutputReport(buffer) {
    if (buffer.length < 10 || buffer[0] !== kOutReport) return;
    const seq = buffer.readUInt32LE(1);
    const id = buffer.readUInt32LE(5);
    const report = buffer.subarray(9);  // report ID, then the data
    const reply = fields => this.send({ t: 'reply', seq, ...fields });
    const entry = this.open.get(id);
    if (!entry) {
      reply({ ok: false, error: 'the device is not open' });
      return;
    }
    const { framing } = entry.device;
    if (report[0] !== framing.reportId || report.length !== framing.length) {
      this.relay.anomalies.push(
        `${entry.device.file}: output report ID 0x${report[0].toString(16)} of ${report.length} ` +
        `bytes with its ID; the row frames ID 0x${framing.reportId.toString(16)}, ${framing.length} bytes`);
    }
    const frame = Buffer.alloc(2 + report.length);
    frame.writeUInt16LE(report.length, 0);
    report.copy(frame, 2);
    this.relay.counts.out++;
    let answered = false;
    // A pad that stops reading must not hold the write for ever: as the tool's
    // own TCP backend does, give up after the bound and drop the connection,
    // which for the page is the device gone.
    const timer = setTimeout(() => {
      if (answered) return;
      answered = true;
      reply({ ok: false, error: `the write did not finish within ${kWriteBoundMs} ms` });
      entry.tcp.destroy();
    }, kWriteBoundMs);
    entry.tcp.write(frame, error => {
      clearTimeout(timer);
      if (answered) return;
      answered = true;
      reply(error ? { ok: false, error: error.message } : { ok: true });
    });
  }

  onPadData(entry, chunk) {
    entry.pending = Buffer.concat([entry.pending, chunk]);
    while (entry.pending.length >= 2) {
      const length = entry.pending.readUInt16LE(0);
      if (length > kMaxFrame) {
        this.relay.anomalies.push(`${entry.device.file}: the pad's stream lost its framing`);
        entry.tcp.destroy();
        return;
      }
      if (entry.pending.length < 2 + length) return;
      const report = entry.pending.subarray(2, 2 + length);
      entry.pending = entry.pending.subarray(2 + length);
      // As the device layer reads it: padded or cut to the row's framing.
      const framed = Buffer.alloc(entry.device.framing.length);
      report.copy(framed, 0, 0, Math.min(report.length, framed.length));
      const message = Buffer.alloc(5 + framed.length);
      message[0] = kInReport;
      message.writeUInt32LE(entry.device.id, 1);
      framed.copy(message, 5);
      this.relay.counts.in++;
      this.sendBinary(message);
    }
  }

  // The pad closed the connection: it left (its file goes with it) or it
  // broke. Either way that device is gone for this page; a file still there
  // is taken for a device that enumerates again.
  onPadClosed(entry) {
    if (this.open.get(entry.device.id) !== entry) return;
    this.open.delete(entry.device.id);
    if (this.ended) return;
    this.relay.scan();
    const still = this.relay.present.get(entry.device.file);
    if (still && still.id === entry.device.id) this.relay.remove(entry.device.file);
  }

  deviceGone(device) {
    this.closeDevice(device.id);
    if (this.relay.isGranted(device)) this.send({ t: 'removed', id: device.id });
  }
}

// options: {dir, pollMs, log} for the relay, {server, path} for start().
async function startRelay(options) {
  return new Relay(options).start(options);
}

module.exports = { startRelay, Relay, framingOf };

if (require.main === module) {
  const dir = process.argv[2];
  if (!dir) {
    process.stderr.write('usage: node relay.js PAD-DIRECTORY\n');
    process.exit(2);
  }
  startRelay({ dir, log: line => process.stderr.write(line + '\n') }).then(relay => {
    process.stdout.write(relay.url + '\n');
  });
}
