'use strict';
// A static file server for the page's folder (build-web/site): Node's http on
// 127.0.0.1, the types a browser needs (application/wasm for the module, so
// that it compiles while it streams), nothing cached.
//   node tests/web/serve.js DIR [PORT]   prints the address, serves until killed
// (PORT 0 or none: a free port of the system's choosing). The tests start it
// in-process with startServer(dir).

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const kTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.wasm': 'application/wasm',
  '.json': 'application/json; charset=utf-8',
  '.map': 'application/json; charset=utf-8',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
  '.dat': 'application/octet-stream',
};

function typeOf(file) {
  return kTypes[path.extname(file).toLowerCase()] || 'application/octet-stream';
}

function startServer(dir, port = 0, { log = () => {} } = {}) {
  const root = fs.realpathSync(dir);
  const server = http.createServer((request, response) => {
    const send = (status, text) => {
      response.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' });
      response.end(request.method === 'HEAD' ? undefined : text + '\n');
    };
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      send(405, 'method not allowed');
      return;
    }
    let name;
    try {
      name = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    } catch {
      send(400, 'bad request');
      return;
    }
    if (name.includes('\0')) {
      send(400, 'bad request');
      return;
    }
    if (name.endsWith('/')) name += 'index.html';
    let file;
    try {
      // Only files inside the folder, also through links.
      file = fs.realpathSync(path.join(root, path.normalize(name)));
    } catch {
      send(404, 'not found');
      log(`404 ${name}`);
      return;
    }
    if (file !== root && !file.startsWith(root + path.sep)) {
      send(404, 'not found');
      return;
    }
    fs.stat(file, (error, status) => {
      if (error || !status.isFile()) {
        send(404, 'not found');
        log(`404 ${name}`);
        return;
      }
      response.writeHead(200, {
        'Content-Type': typeOf(file),
        'Content-Length': status.size,
        'Cache-Control': 'no-store',
        'X-Content-Type-Options': 'nosniff',
      });
      if (request.method === 'HEAD') {
        response.end();
        return;
      }
      fs.createReadStream(file).pipe(response);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      const address = `http://127.0.0.1:${server.address().port}/`;
      resolve({
        url: address,
        server,
        close: () => new Promise(done => {
          server.closeAllConnections?.();
          server.close(() => done());
        }),
      });
    });
  });
}

module.exports = { startServer, typeOf };

if (require.main === module) {
  const [dir, portText] = process.argv.slice(2);
  if (!dir) {
    process.stderr.write('usage: node serve.js DIR [PORT]\n');
    process.exit(2);
  }
  const port = portText === undefined ? 0 : Number(portText);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    process.stderr.write(`serve.js: ${portText} is no port\n`);
    process.exit(2);
  }
  if (!fs.existsSync(dir) || !fs.statSync(dir).isDirectory()) {
    process.stderr.write(`serve.js: ${dir} is no folder\n`);
    process.exit(2);
  }
  startServer(dir, port).then(({ url }) => {
    process.stdout.write(`${url}\n`);
  }, error => {
    process.stderr.write(`serve.js: ${error.message}\n`);
    process.exit(1);
  });
}
