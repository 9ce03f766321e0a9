// A stand-in for the maker's backend on loopback, for the browser tests that drive the real
// commands through the development server: backend functions answered from a table (a fixed
// reply, or a handler that sees the parsed request body), files served with Range support, and
// every request recorded.
import { createServer } from 'node:http';

export async function startFixtureBackend() {
  const functions = new Map();
  const files = new Map();
  const requests = [];

  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const body = Buffer.concat(chunks);
      const record = { method: req.method, path: url.pathname, headers: req.headers, body };
      requests.push(record);
      const fn = url.pathname.match(/^\/functions\/v1\/([^/]+)$/);
      if (fn && functions.has(fn[1])) {
        let json = null;
        try { json = JSON.parse(body.toString('utf8')); } catch { /* not JSON: the handler sees null */ }
        const reply = await functions.get(fn[1])(json, record);
        if (reply.drop) {
          // The connection closes with no answer, as when the server cannot be reached.
          req.socket.destroy();
          return;
        }
        const text = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body);
        res.writeHead(reply.status ?? 200, { 'content-type': reply.contentType ?? 'application/json' });
        res.end(text);
        return;
      }
      if (files.has(url.pathname)) {
        serveFile(req, res, files.get(url.pathname));
        return;
      }
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"ok":false,"error":"not_found"}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    // What the development server's --backend takes.
    functionsUrl: `${origin}/functions/v1`,
    requests,
    // `reply` is {status?, body, contentType?}, or {drop: true} to close the connection without an
    // answer, or a function (parsedBody, request) giving one.
    setFunction(name, reply) {
      functions.set(name, typeof reply === 'function' ? reply : () => reply);
    },
    // Serves `bytes` (a Buffer) at `path`; answers the full URL.
    serveFile(path, bytes) {
      files.set(path, bytes);
      return `${origin}${path}`;
    },
    requestsOf(name) {
      return requests.filter((r) => r.path === `/functions/v1/${name}`);
    },
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    }),
  };
}

function serveFile(req, res, bytes) {
  const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
  if (!range) {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length });
    res.end(bytes);
    return;
  }
  const start = Number(range[1]);
  const end = range[2] === '' ? bytes.length - 1 : Math.min(Number(range[2]), bytes.length - 1);
  if (start >= bytes.length || start > end) {
    res.writeHead(416, { 'content-range': `bytes */${bytes.length}` });
    res.end();
    return;
  }
  res.writeHead(206, {
    'content-type': 'application/octet-stream',
    'content-range': `bytes ${start}-${end}/${bytes.length}`,
    'content-length': end - start + 1,
  });
  res.end(bytes.subarray(start, end + 1));
}
