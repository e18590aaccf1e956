'use strict';
// The sign-in page in a real browser: the installed agent serves it, the development service
// answers the sign-in, and Debian's chromium fills in the form.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const build = process.env.KESTRALON_BUILD_DIR;
const shots = path.join(build, 'tests', 'browser');
const pageOrigin = 'http://127.0.0.1:47653';
const account = {
  email: 'ana@example.com',
  password: 'clave-de-ana',
  name: 'Ana María Pérez',
  org: 'Oficina Norte',
  allowed: true,
  disabled: false,
};

// Every process started here, each the leader of its own group, ended on every way out.
const started = [];

function endAll() {
  for (const child of started.splice(0)) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
}

process.on('exit', endAll);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    endAll();
    process.exit(1);
  });
}

function start(program, args, env, logBase) {
  const out = fs.openSync(`${logBase}.out`, 'w');
  const err = fs.openSync(`${logBase}.err`, 'w');
  const child = spawn(program, args, { env, detached: true, stdio: ['ignore', out, err] });
  fs.closeSync(out);
  fs.closeSync(err);
  started.push(child);
  return child;
}

function read(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until check gives a value other than undefined; fails with what report says otherwise.
async function waitFor(what, check, report = () => '', limitMs = 20000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value !== undefined) return value;
    if (Date.now() > end) assert.fail(`${what} did not happen within ${limitMs} ms\n${report()}`);
    await sleep(50);
  }
}

async function startService(dir) {
  const accounts = path.join(dir, 'accounts.json');
  fs.writeFileSync(accounts, JSON.stringify([account]));
  const logBase = path.join(dir, 'devservice');
  const program = path.join(build, 'devservice', 'kestralon-devservice');
  start(program, ['--port', '0', '--accounts', accounts], process.env, logBase);
  const url = await waitFor(
    'the development service listening',
    () => /listening on (\S+)\n/.exec(read(`${logBase}.out`))?.[1],
    () => read(`${logBase}.err`),
  );
  return {
    url,
    async beacons() {
      const answer = await fetch(`${url}/_admin/beacons`);
      assert.equal(answer.status, 200);
      return answer.json();
    },
  };
}

// The agent as a worker runs it: its installed copy in a home of its own, without a session. The
// copy's own `open` stand-in comes first on its search path; here it records the address instead.
function startAgent(dir, serviceURL) {
  const home = path.join(dir, 'agent-home');
  const bundle = path.join(home, 'Applications', 'Kestralon.app');
  fs.mkdirSync(path.dirname(bundle), { recursive: true });
  execFileSync('cp', ['-a', path.join(build, 'Kestralon.app'), bundle]);
  const opened = path.join(dir, 'opened');
  fs.writeFileSync(
    path.join(bundle, 'Contents', 'Resources', 'bin', 'open'),
    `#!/bin/sh\nprintf '%s\\n' "$*" > '${opened}.part' && mv '${opened}.part' '${opened}'\n`,
    { mode: 0o755 },
  );
  const env = {
    ...process.env,
    HOME: home,
    TMPDIR: dir,
    KESTRALON_API: serviceURL,
    // No keyring and no desktop: the session goes to the file, the menu is headless.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${dir}/no-session-bus`,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const logBase = path.join(dir, 'agent');
  const child = start(path.join(bundle, 'Contents', 'MacOS', 'Kestralon'), [], env, logBase);
  const log = path.join(home, 'Library', 'Application Support', 'Kestralon', 'agente.log');
  return {
    opened,
    ended: () => child.exitCode !== null || child.signalCode !== null,
    report: () => `agent log:\n${read(log)}\nagent errors:\n${read(`${logBase}.err`)}`,
  };
}

async function launchBrowser(dir) {
  const profile = fs.mkdtempSync(path.join(dir, 'chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  // Only the agent's page is loaded: the web font and anything else from outside are refused.
  await context.route('**/*', (route) =>
    new URL(route.request().url()).origin === pageOrigin ? route.continue() : route.abort(),
  );
  return context;
}

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

async function submit(page, email, password) {
  await page.fill('input[name=email]', email);
  await page.fill('input[name=password]', password);
  const [response] = await Promise.all([
    page.waitForNavigation(),
    page.click('button[type=submit]'),
  ]);
  assert.equal(response.request().method(), 'POST');
  assert.equal(response.status(), 200);
}

test('a worker signs in on the page the agent opens', { timeout: 100000 }, async () => {
  fs.mkdirSync(shots, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'signin-page-'));
  let context;
  try {
    const service = await startService(dir);
    const agent = startAgent(dir, service.url);
    const address = await waitFor(
      'the agent opening its sign-in page',
      () => {
        // An agent that ends at once found 127.0.0.1:47653 taken, or could not start at all.
        if (agent.ended()) assert.fail(`the agent ended early\n${agent.report()}`);
        return read(agent.opened).split('\n')[0] || undefined;
      },
      agent.report,
    );
    assert.match(address, /^http:\/\/127\.0\.0\.1:47653\/[0-9a-f]{32}$/);

    context = await launchBrowser(dir);
    const page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(15000);

    const first = await page.goto(address);
    assert.equal(first.status(), 200);
    assert.equal(await page.textContent('h1'), 'Conecta tu computadora');
    await screenshot(page, 'form');

    await submit(page, account.email, 'otra-clave');
    assert.equal(await page.textContent('h1'), 'Conecta tu computadora');
    assert.equal(await page.textContent('p.err'), 'Correo o contraseña incorrectos.');
    assert.equal(await page.inputValue('input[name=email]'), account.email);
    assert.equal(await page.inputValue('input[name=password]'), '');
    await screenshot(page, 'wrong-password');
    // Signed out so far: the beacon loop has nothing to report.
    assert.deepEqual(await service.beacons(), []);

    await submit(page, account.email, account.password);
    assert.equal(await page.textContent('h1'), 'Listo, Ana');
    assert.equal(await page.textContent('p b'), account.org);
    await screenshot(page, 'signed-in');

    const again = await page.goto(address);
    assert.equal(again.status(), 200);
    assert.equal(await page.textContent('h1'), 'Ya estás conectado');
    assert.ok((await page.textContent('body')).includes(`${account.name}: Kestralon sigue`));
    await screenshot(page, 'already-connected');

    // The sign-in wakes the beacon loop: a report follows long before its 300 s period.
    const beacon = await waitFor(
      'a beacon after the sign-in',
      async () => (await service.beacons()).find((b) => b.email === account.email),
      agent.report,
    );
    assert.notEqual(beacon.version, '');
  } finally {
    await context?.close().catch(() => {});
    endAll();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
