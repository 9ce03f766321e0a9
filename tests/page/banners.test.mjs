import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  shareBrowser, openPage, status, callsOf, setAnswer, settle, waitForCommand,
  waitForHeld, booted, text, classes, isHidden,
} from './harness.mjs';

const shared = shareBrowser();

const PERIODIC_CHECK_MS = 4 * 60 * 60 * 1000;
const NEWER = { version: '0.1.25', current_version: '0.1.24', release_notes: 'Fixes.' };

test('manager banner: shown by a check, hidden by Later, shown again by the next check', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(
    shared.browser, shared.server, { cmd_check_manager_update: { value: NEWER } }, { clock: true });
  await booted(page);
  await page.waitForFunction(() => !document.getElementById('mgrUpdateBanner').classList.contains('hidden'));
  assert.equal(await text(page, '#mubTitle'), 'Plugin Manager update available: v0.1.25');
  assert.equal(await text(page, '#mubSub'),
               'You\'re on v0.1.24. Click "Update now" to install and relaunch.');
  await page.click('#mubLater');
  assert.equal(await isHidden(page, '#mgrUpdateBanner'), true);

  await page.clock.runFor(PERIODIC_CHECK_MS);
  await waitForCommand(page, 'cmd_check_manager_update', 2);
  await page.waitForFunction(() => !document.getElementById('mgrUpdateBanner').classList.contains('hidden'));

  // A later check that finds nothing leaves the shown banner alone.
  await setAnswer(page, 'cmd_check_manager_update', { value: null });
  await page.clock.runFor(PERIODIC_CHECK_MS);
  await waitForCommand(page, 'cmd_check_manager_update', 3);
  await page.waitForTimeout(30);
  assert.equal(await isHidden(page, '#mgrUpdateBanner'), false);
  await context.close();
});

test('manager banner: Update now installs, and a refusal makes the button usable again', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_check_manager_update: { value: NEWER },
    cmd_install_manager_update: { hold: true },
  });
  await booted(page);
  await page.waitForFunction(() => !document.getElementById('mgrUpdateBanner').classList.contains('hidden'));
  await page.click('#mubNow');
  await waitForHeld(page, 'cmd_install_manager_update');
  assert.equal(await text(page, '#mubNow'), 'Updating…');
  assert.equal(await page.locator('#mubNow').isDisabled(), true);
  await page.evaluate(() => { doManagerUpdateNow(); });
  assert.equal((await callsOf(page, 'cmd_install_manager_update')).length, 1);

  await settle(page, 'cmd_install_manager_update', { reject: 'No newer version is available.' });
  await page.waitForFunction(() => !document.getElementById('mubNow').disabled);
  assert.equal(await text(page, '#mubNow'), 'Update now');
  assert.equal(await text(page, '#message'), 'Update failed: No newer version is available.');
  assert.equal(await classes(page, '#message'), 'err message');
  await context.close();
});

test('manager banner: Update now does nothing while an install runs', { timeout: 60_000 }, async () => {
  const update = status({ state: 'update', pro_latest_version: '2.5.0' });
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: update },
    cmd_check_update: { value: update },
    cmd_check_manager_update: { value: NEWER },
    cmd_install_or_update: { hold: true },
  });
  await booted(page);
  await page.waitForFunction(() => !document.getElementById('mgrUpdateBanner').classList.contains('hidden'));
  await page.click('#primaryBtn');
  await waitForHeld(page, 'cmd_install_or_update');
  await page.evaluate(() => {
    document.getElementById('mubNow').disabled = false;
    document.getElementById('mubNow').click();
  });
  assert.equal((await callsOf(page, 'cmd_install_manager_update')).length, 0);
  assert.equal(await text(page, '#mubNow'), 'Update now');

  await settle(page, 'cmd_install_or_update', { value: update });
  await page.waitForFunction(() => !document.getElementById('mubNow').disabled);
  await page.click('#mubNow');
  await waitForCommand(page, 'cmd_install_manager_update');
  await context.close();
});

test('manager banner: while Update now runs, the card and the plug-in banner wait', { timeout: 60_000 }, async () => {
  const update = status({ state: 'update', pro_latest_version: '2.5.0' });
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: update },
    cmd_check_update: { value: update },
    cmd_check_manager_update: { value: NEWER },
    cmd_install_manager_update: { hold: true },
  });
  await booted(page);
  await page.waitForFunction(() => !document.getElementById('mgrUpdateBanner').classList.contains('hidden'));
  assert.equal(await isHidden(page, '#plugUpdateBanner'), false);
  await page.click('#mubNow');
  await waitForHeld(page, 'cmd_install_manager_update');
  assert.equal(await page.locator('#primaryBtn').isDisabled(), true);
  assert.equal(await page.locator('#pubNow').isDisabled(), true);
  await page.evaluate(() => { doInstallOrUpdate(); });
  assert.equal((await callsOf(page, 'cmd_install_or_update')).length, 0);

  await settle(page, 'cmd_install_manager_update', { reject: 'No newer version is available.' });
  await page.waitForFunction(() => !document.getElementById('primaryBtn').disabled);
  assert.equal(await page.locator('#pubNow').isDisabled(), false);
  await context.close();
});

test('plug-in banner: Later is remembered for that version only', { timeout: 60_000 }, async () => {
  const on = (latest) => status({ state: 'update', pro_latest_version: latest });
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: on('2.5.0') },
    cmd_check_update: [{ value: on('2.5.0') }, { value: on('2.5.0') }, { value: on('2.6.0') },
                       { value: on(null) }, { value: on(null) }],
    cmd_install_or_update: { hold: true },
  });
  await booted(page);
  await page.waitForTimeout(30);
  assert.equal(await isHidden(page, '#plugUpdateBanner'), false);
  await page.click('#pubLater');
  assert.equal(await isHidden(page, '#plugUpdateBanner'), true);

  const expectations = [
    ['2.5.0 again', true, null],
    ['2.6.0', false, 'Quorvel v2.6.0 is available'],
    ['no version', false, 'A Quorvel update is available'],
  ];
  for (const [name, hidden, title] of expectations) {
    await page.evaluate(() => { doCheckUpdate(); });
    await page.waitForFunction(() => !busy);
    assert.equal(await isHidden(page, '#plugUpdateBanner'), hidden, name);
    if (title) assert.equal(await text(page, '#pubTitle'), title, name);
  }
  await page.click('#pubLater');
  await page.evaluate(() => { doCheckUpdate(); });
  await page.waitForFunction(() => !busy);
  assert.equal(await isHidden(page, '#plugUpdateBanner'), true, 'empty latest dismissed');

  // The banner's button runs the install.
  await page.evaluate(() => { pluginBannerDismissed = null; render(current); });
  await page.click('#pubNow');
  await waitForCommand(page, 'cmd_install_or_update');
  await context.close();
});

test('plug-in banner: without an installed plug-in the sub-line names no version', { timeout: 60_000 }, async () => {
  const update = status({ state: 'update', pro_version: null, latest_version: '1.2.0' });
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: update }, cmd_check_update: { value: update },
  });
  await booted(page);
  await page.waitForTimeout(30);
  assert.equal(await text(page, '#pubTitle'), 'Quorvel v1.2.0 is available');
  assert.equal(await text(page, '#pubSub'), 'Quit DaVinci Resolve, then click "Update now".');
  await context.close();
});
