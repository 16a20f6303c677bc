// The status menu on the page as a person meets it with two phones connected: at 800, 1280 and
// 1920 px wide every submenu (Devices, each phone's, Send file, Send clipboard) opens inside the
// window beside the menu it comes from, never over it, with its text legible while the item it
// opens from is highlighted; pointing at an item closes its siblings' submenus, and the arrow keys
// move through the items; a phone renamed from the menu is named anew at once everywhere; "Send
// file…" says why a path can't be sent; text copied in the "Simulated Mac" window reaches a phone
// through "Send clipboard"; a question asks without a warning sign while a warning has one; after
// Quit the page says the program has ended.
// Run by pairing.sh inside the "mac" network namespace.
//   menus.mjs <program> <corvane-phone> <phone namespace> <mac address>
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withPage } from './browser.mjs';
import { check, within, choose, openAddDevice, shownValue, pairPhone, startProgram, endChildren } from './phones.mjs';

const [program, phoneTool, phoneNamespace, macAddress] = process.argv.slice(2);
if (!macAddress) {
  console.error('usage: menus.mjs <program> <corvane-phone> <phone namespace> <mac address>');
  process.exit(2);
}
const scratch = mkdtempSync(join(tmpdir(), 'corvane-menus-'));
const phoneSide = { tool: phoneTool, namespace: phoneNamespace, scratch };

// Opens every submenu in turn, as clicking its item does (the item and those it sits in are
// highlighted), and reports each one's place in the window and the contrast of its items' text
// with what is behind it.
function inspectSubmenus() {
  const luminance = (color) => {
    const [r, g, b] = color.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const opaque = (color) => !/^rgba\(.*, 0\)$/.test(color) && color !== 'transparent';
  const backgroundOf = (node) => {
    for (let n = node; n; n = n.parentElement) {
      const bg = getComputedStyle(n).backgroundColor;
      if (opaque(bg)) return bg;
    }
    return 'rgb(255, 255, 255)';
  };
  const width = document.documentElement.clientWidth;
  const height = document.documentElement.clientHeight;
  const reports = [];
  for (const sub of document.querySelectorAll('#menu-layer .menu .menu')) {
    const chain = [];
    for (let li = sub.parentElement; li && li.matches('li'); li = li.parentElement.closest('li')) chain.push(li);
    chain.forEach((li) => li.classList.add('active'));
    const box = sub.getBoundingClientRect();
    const parent = sub.parentElement.closest('.menu').getBoundingClientRect();
    const items = [...sub.children].filter((li) => !li.classList.contains('separator')).map((li) => {
      const text = li.querySelector('.title') || li;
      const fg = getComputedStyle(text).color;
      const bg = backgroundOf(li);
      const [a, b] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
      return { title: text.textContent, contrast: (a + 0.05) / (b + 0.05) };
    });
    reports.push({
      path: chain.reverse().map((li) => li.querySelector(':scope > .title').textContent).join(' › '),
      box: { left: box.left, right: box.right, top: box.top, bottom: box.bottom },
      visible: getComputedStyle(sub).display !== 'none',
      inside: box.left >= 0 && box.right <= width && box.top >= 0 && box.bottom <= height,
      covers: box.left < parent.right && box.right > parent.left,
      items,
    });
    chain.forEach((li) => li.classList.remove('active'));
  }
  return reports;
}

async function openMenu(page) {
  const gotIt = page.locator('#popover-layer').getByRole('button', { name: 'Got it', exact: true }).first();
  if (await gotIt.isVisible()) await gotIt.click();
  if (!(await page.locator('#menu-layer > .menu').isVisible())) await page.locator('#status-item').click();
  await page.locator('#menu-layer > .menu').first().waitFor();
}

let failed = false;
try {
  const { mac, address, port } = await startProgram(program, ['--dry-run'], join(scratch, 'home'));
  await withPage(async (page) => {
    await page.goto(address);
    await page.locator('#status-item img').waitFor({ state: 'visible' });
    const phones = {};
    for (const name of ['Pixel A', 'Pixel B']) {
      const window = await openAddDevice(page);
      const code = await shownValue(window, 'Code');
      phones[name] = await pairPhone(page, phoneSide, name, ['pair', macAddress, port, code.replace('-', '')]);
      await window.waitFor({ state: 'detached' });
    }

    for (const width of [800, 1280, 1920]) {
      await page.setViewportSize({ width, height: 720 });
      await openMenu(page);
      const reports = await page.evaluate(inspectSubmenus);
      const paths = reports.map((r) => r.path);
      for (const wanted of ['Devices', 'Devices › Pixel A', 'Devices › Pixel B', 'Send file', 'Send clipboard']) {
        check(paths.includes(wanted), `${width} px: no submenu ${wanted} among ${JSON.stringify(paths)}`);
      }
      for (const r of reports) {
        check(r.visible, `${width} px: ${r.path} does not open`);
        check(r.inside, `${width} px: ${r.path} lies at ${JSON.stringify(r.box)}, outside the window`);
        check(!r.covers, `${width} px: ${r.path} at ${JSON.stringify(r.box)} covers the menu it opens from`);
        for (const item of r.items) {
          check(item.contrast >= 3, `${width} px: "${item.title}" in ${r.path} has a contrast of ${item.contrast.toFixed(2)}`);
        }
      }
      await page.keyboard.press('Escape');
      await page.locator('#menu-layer > .menu').waitFor({ state: 'detached' });
    }

    // Pointing at an item opens its submenu and closes the one open beside it.
    await page.setViewportSize({ width: 1280, height: 720 });
    await openMenu(page);
    // A top-level item by its title, and its submenu.
    const itemSelector = (title) => `#menu-layer > ul > li:has(> .title:text-is("${title}"))`;
    const topItem = (title) => page.locator(itemSelector(title));
    const submenuOf = (title) => page.locator(`${itemSelector(title)} > ul`);
    await topItem('Devices').hover();
    await submenuOf('Devices').waitFor({ state: 'visible' });
    await topItem('Send file').hover();
    await submenuOf('Send file').waitFor({ state: 'visible' });
    check(await submenuOf('Devices').isHidden(), 'Devices stays open beside Send file');
    await topItem('Devices').click();
    await submenuOf('Devices').waitFor({ state: 'visible' });
    check(await submenuOf('Send file').isHidden(), 'Send file stays open beside Devices');
    await page.keyboard.press('Escape');
    await page.locator('#menu-layer > .menu').waitFor({ state: 'detached' });

    // The arrow keys move through the items and in and out of submenus; Return chooses.
    await page.mouse.move(5, 700);
    await openMenu(page);
    const highlighted = () => page.evaluate(() => [...document.querySelectorAll('#menu-layer li.highlighted')]
      .map((li) => li.querySelector(':scope > .title').textContent));
    const keys = async (list, wanted) => {
      for (const key of list) await page.keyboard.press(key);
      const now = await highlighted();
      check(JSON.stringify(now) === JSON.stringify(wanted), `after ${list.join(' ')}: ${JSON.stringify(now)}, not ${JSON.stringify(wanted)}`);
    };
    await keys(['ArrowDown'], ['Pause control']);
    await keys(['ArrowUp', 'ArrowDown', 'ArrowDown', 'ArrowDown'], ['Devices']);
    await keys(['ArrowRight'], ['Devices', 'Pixel A']);
    await keys(['ArrowRight'], ['Devices', 'Pixel A', 'Rename…']);
    await keys(['ArrowLeft'], ['Devices', 'Pixel A']);
    check(await page.getByRole('menuitem', { name: 'Rename…' }).first().isHidden(), 'Pixel A stays open after the left arrow');
    await keys(['ArrowDown', 'ArrowRight'], ['Devices', 'Pixel B', 'Rename…']);
    await page.keyboard.press('Enter');

    // Pixel B renamed: the tooltip, the menu, the file panel and the log name it at once.
    let dialog = page.getByRole('alertdialog').filter({ hasText: 'Rename Pixel B' });
    await dialog.waitFor();
    await dialog.locator('input').fill('Desk');
    await dialog.locator('input').press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.getElementById('status-item').title === 'Connected: Desk, Pixel A',
      null, { timeout: 5000 });
    await openMenu(page);
    await page.getByRole('menuitem', { name: 'Connected: Desk, Pixel A', exact: true }).waitFor();
    await topItem('Send file').click();
    await page.getByRole('menuitem', { name: 'Desk…', exact: true }).click();
    const panel = page.getByRole('dialog', { name: 'Send to Desk', exact: true });
    await panel.waitFor();

    // A path that isn't there, or a folder, is not sent, and the panel says why.
    for (const [path, why] of [[join(scratch, 'no such file.txt'), `“${join(scratch, 'no such file.txt')}” doesn't exist.`],
      [scratch, `“${scratch}” is a folder. Choose files only.`]]) {
      await panel.locator('textarea').fill(path);
      await panel.getByRole('button', { name: 'Send', exact: true }).click();
      await panel.getByRole('alert').filter({ hasText: why }).waitFor({ timeout: 5000 });
    }
    await panel.getByRole('button', { name: 'Cancel', exact: true }).click();
    await panel.waitFor({ state: 'detached' });

    // Text copied on the simulated Mac goes to the phone under its new name.
    const simulated = page.getByRole('dialog', { name: 'Simulated Mac', exact: true });
    await simulated.getByPlaceholder('Text to copy').fill('hello from the Mac');
    await simulated.getByRole('button', { name: 'Copy to the clipboard' }).click();
    await simulated.getByText('Copied to the clipboard.').waitFor();
    const heard = phones['Pixel B'].output.stdout.length;
    await openMenu(page);
    await topItem('Send clipboard').click();
    await submenuOf('Send clipboard').getByRole('menuitem', { name: 'Desk', exact: true }).click();
    const [pushed] = await phones['Pixel B'].until('stdout', /^\{.*"t":"clip\.push".*\}$/m, 'no clipboard push', heard);
    check(JSON.parse(pushed).text === 'hello from the Mac', `clipboard push: ${pushed}`);
    await mac.until('stdout', /sent clipboard text to Desk$/m, 'the log names the phone anew');

    // A question has no warning sign; a warning has one.
    await choose(page, /^Change computer nickname/, (timeout) => page.getByRole('alertdialog').waitFor({ timeout }));
    dialog = page.getByRole('alertdialog');
    check((await dialog.locator('.style').count()) === 0, 'the nickname prompt shows a warning sign');
    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await openMenu(page);
    await page.locator('#menu-layer li', { hasText: /^Devices/ }).first().locator(':scope > .title').click();
    await page.locator('#menu-layer li', { hasText: /^Pixel A/ }).first().locator(':scope > .title').click();
    await page.getByRole('menuitem', { name: 'Remove', exact: true }).first().click();
    dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    check((await dialog.locator('.style').textContent()).includes('⚠'), 'removing a phone shows no warning sign');
    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });

    // After Quit the page says so, and shows no menu bar to click.
    await choose(page, /^Quit Corvane Remote/, (timeout) => within(timeout, mac.exited, 'program did not quit'));
    await page.locator('#ended').waitFor({ state: 'visible', timeout: 5000 });
    check(await page.locator('#offline').isHidden(), 'the page still says the program is not answering');
    check(await page.locator('#status-item').isHidden(), 'the status item is still drawn after Quit');
  });
  const { code } = await within(10000, mac.exited, 'program did not quit');
  check(code === 0, `program exit code ${code}`);
  console.log('menus ok');
} catch (e) {
  console.error(e.stack || String(e));
  failed = true;
} finally {
  endChildren();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
