// The running program's simulated Mac as a paired phone meets it: its sound starts as a Mac's
// does and the pushes show what the phone's actions change; locking the screen on the page
// reaches the phone and holds its runs back until the page unlocks it; an app installed in the
// application folders is listed, opens and comes to the front; when the program crashes, the page
// says it has ended. Run by pairing.sh inside the "mac" network namespace.
//   simulated-mac.mjs <program> <corvane-phone> <phone namespace> <mac address>
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withPage } from './browser.mjs';
import { check, within, openAddDevice, shownValue, pairPhone, startProgram, endChildren } from './phones.mjs';

const [program, phoneTool, phoneNamespace, macAddress] = process.argv.slice(2);
if (!macAddress) {
  console.error('usage: simulated-mac.mjs <program> <corvane-phone> <phone namespace> <mac address>');
  process.exit(2);
}
const scratch = mkdtempSync(join(tmpdir(), 'corvane-simulated-mac-'));
const phoneSide = { tool: phoneTool, namespace: phoneNamespace, scratch };

// An app bundle in the user's Applications folder, as the program's walk finds them.
function installApp(home, name, id) {
  const contents = join(home, 'Applications', name + '.app', 'Contents');
  mkdirSync(contents, { recursive: true });
  writeFileSync(join(contents, 'Info.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>${id}</string>
<key>CFBundleName</key><string>${name}</string>
</dict></plist>
`);
}

// The messages the phone printed, one JSON object a line, from `from` on.
function messages(phone, from) {
  return phone.output.stdout.slice(from).split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line));
}

// Waits for a message that `wanted` accepts among those that arrived after the last send.
async function expectMessage(phone, wanted, what) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const found = messages(phone, phone.mark).find(wanted);
    if (found) return found;
    if (Date.now() > deadline) {
      throw new Error(`${what}: not among ${JSON.stringify(messages(phone, phone.mark))}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

let nextID = 1;
function send(phone, message) {
  phone.mark = phone.output.stdout.length;
  const id = nextID++;
  phone.child.stdin.write(JSON.stringify({ ...message, id }) + '\n');
  return id;
}

async function run(phone, steps) {
  const id = send(phone, { t: 'run', steps });
  return expectMessage(phone, (m) => m.id === id, `reply to run ${JSON.stringify(steps)}`);
}

let failed = false;
try {
  const home = join(scratch, 'home');
  installApp(home, 'Sketchbook', 'com.example.Sketchbook');
  const { mac, address, port } = await startProgram(program, [], home);

  await withPage(async (page) => {
    await page.goto(address);
    await page.locator('#status-item img').waitFor({ state: 'visible' });
    const window = await openAddDevice(page);
    const code = await shownValue(window, 'Code');
    const phone = await pairPhone(page, phoneSide, 'Pixel Sim', ['pair', macAddress, port, code.replace('-', '')],
      { input: true });
    await window.waitFor({ state: 'detached' });

    // 1. What a Mac has: a volume, a microphone, devices, apps making sound.
    send(phone, { t: 'sub', topics: ['volume', 'mic', 'audio', 'mixer', 'front_app'] });
    await expectMessage(phone, (m) => m.t === 'volume' && m.level === 50 && m.muted === false, 'the volume');
    await expectMessage(phone, (m) => m.t === 'mic' && m.level === 75 && m.muted === false, 'the microphone');
    const audio = await expectMessage(phone, (m) => m.t === 'audio', 'the devices');
    check(audio.outputs.some((d) => d.name === 'MacBook Pro Speakers' && d.in_use), `outputs: ${JSON.stringify(audio.outputs)}`);
    check(audio.inputs.some((d) => d.name === 'MacBook Pro Microphone' && d.in_use), `inputs: ${JSON.stringify(audio.inputs)}`);
    const mixer = await expectMessage(phone, (m) => m.t === 'mixer', 'the mixer');
    for (const name of ['Music', 'Safari']) {
      check(mixer.apps.some((a) => a.name === name && a.playing), `${name} is not playing: ${JSON.stringify(mixer.apps)}`);
    }

    // 2. What the phone changes is what the pushes show.
    check((await run(phone, [{ action: 'media.set_volume', params: { level: 30 } }])).t === 'ok', 'set_volume');
    await expectMessage(phone, (m) => m.t === 'volume' && m.level === 30 && m.muted === false, 'the volume at 30');
    check((await run(phone, [{ action: 'media.mute_on' }])).t === 'ok', 'mute_on');
    await expectMessage(phone, (m) => m.t === 'volume' && m.level === 30 && m.muted === true, 'the volume muted');
    check((await run(phone, [{ action: 'calls.mic_off' }])).t === 'ok', 'mic_off');
    await expectMessage(phone, (m) => m.t === 'mic' && m.muted === true, 'the microphone muted');
    check((await run(phone, [{ action: 'calls.set_mic_level', params: { level: 40 } }])).t === 'ok', 'set_mic_level');
    await expectMessage(phone, (m) => m.t === 'mic' && m.level === 40, 'the microphone at 40');
    check((await run(phone, [{ action: 'audio.set_output', params: { device: 'AirPods Pro' } }])).t === 'ok', 'set_output');
    await expectMessage(phone, (m) => m.t === 'audio' && m.outputs.some((d) => d.name === 'AirPods Pro' && d.in_use),
      'AirPods in use');
    await expectMessage(phone, (m) => m.t === 'volume' && m.level === 40, 'the AirPods volume');

    // 3. The screen locked on the page: the phone hears it and its runs wait for the unlock.
    const simulated = page.getByRole('dialog', { name: 'Simulated Mac', exact: true });
    phone.mark = phone.output.stdout.length;
    await simulated.getByRole('button', { name: 'Lock the screen' }).click();
    await expectMessage(phone, (m) => m.t === 'state' && m.locked === true, 'locked');
    await simulated.getByText('The screen is locked.').waitFor();
    // Turning the volume stays allowed on a locked Mac; typing keys is not.
    check((await run(phone, [{ action: 'media.set_volume', params: { level: 25 } }])).t === 'ok', 'a volume run while locked');
    const refused = await run(phone, [{ keys: 'cmd+space' }]);
    check(refused.t === 'err' && refused.code === 'locked', `a run while locked: ${JSON.stringify(refused)}`);
    phone.mark = phone.output.stdout.length;
    await simulated.getByRole('button', { name: 'Unlock the screen' }).click();
    await expectMessage(phone, (m) => m.t === 'state' && m.locked === false, 'unlocked');
    const after = await run(phone, [{ keys: 'cmd+space' }]);
    check(after.code !== 'locked', `a run after unlocking: ${JSON.stringify(after)}`);

    // 4. The app listed is the app that opens.
    const listID = send(phone, { t: 'apps.list' });
    const apps = await expectMessage(phone, (m) => m.id === listID, 'the app list');
    check(apps.apps.some((a) => a.app_id === 'com.example.Sketchbook'), `apps: ${JSON.stringify(apps.apps)}`);
    const opened = await run(phone, [{ open_app: 'com.example.Sketchbook' }]);
    check(opened.t === 'ok', `open_app: ${JSON.stringify(opened)}`);
    await expectMessage(phone, (m) => m.t === 'front_app' && m.app_id === 'com.example.Sketchbook' && m.name === 'Sketchbook',
      'the app opened in front');

    // The program crashes: the page finds it gone by itself and says so.
    mac.child.kill('SIGKILL');
    await page.locator('#ended').waitFor({ state: 'visible', timeout: 2000 });
    check(await page.locator('#status-item').isHidden(), 'the status item is still drawn after the crash');
    check(await simulated.isHidden(), 'the Simulated Mac window is still drawn after the crash');
  });
  const { signal } = await within(10000, mac.exited, 'program did not end');
  check(signal === 'SIGKILL', `program ended by ${signal}`);
  console.log('simulated Mac ok');
} catch (e) {
  console.error(e.stack || String(e));
  failed = true;
} finally {
  endChildren();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
