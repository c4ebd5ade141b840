'use strict';
// What the page's tests and the screenshots share: where the programs and the
// site are, pad emulators as child processes, packages, Chromium with the
// stand-in navigator.hid, bounded waits.
//
// Environment (run.sh sets the first two):
//   KORVEX_SITE_DIR    the page's folder (default: build-web/site)
//   KORVEX_BUILD_DIR   the native build with the emulator and the command line
//                      (default: build-test)
//   KORVEX_EMULATOR    the emulator program, or a folder that holds it
//   KORVEX_CLI         the command line program
//   CHROMIUM           the browser (default: /usr/bin/chromium)

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const siteDir = path.resolve(process.env.KORVEX_SITE_DIR || path.join(root, 'build-web', 'site'));
const buildDir = path.resolve(process.env.KORVEX_BUILD_DIR || path.join(root, 'build-test'));

function findProgram(variable, candidates) {
  const given = process.env[variable];
  const list = given ? [given, path.join(given, path.basename(candidates[0]))] : candidates;
  for (const candidate of list) {
    try {
      if (fs.statSync(candidate).isFile()) return path.resolve(candidate);
    } catch {
      // next
    }
  }
  return null;
}

const emulatorProgram = findProgram('KORVEX_EMULATOR', [
  path.join(buildDir, 'emulator', 'korvex-pad-emulator'),
  path.join(buildDir, 'korvex-pad-emulator'),
]);
const cliProgram = findProgram('KORVEX_CLI', [
  path.join(buildDir, 'src', 'cli', 'korvex-update-cli'),
  path.join(buildDir, 'korvex-update-cli'),
]);
const chromiumProgram = process.env.CHROMIUM || '/usr/bin/chromium';

function sleep(ms) {
  return new Promise(resolve => setTimeout(resolve, ms));
}

// Polls `check` (sync or async) every `every` ms until it returns a truthy
// value, which it returns; throws `what` with the last value after `ms`.
async function waitFor(what, check, { ms = 10000, every = 50 } = {}) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms: ${what}`);
    await sleep(every);
  }
}

function tempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `korvex-web-${tag}-`));
}

// A pad: korvex-pad-emulator --tcp in `padDir`, its outputs in `work`.
// stop() ends it with SIGTERM and gives its status and what it printed; the
// outputs it writes at exit (transcript, flash) are read after that.
class Pad {
  constructor(padDir, work, tag, args) {
    this.padDir = padDir;
    this.work = work;
    this.tag = tag;
    this.args = ['--tcp', '--dir', padDir, '--timeout', '150',
      '--transcript', path.join(work, `${tag}.transcript`),
      '--dump-flash', path.join(work, `${tag}.flash`),
      ...args];
    this.stdout = '';
    this.stderr = '';
    this.exited = null;
  }

  async start() {
    if (!emulatorProgram) throw new Error('no korvex-pad-emulator (KORVEX_EMULATOR, KORVEX_BUILD_DIR)');
    const before = new Set(fs.readdirSync(this.padDir));
    this.child = spawn(emulatorProgram, this.args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', chunk => { this.stdout += chunk; });
    this.child.stderr.on('data', chunk => { this.stderr += chunk; });
    this.exitedPromise = new Promise(resolve => {
      this.child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        resolve(this.exited);
      });
    });
    this.file = await waitFor(`the pad ${this.tag} to appear`, () => {
      if (this.exited) throw new Error(`the emulator ended at once: ${JSON.stringify(this.exited)} ${this.stderr}`);
      return fs.readdirSync(this.padDir).find(f => f.endsWith('.tcp') && !before.has(f));
    }, { ms: 10000 });
    return this;
  }

  // The pad's file names present now.
  files() {
    return fs.readdirSync(this.padDir).filter(f => f.endsWith('.tcp'));
  }

  async stop() {
    if (!this.exited) {
      this.child.kill('SIGTERM');
      let timer;
      await Promise.race([this.exitedPromise, new Promise(resolve => { timer = setTimeout(resolve, 10000); })]);
      clearTimeout(timer);
      if (!this.exited) {
        this.child.kill('SIGKILL');
        await this.exitedPromise;
      }
    }
    return { ...this.exited, stdout: this.stdout, stderr: this.stderr };
  }

  transcript() {
    try {
      return fs.readFileSync(path.join(this.work, `${this.tag}.transcript`), 'utf8');
    } catch {
      return '';
    }
  }

  flash() {
    try {
      return fs.readFileSync(path.join(this.work, `${this.tag}.flash`), 'utf8');
    } catch {
      return '';
    }
  }
}

async function startPad(padDir, work, tag, args) {
  return new Pad(padDir, work, tag, args).start();
}

// Deterministic payloads packed by korvex-update-cli: a main-MCU image of
// `mainBytes` at version `version` and, unless atmcuBytes is 0, an ATmcu image.
function makePackage(work, { name = 'sample.dat', version = '2.00', mainBytes = 3000, atmcuBytes = 600 } = {}) {
  if (!cliProgram) throw new Error('no korvex-update-cli (KORVEX_CLI, KORVEX_BUILD_DIR)');
  const main = Buffer.alloc(mainBytes);
  for (let i = 0; i < mainBytes; i++) main[i] = (i * 7 + 0x55) & 0xff;
  fs.writeFileSync(path.join(work, 'main-mcu.bin'), main);
  const args = ['pack', path.join(work, name),
    '--image', path.join(work, 'main-mcu.bin'), '--version', version, '--address', '0x01020000'];
  if (atmcuBytes > 0) {
    const atmcu = Buffer.alloc(atmcuBytes);
    for (let i = 0; i < atmcuBytes; i++) atmcu[i] = (i * 13 + 1) & 0xff;
    fs.writeFileSync(path.join(work, 'atmcu.bin'), atmcu);
    args.push('--image', path.join(work, 'atmcu.bin'), '--version', '1.05', '--pid', '1', '--address', '0x8000');
  }
  execFileSync(cliProgram, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  return path.join(work, name);
}

// Chromium in the given locale: `--lang` for the browser and `locale` for the
// context (navigator.language and Accept-Language).
async function launchBrowser(locale = 'en-US') {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: chromiumProgram,
    args: [`--lang=${locale}`, '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    env: { ...process.env, LANGUAGE: locale.replace('-', '_'), LANG: `${locale.replace('-', '_')}.UTF-8` },
  });
}

const standinSource = fs.readFileSync(path.join(__dirname, 'hid-standin.js'), 'utf8');

// A context in `locale` whose pages get the stand-in navigator.hid over
// `relay`, and a page in it whose console, errors and failed requests are kept
// in page.korvexLog (and printed to stderr when KORVEX_WEB_VERBOSE is set).
async function openPage(browser, relay, { locale = 'en-US', viewport = { width: 800, height: 600 } } = {}) {
  const context = await browser.newContext({ locale, viewport });
  await context.addInitScript({
    content: `globalThis.__KORVEX_HID_RELAY = ${JSON.stringify(relay.url)};\n${standinSource}`,
  });
  const page = await context.newPage();
  const log = [];
  const keep = line => {
    log.push(line);
    if (process.env.KORVEX_WEB_VERBOSE) process.stderr.write(`  [page] ${line}\n`);
  };
  page.on('console', message => keep(`console.${message.type()}: ${message.text()}`));
  page.on('pageerror', error => keep(`pageerror: ${error.stack || error.message}`));
  page.on('requestfailed', request => keep(`requestfailed: ${request.url()} ${request.failure()?.errorText}`));
  page.on('response', response => {
    if (response.status() >= 400) keep(`http ${response.status()}: ${response.url()}`);
  });
  page.korvexLog = log;
  page.korvexContext = context;
  return page;
}

module.exports = {
  root, siteDir, buildDir, emulatorProgram, cliProgram, chromiumProgram,
  sleep, waitFor, tempDir, startPad, makePackage, launchBrowser, openPage, Pad,
};
