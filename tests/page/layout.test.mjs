import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shareBrowser, openPage, booted } from './harness.mjs';

const shared = shareBrowser();

const box = (page, selector) => page.locator(selector).evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
});

const sizes = [
  { width: 920, height: 780, card: 560 },
  { width: 820, height: 700, card: 560 },
  { width: 640, height: 700, card: 480 },
];

for (const { width, height, card } of sizes) {
  test(`at ${width} × ${height} the card is ${card} px wide and clear of the sprocket strips`,
       { timeout: 60_000 }, async () => {
    const { page, context } = await openPage(shared.browser, shared.server, {}, { viewport: { width, height } });
    await booted(page);
    const viewportWidth = await page.evaluate(() => document.documentElement.clientWidth);
    const c = await box(page, '.card');
    assert.ok(Math.abs(c.width - Math.min(card, width - 160)) <= 16, `card ${c.width}`);
    assert.ok(c.left >= 80 - 0.5 && viewportWidth - c.right >= 80 - 16, `edges ${c.left}, ${c.right}`);
    assert.equal(c.top, 40);
    assert.equal((await box(page, '.sprockets.left')).width, 34);

    // A window shorter than the card scrolls; the strips stay fixed and the button is reachable.
    await page.locator('#primaryBtn').scrollIntoViewIfNeeded();
    const button = await box(page, '#primaryBtn');
    assert.ok(button.bottom <= height, `button at ${button.bottom}`);
    assert.equal((await box(page, '.sprockets.right')).top, 0);
    await context.close();
  });
}

test('the empty message line keeps its height and a long path wraps inside the panel',
     { timeout: 60_000 }, async () => {
  const longPath = `/Users/someone/${'VeryLongFolderName'.repeat(12)}/python3`;
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_check_ombrine: { value: { state: 'ready', summary: '', detail: '', python: longPath,
                                  runtime: true, fix: 'none', note: null } },
  });
  await booted(page);
  const empty = await box(page, '#message');
  assert.ok(empty.height >= 18);
  await page.evaluate(() => setMessage('Something to say.', 'ok'));
  assert.equal((await box(page, '#message')).height, empty.height);

  const cardBefore = await box(page, '.card');
  await page.click('#checkOmbrineLink');
  await page.waitForFunction(() => document.getElementById('ombrineTitle').textContent === 'Ombrine ready');
  assert.equal((await box(page, '.card')).width, cardBefore.width);
  const panel = await box(page, '#ombrineBox');
  assert.ok(panel.right <= cardBefore.right);
  await context.close();
});

// Where each line of an element's text starts: the indexes at which the rendered line changes.
const lineStarts = (page, selector) => page.locator(selector).evaluate((element) => {
  const node = element.firstChild;
  const range = document.createRange();
  const starts = [];
  let lastTop = null;
  for (let i = 0; i < node.length; i++) {
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    const rect = range.getClientRects()[0];
    if (!rect) continue;
    if (lastTop !== null && rect.top > lastTop + 1) starts.push(i);
    lastTop = rect.top;
  }
  return { text: node.data, starts };
});

test('the Ombrine panel wraps its sentences between words', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_check_ombrine: { hold: true },
  }, { viewport: { width: 640, height: 700 } });
  await booted(page);
  await page.click('#checkOmbrineLink');
  await page.waitForFunction(() => document.getElementById('ombrineTitle').textContent === 'Checking Ombrine…');
  const { text, starts } = await lineStarts(page, '#ombrineDetail');
  assert.ok(starts.length >= 1, `the detail should wrap at this width: ${text}`);
  for (const at of starts) {
    assert.equal(text[at - 1], ' ', `a line starts inside a word: "${text.slice(0, at)}|${text.slice(at)}"`);
  }
  await context.close();
});

// Both dialogs' scroll boxes and the agreement box scroll with dark scroll bars; the form controls
// inside the report dialog keep the scheme of the card's own checkbox, which the dark one would
// draw grey instead of white when unticked.
test('the scroll boxes are dark and the report dialog\'s controls look as the card\'s', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server);
  await booted(page);
  const schemes = await page.evaluate(() => Object.fromEntries(
    ['#eulaScroll', '#modalBody', '#reportModal .report-body', '#agreeChk', '#reportMsg',
     '#reportEmail', '#reportDiag']
      .map((selector) => [selector, getComputedStyle(document.querySelector(selector)).colorScheme])));
  assert.deepEqual(schemes, {
    '#eulaScroll': 'dark',
    '#modalBody': 'dark',
    '#reportModal .report-body': 'dark',
    '#agreeChk': 'normal',
    '#reportMsg': 'normal',
    '#reportEmail': 'normal',
    '#reportDiag': 'normal',
  });
  await context.close();
});
