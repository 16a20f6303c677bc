// What the tests that pair command-line phones with the running program share: children whose
// output is awaited, choices from the status menu, and pairing a phone through the "Add device"
// window the way a person would.
import { spawn } from 'node:child_process';
import { join } from 'node:path';

// Every child started, so a test can end them all however it ends.
export const children = [];

export function check(ok, message) {
  if (!ok) throw new Error(message);
}

export function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// A child whose output is gathered as it comes; `until(stream, pattern)` waits for a match, and
// with `from` only in what arrived after that many characters. `input` gives it a standard input
// to write to.
export function start(command, args, env, { input = false } = {}) {
  const child = spawn(command, args, {
    env: { ...process.env, ...env }, stdio: [input ? 'pipe' : 'ignore', 'pipe', 'pipe'],
  });
  children.push(child);
  const output = { stdout: '', stderr: '' };
  const waiters = [];
  const wake = () => waiters.slice().forEach((w) => w());
  for (const stream of ['stdout', 'stderr']) {
    child[stream].setEncoding('utf8');
    child[stream].on('data', (text) => {
      output[stream] += text;
      wake();
    });
  }
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    child.done = { code, signal };
    wake();
    resolve(child.done);
  }));
  const until = (stream, pattern, what, from = 0) => within(20000, new Promise((resolve, reject) => {
    const look = () => {
      const m = output[stream].slice(from).match(pattern);
      if (m) resolve(m);
      else if (child.done) reject(new Error(`${what}: ${command} ended (${JSON.stringify(child.done)})`));
      else return;
      waiters.splice(waiters.indexOf(look), 1);
    };
    waiters.push(look);
    look();
  }), what).catch((e) => {
    throw new Error(`${e.message}\n--- stdout:\n${output.stdout}\n--- stderr:\n${output.stderr}`);
  });
  return { child, output, exited, until };
}

export function endChildren() {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

// The status menu is chosen from until the choice shows its effect: the welcome popover that may
// open shortly after launch can close a menu that was just opened, and is dismissed when it is up.
export async function choose(page, title, effect) {
  const item = page.getByRole('menuitem', { name: title });
  const gotIt = page.locator('#popover-layer').getByRole('button', { name: 'Got it', exact: true }).first();
  for (let attempt = 1; ; attempt++) {
    try {
      if (await gotIt.isVisible()) await gotIt.click({ timeout: 2000 });
      if (!(await item.isVisible())) await page.locator('#status-item').click({ timeout: 2000 });
      await item.click({ timeout: 3000 });
      await effect(3000);
      return;
    } catch (e) {
      if (attempt === 4) throw new Error(`choosing ${title} from the status menu: ${e.message}`);
    }
  }
}

export async function openAddDevice(page) {
  const window = page.getByRole('dialog', { name: 'Add device', exact: true });
  await choose(page, /^Add device…/, (timeout) => window.waitFor({ timeout }));
  return window;
}

// The value beside a caption in the window ("Address", "Code").
export async function shownValue(window, caption) {
  const row = window.locator('.stack.horizontal').filter({ has: window.page().getByText(caption, { exact: true }) });
  const labels = row.locator('.label');
  check((await labels.count()) === 2, `no single value beside ${caption}`);
  return (await labels.nth(1).textContent()).trim();
}

// Runs a phone in its namespace, answers the approval on the page after comparing the check
// codes, and waits for the phone's welcome. `phone` is { tool, namespace, scratch }.
export async function pairPhone(page, phone, name, args, { input = false } = {}) {
  const state = join(phone.scratch, name.replace(/\W/g, '_') + '.json');
  const started = start('ip', ['netns', 'exec', phone.namespace, phone.tool, ...args, '--name', name, '--state', state],
    {}, { input });
  // Six digits, which either side may group as "123 456".
  const digits = (text) => text && text.replace(/\s/g, '');
  const [, said] = await started.until('stderr', /check code (\d{3} ?\d{3})\b/, `${name}: no check code`);
  const code = digits(said);

  const dialog = page.getByRole('alertdialog').filter({ hasText: `Allow “${name}”` });
  await dialog.waitFor();
  const shown = digits(((await dialog.locator('.informative').textContent()).match(/\b\d{3} ?\d{3}\b/) || [])[0]);
  check(shown === code, `${name}: the phone shows ${code}, the dialog ${shown}`);
  check(await dialog.getByRole('button', { name: "Don't Allow", exact: true }).isVisible(), 'no "Don\'t Allow"');
  await dialog.getByRole('button', { name: 'Allow', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });

  await started.until('stderr', /paired; this phone is \S+/, `${name}: not paired`);
  const [welcome] = await started.until('stdout', /^\{.*"t":"welcome".*\}$/m, `${name}: no welcome`);
  check(JSON.parse(welcome).cid, `${name}: welcome without the computer's id: ${welcome}`);
  return started;
}

// The program in the test's namespace, with a home of its own and no session bus (the user's own
// Secret Service must not receive this run's keys); its page address and port.
export async function startProgram(program, args, home) {
  const mac = start(program, [...args, '--port', '0'], {
    HOME: home, DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + join(home, 'no-bus'),
  });
  const [address] = await mac.until('stdout', /http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\//, 'no page address');
  const [, port] = await mac.until('stdout', /listening on port (\d+)/, 'not listening');
  return { mac, address, port };
}
