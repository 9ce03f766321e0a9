// What lies behind the card and behind an open dialog is blurred without a live backdrop blur: a
// backdrop blur is drawn again on every frame (a wheel step, a caret blink), which in software GL
// costs seconds of CPU. The card draws a blurred copy of the photograph; an open dialog has the
// layers behind it blur what they hold once, and never carries a filter on such a layer itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shareBrowser, openPage, status, waitForHeld } from './harness.mjs';

const shared = shareBrowser();
const BEHIND = ['.bg', '.sprockets.left', '.sprockets.right', '.stage'];

// The look of the layers behind the dialogs, as computed.
const look = (page) => page.evaluate((behind) => {
  const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
  const backdrops = [...document.querySelectorAll('*')].flatMap((element) =>
    [null, '::before', '::after'].map((pseudo) => {
      const s = getComputedStyle(element, pseudo);
      const value = s.backdropFilter || s.webkitBackdropFilter || 'none';
      return value === 'none' ? null : `${element.tagName}.${element.className}${pseudo || ''}: ${value}`;
    })).filter(Boolean);
  const layers = Object.fromEntries(behind.map((selector) => [selector, {
    willChange: style(selector).willChange,
    filter: style(selector).filter,
    beforeFilter: style(selector, '::before').filter,
    // Drawn blurred in its picture, as the perforations behind a dialog are.
    beforeBlurredPicture: style(selector, '::before').backgroundImage.includes('feGaussianBlur'),
  }]));
  const card = style('.card');
  return {
    backdrops,
    layers,
    card: { filter: card.filter, image: card.backgroundImage, attachment: card.backgroundAttachment },
  };
}, BEHIND);

const plain = { beforeBlurredPicture: false };
const closedLayers = {
  '.bg': { willChange: 'transform', filter: 'none', beforeFilter: 'saturate(1.02)', ...plain },
  '.sprockets.left': { willChange: 'auto', filter: 'none', beforeFilter: 'none', ...plain },
  '.sprockets.right': { willChange: 'auto', filter: 'none', beforeFilter: 'none', ...plain },
  '.stage': { willChange: 'auto', filter: 'none', beforeFilter: 'none', ...plain },
};
// The perforations carry no filter that a closing dialog would have to take away: WebKitGTK left
// such a blur on screen until the window was resized.
const openLayers = {
  '.bg': { willChange: 'transform', filter: 'none', beforeFilter: 'saturate(1.02) blur(3px)', ...plain },
  '.sprockets.left': { willChange: 'transform', filter: 'none', beforeFilter: 'none', beforeBlurredPicture: true },
  '.sprockets.right': { willChange: 'transform', filter: 'none', beforeFilter: 'none', beforeBlurredPicture: true },
  '.stage': { willChange: 'transform', filter: 'none', beforeFilter: 'none', ...plain },
};

// Every backdrop filter the page declares, in any of its forms, read from the text of its style
// sheets, style attributes and scripts as served: a browser drops a property it does not draw
// from its style objects, and Chromium draws no -webkit-backdrop-filter, the form WebKit draws.
const declaredBackdrops = (page) => page.evaluate(async () => {
  const served = async (url) => (await fetch(url)).text();
  const sources = [];
  for (const sheet of document.styleSheets) {
    sources.push([sheet.href ?? '<style>', sheet.href ? await served(sheet.href) : sheet.ownerNode.textContent]);
  }
  for (const element of document.querySelectorAll('[style]')) {
    sources.push([`${element.tagName} style`, element.getAttribute('style')]);
  }
  const found = [];
  for (const [source, css] of sources) {
    const declarations = css.replace(/\/\*[\s\S]*?\*\//g, '')
      .matchAll(/(?:^|[\s{;])((?:-[a-z]+-)?backdrop-filter)\s*:\s*([^;}]*)/gi);
    for (const [, property, value] of declarations) {
      if (value.trim() !== 'none') found.push(`${source}: ${property}: ${value.trim()}`);
    }
  }
  for (const script of document.scripts) {
    const code = script.src ? await served(script.src) : script.textContent;
    for (const [name] of code.matchAll(/(?:-[a-z]+-)?backdrop-filter|[a-z]*backdropfilter/gi)) {
      found.push(`${script.src || '<script>'}: ${name}`);
    }
  }
  return found;
});

function assertCard(seen, filter) {
  assert.equal(seen.card.filter, filter);
  assert.match(seen.card.image, /assets\/installer_bg_35mm_chart_blurred\.jpg"?\)$/);
  assert.match(seen.card.attachment, /fixed$/);
}

test('no live backdrop blur: the card shows a blurred copy, a dialog blurs the layers behind it once', async () => {
  const { page, context, errors } = await openPage(shared.browser, shared.server, {
    cmd_status: { value: status({ eula_accepted: false, pro_version: null, runtime_version: null }) },
    cmd_check_update: { hold: true },
  });
  await waitForHeld(page, 'cmd_check_update');
  assert.deepEqual(await declaredBackdrops(page), []);
  let seen = await look(page);
  assert.deepEqual(seen.backdrops, []);
  assert.deepEqual(seen.layers, closedLayers);
  assertCard(seen, 'none');

  for (const [open, modal, close] of [
    ['#viewEulaLink', '#legalModal', '#modalClose'],
    ['#reportLink', '#reportModal', '#reportClose'],
  ]) {
    await page.click(open);
    await page.waitForSelector(`${modal}:not(.hidden)`);
    seen = await look(page);
    assert.deepEqual(seen.backdrops, [], modal);
    assert.deepEqual(seen.layers, openLayers, modal);
    assertCard(seen, 'blur(3px)');
    await page.click(close);
    await page.waitForSelector(`${modal}.hidden`, { state: 'attached' });
    seen = await look(page);
    assert.deepEqual(seen.layers, closedLayers, modal);
    assertCard(seen, 'none');
  }
  assert.deepEqual(errors, []);
  await context.close();
});
