// Pairs two command-line phones with the running program the way a person would: one scans the
// QR code of the "Add device" window (read off the screen with zbarimg), the other types the
// address and code shown under it; each time the check code on the phone must match the one in the
// approval dialog, and "Allow" must give the phone its session. Run by pairing.sh inside the "mac"
// network namespace; the phones run in the "phone" one.
//   pairing.mjs <program> <corvane-phone> <phone namespace> <mac address>
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withPage } from './browser.mjs';

const [program, phoneTool, phoneNamespace, macAddress] = process.argv.slice(2);
if (!macAddress) {
  console.error('usage: pairing.mjs <program> <corvane-phone> <phone namespace> <mac address>');
  process.exit(2);
}
const linkPrefix = 'corvaneconsole://pair?';
const scratch = mkdtempSync(join(tmpdir(), 'corvane-pairing-'));
const children = [];

function check(ok, message) {
  if (!ok) throw new Error(message);
}

function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// A child whose output is gathered as it comes; `until(stream, pattern)` waits for a match.
function start(command, args, env) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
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
  const until = (stream, pattern, what) => within(20000, new Promise((resolve, reject) => {
    const look = () => {
      const m = output[stream].match(pattern);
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

// The status menu is chosen from until the choice shows its effect: the welcome popover that may
// open shortly after launch can close a menu that was just opened, and is dismissed when it is up.
async function choose(page, title, effect) {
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

async function openAddDevice(page) {
  const window = page.getByRole('dialog', { name: 'Add device', exact: true });
  await choose(page, /^Add device…/, (timeout) => window.waitFor({ timeout }));
  return window;
}

// The value beside a caption in the window ("Address", "Code").
async function shownValue(window, caption) {
  const row = window.locator('.stack.horizontal').filter({ has: window.page().getByText(caption, { exact: true }) });
  const labels = row.locator('.label');
  check((await labels.count()) === 2, `no single value beside ${caption}`);
  return (await labels.nth(1).textContent()).trim();
}

// Runs a phone in its namespace, answers the approval on the page after comparing the check
// codes, and waits for the phone's welcome.
async function pairPhone(page, name, args) {
  const state = join(scratch, name.replace(/\W/g, '_') + '.json');
  const phone = start('ip', ['netns', 'exec', phoneNamespace, phoneTool, ...args, '--name', name, '--state', state]);
  // Six digits, which either side may group as "123 456".
  const digits = (text) => text && text.replace(/\s/g, '');
  const [, said] = await phone.until('stderr', /check code (\d{3} ?\d{3})\b/, `${name}: no check code`);
  const code = digits(said);

  const dialog = page.getByRole('alertdialog').filter({ hasText: `Allow “${name}”` });
  await dialog.waitFor();
  const shown = digits(((await dialog.locator('.informative').textContent()).match(/\b\d{3} ?\d{3}\b/) || [])[0]);
  check(shown === code, `${name}: the phone shows ${code}, the dialog ${shown}`);
  check(await dialog.getByRole('button', { name: "Don't Allow", exact: true }).isVisible(), 'no "Don\'t Allow"');
  await dialog.getByRole('button', { name: 'Allow', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });

  await phone.until('stderr', /paired; this phone is \S+/, `${name}: not paired`);
  const [welcome] = await phone.until('stdout', /^\{.*"t":"welcome".*\}$/m, `${name}: no welcome`);
  check(JSON.parse(welcome).cid, `${name}: welcome without the computer's id: ${welcome}`);
  return phone;
}

let failed = false;
try {
  const home = join(scratch, 'home');
  // No session bus: the user's own Secret Service must not receive this run's keys.
  const mac = start(program, ['--dry-run', '--port', '0'], {
    HOME: home, DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + join(home, 'no-bus'),
  });
  const [address] = await mac.until('stdout', /http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\//, 'no page address');
  const [, port] = await mac.until('stdout', /listening on port (\d+)/, 'not listening');
  // The link always carries the port; the window leaves out the usual one.
  const linkAddress = `${macAddress}:${port}`;
  const expectedAddress = port === '47317' ? macAddress : linkAddress;

  await withPage(async (page) => {
    await page.goto(address);
    await page.locator('#status-item img').waitFor({ state: 'visible' });

    // 1. By the QR code, read off the screen.
    let window = await openAddDevice(page);
    const shownAddress = await shownValue(window, 'Address');
    check(shownAddress === expectedAddress, `address shown: ${shownAddress}, expected ${expectedAddress}`);
    const picture = join(scratch, 'qr.png');
    await window.getByRole('img', { name: 'QR code' }).screenshot({ path: picture });
    const link = execFileSync('zbarimg', ['--raw', '-q', picture], {
      encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'],
    }).replace(/\n$/, '');
    check(link.startsWith(linkPrefix), `the QR code reads ${JSON.stringify(link)}`);
    const carried = new URLSearchParams(link.slice(linkPrefix.length)).get('a');
    check(carried === linkAddress, `the link carries ${carried}, the window shows ${shownAddress}`);
    const first = await pairPhone(page, 'Pixel QR', ['pair-link', link]);
    await window.waitFor({ state: 'detached' });

    // 2. By the address and code typed on the phone.
    window = await openAddDevice(page);
    check((await shownValue(window, 'Address')) === expectedAddress, 'address changed');
    const code = await shownValue(window, 'Code');
    check(/^[0-9A-Z]{3}-[0-9A-Z]{3}$/.test(code), `code shown: ${code}`);
    const [host, typedPort = '47317'] = expectedAddress.split(':');
    const second = await pairPhone(page, 'Pixel Code', ['pair', host, typedPort, code.replace('-', '')]);
    await window.waitFor({ state: 'detached' });

    // 3. Both phones are in session; quitting ends the program cleanly.
    for (const phone of [first, second]) check(!phone.child.done, 'a phone lost its session');
    await choose(page, /^Quit Corvane Remote/, (timeout) => within(timeout, mac.exited, 'program did not quit'));
  });
  const { code } = await within(10000, mac.exited, 'program did not quit');
  check(code === 0, `program exit code ${code}`);
  console.log('pairing by QR code and by code ok');
} catch (e) {
  console.error(e.stack || String(e));
  failed = true;
} finally {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
