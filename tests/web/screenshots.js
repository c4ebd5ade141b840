'use strict';
// The page's pictures for the README, in English and in Chinese (800x600):
// with a boot-mode pad connected, and with the version question open.
//   node tests/web/screenshots.js [SITE_DIR] [OUT_DIR]
// SITE_DIR defaults to $KORVEX_SITE_DIR or build-web/site, OUT_DIR to
// docs/screenshots; the emulator and the command line come from
// $KORVEX_BUILD_DIR (harness.js). Writes page-en.png, page-zh.png,
// page-en-question.png and page-zh-question.png. The question is answered
// Cancel, so the pad is never written.

const fs = require('node:fs');
const path = require('node:path');

const args = process.argv.slice(2);
if (args[0]) process.env.KORVEX_SITE_DIR = path.resolve(args[0]);
const h = require('./harness');
const { startRelay } = require('./relay');
const { startServer } = require('./serve');

const outDir = path.resolve(args[1] || path.join(h.root, 'docs', 'screenshots'));

async function shoot(page, file) {
  // No caret or animation between two runs.
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: file, animations: 'disabled', caret: 'hide' });
  process.stdout.write(`${path.relative(process.cwd(), file)}\n`);
}

async function main() {
  if (!fs.existsSync(path.join(h.siteDir, 'index.html'))) throw new Error(`no page at ${h.siteDir}`);
  fs.mkdirSync(outDir, { recursive: true });
  const work = h.tempDir('screenshots');
  const padDir = path.join(work, 'pads');
  fs.mkdirSync(padDir);
  const packagePath = h.makePackage(work, { name: 'firmware-2.00.dat' });
  const server = await startServer(h.siteDir);
  const relay = await startRelay({ dir: padDir, server: server.server });
  const pad = await h.startPad(padDir, work, 'pictures', ['--row', '2']);
  await h.waitFor('the relay to see the pad', () => relay.devices().length > 0, { ms: 5000 });
  try {
    for (const [tag, locale] of [['en', 'en-US'], ['zh', 'zh-CN']]) {
      relay.grants.clear();
      const browser = await h.launchBrowser(locale);
      try {
        const page = await h.openPage(browser, relay, { locale, viewport: { width: 800, height: 600 } });
        await page.goto(server.url);
        await page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: 20000 });
        await page.focus('#connect');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => !document.getElementById('update').disabled, null, { timeout: 15000 });
        await page.waitForFunction(() => document.getElementById('title').textContent.includes('1.50'), null, { timeout: 15000 });
        await page.evaluate(() => window.korvexPage.core.idle());
        await shoot(page, path.join(outDir, `page-${tag}.png`));

        await page.setInputFiles('#package', packagePath);
        await page.focus('#update');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => document.getElementById('dialog').open, null, { timeout: 15000 });
        await shoot(page, path.join(outDir, `page-${tag}-question.png`));
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => document.body.dataset.running === '0', null, { timeout: 10000 });
        await page.evaluate(() => window.korvexPage.core.idle());
        const errors = page.korvexLog.filter(line => /^(pageerror|console\.error)/.test(line));
        if (errors.length) process.stderr.write(`${tag}: ${errors.join('\n')}\n`);
      } finally {
        await browser.close();
      }
    }
  } finally {
    await pad.stop();
    await relay.close();
    await server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch(error => {
  process.stderr.write(`screenshots: ${error.stack || error}\n`);
  process.exit(1);
});
