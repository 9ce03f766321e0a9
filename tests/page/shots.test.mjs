import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  shareBrowser, openPage, status, booted, waitForHeld, emitStep, screenshot, text, isHidden,
} from './harness.mjs';

const shared = shareBrowser();

// Pictures of the page for a person to look at; the assertions only make sure each shows
// the state it is named after.
async function settled(page) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForFunction(() => ['', '_blurred'].every((suffix) => {
    const img = new Image();
    img.src = `assets/installer_bg_35mm_chart${suffix}.jpg`;
    return img.complete;
  }));
  await page.waitForTimeout(900);
  await page.evaluate(() => window.scrollTo(0, 0));
}

test('screenshot: the agreement gate over the background', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: status({ eula_accepted: false, pro_version: null, runtime_version: null }) },
    cmd_check_update: { hold: true },
  });
  await waitForHeld(page, 'cmd_check_update');
  await page.check('#agreeChk');
  await settled(page);
  assert.equal(await text(page, '#primaryBtn'), 'Accept & Continue');
  await screenshot(page, 'gate');
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await screenshot(page, 'gate-bottom');
  await context.close();
});

test('screenshot: the installed card with an update banner and the Ombrine panel', { timeout: 60_000 }, async () => {
  const update = status({ state: 'update', message: 'A new Quorvel release is ready to install.',
                          pro_latest_version: '2.5.0' });
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: update },
    cmd_check_update: { value: update },
    cmd_check_manager_update: { value: { version: '0.1.25', current_version: '0.1.24', release_notes: '' } },
  });
  await booted(page);
  await page.click('#checkOmbrineLink');
  await page.waitForFunction(() => document.getElementById('ombrineTitle').textContent === 'Ombrine ready');
  await page.waitForFunction(() => !document.getElementById('mgrUpdateBanner').classList.contains('hidden'));
  await settled(page);
  assert.equal(await isHidden(page, '#plugUpdateBanner'), false);
  assert.equal(await text(page, '#pubTitle'), 'Quorvel v2.5.0 is available');
  assert.equal(await text(page, '#primaryBtn'), 'Update');
  await screenshot(page, 'installed-update');
  await context.close();
});

test('screenshot: an install in progress', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: status({ state: 'update', pro_latest_version: '2.5.0' }) },
    cmd_check_update: { value: status({ state: 'update', pro_latest_version: '2.5.0' }) },
    cmd_install_or_update: { hold: true },
  });
  await booted(page);
  await page.click('#primaryBtn');
  await waitForHeld(page, 'cmd_install_or_update');
  await emitStep(page, 'runtime', 'running', 'Downloading the Quorvel runtime… 48%');
  await emitStep(page, 'runtime', 'ok', 'Runtime 3.11.9-q2 installed.');
  await emitStep(page, 'install_pro', 'running', 'Copying Quorvel into /Library/OFX/Plugins…');
  await settled(page);
  assert.equal(await text(page, '#primaryBtn'), 'Working…');
  await screenshot(page, 'install-progress');
  await page.click('#viewEulaLink');
  await settled(page);
  assert.equal(await isHidden(page, '#legalModal'), false);
  assert.equal(await text(page, '#modalTitle'), 'End User License Agreement');
  await screenshot(page, 'legal-reader');
  await context.close();
});
