import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  shareBrowser, openPage, LEGAL, status, callsOf, waitForCommand, booted, text, isHidden,
} from './harness.mjs';

const shared = shareBrowser();

const rendering = [
  ['# Title', '<h1>Title</h1>'],
  ['### Section', '<h2>Section</h2>'],
  ['###### Six', '<h2>Six</h2>'],
  ['####### Seven', '<p>####### Seven</p>'],
  ['#NoSpace', '<p>#NoSpace</p>'],
  ['---   ', '<hr>'],
  ['-----', '<hr>'],
  [' ---', '<p> ---</p>'],
  ['one\ntwo\n\nthree', '<p>one<br>two</p><p>three</p>'],
  ['one\r\ntwo\r\n', '<p>one<br>two</p>'],
  ['  indented', '<p>  indented</p>'],
  ['> Draft note\n>Second', '<p class="draft-note">Draft note</p><p class="draft-note">Second</p>'],
  ['para\n> note\nafter', '<p>para</p><p class="draft-note">note</p><p>after</p>'],
  ['<b>Tom & Jerry</b>', '<p>&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;</p>'],
  ['**bold** and *plain* and **a** **b**',
   '<p><strong>bold</strong> and *plain* and <strong>a</strong> <strong>b</strong></p>'],
  ['[site](https://quorvel.com/a?b=1&c=2)',
   '<p><a href="https://quorvel.com/a?b=1&amp;c=2" data-ext="1">site</a></p>'],
  ['[**Bold label**](http://h.example)',
   '<p><a href="http://h.example" data-ext="1"><strong>Bold label</strong></a></p>'],
  ['[mail us](mailto:a@b.example)', '<p>mail us</p>'],
  ['[run](javascript:alert(1))', '<p>run)</p>'],
  ['[COMPANY LEGAL NAME] and [x] (y)', '<p>[COMPANY LEGAL NAME] and [x] (y)</p>'],
  ['- item\n* other', '<p>- item<br>* other</p>'],
  ['it\'s "quoted"', '<p>it&#39;s &quot;quoted&quot;</p>'],
  ['', ''],
];

test('the Markdown subset renders each form as written', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server);
  await booted(page);
  for (const [source, html] of rendering) {
    assert.equal(await page.evaluate((s) => renderMarkdown(s), source), html, JSON.stringify(source));
  }
  assert.equal(await page.evaluate(() => renderMarkdown(null)), '');
  assert.equal(await page.evaluate(() => renderMarkdown(undefined)), '');
  await context.close();
});

// Hostile link addresses: none may add an attribute to what the reader shows.
const PROBES = [
  '[quote](https://e.example/"onmouseover="window.__pwned=1"x)',
  "[single](https://e.example/'onclick='window.__pwned=2'x)",
  '[a](http://x.example/[q](zz) more)',
  '[z](http://e.example onclick=window.__pwned=3 x)',
  '[b](x"onclick="window.__pwned=4)',
  '**[c](https://e.example/**"onfocus="window.__pwned=5"**)',
].join('\n');

test('a quote inside a link address cannot add attributes', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_legal: { value: { ...LEGAL, privacy_text: PROBES, eula_text: PROBES } },
  });
  await booted(page);
  await page.click('#viewPrivacyLink');
  for (const root of ['#modalBody', '#eulaScroll']) {
    const attributes = await page.$$eval(`${root} *`, (els) =>
      els.map((e) => [e.tagName, ...e.getAttributeNames()].join(' ')));
    for (const entry of attributes) {
      assert.match(entry, /^(P|BR|STRONG|A href data-ext|H1|H2|HR)$/, `${root}: ${entry}`);
    }
  }
  await page.$$eval('#modalBody a', (anchors) => anchors.forEach((a) => {
    for (const type of ['mouseover', 'focus']) a.dispatchEvent(new Event(type));
  }));
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const hrefs = await page.$$eval('#modalBody a', (as) => as.map((a) => a.getAttribute('href')));
  assert.ok(hrefs.includes('https://e.example/"onmouseover="window.__pwned=1"x'), hrefs.join('\n'));
  await context.close();
});

test('the reader: each document, its hosted copy, and every way to close it', { timeout: 60_000 }, async () => {
  const { page, context } = await openPage(shared.browser, shared.server);
  await booted(page);
  assert.equal(await isHidden(page, '#legalModal'), true);

  await page.click('#viewEulaLink');
  assert.equal(await isHidden(page, '#legalModal'), false);
  assert.equal(await text(page, '#modalTitle'), 'End User License Agreement');
  assert.equal(await text(page, '#modalBody h1'), 'Quorvel End User License Agreement');
  assert.equal(await text(page, '#modalBody .draft-note'), 'Draft for legal review. Not legal advice.');
  await page.click('#modalOpenWeb');
  await waitForCommand(page, 'cmd_open_external');
  await page.click('#modalBody h1');
  assert.equal(await isHidden(page, '#legalModal'), false, 'a click inside the card keeps it open');
  await page.click('#modalClose');
  assert.equal(await isHidden(page, '#legalModal'), true);

  await page.click('#viewPrivacyLink');
  assert.equal(await text(page, '#modalTitle'), 'Privacy Policy');
  assert.equal(await text(page, '#modalBody h2'), '1. Information we collect');
  await page.click('#modalOpenWeb');
  await waitForCommand(page, 'cmd_open_external', 2);
  await page.mouse.click(5, 5);
  assert.equal(await isHidden(page, '#legalModal'), true, 'backdrop click closes');

  await page.click('#viewEulaLink');
  await page.keyboard.press('Escape');
  assert.equal(await isHidden(page, '#legalModal'), true, 'Escape closes');
  await page.keyboard.press('Escape');
  assert.equal(await isHidden(page, '#legalModal'), true);

  assert.deepEqual((await callsOf(page, 'cmd_open_external')).map((c) => c.args),
                   [{ url: LEGAL.eula_url }, { url: LEGAL.privacy_url }]);
  assert.equal(page.url(), shared.server.url);
  await context.close();
});

test('web links inside a document open outside the page; rejections are ignored', { timeout: 60_000 }, async () => {
  const doc = '# Terms\n\nSee [our site](https://quorvel.com/terms) or [**help**](http://help.example/x).';
  const { page, context } = await openPage(shared.browser, shared.server, {
    cmd_legal: { value: { ...LEGAL, eula_text: doc } },
    cmd_status: { value: status({ eula_accepted: false }) },
    cmd_check_update: { value: status({ eula_accepted: false }) },
    cmd_open_external: { reject: 'not opened' },
  });
  await booted(page);
  await page.click('#eulaScroll a >> text=our site');
  await page.click('#viewEulaLink');
  await page.click('#modalBody strong');
  await waitForCommand(page, 'cmd_open_external', 2);
  assert.deepEqual((await callsOf(page, 'cmd_open_external')).map((c) => c.args),
                   [{ url: 'https://quorvel.com/terms' }, { url: 'http://help.example/x' }]);
  assert.equal(await text(page, '#message'), '');
  assert.equal(page.url(), shared.server.url);
  await context.close();
});
