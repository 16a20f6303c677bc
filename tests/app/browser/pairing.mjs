// Pairs two command-line phones with the running program the way a person would: one scans the
// QR code of the "Add device" window (read off the screen with zbarimg), the other types the
// address and code shown under it; each time the check code on the phone must match the one in the
// approval dialog, and "Allow" must give the phone its session. Run by pairing.sh inside the "mac"
// network namespace; the phones run in the "phone" one.
//   pairing.mjs <program> <corvane-phone> <phone namespace> <mac address>
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withPage } from './browser.mjs';
import { check, within, choose, openAddDevice, shownValue, pairPhone, startProgram, endChildren } from './phones.mjs';

const [program, phoneTool, phoneNamespace, macAddress] = process.argv.slice(2);
if (!macAddress) {
  console.error('usage: pairing.mjs <program> <corvane-phone> <phone namespace> <mac address>');
  process.exit(2);
}
const linkPrefix = 'corvaneconsole://pair?';
const scratch = mkdtempSync(join(tmpdir(), 'corvane-pairing-'));
const phoneSide = { tool: phoneTool, namespace: phoneNamespace, scratch };

let failed = false;
try {
  const { mac, address, port } = await startProgram(program, ['--dry-run'], join(scratch, 'home'));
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
    const first = await pairPhone(page, phoneSide, 'Pixel QR', ['pair-link', link]);
    await window.waitFor({ state: 'detached' });

    // 2. By the address and code typed on the phone.
    window = await openAddDevice(page);
    check((await shownValue(window, 'Address')) === expectedAddress, 'address changed');
    const code = await shownValue(window, 'Code');
    check(/^[0-9A-Z]{3}-[0-9A-Z]{3}$/.test(code), `code shown: ${code}`);
    const [host, typedPort = '47317'] = expectedAddress.split(':');
    const second = await pairPhone(page, phoneSide, 'Pixel Code', ['pair', host, typedPort, code.replace('-', '')]);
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
  endChildren();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
