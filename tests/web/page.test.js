'use strict';
// The page in Chromium against real korvex-pad-emulator pads: the stand-in
// navigator.hid (hid-standin.js) reaches them through the relay (relay.js),
// which answers on the page's own server so that the page's policy
// (connect-src 'self') holds. Every case is driven by keys alone (Tab, Enter,
// Space, Escape); a file is chosen with setInputFiles, as the system's picker
// cannot be driven. Each judges the pad by the emulator's own record: its
// --verify-package verdict, its transcript and its flash.
//
// KORVEX_SITE_DIR names the page's folder, KORVEX_BUILD_DIR the native build
// (harness.js). KORVEX_WEB_ARTIFACTS, when set, receives a picture and the
// console of every case that failed.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');

const { startRelay } = require('./relay');
const { startServer } = require('./serve');
const h = require('./harness');

// The texts the cases look for (src/support/LangStrings.cpp, src/web/PageTexts.cpp).
const TEXT = {
  en: {
    usbUpdate: 'USB Update',
    upgraded: 'Firmware upgraded!',
    updateFailed: 'Firmware update failure',
    fw: 'Fw',
    currentIs: 'and current is',
    instructions: '1. Hold down',
    disconnected: 'the pad was disconnected',
    heldElsewhere: 'the pad is in use by another program or page',
  },
  zh: {
    usbUpdate: 'USB 升级',
    upgraded: '升级成功。',
    updateFailed: '固件更新失败',
    fw: '固件版本',
    currentIs: '当前版本为',
    instructions: '1. 按住配对键',
  },
};
const kTitle = 'Korvex Update v2.00';

let work;
let padDir;
let packagePath;
let server;
let relay;
const browsers = {};
const relayLog = [];

before(async () => {
  assert.ok(fs.existsSync(path.join(h.siteDir, 'index.html')),
    `no page at ${h.siteDir} (KORVEX_SITE_DIR): build it first (scripts/web.sh build)`);
  assert.ok(h.emulatorProgram, 'no korvex-pad-emulator (KORVEX_BUILD_DIR, KORVEX_EMULATOR)');
  work = h.tempDir('page');
  padDir = path.join(work, 'pads');
  fs.mkdirSync(padDir);
  packagePath = h.makePackage(work, { version: '2.00', mainBytes: 3000, atmcuBytes: 600 });
  server = await startServer(h.siteDir);
  relay = await startRelay({ dir: padDir, server: server.server, log: line => relayLog.push(line) });
});

after(async () => {
  for (const browser of Object.values(browsers)) await browser.close().catch(() => {});
  await relay?.close();
  await server?.close();
  if (work && !process.env.KORVEX_WEB_KEEP) fs.rmSync(work, { recursive: true, force: true });
});

async function browserFor(locale) {
  if (!browsers[locale]) browsers[locale] = await h.launchBrowser(locale);
  return browsers[locale];
}

// What the tests watch in the page, from its first script on: every value the
// progress bar took and every box shown, with its caption and text.
const watchScript = `(() => {
  if (window.top !== window) return;
  window.__korvexSeen = { progress: [], dialogs: [], mouseClicks: 0 };
  // A click that a pointer made (detail > 0); a key on a button clicks with 0.
  window.addEventListener('click', event => {
    if (event.isTrusted && event.detail > 0) window.__korvexSeen.mouseClicks++;
  }, true);
  document.addEventListener('DOMContentLoaded', () => {
    const progress = document.getElementById('progress');
    const dialog = document.getElementById('dialog');
    if (progress) new MutationObserver(() => {
      window.__korvexSeen.progress.push(Number(progress.getAttribute('aria-valuenow')));
    }).observe(progress, { attributes: true, attributeFilter: ['aria-valuenow'] });
    if (dialog) new MutationObserver(() => {
      if (!dialog.open) return;
      window.__korvexSeen.dialogs.push({
        caption: document.getElementById('dialog-caption').textContent,
        text: document.getElementById('dialog-text').textContent,
        cancelShown: !document.getElementById('dialog-cancel').hidden,
      });
    }).observe(dialog, { attributes: true, attributeFilter: ['open'] });
  });
})();`;

// A case: a fresh context (the stand-in, the watch) in `locale`, the relay's
// grants and chooser reset, and on failure the page's console, the relay's
// log and a picture with the error.
function pageCase(name, { locale = 'en-US', timeout = 60000 } = {}, body) {
  test(name, { timeout }, async t => {
    relay.grants.clear();
    relay.chooser = devices => devices;
    relay.anomalies.length = 0;
    relay.counts = { out: 0, in: 0 };
    relayLog.length = 0;
    const browser = await browserFor(locale);
    const page = await h.openPage(browser, relay, { locale });
    await page.korvexContext.addInitScript({ content: watchScript });
    const pads = [];
    const startPad = async (tag, args) => {
      const pad = await h.startPad(padDir, work, tag, args);
      pads.push(pad);
      // Plugged in before anyone looks: the relay has seen it.
      await h.waitFor(`the relay to see ${pad.file}`, () => relay.devices().some(d => d.file === pad.file), { ms: 5000 });
      return pad;
    };
    try {
      await body({ page, startPad });
      assert.deepEqual(relay.anomalies, [], 'reports framed unlike the pad\'s row');
      // The page threw nothing and reported no failed call into the core.
      assert.deepEqual(page.korvexLog.filter(line => /^(pageerror|console\.error)/.test(line)), []);
      const hidErrors = await page.evaluate(() => window.__korvexHid.errors);
      assert.ok(!hidErrors.some(e => /user gesture|report ID/.test(e)), `WebHID misuse: ${hidErrors.join('; ')}`);
      const seen = await page.evaluate(() => window.__korvexSeen).catch(() => null);
      assert.equal(seen?.mouseClicks, 0, 'keys only: no click of a pointer');
      for (const box of seen?.dialogs || []) {
        t.diagnostic(`box: ${box.caption} / ${box.text.replace(/\s+/g, ' ').trim()}`);
      }
      t.diagnostic(`reports: ${relay.counts.out} to pads, ${relay.counts.in} from pads`);
    } catch (error) {
      const lines = [
        `page console (${page.korvexLog.length} lines):`, ...page.korvexLog.map(l => `  ${l}`),
        'relay:', ...relayLog.map(l => `  ${l}`),
      ];
      try {
        const seen = await page.evaluate(() => ({
          seen: window.__korvexSeen,
          hid: { calls: window.__korvexHid?.calls, errors: window.__korvexHid?.errors },
          body: { ...document.body.dataset },
          title: document.getElementById('title')?.textContent,
          status: document.getElementById('status')?.textContent,
          reconnect: document.getElementById('reconnect')?.textContent,
          focus: document.activeElement?.id || document.activeElement?.tagName,
        }));
        lines.push(`page state: ${JSON.stringify(seen)}`);
      } catch (inner) {
        lines.push(`page state unavailable: ${inner.message}`);
      }
      for (const pad of pads) {
        const status = await pad.stop();
        lines.push(`pad ${pad.tag}: exit ${JSON.stringify({ code: status.code, signal: status.signal })}`,
          `  stdout: ${status.stdout.trim()}`, `  stderr: ${status.stderr.trim()}`,
          ...pad.transcript().split('\n').slice(-25).map(l => `  ${l}`));
      }
      const artifacts = process.env.KORVEX_WEB_ARTIFACTS;
      if (artifacts) {
        fs.mkdirSync(artifacts, { recursive: true });
        const stem = path.join(artifacts, name.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-|-$/g, ''));
        await page.screenshot({ path: `${stem}.png` }).catch(() => {});
        fs.writeFileSync(`${stem}.log`, `${error.stack || error}\n${lines.join('\n')}\n`);
      }
      error.message += `\n${lines.join('\n')}`;
      throw error;
    } finally {
      for (const pad of pads) await pad.stop();
      await page.korvexContext.close().catch(() => {});
    }
  });
}

// The page loaded and its module started.
// A page whose module did not load says so in #status, which ends the wait.
async function load(page) {
  await page.goto(server.url);
  await page.waitForFunction(() => {
    const status = document.getElementById('status')?.textContent || '';
    return document.body.dataset.ready === '1' || (status !== '' && !/^(Loading|正在加载)/.test(status));
  }, null, { timeout: 20000 });
  const state = await page.evaluate(() => ({
    ready: document.body.dataset.ready, status: document.getElementById('status')?.textContent,
  }));
  assert.equal(state.ready, '1', `the page did not start: ${state.status}`);
}

// Tab (or Shift+Tab) until the element with `id` has the keyboard focus, as a
// person without a mouse gets there; fails if a whole round does not reach it.
async function tabTo(page, id) {
  for (let i = 0; i < 25; i++) {
    if (await page.evaluate(() => document.activeElement?.id) === id) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`#${id} never took the focus by Tab`);
}

async function press(page, id, key = 'Enter') {
  await tabTo(page, id);
  await page.keyboard.press(key);
}

function dialogOpen(page) {
  return page.evaluate(() => document.getElementById('dialog').open);
}

// The next box: waits for it, gives its caption and text.
async function waitDialog(page, what, timeout = 30000) {
  await page.waitForFunction(() => document.getElementById('dialog').open, null, { timeout })
    .catch(error => { throw new Error(`no box (${what}): ${error.message}`); });
  return page.evaluate(() => ({
    caption: document.getElementById('dialog-caption').textContent,
    text: document.getElementById('dialog-text').textContent,
    cancelShown: !document.getElementById('dialog-cancel').hidden,
    focus: document.activeElement?.id,
  }));
}

// A connected pad whose title shows `titleTail`, up to the version question:
// the package chosen, the update pressed with `key`; gives the question.
async function upToTheQuestion(page, titleTail, key = 'Enter') {
  await waitTitle(page, titleTail);
  await waitUpdateEnabled(page);
  await page.setInputFiles('#package', packagePath);
  await press(page, 'update', key);
  return waitDialog(page, 'the version question');
}

// Answers the open box with `key` and waits for it to close.
async function answer(page, key) {
  await page.keyboard.press(key);
  await page.waitForFunction(() => !document.getElementById('dialog').open, null, { timeout: 5000 })
    .catch(error => { throw new Error(`the box stayed after ${key}: ${error.message}`); });
}

async function waitTitle(page, part, timeout = 15000) {
  await page.waitForFunction(text => document.getElementById('title').textContent.includes(text), part, { timeout })
    .catch(async error => {
      const title = await page.evaluate(() => document.getElementById('title').textContent);
      throw new Error(`the title never showed "${part}" (it reads "${title}"): ${error.message}`);
    });
}

async function waitUpdateEnabled(page, timeout = 15000) {
  await page.waitForFunction(() => !document.getElementById('update').disabled, null, { timeout })
    .catch(error => { throw new Error(`#update was never enabled: ${error.message}`); });
}

// Connect through the chooser by keys: #connect, Enter.
async function connect(page, key = 'Enter') {
  const shown = relay.chooserShown.length;
  await press(page, 'connect', key);
  await h.waitFor('the chooser', () => relay.chooserShown.length > shown, { ms: 5000 });
  return relay.chooserShown.at(-1);
}

async function idle(page) {
  await page.evaluate(() => window.korvexPage.core.idle());
}

// The emulator's verdict once it has ended: exit status 0 and a match line.
async function verdict(pad) {
  const status = await pad.stop();
  return status;
}

function assertNoFaults(status) {
  assert.doesNotMatch(status.stderr, /fault:/, `the pad recorded faults of the page's reports:\n${status.stderr}`);
}

// Boot commands the page sent, from the transcript: the command byte after
// the report ID 0x00 and the mark 0x05.
function bootCommands(transcript) {
  const commands = [];
  for (const match of transcript.matchAll(/tool->pad +\[65\] 00 05 ([0-9a-f]{2})/g)) commands.push(parseInt(match[1], 16));
  return commands;
}

// Another tab of the page holds the pad (a Web Lock of the page's origin):
// the press sends nothing and asks nothing, the holder's words stand in for
// the instructions, and once it lets go the pad is asked again.
pageCase('a pad another tab holds: nothing sent, its words shown, asked again once free', {}, async ({ page, startPad }) => {
  await startPad('boot', ['--row', '2']);
  await load(page);
  await connect(page);
  await waitTitle(page, '(Fw v1.50 r1)');
  await waitUpdateEnabled(page);
  await idle(page);
  await page.evaluate(() => {
    const name = `korvex-update-pad port:${globalThis.korvexHost.hidPlace('webhid:1')}`;
    return new Promise(taken => navigator.locks.request(name, () => {
      taken();
      return new Promise(release => { window.__korvexLetGo = release; });
    }));
  });
  const sent = relay.counts.out;
  await page.setInputFiles('#package', packagePath);
  await press(page, 'update');
  await page.waitForFunction(text => document.getElementById('instructions').textContent === text,
    TEXT.en.heldElsewhere, { timeout: 15000 });
  await idle(page);
  assert.equal(await page.locator('#update').isDisabled(), true);
  assert.equal(await dialogOpen(page), false, 'no box for a held pad');
  assert.equal(relay.counts.out, sent, 'nothing was sent to a held pad');

  await page.evaluate(() => window.__korvexLetGo());
  await waitUpdateEnabled(page);
  await page.waitForFunction(text => document.getElementById('instructions').textContent.startsWith(text),
    TEXT.en.instructions, { timeout: 15000 });
  await idle(page);
  assert.ok(relay.counts.out > sent, 'the pad is asked again once free');
});

// (a) and (e): a boot-mode update, by keys only.
pageCase('a boot-mode update by keys only: question Ok, progress to 100, upgraded, reconnect, the version back', {}, async ({ page, startPad }) => {
  const pad = await startPad('boot', ['--row', '2', '--name', 'port1', '--come-back-after-reset', '300',
    '--verify-package', packagePath]);
  await load(page);
  assert.equal(await page.locator('#update').textContent(), TEXT.en.usbUpdate);
  assert.equal(await page.locator('#update').isDisabled(), true, 'no pad yet: the button is disabled');

  const chooser = await connect(page);
  assert.deepEqual(chooser.picked, [pad.file]);
  const question = await upToTheQuestion(page, '(Fw v1.50 r1)');
  assert.match(question.text, /Fw 2\.00 and current is 1\.50/);
  assert.equal(question.cancelShown, true, 'the version question has Cancel');
  assert.equal(question.focus, 'dialog-ok', 'Ok has the focus in the question');
  assert.equal(await page.evaluate(() => document.body.dataset.running), '1');
  await answer(page, 'Enter');

  const done = await waitDialog(page, 'the success box', 60000);
  assert.match(done.text, /Firmware upgraded!/);
  assert.equal(done.cancelShown, false, 'a notice has Ok alone');
  const progress = await page.evaluate(() => window.__korvexSeen.progress);
  assert.equal(Math.max(...progress), 100, `progress reached 100 (seen ${progress.join(',')})`);
  await answer(page, 'Enter');

  // The pad restarts under the application row's IDs, which nobody granted.
  await h.waitFor('the pad back as 6b3e:1a01', () => relay.devices().some(d => d.productId === 0x1a01), { ms: 10000 });
  await page.waitForFunction(() => document.getElementById('reconnect').textContent.trim() !== '', null, { timeout: 10000 })
    .catch(error => { throw new Error(`#reconnect never said anything: ${error.message}`); });
  assert.equal(await page.evaluate(() => document.body.dataset.running), '0');
  assert.equal(await page.evaluate(() => document.getElementById('done').hidden), false, 'the done text shows');

  const again = await connect(page);
  assert.deepEqual(again.picked, ['6b3e-1a01-port1.tcp']);
  await waitTitle(page, 'GamePad V2.00');
  assert.equal(await page.evaluate(() => document.getElementById('reconnect').textContent), '');
  await idle(page);

  const status = await verdict(pad);
  assert.equal(status.code, 0, `the emulator's verdict: ${status.stdout}${status.stderr}`);
  assert.match(status.stdout, /^match: 2 image\(s\)/m);
  assertNoFaults(status);
  const choosers = await page.evaluate(() => window.__korvexHid.calls.filter(c => c[0] === 'requestDevice').length);
  assert.equal(choosers, 2, 'the chooser was opened twice');
});

// (b): an application-mode update, Space on the buttons.
pageCase('an application-mode update: question Ok, upgraded, the pad holds the image', {}, async ({ page, startPad }) => {
  const pad = await startPad('app', ['--row', '0', '--version', '150', '--resend-after-polls', '50',
    '--verify-package', packagePath]);
  await load(page);
  await connect(page, 'Space');
  const question = await upToTheQuestion(page, '(GamePad V1.50)', 'Space');
  assert.match(question.text, /Fw 2\.00 and current is 1\.50/);
  await answer(page, 'Enter');
  const done = await waitDialog(page, 'the success box', 60000);
  assert.match(done.text, /Firmware upgraded!/, `the box said: ${done.caption} / ${done.text}`);
  const progress = await page.evaluate(() => window.__korvexSeen.progress);
  assert.ok(Math.max(...progress) >= 99, `progress reached the end (seen ${progress.join(',')})`);
  await answer(page, 'Space');
  await page.waitForFunction(() => document.body.dataset.running === '0', null, { timeout: 10000 });
  await idle(page);
  const status = await verdict(pad);
  assert.equal(status.code, 0, `the emulator's verdict: ${status.stdout}${status.stderr}`);
  assert.match(status.stdout, /^match: application image/m);
  assertNoFaults(status);
});

// (c): the version question declined.
pageCase('the version question declined with Escape: the pad is not touched', {}, async ({ page, startPad }) => {
  const pad = await startPad('declined', ['--row', '2']);
  await load(page);
  await connect(page);
  const question = await upToTheQuestion(page, '(Fw v1.50 r1)');
  assert.match(question.text, /Fw 2\.00 and current is 1\.50/);
  await answer(page, 'Escape');
  await page.waitForFunction(() => document.body.dataset.running === '0', null, { timeout: 10000 });
  await idle(page);
  // Nothing more is asked, and the button takes the next press.
  assert.equal(await dialogOpen(page), false, 'no box after the cancel');
  assert.equal(await page.locator('#update').isDisabled(), false);
  const status = await pad.stop();
  const commands = bootCommands(pad.transcript());
  assert.ok(commands.includes(0xc0), 'the pad was asked for its information');
  assert.deepEqual(commands.filter(c => [0x02, 0x03, 0x04, 0x07].includes(c)), [],
    'no erase, write or reset reached the pad');
  assert.equal(pad.flash(), '', 'the pad\'s flash holds no written byte');
  assertNoFaults(status);
});

// (d): the pad unplugged in the middle of the writes.
pageCase('a pad unplugged mid-write: text 7 with its reason', {}, async ({ page, startPad }) => {
  const pad = await startPad('unplugged', ['--row', '2', '--disconnect-after', '40',
    '--dump-main', path.join(work, 'unplugged.main')]);
  await load(page);
  await connect(page);
  await upToTheQuestion(page, '(Fw v1.50 r1)');
  await answer(page, 'Enter');
  const failed = await waitDialog(page, 'the failure box', 60000);
  const lines = failed.text.split('\n').map(l => l.trim()).filter(Boolean);
  assert.equal(lines[0], TEXT.en.updateFailed, `the box said: ${failed.text}`);
  assert.ok(lines.length >= 2, `text 7 came without its reason: ${JSON.stringify(failed.text)}`);
  const reason = /^the pad was disconnected, 0x([0-9a-f]+) of 0x([0-9a-f]+) bytes written/.exec(lines[1]);
  assert.ok(reason, `the reason: ${lines[1]}`);
  assert.equal(parseInt(reason[2], 16), 3600, 'of the package\'s 3000 + 600 bytes');
  await answer(page, 'Enter');
  await page.waitForFunction(() => document.body.dataset.running === '0', null, { timeout: 10000 });
  await idle(page);
  await pad.stop();
  assert.ok(bootCommands(pad.transcript()).includes(0x04), 'the writes had begun');
  // What the box says was written is on the pad (the main image comes first).
  const written = parseInt(reason[1], 16);
  const main = fs.readFileSync(path.join(work, 'unplugged.main'));
  const expected = fs.readFileSync(path.join(work, 'main-mcu.bin'));
  assert.ok(main.length >= Math.min(written, expected.length), `the pad holds 0x${main.length.toString(16)} bytes, the box says 0x${written.toString(16)}`);
  assert.ok(main.subarray(0, Math.min(written, expected.length)).equals(expected.subarray(0, Math.min(written, expected.length))),
    'the bytes the box counts as written are the package\'s');
});

// (f): English and Chinese by the browser's language.
for (const [locale, texts] of [['en-US', TEXT.en], ['zh-CN', TEXT.zh]]) {
  pageCase(`the page in ${locale}: its texts and the version question`, { locale }, async ({ page, startPad }) => {
    await load(page);
    assert.equal(await page.evaluate(() => navigator.language), locale);
    assert.equal(await page.locator('#update').textContent(), texts.usbUpdate);
    assert.ok((await page.locator('#instructions').textContent()).startsWith(texts.instructions),
      await page.locator('#instructions').textContent());
    assert.equal(await page.evaluate(() => document.documentElement.lang), locale === 'zh-CN' ? 'zh-CN' : 'en');
    assert.equal(await page.locator('#title').textContent(), kTitle);
    const pad = await startPad(`lang-${locale}`, ['--row', '2']);
    await connect(page);
    const question = await upToTheQuestion(page, '(Fw v1.50 r1)');
    assert.equal(question.text.trim(), `${texts.fw} 2.00 ${texts.currentIs} 1.50`);
    const buttons = await page.evaluate(() => [document.getElementById('dialog-ok').textContent,
      document.getElementById('dialog-cancel').textContent]);
    if (locale === 'zh-CN') assert.match(buttons.join(' '), /[\u3400-\u9fff]/, `the box's buttons: ${buttons}`);
    else assert.deepEqual(buttons, ['OK', 'Cancel']);
    await answer(page, 'Escape');
    await idle(page);
    await pad.stop();
    assert.deepEqual(bootCommands(pad.transcript()).filter(c => c !== 0xc0), []);
  });
}

// (g): a pad granted before is found at load.
pageCase('a pad granted before is found again at load, without the chooser', {}, async ({ page, startPad }) => {
  const pad = await startPad('granted', ['--row', '2', '--name', 'port2']);
  await load(page);
  await connect(page);
  await waitTitle(page, '(Fw v1.50 r1)');
  await waitUpdateEnabled(page);
  const shown = relay.chooserShown.length;
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: 20000 });
  // The stand-in was asked for the granted devices, and the chooser never.
  assert.deepEqual(await page.evaluate(() => window.__korvexHid.calls.map(c => c[0])).then(c => c.filter(n => n === 'requestDevice')), []);
  await waitTitle(page, '(Fw v1.50 r1)');
  await waitUpdateEnabled(page);
  assert.equal(relay.chooserShown.length, shown, 'no chooser after the reload');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'update', 'the enabled button has the focus');
  // Unplugged and plugged in again at the same place: found without the chooser too.
  await pad.stop();
  await page.waitForFunction(() => document.getElementById('update').disabled, null, { timeout: 10000 });
  const back = await startPad('granted-back', ['--row', '2', '--name', 'port2']);
  await waitUpdateEnabled(page);
  assert.equal(relay.chooserShown.length, shown, 'no chooser for the pad back at its place');
  await idle(page);
  await back.stop();
});
