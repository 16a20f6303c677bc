// Opens the menu-bar page at the address given, where the test put a window with a text field,
// a warning under an approval, a log file and a link opened on the page. Checks that the approval
// takes the focus when it appears but not again when the warning under it goes while the user
// types elsewhere, that the log is read into its viewer and the link shown as text, and answers
// the approval with its first button.
import { withPage, fail } from './browser.mjs';

const address = process.argv[2];
if (!address) fail('usage: dialog-focus.mjs <page address>');

const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a ? a.tagName + (a.className ? '.' + a.className.replace(/ /g, '.') : '') + ':' + (a.textContent || a.value) : '';
});

await withPage(async (page) => {
  await page.goto(address);
  const approval = page.getByRole('alertdialog').filter({ hasText: 'Allow “Pixel”?' });
  await approval.waitFor();
  await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === 'Allow');

  const field = page.locator('#desktop input.field');
  await field.focus();
  await page.keyboard.type('abc');
  // The warning under the approval goes, as when the program withdraws it: the layer is redrawn.
  const warning = await page.locator('[data-alert]').first().getAttribute('data-alert');
  await page.evaluate(async (id) => {
    await fetch('action', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Corvane-Token': location.pathname.split('/')[1] },
      body: JSON.stringify({ do: 'answerAlert', alert: Number(id), button: 0 }),
    });
  }, warning);
  await page.locator(`[data-alert="${warning}"]`).waitFor({ state: 'detached' });
  const now = await focused(page);
  if (!now.startsWith('INPUT.field')) fail(`the focus moved to ${now} when the layer was redrawn`);
  await page.keyboard.press('Enter');
  await page.keyboard.press('Space');
  if ((await page.getByRole('alertdialog').count()) !== 1) fail('a key typed in the field answered the approval');
  if ((await field.inputValue()) !== 'abc ') fail(`the field holds ${await field.inputValue()}`);

  const log = page.locator('section.viewer.file');
  await log.locator('pre.file-text', { hasText: 'phone connected: Pixel' }).waitFor();
  const link = page.locator('section.viewer.link');
  await link.locator('.opened-target', { hasText: 'https://example.com/help?a=1&b=<2>' }).waitFor();
  if ((await page.locator('section.viewer a').count()) !== 0) fail('a link was made clickable');

  await approval.getByRole('button', { name: 'Allow', exact: true }).click();
  await approval.waitFor({ state: 'detached' });
});
console.log('focus ok');
