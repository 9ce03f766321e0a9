// Shared set-up of the page's browser tests: the page served from page/ on loopback, Debian's
// Chromium through playwright-core, and a fake bridge injected before app.js that records every
// call, answers from canned records, rejects with raw values and can hold an answer back.
import { before, after } from 'node:test';
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { extname, join, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = join(here, '..', '..');
export const pageDir = join(repoRoot, 'page');
export const resultsDir = join(here, 'test-results');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.jpg': 'image/jpeg',
};

export function startServer() {
  const requests = [];
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    requests.push(path);
    const file = normalize(join(pageDir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(pageDir)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      const close = () => {
        server.closeAllConnections();
        server.close();
      };
      resolve({ url: `http://127.0.0.1:${port}/`, requests, close });
    });
  });
}

export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
      '--disable-quic',
    ],
    // Signals are the harness's (see endEarly): Playwright's own would close its browsers and
    // leave the test file running until a SIGKILL. On exit it still kills what it launched.
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
  const close = tracked(() => browser.close());
  browser.once('disconnected', () => forget(close));
  return browser;
}

// ---------------------------------------------------------------------------------------------
// Clean-up: a test that fails, or a clean-up that fails, still stops everything that was started,
// so that no server, browser or child keeps the test file's process from ending.

// The stops of what runs now, oldest first: each from when it is handed to `tracked` until it has
// run to its end.
const running = new Set();

// `stop` as a stop that runs at most once (a second call gives the first one's promise), and that
// an early end of the file (endEarly) runs too, if nobody has run it by then.
export function tracked(stop) {
  let done = null;
  const once = () => {
    done ??= (async () => {
      try {
        await stop();
      } finally {
        running.delete(once);
      }
    })();
    return done;
  };
  running.add(once);
  return once;
}

// For what has ended by itself: its stop is no longer needed at an early end.
function forget(stop) {
  running.delete(stop);
}

// A test file ended from outside (scripts/test's time limit sends SIGTERM, a terminal SIGINT)
// stops everything it started that is still running, latest first, and then ends at once:
// an event loop waiting in an await still gets the signal, so a test that hangs holds nothing
// up. A stop that hangs in turn is given up after a while; what is left then is ended by the exit
// handlers (the development servers' and Playwright's).
const SIGNALS = { SIGHUP: 1, SIGINT: 2, SIGTERM: 15 };
let ending = false;

async function endEarly(signal) {
  const code = 128 + SIGNALS[signal];
  if (ending) process.exit(code);  // a second signal: no more waiting
  ending = true;
  process.stderr.write(`# ${signal}: stopping what this test file started, then ending\n`);
  setTimeout(() => {
    process.stderr.write('# the stops did not end within 20 s\n');
    process.exit(code);
  }, 20_000);
  const failures = [];
  await runStops([...running], failures);
  for (const failure of failures) process.stderr.write(`# a stop failed: ${failure?.stack ?? failure}\n`);
  process.exit(code);
}

for (const signal of Object.keys(SIGNALS)) process.on(signal, () => endEarly(signal));

// Runs the stops, the latest first, each whether or not one before it threw; the failures, oldest
// first, are added to `failures`.
async function runStops(stops, failures) {
  while (stops.length > 0) {
    try {
      await stops.pop()();
    } catch (error) {
      failures.push(error);
    }
  }
}

function rethrow(failures) {
  if (failures.length === 1) throw failures[0];
  if (failures.length > 1) {
    throw new AggregateError(failures, failures.map((f) => f?.message ?? String(f)).join('; '));
  }
}

// Runs `body(defer)`: `defer(stop)` takes the stop of what was just started. However the body ends,
// every stop runs once it has, and the body's failure comes first among what is thrown.
export async function withCleanup(body) {
  const stops = [];
  const failures = [];
  let result;
  try {
    result = await body((stop) => stops.push(tracked(stop)));
  } catch (error) {
    failures.push(error);
  }
  await runStops(stops, failures);
  rethrow(failures);
  return result;
}

// The same for what a test file starts once for all its tests: `defer(stop)` in its `before`, or
// wherever it starts something that lives until the file ends; every stop runs after its last test.
export function fileCleanup() {
  const stops = [];
  after(async () => {
    const failures = [];
    await runStops(stops, failures);
    rethrow(failures);
  });
  return (stop) => stops.push(tracked(stop));
}

// Waits, looking every 50 ms, until `check` gives something true, and gives that; fails with
// `what` once `ms` have passed, so a test that timed out is not left looking for ever (and
// keeping its file's process alive).
export async function waitUntil(check, what, ms = 30_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const found = await check();
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`waited ${ms} ms in vain for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// One page server and one browser for a whole test file: started before its first test and
// closed after its last. The tests read `shared.browser` and `shared.server` once they run.
export function shareBrowser() {
  const shared = {};
  const defer = fileCleanup();
  before(async () => {
    shared.server = await startServer();
    defer(() => shared.server.close());
    shared.browser = await launchBrowser();
    defer(() => shared.browser.close());
  });
  return shared;
}

// ---------------------------------------------------------------------------------------------
// Canned records

export const LEGAL = {
  eula_version: '1.0',
  eula_date: '2026-06-03',
  eula_text:
    '# Quorvel End User License Agreement\n\n> Draft for legal review. Not legal advice.\n\n' +
    '**Version:** 1.0 (2026-06-03)\n**Licensor:** [COMPANY LEGAL NAME]\n\n---\n\n' +
    '## 1. Licence\n\nYou may install the plug-in on computers you own & use.\n' +
    'Keep <this> notice.\n\n## 2. Restrictions\n\nNo reverse engineering.\n\n---\n\n' +
    '*This is a draft.*\n',
  privacy_text:
    '# Quorvel Privacy Policy\n\n> Draft for legal review.\n\n## 1. Information we collect\n\n' +
    '- Reports you send\n- Your e-mail address, if given\n',
  eula_url: 'https://quorvel.com/legal/eula',
  privacy_url: 'https://quorvel.com/legal/privacy',
  eula_accepted: true,
};

export function status(fields = {}) {
  return {
    state: 'installed',
    message: 'Quorvel is set up and ready.',
    plugin_version: null,
    latest_version: null,
    pro_version: '2.4.0',
    pro_latest_version: null,
    app_version: '0.1.24',
    eula_accepted: true,
    eula_version: '1.0',
    runtime_version: '3.11.9-q2',
    runtime_needed: false,
    runtime_message: null,
    ...fields,
  };
}

export const READY = {
  state: 'ready',
  summary: 'Ombrine is ready',
  detail: '',
  python: '/Users/me/Library/Application Support/Quorvel/runtime/bin/python3',
  runtime: true,
  fix: 'none',
  note: null,
};

// Answers per command: a spec is {value}, {reject} or {hold: true}; a list is used in turn
// and its last entry repeats.
export function defaultAnswers() {
  return {
    cmd_legal: { value: LEGAL },
    cmd_status: { value: status() },
    cmd_launch_flags: { value: { report: false } },
    cmd_running_job: { value: null },
    cmd_keep_message: { value: null },
    cmd_repair_bundle: { value: false },
    cmd_check_update: { value: status() },
    cmd_check_manager_update: { value: null },
    cmd_check_ombrine: { value: READY },
    cmd_open_external: { value: null },
  };
}

function installFakeBridge(answers) {
  const calls = [];
  const held = [];
  const listeners = {};
  const queues = {};
  const setAnswer = (command, spec) => {
    queues[command] = Array.isArray(spec) ? [...spec] : [spec];
  };
  for (const [command, spec] of Object.entries(answers)) setAnswer(command, spec);
  const nextSpec = (command) => {
    const queue = queues[command];
    if (!queue || queue.length === 0) return { value: null };
    return queue.length > 1 ? queue.shift() : queue[0];
  };
  window.__fake = {
    calls,
    setAnswer,
    commands: () => calls.map((c) => c.command),
    emit(event, payload) {
      for (const handler of listeners[event] || []) handler({ payload });
    },
    listenerCount: (event) => (listeners[event] || []).length,
    heldCommands: () => held.filter((h) => !h.done).map((h) => h.command),
    settle(command, spec) {
      const entry = held.find((h) => !h.done && h.command === command);
      if (!entry) throw new Error(`no held call of ${command}`);
      entry.done = true;
      if ('reject' in spec) entry.reject(spec.reject);
      else entry.resolve(structuredClone(spec.value));
    },
  };
  window.quorvelBridge = {
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)) });
      const spec = nextSpec(command);
      if (spec.hold) {
        return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
      }
      if ('reject' in spec) return Promise.reject(spec.reject);
      return Promise.resolve(structuredClone(spec.value));
    },
    listen(event, handler) {
      (listeners[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

// Opens the page with the fake bridge. `answers` overrides the defaults per command.
export async function openPage(browser, server, answers = {}, { clock = false, viewport } = {}) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 920, height: 780 } });
  if (clock) await context.clock.install({ time: new Date('2026-06-10T09:00:00Z') });
  const page = await context.newPage();
  const warnings = [];
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'warning') warnings.push(msg.text());
  });
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.addInitScript(installFakeBridge, { ...defaultAnswers(), ...answers });
  await page.goto(server.url);
  return { page, context, warnings, errors };
}

export const commands = (page) => page.evaluate(() => window.__fake.commands());
export const callsOf = (page, command) =>
  page.evaluate((c) => window.__fake.calls.filter((x) => x.command === c), command);
export const setAnswer = (page, command, spec) =>
  page.evaluate(([c, s]) => window.__fake.setAnswer(c, s), [command, spec]);
export const settle = (page, command, spec) =>
  page.evaluate(([c, s]) => window.__fake.settle(c, s), [command, spec]);
export const emitStep = (page, name, status, message) =>
  page.evaluate((p) => window.__fake.emit('step', p), { name, status, message });

export async function waitForCommand(page, command, count = 1) {
  await page.waitForFunction(
    ([c, n]) => window.__fake.calls.filter((x) => x.command === c).length >= n, [command, count]);
}

export async function waitForHeld(page, command) {
  await page.waitForFunction((c) => window.__fake.heldCommands().includes(c), command);
}

// The first status is drawn and the two start-up checks have been asked.
export async function booted(page) {
  await waitForCommand(page, 'cmd_check_update');
  await waitForCommand(page, 'cmd_check_manager_update');
}

export const text = (page, selector) => page.locator(selector).textContent();
export const classes = (page, selector) =>
  page.locator(selector).evaluate((el) => [...el.classList].sort().join(' '));
export const isHidden = (page, selector) =>
  page.locator(selector).evaluate((el) => el.classList.contains('hidden'));

export async function screenshot(page, name) {
  await mkdir(resultsDir, { recursive: true });
  await page.screenshot({ path: join(resultsDir, `${name}.png`), fullPage: false });
}
