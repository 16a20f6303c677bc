'use strict';
// Draws the application's screen from its state and sends the user's clicks back.
// Everything from the program is put in as text, never as markup.

const token = location.pathname.split('/')[1] || '';
const shown = { statusItem: '', menu: '', alerts: '', openPanels: '', windows: '', popover: '', opened: '' };
const typed = new Map(); // what was typed into fields, by alert or view id
const fieldTexts = new Map(); // a view field's text as the program last sent it
const focusTaken = new Set(); // dialogs that have taken the focus once, as "alert7" or "panel3"
let state = null;
// Set once the user chose the item that quits the program: the page then tells that it has ended
// at its first unanswered request.
let quitting = false;
let ended = false;
// The item of the open menu that the arrow keys move from, Return chooses and the mouse last hovered.
let highlighted = null;

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function imageElement(image) {
  const img = el('img');
  if (image.svg) img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(image.svg);
  else if (image.png) img.src = 'data:image/png;base64,' + image.png;
  img.width = image.width;
  img.height = image.height;
  img.alt = image.description || '';
  if (image.name) img.dataset.name = image.name;
  return img;
}

async function send(action) {
  try {
    await fetch('action', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Corvane-Token': token },
      body: JSON.stringify(action),
      cache: 'no-store',
    });
  } catch (e) {
    document.getElementById('offline').hidden = false;
  }
}

// ---- views of windows and popovers

function renderView(v) {
  let node;
  switch (v.type) {
    case 'stack': {
      node = el('div', `stack ${v.orientation} align-${v.alignment}`);
      node.style.gap = v.spacing + 'px';
      node.style.padding = v.insets.map((n) => n + 'px').join(' ');
      for (const child of v.children) {
        const c = renderView(child);
        if (child.spacingAfter !== undefined) {
          c.style[v.orientation === 'vertical' ? 'marginBottom' : 'marginRight'] =
            (child.spacingAfter - v.spacing) + 'px';
        }
        node.append(c);
      }
      break;
    }
    case 'label':
      node = el('div', `label ${v.color}`, v.text);
      node.style.fontSize = v.size + 'px';
      node.style.fontWeight = v.weight === 'bold' ? '700' : v.weight === 'semibold' ? '600' : '400';
      if (v.mono) node.classList.add('mono');
      if (v.wraps) node.classList.add('wraps');
      if (v.selectable) node.classList.add('selectable');
      if (v.align === 'center') node.style.textAlign = 'center';
      if (v.maxWidth) node.style.maxWidth = v.maxWidth + 'px';
      break;
    case 'button':
      node = el('button', 'push' + (v.default ? ' default' : ''), v.title);
      node.type = 'button';
      node.disabled = !v.enabled;
      node.addEventListener('click', () => send({ do: 'click', view: v.id }));
      break;
    case 'checkbox': {
      node = el('label', 'checkbox');
      const box = el('input');
      box.type = 'checkbox';
      box.checked = v.on;
      box.disabled = !v.enabled;
      box.addEventListener('change', () => send({ do: 'click', view: v.id }));
      node.append(box, document.createTextNode(' ' + v.title));
      break;
    }
    case 'textField': {
      node = el('input', 'field');
      node.type = v.secure ? 'password' : 'text';
      node.placeholder = v.placeholder;
      node.readOnly = !v.editable;
      // The program changed the field's text (a saved secret is emptied): what was typed goes.
      if (fieldTexts.has(v.id) && fieldTexts.get(v.id) !== v.text) typed.delete('view' + v.id);
      fieldTexts.set(v.id, v.text);
      node.value = typed.has('view' + v.id) ? typed.get('view' + v.id) : v.text;
      node.addEventListener('input', () => typed.set('view' + v.id, node.value));
      node.addEventListener('change', () => {
        fieldTexts.set(v.id, node.value);  // the program's text from now on
        send({ do: 'setText', view: v.id, text: node.value });
      });
      break;
    }
    case 'image':
      node = el('div', 'image');
      node.append(imageElement(v.image));
      break;
    case 'separator':
      node = el('hr', 'view-separator');
      break;
    default:
      node = el('div', 'view-spacer');
  }
  node.dataset.view = v.id;
  if (v.hidden) node.hidden = true;
  if (v.width) node.style.width = v.width + 'px';
  if (v.height) node.style.height = v.height + 'px';
  return node;
}

// ---- the status item and its menu

function renderStatusItem(item) {
  const button = document.getElementById('status-item');
  button.hidden = !item;
  button.replaceChildren();
  if (!item) return;
  button.title = item.toolTip;
  button.setAttribute('aria-label', item.toolTip || item.image.description);
  button.dataset.look = item.image.name;
  button.append(imageElement(item.image));
}

function keyText(item) {
  return (item.shift ? '⇧' : '') + '⌘' + item.key.toUpperCase();
}

function renderMenuItems(items, generation, prefix) {
  const list = el('ul', 'menu');
  list.setAttribute('role', 'menu');
  items.forEach((item, index) => {
    const path = prefix.concat(index);
    if (item.separator) {
      list.append(el('li', 'separator'));
      return;
    }
    const li = el('li');
    li.setAttribute('role', 'menuitem');
    if (item.view) {
      li.classList.add('custom');
      li.append(renderView(item.view));
      li.setAttribute('aria-label', item.title);
    } else {
      if (item.checked) li.append(el('span', 'check', '✓'));
      if (item.symbol) {
        const s = el('span', 'symbol', '⚠');
        s.title = item.symbol.description;
        li.append(s);
      }
      li.append(el('span', 'title', item.title));
      if (item.key) li.append(el('span', 'key', keyText(item)));
    }
    if (!item.enabled) {
      li.classList.add('disabled');
      li.setAttribute('aria-disabled', 'true');
    }
    li.menuItem = { item, path, generation };
    if (item.submenu) {
      li.append(el('span', 'arrow', '▸'), renderMenuItems(item.submenu, generation, path));
      li.setAttribute('aria-haspopup', 'menu');
      li.setAttribute('aria-expanded', 'false');
      // A click opens it too (pointing at it has, as a rule, opened it already); it closes when
      // another item of its menu opens or the menu closes.
      li.addEventListener('click', (e) => {
        if (e.target.closest('li') !== li) return;
        e.stopPropagation();
        if (item.enabled) openSubmenu(li);
      });
    } else if (item.enabled && !item.view) {
      li.addEventListener('click', (e) => {
        e.stopPropagation();
        chooseItem(li);
      });
    }
    // As on the Mac, pointing at an item highlights it and opens its submenu, closing the others
    // of its menu.
    li.addEventListener('mouseenter', () => {
      if (item.submenu && item.enabled) openSubmenu(li);
      else highlight(li);
    });
    list.append(li);
  });
  return list;
}

// The items the keyboard and the mouse can land on: not separators, headers or disabled items.
function selectable(li) {
  return li.menuItem && li.menuItem.item.enabled && !li.menuItem.item.view;
}

// Highlights one item of its menu; the others of that menu lose their highlight and their open
// submenus close, so at most one submenu is open at each level.
function highlight(li) {
  for (const other of li.parentElement.children) {
    if (other === li) continue;
    other.classList.remove('highlighted');
    closeSubmenu(other);
  }
  if (selectable(li)) {
    li.classList.add('highlighted');
    highlighted = li;
  } else {
    li.classList.remove('highlighted');
    highlighted = li.parentElement.closest('#menu-layer li');
  }
}

function openSubmenu(li) {
  highlight(li);
  li.classList.add('active');
  li.setAttribute('aria-expanded', 'true');
}

function closeSubmenu(li) {
  if (!li.classList.contains('active')) return;
  for (const open of [li, ...li.querySelectorAll('li.active, li.highlighted')]) {
    open.classList.remove('active', 'highlighted');
    if (open.menuItem && open.menuItem.item.submenu) open.setAttribute('aria-expanded', 'false');
  }
}

function chooseItem(li) {
  const { item, path, generation } = li.menuItem;
  if (item.quits) quitting = true;
  send({ do: 'chooseMenuItem', generation, path });
}

// Up and down move through the items of the highlighted item's menu (round the end, as on the
// Mac); right opens a submenu and moves into it, left closes it again; Return or space chooses.
function menuKey(key) {
  const root = document.querySelector('#menu-layer > .menu');
  if (!root) return false;
  const current = highlighted && root.contains(highlighted) ? highlighted : null;
  const items = (list) => [...list.children].filter(selectable);
  if (key === 'ArrowDown' || key === 'ArrowUp') {
    const list = items(current ? current.parentElement : root);
    if (!list.length) return true;
    const at = current ? list.indexOf(current) : -1;
    const step = key === 'ArrowDown' ? 1 : -1;
    const next = at < 0 ? (step > 0 ? list[0] : list[list.length - 1]) : list[(at + step + list.length) % list.length];
    highlight(next);
    return true;
  }
  if (!current) return key === 'ArrowRight' || key === 'ArrowLeft';
  const sub = current.querySelector(':scope > .menu');
  if (key === 'ArrowRight' || ((key === 'Enter' || key === ' ') && sub)) {
    if (!sub) return true;
    openSubmenu(current);
    const first = items(sub)[0];
    if (first) highlight(first);
    return true;
  }
  if (key === 'ArrowLeft') {
    const parent = current.parentElement.closest('#menu-layer li');
    if (parent) {
      closeSubmenu(parent);
      highlight(parent);
    }
    return true;
  }
  if (key === 'Enter' || key === ' ') {
    chooseItem(current);
    return true;
  }
  return false;
}

function renderMenu(menu) {
  const layer = document.getElementById('menu-layer');
  const button = document.getElementById('status-item');
  layer.replaceChildren();
  highlighted = null;
  button.classList.toggle('open', !!menu);
  if (!menu) return;
  const list = renderMenuItems(menu.items, menu.generation, []);
  layer.append(list);
  placeMenu(list);
}

// The menu hangs under the status item; its submenus are placed anew whenever the window's size
// changes, keeping what is open and highlighted.
function placeMenu(list) {
  const box = document.getElementById('status-item').getBoundingClientRect();
  list.style.top = box.bottom + 2 + 'px';
  list.style.right = Math.max(4, document.documentElement.clientWidth - box.right) + 'px';
  placeSubmenus(list);
}

// Each submenu opens beside the menu it comes from, never over it: on the right where the window
// has room for it (as on the Mac), else on the left, else on the side with more room, and moves up
// when it would run past the bottom. Measured with every submenu laid out but unseen, parents
// before their children.
function placeSubmenus(root) {
  const subs = [...root.querySelectorAll('.menu')];
  for (const sub of subs) {
    sub.classList.remove('opens-left');
    sub.style.top = '';
    sub.style.display = 'block';
    sub.style.visibility = 'hidden';
  }
  const width = document.documentElement.clientWidth;
  const height = document.documentElement.clientHeight;
  const margin = 4;
  for (const sub of subs) {
    const parent = sub.parentElement.closest('.menu').getBoundingClientRect();
    const needed = sub.getBoundingClientRect().width;
    const rightRoom = width - margin - parent.right;
    const leftRoom = parent.left - margin;
    if (needed > rightRoom && (needed <= leftRoom || leftRoom > rightRoom)) sub.classList.add('opens-left');
    const box = sub.getBoundingClientRect();
    const below = box.bottom - (height - margin);
    if (below > 0) sub.style.top = (-5 - Math.min(below, box.top - margin)) + 'px';
  }
  for (const sub of subs) {
    sub.style.display = '';
    sub.style.visibility = '';
  }
}

function findKeyItem(items, key, shift, prefix) {
  for (let i = 0; i < items.length; i++) {
    const item = items[i];
    if (item.separator || !item.enabled) continue;
    if (item.submenu) {
      const found = findKeyItem(item.submenu, key, shift, prefix.concat(i));
      if (found) return found;
    } else if (item.key && item.key.toLowerCase() === key && !!item.shift === shift) {
      return prefix.concat(i);
    }
  }
  return null;
}

// ---- alerts, windows, popover

// A dialog takes the focus once, the first time it is the front one, as a modal alert does on the
// Mac. Redrawing its layer later leaves the focus where the user put it: on a control of a dialog
// that is still there, or outside the layer, so a key typed elsewhere never answers a dialog.
const dialogControls = 'input, textarea, button';

function focusInLayer(layer) {
  const active = document.activeElement;
  const box = active && layer.contains(active) ? active.closest('[data-dialog]') : null;
  if (!box) return null;
  return { dialog: box.dataset.dialog, index: [...box.querySelectorAll(dialogControls)].indexOf(active) };
}

function settleFocus(layer, before, firstControl) {
  const front = layer.lastElementChild;
  if (front && !focusTaken.has(front.dataset.dialog)) {
    focusTaken.add(front.dataset.dialog);
    firstControl(front).focus();
    return;
  }
  if (!before) return;
  const box = layer.querySelector(`[data-dialog="${before.dialog}"]`);
  const control = box ? box.querySelectorAll(dialogControls)[before.index] : null;
  if (control && !control.disabled) control.focus();
}

function renderAlerts(alerts) {
  const layer = document.getElementById('alert-layer');
  const before = focusInLayer(layer);
  layer.replaceChildren();
  alerts.forEach((a, index) => {
    const front = index === alerts.length - 1;
    const box = el('div', 'alert' + (front ? '' : ' beneath'));
    box.setAttribute('role', 'alertdialog');
    box.dataset.alert = a.id;
    box.dataset.dialog = 'alert' + a.id;
    // The caution sign marks warnings only; a question such as a new name gets none.
    if (a.style === 'warning' || a.style === 'critical') {
      const sign = el('div', 'style', '⚠︎');
      sign.setAttribute('aria-label', 'Warning');
      box.append(sign);
    }
    box.append(el('div', 'message', a.message), el('div', 'informative', a.informative));
    let field = null;
    if (a.field) {
      field = el('input');
      field.type = 'text';
      const key = 'alert' + a.id;
      field.value = typed.has(key) ? typed.get(key) : a.field.text;
      field.addEventListener('input', () => typed.set(key, field.value));
      field.addEventListener('keydown', (e) => { if (e.key === 'Enter') answer(0); });
      box.append(field);
    }
    const answer = (button) => {
      typed.delete('alert' + a.id);
      send({ do: 'answerAlert', alert: a.id, button, text: field ? field.value : '' });
    };
    const buttons = el('div', 'buttons');
    a.buttons.forEach((title, i) => {
      const b = el('button', 'push' + (i === 0 ? ' default' : ''), title);
      b.type = 'button';
      b.disabled = !front;
      b.addEventListener('click', () => answer(i));
      buttons.append(b);
    });
    box.append(buttons);
    layer.append(box);
  });
  settleFocus(layer, before, (box) => box.querySelector('input') || box.querySelector('button'));
}

// An open panel: the paths of the files to choose, typed one per line.
function renderOpenPanels(panels) {
  const layer = document.getElementById('panel-layer');
  const before = focusInLayer(layer);
  layer.replaceChildren();
  (panels || []).forEach((p, index) => {
    const front = index === panels.length - 1;
    const box = el('div', 'alert open-panel' + (front ? '' : ' beneath'));
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-label', p.title);
    box.dataset.panel = p.id;
    box.dataset.dialog = 'panel' + p.id;
    box.append(el('div', 'message', p.title), el('div', 'informative', p.message));
    const field = el('textarea');
    field.rows = p.multiple ? 4 : 1;
    field.placeholder = p.multiple ? 'One path per line' : 'Path';
    const key = 'panel' + p.id;
    field.value = typed.get(key) || '';
    field.addEventListener('input', () => typed.set(key, field.value));
    box.append(field);
    // Why the paths typed could not be chosen, until a choice is made.
    if (p.problem) {
      const problem = el('div', 'problem', p.problem);
      problem.setAttribute('role', 'alert');
      box.append(problem);
    }
    const buttons = el('div', 'buttons');
    const choose = el('button', 'push default', p.prompt || 'Open');
    const cancel = el('button', 'push', 'Cancel');
    for (const b of [choose, cancel]) {
      b.type = 'button';
      b.disabled = !front;
      buttons.append(b);
    }
    choose.addEventListener('click', () => {
      const paths = field.value.split('\n').map((line) => line.trim()).filter((line) => line);
      send({ do: 'chooseInOpenPanel', panel: p.id, paths });
    });
    cancel.addEventListener('click', () => {
      typed.delete(key);
      send({ do: 'cancelOpenPanel', panel: p.id });
    });
    box.append(buttons);
    layer.append(box);
  });
  settleFocus(layer, before, (box) => box.querySelector('textarea'));
}

function renderWindows(windows) {
  const desktop = document.getElementById('desktop');
  desktop.replaceChildren();
  for (const w of windows) {
    const box = el('section', 'window');
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-label', w.title);
    box.dataset.window = w.id;
    const bar = el('div', 'titlebar');
    if (w.closable) {
      const close = el('button', 'close');
      close.type = 'button';
      close.title = 'Close';
      close.setAttribute('aria-label', 'Close ' + w.title);
      close.addEventListener('click', () => send({ do: 'closeWindow', window: w.id }));
      bar.append(close);
    }
    bar.append(el('span', 'title', w.title));
    box.append(bar);
    if (w.content) box.append(renderView(w.content));
    box.style.minWidth = w.width + 'px';
    desktop.append(box);
  }
}

// What the program opened, where this machine has no desktop to open it in: a file in a viewer
// that reads it from this page's server, a link or a folder as text to copy.
function renderOpened(items) {
  const layer = document.getElementById('opened-layer');
  layer.replaceChildren();
  for (const item of items || []) {
    const box = el('section', 'window viewer ' + item.kind);
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-label', item.name);
    box.dataset.opened = item.id;
    const bar = el('div', 'titlebar');
    const close = el('button', 'close');
    close.type = 'button';
    close.title = 'Close';
    close.setAttribute('aria-label', 'Close ' + item.name);
    close.addEventListener('click', () => send({ do: 'closeOpened', opened: item.id }));
    bar.append(close, el('span', 'title', item.name));
    box.append(bar);
    if (item.kind === 'file') {
      const text = el('pre', 'file-text', 'Reading…');
      const reload = el('button', 'push', 'Reload');
      reload.type = 'button';
      const read = async () => {
        try {
          const res = await fetch('opened/' + item.id, { cache: 'no-store' });
          text.textContent = await res.text();
          text.classList.toggle('problem', !res.ok);
          text.scrollTop = text.scrollHeight; // the newest lines of a log are at its end
        } catch (e) {
          text.textContent = 'The program is not answering.';
          text.classList.add('problem');
        }
      };
      reload.addEventListener('click', read);
      box.append(text, el('div', 'viewer-bar', item.target), reload);
      read();
    } else {
      box.append(el('p', 'opened-text', item.kind === 'link' ? 'Open this link in a browser:' : 'Folder:'),
        el('p', 'opened-target', item.target));
    }
    layer.append(box);
  }
}

function renderPopover(popover) {
  const layer = document.getElementById('popover-layer');
  layer.replaceChildren();
  if (!popover) return;
  const box = el('div', 'popover');
  box.setAttribute('role', 'dialog');
  box.append(renderView(popover.content));
  layer.append(box);
}

function render(next) {
  state = next;
  const parts = {
    statusItem: [next.statusItem, renderStatusItem],
    menu: [next.menu, renderMenu],
    alerts: [next.alerts, renderAlerts],
    openPanels: [next.openPanels, renderOpenPanels],
    windows: [next.windows, renderWindows],
    popover: [next.popover, renderPopover],
    opened: [next.opened, renderOpened],
  };
  for (const [name, [value, draw]] of Object.entries(parts)) {
    const text = JSON.stringify(value);
    if (shown[name] === text) continue;
    shown[name] = text;
    draw(value);
  }
  document.body.dataset.version = next.version;
}

// ---- events

document.getElementById('status-item').addEventListener('click', (e) => {
  e.stopPropagation();
  send({ do: state && state.menu ? 'closeMenu' : 'openMenu' });
});

document.addEventListener('click', (e) => {
  if (!state) return;
  if (state.menu && !e.target.closest('.menu')) send({ do: 'closeMenu' });
  if (state.popover && !e.target.closest('.popover') && !e.target.closest('#status-item')) send({ do: 'dismissPopover' });
});

document.addEventListener('keydown', (e) => {
  if (!state) return;
  // Return presses the default button of the popover or the key window, as on the Mac; a focused
  // control and a dialog on screen keep the key for themselves.
  if (e.key === 'Enter' && !state.menu && !state.alerts.length && !(state.openPanels || []).length && (state.popover || state.windows.length) &&
      !e.target.closest('button, input, textarea, a')) {
    e.preventDefault();
    send({ do: 'pressReturn' });
    return;
  }
  if (state.menu) {
    if (e.key === 'Escape') send({ do: 'closeMenu' });
    if (!e.metaKey && !e.ctrlKey && !e.altKey && !e.target.closest('input, textarea') && menuKey(e.key)) {
      e.preventDefault();
      return;
    }
    if (e.metaKey || e.ctrlKey) {
      const path = findKeyItem(state.menu.items, e.key.toLowerCase(), e.shiftKey, []);
      if (path) {
        e.preventDefault();
        if (itemAt(state.menu.items, path).quits) quitting = true;
        send({ do: 'chooseMenuItem', generation: state.menu.generation, path });
      }
    }
  }
});

function itemAt(items, path) {
  let item = null;
  for (const index of path) {
    item = items[index];
    items = item.submenu || [];
  }
  return item;
}

// The program has ended, however it ended: nothing on the page can reach it any more, so the page
// shows no menu bar, no windows and no dialogs, only that it has ended.
function showEnded() {
  ended = true;
  state = null;
  highlighted = null;
  for (const id of ['menu-layer', 'popover-layer', 'desktop', 'opened-layer', 'alert-layer', 'panel-layer']) {
    document.getElementById(id).replaceChildren();
  }
  document.getElementById('status-item').hidden = true;
  document.getElementById('offline').hidden = true;
  document.getElementById('ended').hidden = false;
}

window.addEventListener('resize', () => {
  const list = document.querySelector('#menu-layer > .menu');
  if (list && !ended) placeMenu(list);
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The state is asked for again as soon as it is answered: the server holds the request until the
// screen changes. The program's sockets close with it, whether it quit, was stopped or crashed, so
// a request that fails, and fails again when asked once more at once, means it has ended; the
// token of a launch is its own, so an address that is refused belongs to a launch that has ended.
const retryAfterFailure = 300;

async function poll() {
  let version = 0;
  let failures = 0;
  for (;;) {
    try {
      const res = await fetch('state?since=' + version, { cache: 'no-store' });
      if (res.status === 403 || res.status === 404) {
        showEnded();
        return;
      }
      if (!res.ok) throw new Error('status ' + res.status);
      const next = await res.json();
      failures = 0;
      document.getElementById('offline').hidden = true;
      version = next.version;
      render(next);
    } catch (e) {
      if (quitting || ++failures >= 2) {
        showEnded();
        return;
      }
      await sleep(retryAfterFailure);
    }
  }
}

poll();
