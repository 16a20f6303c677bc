// Starts the program as a person would, with a home folder of its own, opens the page address it
// prints, checks the menu-bar icon and its menu, and stops the program as Ctrl-C in its terminal
// does: within 2 s the page says it has ended and offers no menu any more.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withPage, fail } from './browser.mjs';

const program = process.argv[2];
if (!program) fail('usage: program.mjs <program>');
const home = mkdtempSync(join(tmpdir(), 'corvane-home-'));
const child = spawn(program, ['--dry-run', '--port', '0'], {
  // No session bus: the user's own Secret Service must not receive this run's keys.
  env: { ...process.env, HOME: home, DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + join(home, 'no-bus') },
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

try {
  await withPage(async (page) => {
    await page.goto(address);
    const item = page.locator('#status-item');
    await item.locator('img').waitFor({ state: 'visible' });
    if ((await item.getAttribute('data-look')) !== 'idle') fail('icon is not idle');
    if ((await item.getAttribute('title')) !== 'Corvane Remote') fail('wrong tooltip');
    await item.click();
    const quit = page.getByRole('menuitem', { name: 'Quit Corvane Remote' });
    await quit.waitFor();
    await page.getByRole('menuitem', { name: 'Test mode: nothing is controlled' }).waitFor();
    child.kill('SIGTERM');
    await page.locator('#ended').waitFor({ state: 'visible', timeout: 2000 });
    if (!(await page.locator('#ended').textContent()).includes('no longer running')) fail('the ended page says no such thing');
    if (await item.isVisible()) fail('the status item is still drawn after the program ended');
    if (await page.locator('#menu-layer > .menu').count()) fail('the menu is still offered after the program ended');
    if (await page.locator('#offline').isVisible()) fail('the page says the program is not answering rather than ended');
  });
  const { code } = await Promise.race([
    exited,
    new Promise((_, reject) => setTimeout(() => reject(new Error('program did not quit')), 10000).unref()),
  ]);
  if (code !== 0) fail(`program exit code ${code}`);
  const log = join(home, 'Library/Application Support/Corvane Remote/log.txt');
  if (existsSync(log)) {
    const lines = readFileSync(log, 'utf8').trimEnd().split('\n');
    if (!lines.at(-1).endsWith('Corvane Remote quitting')) fail('last log line: ' + lines.at(-1));
    if (readFileSync(log, 'utf8').includes(address.split('/')[3])) fail('the page token reached log.txt');
  }
  console.log('program page ok');
} catch (e) {
  child.kill('SIGKILL');
  fail(e.stack || String(e));
} finally {
  rmSync(home, { recursive: true, force: true });
}
