import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  shareBrowser, openPage, status, commands, callsOf, setAnswer, settle,
  waitForCommand, waitForHeld, booted, text, classes, isHidden,
} from './harness.mjs';

const shared = shareBrowser();

async function pluginRows(page) {
  return page.$$eval('#plugins .plugin-row', (rows) => rows.map((r) =>
    [r.querySelector('.plugin-name').textContent, r.querySelector('.plugin-ver').textContent]));
}

// Each status is the answer of both cmd_status and the boot check, so the card ends on it.
const cardStates = [
  {
    name: 'installed',
    status: status(),
    dot: 'dot ok', badge: 'v2.4.0', button: 'Check for updates', runs: 'cmd_check_update',
    rows: [['Quorvel', 'v2.4.0'], ['Ombrine runtime', 'v3.11.9-q2']], banner: false,
  },
  {
    name: 'update with a latest version',
    status: status({ state: 'update', pro_latest_version: '2.5.0', latest_version: '1.9.0' }),
    dot: 'dot warn', badge: 'update → v2.5.0', button: 'Update', runs: 'cmd_install_or_update',
    banner: 'Quorvel v2.5.0 is available',
    bannerSub: 'You\'re on v2.4.0. Quit DaVinci Resolve, then click "Update now".',
  },
  {
    name: 'update without any latest version',
    status: status({ state: 'update' }),
    dot: 'dot warn', badge: 'update available', button: 'Update', runs: 'cmd_install_or_update',
    banner: 'A Quorvel update is available',
  },
  {
    name: 'action needed for the runtime',
    status: status({ state: 'action_needed', runtime_needed: true, runtime_version: null }),
    dot: 'dot warn', badge: 'v2.4.0', button: 'Finish setup', runs: 'cmd_install_runtime',
    rows: [['Quorvel', 'v2.4.0'], ['Ombrine runtime', 'not installed']], banner: false,
  },
  {
    name: 'action needed without a runtime need',
    status: status({ state: 'action_needed' }),
    dot: 'dot warn', badge: 'v2.4.0', button: 'Finish setup', runs: 'cmd_install_or_update',
    banner: false,
  },
  {
    name: 'a fresh machine',
    status: status({ pro_version: null, runtime_version: null,
                     message: 'Quorvel isn\'t installed yet. Click "Check for updates" to get it.' }),
    // Nothing installed is no success.
    dot: 'dot warn', badge: 'app v0.1.24', button: 'Check for updates', runs: 'cmd_check_update',
    rows: [], banner: false,
  },
  {
    name: 'both plug-in versions set',
    status: status({ plugin_version: '1.8.0', pro_version: '2.4.0', runtime_version: null,
                     runtime_message: 'the download failed' }),
    dot: 'dot ok', badge: 'v2.4.0', button: 'Check for updates', runs: 'cmd_check_update',
    rows: [['Quorvel', 'v2.4.0'], ['Ombrine runtime', 'not installed']], banner: false,
  },
  {
    name: 'only the plain plug-in',
    status: status({ plugin_version: '1.8.0', pro_version: '', runtime_version: null }),
    dot: 'dot ok', badge: 'v1.8.0', button: 'Check for updates', runs: 'cmd_check_update',
    rows: [['Quorvel', 'v1.8.0']], banner: false,
  },
  {
    name: 'update behind the agreement gate',
    status: status({ state: 'update', pro_latest_version: '2.5.0', eula_accepted: false }),
    dot: 'dot warn', badge: 'v2.4.0', button: 'Accept & Continue', runs: null, banner: false,
    gate: true,
  },
];

for (const c of cardStates) {
  test(`card state: ${c.name}`, { timeout: 60_000 }, async () => {
    const { page, context } = await openPage(shared.browser, shared.server, {
      cmd_status: { value: c.status },
      cmd_check_update: [{ value: c.status }, { hold: true }],
      cmd_install_or_update: { hold: true },
      cmd_install_runtime: { hold: true },
    });
    await booted(page);
    await page.waitForTimeout(30);
    assert.equal(await classes(page, '#dot'), c.dot);
    assert.equal(await text(page, '#versionBadge'), c.badge);
    assert.equal(await text(page, '#primaryBtn'), c.button);
    assert.equal(await isHidden(page, '#eulaGate'), !c.gate);
    assert.equal(await isHidden(page, '.links'), !!c.gate);
    if (c.rows) {
      assert.deepEqual(await pluginRows(page), c.rows);
      assert.equal(await isHidden(page, '#plugins'), c.rows.length === 0);
    }
    assert.equal(await isHidden(page, '#plugUpdateBanner'), !c.banner);
    if (c.banner) assert.equal(await text(page, '#pubTitle'), c.banner);
    if (c.bannerSub) assert.equal(await text(page, '#pubSub'), c.bannerSub);

    if (c.runs) {
      const before = (await commands(page)).length;
      await page.click('#primaryBtn');
      await waitForCommand(page, c.runs, c.runs === 'cmd_check_update' ? 2 : 1);
      assert.equal((await commands(page))[before], c.runs);
    } else {
      assert.equal(await page.locator('#primaryBtn').isDisabled(), true);
    }
    await context.close();
  });
}

test('the gate: the box unlocks the button, acceptance draws the accepted card', { timeout: 60_000 }, async () => {
  const gated = status({ eula_accepted: false });
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: gated },
    cmd_check_update: { value: gated },
    cmd_accept_eula: { value: status() },
  });
  await booted(page);
  const button = page.locator('#primaryBtn');
  assert.equal(await text(page, '#eulaVersionBadge'), 'EULA v1.0');
  assert.equal(await page.locator('#eulaScroll h1').textContent(),
               'Quorvel End User License Agreement');
  assert.equal(await button.isDisabled(), true);
  await page.check('#agreeChk');
  assert.equal(await button.isEnabled(), true);
  await page.uncheck('#agreeChk');
  assert.equal(await button.isDisabled(), true);
  assert.equal((await callsOf(page, 'cmd_accept_eula')).length, 0);

  // The action itself refuses an unticked box.
  await page.evaluate(() => doAcceptEula());
  assert.equal(await text(page, '#message'), 'Tick the box to accept the EULA.');
  assert.equal(await classes(page, '#message'), 'err message');
  assert.equal((await callsOf(page, 'cmd_accept_eula')).length, 0);

  await page.check('#agreeChk');
  await page.click('#primaryBtn');
  await page.waitForFunction(() => document.getElementById('eulaGate').classList.contains('hidden'));
  assert.equal(await text(page, '#message'), '');
  assert.equal(await text(page, '#primaryBtn'), 'Check for updates');
  assert.equal(await isHidden(page, '.links'), false);
  assert.equal(await classes(page, '#dot'), 'dot ok');
  assert.deepEqual((await callsOf(page, 'cmd_accept_eula')).map((c) => c.args), [{}]);
  await context.close();
});

// The start-up check may answer while the acceptance is being saved: it is not drawn then, but
// what it found is what the accepted card shows.
test('the gate: an offer found during the acceptance is the first accepted card', { timeout: 60_000 }, async () => {
  const fresh = { pro_version: null, runtime_version: null, message: 'Quorvel isn\'t installed yet.' };
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: status({ ...fresh, eula_accepted: false }) },
    cmd_check_update: { hold: true },
    cmd_accept_eula: { hold: true },
  });
  await waitForHeld(page, 'cmd_check_update');
  await page.check('#agreeChk');
  await page.click('#primaryBtn');
  await waitForHeld(page, 'cmd_accept_eula');
  const offer = {
    ...fresh, state: 'update', message: 'Update available: Quorvel 2.0.0.',
    pro_latest_version: '2.0.0', runtime_needed: true,
  };
  await settle(page, 'cmd_check_update', { value: status({ ...offer, eula_accepted: false }) });
  assert.equal(await text(page, '#primaryBtn'), 'Saving…');
  await settle(page, 'cmd_accept_eula', { value: status(fresh) });
  await page.waitForFunction(() => document.getElementById('eulaGate').classList.contains('hidden'));
  assert.equal(await text(page, '#statusLabel'), 'Update available: Quorvel 2.0.0.');
  assert.equal(await text(page, '#primaryBtn'), 'Update');
  assert.equal(await classes(page, '#dot'), 'dot warn');
  assert.equal(await isHidden(page, '#plugUpdateBanner'), false);
  assert.deepEqual(await pluginRows(page), [['Ombrine runtime', 'not installed']]);
  await context.close();
});

test('the gate: a refused acceptance keeps the gate, the tick and a usable button', { timeout: 60_000 }, async () => {
  const gated = status({ eula_accepted: false });
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: gated },
    cmd_check_update: { value: gated },
    cmd_accept_eula: { hold: true },
  });
  await booted(page);
  await page.check('#agreeChk');
  await page.click('#primaryBtn');
  await waitForHeld(page, 'cmd_accept_eula');
  assert.equal(await text(page, '#primaryBtn'), 'Saving…');
  assert.equal(await page.locator('#primaryBtn').isDisabled(), true);
  await settle(page, 'cmd_accept_eula', { reject: 'Could not save acceptance: No space left on device' });
  await page.waitForFunction(() => document.getElementById('message').textContent !== '');
  assert.equal(await text(page, '#message'), 'Could not save acceptance: No space left on device');
  assert.equal(await classes(page, '#message'), 'err message');
  assert.equal(await isHidden(page, '#eulaGate'), false);
  assert.equal(await page.isChecked('#agreeChk'), true);
  assert.equal(await text(page, '#primaryBtn'), 'Accept & Continue');
  assert.equal(await page.locator('#primaryBtn').isEnabled(), true);
  await context.close();
});

test('a refused update check puts the button back as it was', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_check_update: [{ value: status() }, { hold: true }],
  });
  await booted(page);
  await page.click('#primaryBtn');
  await waitForHeld(page, 'cmd_check_update');
  assert.equal(await text(page, '#primaryBtn'), 'Checking…');
  await settle(page, 'cmd_check_update', { reject: 'The update server could not be reached.' });
  await page.waitForFunction(() => !document.getElementById('primaryBtn').disabled);
  assert.equal(await text(page, '#primaryBtn'), 'Check for updates');
  assert.equal(await text(page, '#message'), 'The update server could not be reached.');
  assert.equal(await classes(page, '#message'), 'err message');

  await setAnswer(page, 'cmd_check_update', { value: status() });
  await page.click('#checkLink');
  await page.waitForFunction(() => document.getElementById('message').className === 'message ok');
  assert.equal(await text(page, '#message'), 'You’re on the latest version.');
  await context.close();
});
