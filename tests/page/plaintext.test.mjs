import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  shareBrowser, openPage, LEGAL, status, waitForCommand, waitForHeld, booted,
  emitStep, settle, text,
} from './harness.mjs';

const shared = shareBrowser();

const PROBE = '<img src=x onerror="window.__pwned=1">';
const tagged = (where) => `${where}${PROBE}`;

async function assertNoMarkupMade(page) {
  await page.waitForTimeout(100);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
}

test('every native text of the card, banners, list and steps is set as plain text', { timeout: 60_000 }, async () => {
  const hostile = status({
    state: 'update',
    message: tagged('message'),
    pro_version: tagged('pro'),
    pro_latest_version: tagged('latest'),
    app_version: tagged('app'),
    runtime_version: tagged('runtime'),
  });
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_legal: { value: { ...LEGAL, eula_version: tagged('eulav'), eula_date: tagged('date') } },
    cmd_status: { value: hostile },
    cmd_check_update: { value: hostile },
    cmd_check_manager_update: { value: { version: tagged('mgr'), current_version: tagged('cur') } },
    cmd_install_or_update: { hold: true },
  });
  await booted(page);
  await page.waitForFunction(() => !document.getElementById('mgrUpdateBanner').classList.contains('hidden'));

  const expected = [
    ['#statusLabel', tagged('message')],
    ['#versionBadge', `update → v${tagged('latest')}`],
    ['#slate', `v${tagged('app')} · beta`],
    ['#pubTitle', `Quorvel v${tagged('latest')} is available`],
    ['#mubTitle', `Plugin Manager update available: v${tagged('mgr')}`],
    ['#legalMeta', `EULA v${tagged('eulav')} · ${tagged('date')}`],
    ['#eulaVersionBadge', `EULA v${tagged('eulav')}`],
    ['#plugins .plugin-row:nth-child(1) .plugin-ver', `v${tagged('pro')}`],
    ['#plugins .plugin-row:nth-child(2) .plugin-ver', `v${tagged('runtime')}`],
  ];
  for (const [selector, value] of expected) assert.equal(await text(page, selector), value, selector);
  assert.ok((await text(page, '#pubSub')).includes(tagged('pro')));
  assert.ok((await text(page, '#mubSub')).includes(tagged('cur')));

  await page.click('#primaryBtn');
  await waitForHeld(page, 'cmd_install_or_update');
  for (const stat of ['running', 'ok', 'skip', 'error']) {
    await emitStep(page, 'runtime', stat, tagged(stat));
    assert.equal(await text(page, '#message'), tagged(stat));
  }
  await settle(page, 'cmd_install_or_update', { reject: tagged('refusal') });
  await page.waitForFunction(() => !busy);
  assert.equal(await text(page, '#message'), tagged('refusal'));
  await assertNoMarkupMade(page);
  await context.close();
});

const ombrineCases = [
  ['needs set-up', { value: { state: 'needs_setup', summary: tagged('summary'), detail: tagged('detail'),
                              python: null, runtime: false, fix: 'runtime', note: null } },
   tagged('summary'), tagged('detail')],
  ['ready with a note', { value: { state: 'ready', summary: '', detail: '', python: null,
                                   runtime: true, fix: 'none', note: tagged('note') } },
   'Ombrine ready', tagged('note')],
  ['ready with python', { value: { state: 'ready', summary: '', detail: '', python: tagged('py'),
                                   runtime: true, fix: 'none', note: null } },
   'Ombrine ready', `Ombrine will use ${tagged('py')}.`],
  ['a rejection', { reject: tagged('rejected') }, 'Ombrine needs setup', tagged('rejected')],
];

for (const [name, answer, title, detail] of ombrineCases) {
  test(`the Ombrine panel shows ${name} as plain text`, { timeout: 60_000 }, async () => {
    const { page, context } = await openPage(shared.browser, shared.server, { cmd_check_ombrine: answer });
    await booted(page);
    await page.click('#checkOmbrineLink');
    await page.waitForFunction(() => !ombrineRunning);
    assert.equal(await text(page, '#ombrineTitle'), title);
    assert.equal(await text(page, '#ombrineDetail'), detail);
    await assertNoMarkupMade(page);
    await context.close();
  });
}

test('rejection texts of the other actions are set as plain text', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_check_update: [{ value: status() }, { reject: tagged('check') }],
    cmd_open_external: { reject: tagged('open') },
    cmd_check_ombrine: { value: { state: 'needs_setup', fix: 'none' } },
  });
  await booted(page);
  await page.click('#checkLink');
  await waitForCommand(page, 'cmd_check_update', 2);
  await page.waitForFunction(() => !busy);
  assert.equal(await text(page, '#message'), tagged('check'));
  await page.click('#checkOmbrineLink');
  await page.waitForFunction(() => !ombrineRunning);
  await page.click('#ombrineHelp');
  await page.waitForFunction((t) => document.getElementById('message').textContent === t, tagged('open'));
  await assertNoMarkupMade(page);
  await context.close();
});
