// Starts the program with a home folder of its own, opens "Streaming apps…" from the menu on its
// page, checks the status line with neither app open, saves an OBS password and a Streamlabs
// token, and checks that the window then says only that they are saved: the secrets appear
// neither on the page nor in the log.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withPage, fail } from './browser.mjs';

const program = process.argv[2];
if (!program) fail('usage: streaming-window.mjs <program>');
const home = mkdtempSync(join(tmpdir(), 'corvane-home-'));
const child = spawn(program, ['--dry-run', '--port', '0'], {
  env: {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + join(home, 'no-bus'),
  },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

let output = '';
const address = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('no page address within 20 s:\n' + output)), 20000);
  child.stdout.on('data', (chunk) => {
    output += chunk;
    const m = output.match(/(http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/)/);
    if (m) {
      clearTimeout(timer);
      resolve(m[1]);
    }
  });
  child.on('exit', () => reject(new Error('program ended:\n' + output)));
});

// Inside the run a failure throws, so the program is killed before the script ends.
const bad = (message) => {
  throw new Error(message);
};
const password = 'obs-pw-5f3a';
const token = 'sl-token-9c1e';
try {
  await withPage(async (page) => {
    await page.goto(address);
    const item = page.locator('#status-item');
    await item.locator('img').waitFor({ state: 'visible' });
    await item.click();
    await page.getByRole('menuitem', { name: 'Streaming apps…' }).click();
    const win = page.getByRole('dialog', { name: 'Streaming apps' });
    await win.waitFor();
    await win.getByText('Neither OBS nor Streamlabs is open. Open one on this Mac and Corvane Remote connects by itself.').waitFor();
    const fields = win.locator('input[type="password"]');
    if ((await fields.count()) !== 2) bad(`${await fields.count()} secret fields`);
    if ((await fields.nth(0).getAttribute('placeholder')) !== 'Password') bad('the password field is not empty');
    await fields.nth(0).fill('  ' + password + ' ');
    await win.getByRole('button', { name: 'Save' }).nth(0).click();
    await page.waitForFunction(() => document.querySelector('input[placeholder="Password saved"]'));
    await fields.nth(1).fill(token);
    await win.getByRole('button', { name: 'Save' }).nth(1).click();
    await page.waitForFunction(() => document.querySelector('input[placeholder="Token saved"]'));
    for (const field of [fields.nth(0), fields.nth(1)]) {
      if ((await field.inputValue()) !== '') bad('a saved secret is still in its field');
    }
    const html = await page.content();
    if (html.includes(password) || html.includes(token)) bad('a secret is on the page');
    await win.getByRole('button', { name: 'Close', exact: true }).click();
    await win.waitFor({ state: 'detached' });
    // Opened again: built anew, the secrets only "saved".
    await item.click();
    await page.getByRole('menuitem', { name: 'Streaming apps…' }).click();
    await page.waitForFunction(() => document.querySelector('input[placeholder="Password saved"]'));
    await item.click();
    await page.getByRole('menuitem', { name: 'Quit Corvane Remote' }).click();
  });
  const { code } = await Promise.race([
    exited,
    new Promise((_, reject) => setTimeout(() => reject(new Error('program did not quit')), 10000).unref()),
  ]);
  if (code !== 0) bad(`program exit code ${code}`);
  if (output.includes(password) || output.includes(token)) bad('a secret reached the output');
  const log = join(home, 'Library/Application Support/Corvane Remote/log.txt');
  if (existsSync(log) && (readFileSync(log, 'utf8').includes(password) || readFileSync(log, 'utf8').includes(token)))
    bad('a secret reached log.txt');
  const keychain = join(home, '.corvane-keychain/items.json');
  if (!existsSync(keychain)) bad('nothing reached the keychain');
  console.log('streaming window ok');
} catch (e) {
  child.kill('SIGKILL');
  fail(e.stack || String(e));
} finally {
  rmSync(home, { recursive: true, force: true });
}
