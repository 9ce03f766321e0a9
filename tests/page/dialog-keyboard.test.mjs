// While a dialog is open the keyboard stays in it: Tab and Shift+Tab go round its own controls,
// nothing behind it takes the focus or a key, and closing it, whichever way, gives the focus back
// to the control that opened it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  shareBrowser, openPage, status, callsOf, booted, isHidden,
} from './harness.mjs';

const shared = shareBrowser();

// The focused element by id, or by tag when it has none; `inside` tells whether it lies in `dialog`.
const focused = (page, dialog) => page.evaluate((d) => {
  const element = document.activeElement;
  return { name: element.id || element.tagName, inside: !!element.closest(d) };
}, dialog);

async function tabs(page, dialog, count, key = 'Tab') {
  const seen = [];
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(key);
    const now = await focused(page, dialog);
    assert.ok(now.inside, `${key} ${i + 1} left the dialog for ${now.name}`);
    seen.push(now.name);
  }
  return seen;
}

// Only the open dialog is left out of the inert set.
const inertChildren = (page) => page.evaluate(() =>
  [...document.body.children].filter((e) => !e.inert).map((e) => e.id || e.className || e.tagName));

async function openByKeyboard(page, opener) {
  await page.focus(opener);
  await page.keyboard.press('Enter');
}

// A click that does not focus what it clicks, as a click on a link or a button does on the Mac.
async function openByPlainClick(page, opener) {
  await page.evaluate((o) => {
    document.activeElement?.blur();
    document.querySelector(o).click();
  }, opener);
}

test('report dialog: Tab goes round its controls and never reaches the card behind it', { timeout: 60_000 }, async () => {
  const { page, context, errors } = await openPage(shared.browser, shared.server);
  await booted(page);
  const checks = (await callsOf(page, 'cmd_check_update')).length;

  await openByKeyboard(page, '#reportLink');
  await page.waitForSelector('#reportModal:not(.hidden)');
  assert.equal((await focused(page, '#reportModal')).name, 'reportMsg');
  assert.deepEqual(await inertChildren(page), ['reportModal']);

  // The seventh Tab once landed on "Check for updates" behind the overlay.
  assert.deepEqual(await tabs(page, '#reportModal', 7), [
    'reportEmail', 'reportDiag', 'SUMMARY', 'reportSend', 'reportClose', 'reportMsg', 'reportEmail',
  ]);
  await page.keyboard.press('Enter');
  assert.deepEqual(await tabs(page, '#reportModal', 3, 'Shift+Tab'),
                   ['reportMsg', 'reportClose', 'reportSend']);

  // What the page behind offers cannot take the focus, so Enter and Space there run nothing.
  for (const behind of ['#checkLink', '#primaryBtn', '#checkOmbrineLink', '#viewEulaLink']) {
    await page.evaluate((b) => document.querySelector(b).focus(), behind);
    assert.equal((await focused(page, '#reportModal')).name, 'reportSend', behind);
  }
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Enter');
  await page.keyboard.press('Space');
  await page.waitForTimeout(50);
  assert.equal((await callsOf(page, 'cmd_check_update')).length, checks);
  assert.equal(await isHidden(page, '#legalModal'), true);
  assert.equal(await isHidden(page, '#reportModal'), false);

  // With the focus on no control, Tab and Shift+Tab enter the dialog at either end.
  assert.deepEqual(await tabs(page, '#reportModal', 1), ['reportClose']);
  await page.evaluate(() => document.activeElement.blur());
  assert.deepEqual(await tabs(page, '#reportModal', 1, 'Shift+Tab'), ['reportSend']);

  // The save button, once shown, is the last of them.
  await page.evaluate(() => document.getElementById('reportFallback').classList.remove('hidden'));
  assert.deepEqual(await tabs(page, '#reportModal', 2), ['reportSave', 'reportClose']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('legal reader: its text takes the focus, Tab and Shift+Tab go round, the card stays out', { timeout: 60_000 }, async () => {
  const { page, context, errors } = await openPage(shared.browser, shared.server);
  await booted(page);
  await openByKeyboard(page, '#viewEulaLink');
  await page.waitForSelector('#legalModal:not(.hidden)');
  assert.equal((await focused(page, '#legalModal')).name, 'modalBody');
  assert.deepEqual(await inertChildren(page), ['legalModal']);
  assert.deepEqual(await tabs(page, '#legalModal', 4), ['modalOpenWeb', 'modalClose', 'modalOpenWeb', 'modalClose']);
  assert.deepEqual(await tabs(page, '#legalModal', 2, 'Shift+Tab'), ['modalOpenWeb', 'modalClose']);
  await page.evaluate(() => document.getElementById('reportLink').focus());
  assert.equal((await focused(page, '#legalModal')).name, 'modalClose');
  await page.keyboard.press('Enter');
  assert.equal(await isHidden(page, '#legalModal'), true);
  assert.equal(await isHidden(page, '#reportModal'), true);
  assert.deepEqual(errors, []);
  await context.close();
});

// Each way a dialog closes, after it was opened by the keyboard or by a click that focuses nothing.
const CLOSERS = {
  escape: (page) => page.keyboard.press('Escape'),
  backdrop: (page) => page.mouse.click(5, 5),
  legalX: (page) => page.click('#modalClose'),
  legalXByKeyboard: async (page) => {
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
  },
  reportX: (page) => page.click('#reportClose'),
  reportDone: async (page) => {
    await page.fill('#reportMsg', 'It froze');
    await page.click('#reportSend');
    await page.waitForSelector('#reportDoneView:not(.hidden)');
    await page.click('#reportDone');
  },
  // After a send the focus waits on the done view's Close.
  reportDoneByKeyboard: async (page) => {
    await page.fill('#reportMsg', 'It froze');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#reportDoneView:not(.hidden)');
    assert.equal((await focused(page, '#reportModal')).name, 'reportDone');
    await page.keyboard.press('Enter');
  },
};

const CASES = [
  ['#reportLink', '#reportModal', ['escape', 'backdrop', 'reportX', 'reportDone', 'reportDoneByKeyboard']],
  ['#viewEulaLink', '#legalModal', ['escape', 'backdrop', 'legalX', 'legalXByKeyboard']],
  ['#viewPrivacyLink', '#legalModal', ['escape', 'legalX']],
  ['#gatePrivacyLink', '#legalModal', ['escape', 'backdrop', 'legalX']],
];

test('every way of closing a dialog gives the focus back to the control that opened it', { timeout: 120_000 }, async () => {
  for (const gate of [false, true]) {
    const shown = status({ eula_accepted: !gate });
    const { page, context, errors } = await openPage(shared.browser, shared.server, {
      cmd_status: { value: shown },
      cmd_check_update: { value: shown },
      cmd_report_preview: { value: { include_diagnostics: false } },
      cmd_report_send: { value: { code: 'QV-8SSG' } },
    });
    await booted(page);
    for (const [opener, dialog, closers] of CASES) {
      if ((opener === '#gatePrivacyLink') !== gate) continue;
      for (const closer of closers) {
        for (const open of [openByKeyboard, openByPlainClick]) {
          const what = `${opener} by ${open.name}, closed by ${closer}`;
          await open(page, opener);
          await page.waitForSelector(`${dialog}:not(.hidden)`);
          await CLOSERS[closer](page);
          await page.waitForSelector(`${dialog}.hidden`, { state: 'attached' });
          assert.equal((await focused(page, 'body')).name, opener.slice(1), what);
          assert.equal((await inertChildren(page)).length,
                       await page.evaluate(() => document.body.children.length), what);
        }
      }
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
});

// Chromium moves the focus off a control that is no longer shown at its next frame; WebKitGTK
// leaves it there and sends it what the user types. Read at once, before any frame, the focus is
// on no control inside the closed dialog.
test('a dialog opened at start leaves the focus on nothing when it closes', { timeout: 60_000 }, async () => {
  const { page, context, errors } = await openPage(shared.browser, shared.server, {
    cmd_launch_flags: { value: { report: true } },
    cmd_report_preview: { value: { include_diagnostics: false } },
  });
  await page.waitForSelector('#reportModal:not(.hidden)');
  assert.equal((await focused(page, '#reportModal')).name, 'reportMsg');
  const closed = await page.evaluate(() => {
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    return [document.getElementById('reportModal').classList.contains('hidden'), document.activeElement.tagName];
  });
  assert.deepEqual(closed, [true, 'BODY']);
  assert.deepEqual(await page.evaluate(() => [...document.body.children].filter((e) => e.inert)), []);
  assert.deepEqual(errors, []);
  await context.close();
});

// Presses a key as a script event on the focused element: how WebKitGTK names a key is beyond what
// Chromium sends. Answers whether the page took the key's own action away.
const dispatchKey = (page, init) => page.evaluate((i) => {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...i });
  (document.activeElement || document.body).dispatchEvent(event);
  return event.defaultPrevented;
}, init);

// WebKitGTK names the key of Shift+Tab "Unidentified" (its code is "Tab"): the first control's
// Shift+Tab left the page for a stop that showed nothing. A click on what takes no focus (the
// title, the list of what a report holds) leaves the focus on the body; Tab and Shift+Tab go on
// from the place clicked, to the controls next to it.
test('Shift+Tab as WebKitGTK names it goes round, and Tab goes on from the last click', { timeout: 60_000 }, async () => {
  const { page, context, errors } = await openPage(shared.browser, shared.server, {
    cmd_report_preview: {
      value: {
        include_diagnostics: false,
        always_sent: [{ name: 'message', what: 'What you typed' }],
        never_sent: ['Your footage'],
        notes: ['Logs can contain file names.'],
      },
    },
  });
  await booted(page);
  await openByKeyboard(page, '#reportLink');
  await page.waitForSelector('#reportModal:not(.hidden)');

  await page.focus('#reportClose');
  const gtkShiftTab = { key: 'Unidentified', code: 'Tab', shiftKey: true };
  assert.equal(await dispatchKey(page, gtkShiftTab), true);
  assert.equal((await focused(page, '#reportModal')).name, 'reportSend');
  assert.equal(await dispatchKey(page, { key: 'Tab', code: 'Tab' }), true);
  assert.equal((await focused(page, '#reportModal')).name, 'reportClose');

  const afterClick = async (target, key) => {
    await page.click(target);
    assert.equal((await focused(page, 'body')).name, 'BODY', `a click on ${target} focused something`);
    return tabs(page, '#reportModal', 1, key);
  };
  assert.deepEqual(await afterClick('#reportModal .modal-title', 'Shift+Tab'), ['reportSend']);
  assert.deepEqual(await afterClick('#reportModal .modal-title', 'Tab'), ['reportClose']);

  await page.click('#reportDetails summary');
  await page.waitForSelector('#reportIncluded h4');
  assert.deepEqual(await afterClick('#reportIncluded h4', 'Tab'), ['reportSend']);
  assert.deepEqual(await afterClick('#reportIncluded h4', 'Shift+Tab'), ['SUMMARY']);
  await page.keyboard.press('Escape');

  await openByKeyboard(page, '#viewEulaLink');
  await page.waitForSelector('#legalModal:not(.hidden)');
  await page.focus('#modalClose');
  assert.equal(await dispatchKey(page, gtkShiftTab), true);
  assert.equal((await focused(page, '#legalModal')).name, 'modalOpenWeb');
  await page.click('#modalTitle');
  assert.deepEqual(await tabs(page, '#legalModal', 1, 'Shift+Tab'), ['modalOpenWeb']);
  await page.click('#modalTitle');
  assert.deepEqual(await tabs(page, '#legalModal', 1), ['modalClose']);
  assert.deepEqual(errors, []);
  await context.close();
});

// The window holds only the page: with no dialog open, Tab after the last control ("Report a
// problem") left the page for a stop that showed no focus at all. Tab and Shift+Tab go round the
// card's controls, whichever of them the card shows, and a click on the card's text is where Tab
// goes on from.
test('with no dialog open, Tab and Shift+Tab go round the card and never leave the page', { timeout: 60_000 }, async () => {
  const cards = [
    { name: 'installed', shown: status(),
      stops: ['primaryBtn', 'checkLink', 'checkOmbrineLink', 'viewEulaLink', 'viewPrivacyLink', 'reportLink'] },
    { name: 'an update with its banner', shown: status({ state: 'update', pro_latest_version: '2.5.0' }),
      stops: ['pubLater', 'pubNow', 'primaryBtn', 'checkLink', 'checkOmbrineLink', 'viewEulaLink',
              'viewPrivacyLink', 'reportLink'] },
    { name: 'the agreement gate', shown: status({ eula_accepted: false }),
      stops: ['eulaScroll', 'agreeChk', 'gatePrivacyLink', 'viewEulaLink', 'viewPrivacyLink', 'reportLink'] },
  ];
  for (const { name, shown, stops } of cards) {
    const { page, context, errors } = await openPage(shared.browser, shared.server, {
      cmd_status: { value: shown },
      cmd_check_update: { value: shown },
    });
    await booted(page);
    await page.waitForFunction(() => !busy);
    const n = stops.length;
    assert.deepEqual(await tabs(page, 'body', n + 2), [...stops, ...stops.slice(0, 2)], name);
    await page.focus(`#${stops[0]}`);
    assert.deepEqual(await tabs(page, 'body', 2, 'Shift+Tab'), [stops[n - 1], stops[n - 2]], name);
    // As WebKitGTK names Shift+Tab, from the first control.
    await page.focus(`#${stops[0]}`);
    assert.equal(await dispatchKey(page, { key: 'Unidentified', code: 'Tab', shiftKey: true }), true, name);
    assert.equal((await focused(page, 'body')).name, stops[n - 1], name);
    // A click on the status line, above every control, takes no focus: Tab goes on to the first
    // control after it, Shift+Tab, with none before it, round to the last.
    await page.click('#statusLabel');
    assert.deepEqual(await tabs(page, 'body', 1), [stops[0]], name);
    await page.click('#statusLabel');
    assert.deepEqual(await tabs(page, 'body', 1, 'Shift+Tab'), [stops[n - 1]], name);
    assert.deepEqual(errors, [], name);
    await context.close();
  }
});
