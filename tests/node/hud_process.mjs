// What the dashboard tests share: starting the built program's HUD on a port the kernel
// picks, and a plain HTTP request from outside any browser (no Origin header).
import { spawn } from 'node:child_process';
import http from 'node:http';

const onlinePrefix = 'online at: http://127.0.0.1:';

// Starts `binary` with `args` (which should hold `--port 0`) and resolves with the child and
// the port named on its online line. With `fileSizeKiB`, the child runs under that file size
// limit. The caller stops the child by its process id.
export function startHudOnFreePort(binary, args, { env = process.env, fileSizeKiB } = {}) {
  const child = fileSizeKiB
    ? spawn('bash', ['-c', `ulimit -f ${fileSizeKiB} && exec "$0" "$@"`, binary, ...args], {
        stdio: ['ignore', 'pipe', 'pipe'],
        env,
      })
    : spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
  const started = new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    // A program that never came online is nobody's to stop later: it is ended here, by its
    // process id, so that no test leaves it running.
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no online line; stderr: ${err}`));
    }, 15000);
    child.stdout.on('data', (data) => {
      out += data;
      const at = out.indexOf(onlinePrefix);
      const end = out.indexOf('\n', at);
      if (at >= 0 && end > at) {
        clearTimeout(timer);
        resolve({ child, port: Number(out.slice(at + onlinePrefix.length, end)) });
      }
    });
    child.stderr.on('data', (data) => {
      err += data;
    });
    child.on('error', reject);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the HUD exited (${code}): ${err}`));
    });
  });
  return { child, started };
}

// One request on a connection of its own; resolves with the status and the body as text.
export function httpRequest(port, method, urlPath, { headers = {}, body = '', agent } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path: urlPath,
        agent,
        headers: { ...headers, 'Content-Length': Buffer.byteLength(body) },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => {
          text += chunk;
        });
        res.on('end', () => resolve({ status: res.statusCode, body: text }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}
