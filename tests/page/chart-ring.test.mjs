// The ring of a running or failed row is drawn in its own colour around a patch that stays as grey
// as an undeveloped one: read from the pixels the browser drew, since a grey filter on the patch
// also greys its ring without changing a single class or computed value.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shareBrowser, openPage, booted, emitStep } from './harness.mjs';

const shared = shareBrowser();

const AMBER = [230, 162, 60, 0.7];
const RED = [232, 97, 90, 0.8];

const settledAnimations = (page) => page.waitForFunction(() => document.getAnimations().length === 0);

// Where to look at patch `index`: its centre, a pixel wholly inside the 2 px ring on its left, and
// one of the chart's own background 4 px further out (the first column has the chart's padding
// there, no neighbour's ring).
const spots = (page, index) => page.evaluate((i) => {
  const box = document.querySelectorAll('#chart .patch')[i].getBoundingClientRect();
  const y = Math.floor(box.top + box.height / 2);
  const left = Math.ceil(box.left);
  return {
    centre: [Math.floor(box.left + box.width / 2), y],
    ring: [left - 2, y],
    behind: [left - 6, y],
  };
}, index);

// The window as drawn, and the colour of each named pixel in it.
async function drawn(page, points) {
  const png = (await page.screenshot()).toString('base64');
  return page.evaluate(async ([data, named]) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return Object.fromEntries(Object.entries(named).map(([name, [x, y]]) =>
      [name, [...context.getImageData(x, y, 1, 1).data.slice(0, 3)]]));
  }, [png, points]);
}

const over = ([r, g, b, alpha], behind) =>
  [r, g, b].map((channel, i) => Math.round(channel * alpha + behind[i] * (1 - alpha)));

function assertNear(actual, expected, what, tolerance = 6) {
  const off = actual.some((channel, i) => Math.abs(channel - expected[i]) > tolerance);
  assert.ok(!off, `${what}: drawn rgb(${actual}), expected about rgb(${expected})`);
}

test('a running row and a failed row carry their rings in full colour; the patches stay as designed',
     { timeout: 60_000 }, async () => {
  const { page, context, errors } = await openPage(shared.browser, shared.server);
  await booted(page);
  // Row 1 (the runtime's and the plug-in's steps) and row 3 (done), first column.
  const running = await spots(page, 6);
  const failed = await spots(page, 18);
  await settledAnimations(page);
  const before = await drawn(page, { running: running.centre, failed: failed.centre });

  await emitStep(page, 'runtime', 'running', 'Downloading the Quorvel runtime…');
  await emitStep(page, 'done', 'error', 'It broke.');
  await settledAnimations(page);
  let now = await drawn(page, {
    runningRing: running.ring, runningBehind: running.behind, runningCentre: running.centre,
    failedRing: failed.ring, failedBehind: failed.behind,
  });
  assertNear(now.runningRing, over(AMBER, now.runningBehind), 'the amber ring of a running row');
  assertNear(now.failedRing, over(RED, now.failedBehind), 'the red ring of a failed row');
  // The running patch is as grey and as dark as before its row started.
  assertNear(now.runningCentre, before.running, 'a running patch', 2);
  assert.ok(Math.max(...now.runningCentre) - Math.min(...now.runningCentre) <= 3,
            `a running patch is grey: rgb(${now.runningCentre})`);
  assert.ok(Math.max(...now.runningCentre) < 60, `a running patch is dark: rgb(${now.runningCentre})`);

  // A developed row that runs again keeps its colours inside the amber ring.
  await emitStep(page, 'runtime', 'ok', '');
  await emitStep(page, 'install_pro', 'running', 'Copying…');
  await settledAnimations(page);
  now = await drawn(page, { ring: running.ring, behind: running.behind, centre: running.centre });
  assertNear(now.ring, over(AMBER, now.behind), 'the amber ring of a developed row');
  assertNear(now.centre, [214, 126, 44], 'a developed patch', 2);
  assert.deepEqual(errors, []);
  await context.close();
});
