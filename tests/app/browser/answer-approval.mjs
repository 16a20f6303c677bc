// Opens the menu-bar page at the address given, checks the icon, and answers the approval on
// screen with its first button. The test that starts this raised the approval and checks the answer.
import { withPage, fail } from './browser.mjs';

const address = process.argv[2];
if (!address) fail('usage: answer-approval.mjs <page address>');

await withPage(async (page) => {
  await page.goto(address);
  const icon = page.locator('#status-item img');
  await icon.waitFor({ state: 'visible' });
  const look = await page.locator('#status-item').getAttribute('data-look');
  if (look !== 'idle') fail(`icon look ${look}, expected idle`);
  const tip = await page.locator('#status-item').getAttribute('title');
  if (tip !== 'Corvane Remote') fail(`tooltip ${tip}`);
  const size = await icon.evaluate((img) => [img.naturalWidth, img.naturalHeight, img.complete]);
  if (size[0] !== 12 || size[1] !== 16 || !size[2]) fail(`icon not drawn: ${size}`);

  const dialog = page.getByRole('alertdialog');
  await dialog.getByText('Allow “Pixel”?').waitFor();
  await dialog.getByText('Check code 123456').waitFor();
  await dialog.getByRole('button', { name: 'Allow', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
});
console.log('answered');
