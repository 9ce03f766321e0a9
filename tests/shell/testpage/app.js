// Checks the bridge from inside the real window and reports through the document's title, which
// the window test reads: "PASS" or "FAIL: <first failed check>".
const bridge = window.quorvelBridge;
const failures = [];

function check(name, ok, detail) {
  const row = document.createElement('li');
  row.textContent = `${ok ? 'ok' : 'FAILED'}: ${name}${ok ? '' : ` (${detail})`}`;
  row.className = ok ? 'ok' : 'bad';
  document.getElementById('checks').appendChild(row);
  if (!ok) failures.push(name);
}

async function rejection(promise) {
  try {
    return {resolved: await promise};
  } catch (value) {
    return {rejected: value};
  }
}

function loads(src) {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve({width: image.naturalWidth, height: image.naturalHeight});
    image.onerror = () => resolve(null);
    image.src = src;
  });
}

function withTimeout(promise, ms, what) {
  return Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(`${what} timed out`), ms))]);
}

async function main() {
  check('bridge defined before the page', window.bridgeBeforePage === 'object', window.bridgeBeforePage);
  const step = new Promise((resolve) => bridge.listen('step', resolve));

  const status = await bridge.invoke('cmd_status');
  check('cmd_status resolves with the status', status && status.app_version === '0.1.24' &&
        typeof status.eula_accepted === 'boolean', JSON.stringify(status));

  const unknown = await rejection(bridge.invoke('cmd_nothing', {}));
  check('unknown command rejects with the plain text',
        unknown.rejected === 'Command cmd_nothing not found', JSON.stringify(unknown));

  const long = await rejection(bridge.invoke('cmd_report_send', {}));
  check('a long command answers from its thread', long.rejected ===
        'invalid args `message` for command `cmd_report_send`: command cmd_report_send missing required key message',
        JSON.stringify(long));

  const shortArgs = await rejection(bridge.invoke('cmd_report_preview', {includeDiagnostics: 'true'}));
  check('an argument of the wrong type rejects with text', typeof shortArgs.rejected === 'string' &&
        shortArgs.rejected.startsWith('invalid args `includeDiagnostics` for command `cmd_report_preview`: '),
        JSON.stringify(shortArgs));

  const event = await withTimeout(step, 5000, 'step event');
  check('step event arrives with its payload', JSON.stringify(event.payload) ===
        '{"name":"done","status":"ok","message":"steps reach the page"}', JSON.stringify(event));

  const image = await loads('/assets/installer_bg_35mm_chart.jpg');
  check('background image served', image && image.width === 12 && image.height === 8, JSON.stringify(image));
  check('unknown path refused', (await loads('/assets/nothing.jpg')) === null, 'it loaded');
  check('second script served and run before app.js', window.firstScript === 'ran',
        String(window.firstScript));
  check('style sheet served', getComputedStyle(document.body).backgroundColor === 'rgb(12, 34, 56)',
        getComputedStyle(document.body).backgroundColor);
  check('no new window', window.open('/index.html', '_blank') === null, 'a window opened');
  // Were this navigation let through, the page would be gone and no outcome would ever arrive.
  location.href = 'https://example.invalid/';
  await new Promise((resolve) => setTimeout(resolve, 300));
  check('bridge cannot be replaced', (() => {
    try { window.quorvelBridge = null; } catch (e) { /* strict pages throw */ }
    return window.quorvelBridge === bridge;
  })(), 'replaced');
}

main()
  .catch((error) => failures.push(`threw ${error}`))
  .finally(() => {
    const outcome = failures.length ? `FAIL: ${failures[0]}` : 'PASS';
    document.getElementById('outcome').textContent = outcome;
    document.title = outcome;
  });
