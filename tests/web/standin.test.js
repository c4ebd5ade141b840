'use strict';
// The tests' own machinery against real korvex-pad-emulator pads, without the
// page: the relay through a plain WebSocket client, then the stand-in
// navigator.hid in Chromium on a small page of the test's own. They need the
// native build's emulator and no site.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const WebSocket = require('ws');

const { startRelay } = require('./relay');
const { startServer } = require('./serve');
const h = require('./harness');

// A boot request for the information record (boot/BootPacket.h): the mark,
// BOOT_CMD_GET_INFO, len and total_len 46; the report unnumbered.
function infoRequest() {
  const data = new Uint8Array(64);
  data[0] = 0x05;
  data[1] = 0xc0;
  data[5] = 46;
  data[9] = 46;
  return data;
}

let work;
let padDir;
let relay;

before(async () => {
  work = h.tempDir('standin');
  padDir = path.join(work, 'pads');
  fs.mkdirSync(padDir);
  relay = await startRelay({ dir: padDir });
});

after(async () => {
  await relay?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// A WebSocket client of the relay that keeps every message.
async function relayClient() {
  const socket = new WebSocket(relay.url);
  const messages = [];
  const binaries = [];
  let seq = 1;
  const waiting = new Map();
  socket.on('message', (data, isBinary) => {
    if (isBinary) {
      binaries.push(Buffer.from(data));
      return;
    }
    const message = JSON.parse(data.toString());
    messages.push(message);
    if (message.t === 'reply' && waiting.has(message.seq)) waiting.get(message.seq)(message);
  });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  const ask = message => new Promise(resolve => {
    const number = seq++;
    waiting.set(number, resolve);
    socket.send(JSON.stringify({ ...message, seq: number }));
  });
  const sendReport = (id, reportId, data) => new Promise(resolve => {
    const number = seq++;
    waiting.set(number, resolve);
    const buffer = Buffer.alloc(10 + data.length);
    buffer[0] = 0x01;
    buffer.writeUInt32LE(number, 1);
    buffer.writeUInt32LE(id, 5);
    buffer[9] = reportId;
    Buffer.from(data).copy(buffer, 10);
    socket.send(buffer);
  });
  return { socket, messages, binaries, ask, sendReport, close: () => socket.close() };
}

test('the relay lists, grants, opens and carries reports to a pad and back', async () => {
  relay.grants.clear();
  const pad = await h.startPad(padDir, work, 'relay-boot', ['--row', '2', '--name', 'r1']);
  try {
    await h.waitFor('the relay to see the pad', () => relay.devices().length === 1);
    const client = await relayClient();
    await h.waitFor('hello', () => client.messages.find(m => m.t === 'hello'));
    assert.deepEqual(client.messages.find(m => m.t === 'hello').devices, [], 'nothing granted yet');

    relay.chooser = () => [];
    const cancelled = await client.ask({ t: 'request', filters: [{ vendorId: 0x6b3e }] });
    assert.deepEqual(cancelled.devices, []);
    relay.chooser = devices => devices;
    const none = await client.ask({ t: 'request', filters: [{ vendorId: 0x1234 }] });
    assert.deepEqual(none.devices, []);
    const granted = await client.ask({ t: 'request', filters: [{ vendorId: 0x6b3e, productId: 0x1a30 }] });
    assert.equal(granted.devices.length, 1);
    const device = granted.devices[0];
    assert.equal(device.vendorId, 0x6b3e);
    assert.equal(device.productId, 0x1a30);
    assert.equal(device.collections[0].outputReports[0].reportId, 0);

    const notOpen = await client.sendReport(device.id, 0, infoRequest());
    assert.equal(notOpen.ok, false);
    assert.equal((await client.ask({ t: 'open', id: device.id })).ok, true);
    assert.equal((await client.sendReport(device.id, 0, infoRequest())).ok, true);
    const answer = await h.waitFor('the information record', () => client.binaries[0]);
    assert.equal(answer[0], 0x02);
    assert.equal(answer.readUInt32LE(1), device.id);
    const report = answer.subarray(5);
    assert.equal(report.length, 65, 'report ID byte and 64 bytes');
    assert.equal(report[0], 0x00, 'report ID');
    assert.equal(report[2], 0x05, 'boot packet mark after 0x00');
    assert.equal(report.readUInt16LE(3), 0, 'status done');
    assert.equal(report.readUInt16LE(5), 0xc0, 'cmd_params names GET_INFO');
    assert.deepEqual(relay.anomalies, []);

    const status = await pad.stop();
    assert.equal(status.code, 0, status.stderr);
    await h.waitFor('the removal', () => client.messages.find(m => m.t === 'removed' && m.id === device.id));
    assert.match(pad.transcript(), /c0/i);
    client.close();
  } finally {
    await pad.stop();
  }
});

test('a pad without a serial number is granted only while it stays plugged in', async () => {
  relay.grants.clear();
  relay.ephemeralGrants = true;
  try {
    const first = await h.startPad(padDir, work, 'ephemeral-1', ['--row', '2', '--name', 'e1']);
    await h.waitFor('the relay to see the pad', () => relay.devices().some(d => d.file === first.file));
    const client = await relayClient();
    const granted = await client.ask({ t: 'request', filters: [] });
    assert.equal(granted.devices.length, 1);
    await first.stop();
    await h.waitFor('the removal', () => client.messages.some(m => m.t === 'removed'));
    const second = await h.startPad(padDir, work, 'ephemeral-2', ['--row', '2', '--name', 'e1']);
    await h.waitFor('the relay to see the pad again', () => relay.devices().some(d => d.file === second.file));
    await h.sleep(150);
    assert.equal(client.messages.filter(m => m.t === 'added').length, 0, 'no connect: the grant went with the pad');
    assert.deepEqual(relay.devices().map(d => d.granted), [false]);
    await second.stop();
    client.close();
  } finally {
    relay.ephemeralGrants = false;
  }
});

test('the stand-in navigator.hid in Chromium: chooser, gesture, reports, reload, unplug and come-back', async () => {
  relay.grants.clear();
  relay.chooser = devices => devices;
  const siteDir = path.join(work, 'site');
  fs.mkdirSync(siteDir, { recursive: true });
  fs.writeFileSync(path.join(siteDir, 'index.html'), `<!doctype html>
<meta charset="utf-8"><title>stand-in</title>
<button id="connect">connect</button>
<script>
  window.events = [];
  window.reports = [];
  navigator.hid.addEventListener('connect', e => events.push(['connect', e.device.productId]));
  navigator.hid.ondisconnect = e => events.push(['disconnect', e.device.productId, e.device.opened]);
  window.picked = null;
  window.atLoad = null;
  navigator.hid.requestDevice({filters: []}).then(() => { atLoad = 'granted'; }, e => { atLoad = e.name; });
  document.getElementById('connect').addEventListener('click', async () => {
    try {
      window.picked = await navigator.hid.requestDevice({filters: [{vendorId: 0x6b3e}, {vendorId: 0x4f7d}]});
    } catch (e) { window.picked = String(e); }
  });
  window.exchange = async device => {
    if (!device.opened) await device.open();
    device.oninputreport = e => reports.push([e.reportId, ...new Uint8Array(e.data.buffer, e.data.byteOffset, e.data.byteLength)]);
    const data = new Uint8Array(64);
    data.set([0x05, 0xc0, 0, 0, 0, 46, 0, 0, 0, 46]);
    await device.sendReport(0, data);
  };
</script>`);
  const server = await startServer(siteDir);
  const browser = await h.launchBrowser('en-US');
  const pad = await h.startPad(padDir, work, 'standin-boot',
    ['--row', '2', '--name', 's1', '--come-back-after-reset', '300']);
  try {
    await h.waitFor('the relay to see the pad', () => relay.devices().length === 1);
    const page = await h.openPage(browser, relay);
    await page.goto(server.url);
    assert.equal(await page.evaluate(() => navigator.hid.getDevices().then(d => d.length)), 0);
    // The page asked at load, with no gesture (page.evaluate would give one).
    await page.waitForFunction(() => window.atLoad !== null);
    assert.equal(await page.evaluate(() => window.atLoad), 'SecurityError');

    relay.chooser = () => [];
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.picked !== null);
    assert.deepEqual(await page.evaluate(() => window.picked), []);

    relay.chooser = devices => devices;
    await page.evaluate(() => { window.picked = null; });
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.picked !== null);
    assert.equal(await page.evaluate(() => window.picked.length), 1);
    await page.evaluate(() => exchange(window.picked[0]));
    await page.waitForFunction(() => reports.length > 0);
    const first = await page.evaluate(() => reports[0]);
    assert.equal(first.length, 65);
    assert.deepEqual(first.slice(0, 5), [0, 0, 0x05, 0, 0]);
    const wrongId = await page.evaluate(() =>
      window.picked[0].sendReport(0x81, new Uint8Array(63)).then(() => 'sent', e => e.name));
    assert.equal(wrongId, 'NotAllowedError');

    // A reload finds the granted pad without the chooser.
    const shown = relay.chooserShown.length;
    await page.reload();
    const found = await page.evaluate(() => navigator.hid.getDevices().then(d => d.map(x => [x.productId, x.opened])));
    assert.deepEqual(found, [[0x1a30, false]]);
    assert.equal(relay.chooserShown.length, shown);

    // The pad resets: it leaves, and comes back under other IDs that nobody
    // has granted: a disconnect and no connect.
    await page.evaluate(async () => {
      const [device] = await navigator.hid.getDevices();
      await device.open();
      const data = new Uint8Array(64);
      data.set([0x05, 0x07]);  // BOOT_CMD_RESET
      await device.sendReport(0, data);
    });
    await page.waitForFunction(() => events.some(e => e[0] === 'disconnect'));
    assert.deepEqual(await page.evaluate(() => events), [['disconnect', 0x1a30, false]]);
    await h.waitFor('the pad back as 6b3e:1a01', () => relay.devices().some(d => d.productId === 0x1a01));
    await h.sleep(300);
    assert.deepEqual(await page.evaluate(() => events.length), 1, 'no connect for a pad nobody granted');
    assert.deepEqual(await page.evaluate(() => navigator.hid.getDevices().then(d => d.length)), 0);

    // Picked in the chooser it is granted; its reports are numbered 0x81.
    await page.evaluate(() => { window.picked = null; });
    await page.focus('#connect');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.picked !== null);
    const appPad = await page.evaluate(() => window.picked.map(d => [d.productId, d.collections[0].outputReports[0].reportId]));
    assert.deepEqual(appPad, [[0x1a01, 0x81]]);
    assert.equal(await page.evaluate(async () => {
      const [device] = window.picked;
      await device.open();
      await device.sendReport(0x81, new Uint8Array(63));
      return device.opened;
    }), true);

    // The emulator stops: a disconnect. The grant stays for the next time.
    await pad.stop();
    await page.waitForFunction(() => events.filter(e => e[0] === 'disconnect').length === 2);
    assert.deepEqual(await page.evaluate(() => events.at(-1)), ['disconnect', 0x1a01, false]);
    assert.ok(relay.grants.has('6b3e:1a01:s1'));

    // The same pad (IDs and NAME) plugged in again: connect.
    const again = await h.startPad(padDir, work, 'standin-app', ['--row', '0', '--name', 's1']);
    await page.waitForFunction(() => events.some(e => e[0] === 'connect'));
    assert.deepEqual(await page.evaluate(() => events.at(-1)), ['connect', 0x1a01]);
    await again.stop();
    assert.match(pad.transcript(), /tool->pad +\[64\] 81 \(63 x 00\)/);
    const errors = await page.evaluate(() => __korvexHid.errors);
    assert.ok(errors.includes('requestDevice without a user gesture'), errors.join('\n'));
    await page.korvexContext.close();
  } finally {
    await pad.stop();
    await browser.close();
    await server.close();
  }
});
