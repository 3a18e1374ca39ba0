// The settings screen in chromium with the fake host: the settings file shown in the controls, the
// autosave and what it sends, the theme, the integrations, clearing passwords, and every section
// as a screenshot in both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, shutdown, openPage, sent, cmds, waitForCmd, lastOf, shoot, shootBoth } from './page_harness.mjs';

before(launch);
after(shutdown);

const STORED = {
  format: '7z', level: 6, threads: 4, solid: true, encrypt_header: true, volume_mb: 100, default_encoding: 'gbk',
  max_entry_gb: 8, max_total_gb: 64, max_ratio: 10000, auto_check: true,
};

// `clock`: the page's timers run on a fake clock from the start (it flows until paused).
async function settingsPage(answers = {}, view = {}, clock = false) {
  const session = await openPage({ answers: { settings_get: STORED, settings_save: { saved: true }, ...answers }, clock }, view);
  const before = (await cmds(session.page)).filter((c) => c === 'settings_get').length;
  await session.page.click('#qv-btn-settings');
  await waitForCmd(session.page, 'settings_get', before + 1);
  return session;
}

const section = (page, name) => page.click(`#qv-set-nav button[data-section="${name}"]`);
const setValue = (page, sel, value) => page.$eval(sel, (el, v) => {
  el.value = v;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
}, value);

test('what the screen sends: each edge case of reading and saving', async () => {
  // [settings_get answer, edits [selector, value], members the first save must send]
  const cases = [
    [STORED, [['#qv-set-max-entry', '0']], { max_entry_gb: 8 }],
    [STORED, [['#qv-set-max-entry', '3']], { max_entry_gb: 3 }],
    [STORED, [['#qv-set-max-ratio', 'abc'], ['#qv-set-max-total', '12']], { max_ratio: 10000, max_total_gb: 12 }],
    [STORED, [['#qv-set-level', '9']], { level: 9, threads: 4, solid: true, encrypt_header: true, volume_mb: 100, format: '7z', default_encoding: 'gbk' }],
    [{ ...STORED, format: 'tar.xz' }, [['#qv-set-level', '2']], { format: '', level: 2 }],
    [{ ...STORED, default_encoding: 'cp1252', auto_check: false }, [['#qv-set-format', 'tar.zst']], { default_encoding: '', format: 'tar.zst', auto_check: false }],
    [{ __error: { code: 1, message: '读取失败' } }, [['#qv-set-format', 'zip']],
      { threads: 0, solid: false, encrypt_header: false, volume_mb: 0, level: 6, max_entry_gb: 8, max_total_gb: 64, max_ratio: 10000, default_encoding: 'auto', auto_check: true }],
  ];
  for (const [stored, edits, want] of cases) {
    // The clock stands still after the edits, so the saved chip (shown for a moment) is still there
    // however long the machine takes to look.
    const { page, context, errors } = await settingsPage({ settings_get: stored }, {}, true);
    if (stored.format === 'tar.xz') assert.equal(await page.$eval('#qv-set-format', (s) => s.selectedIndex), -1);
    await page.clock.pauseAt(Date.now() + 60000);
    for (const [sel, value] of edits) await setValue(page, sel, value);
    await page.clock.runFor(600);
    await waitForCmd(page, 'settings_save');
    await page.clock.runFor(5);
    const cfg = (await lastOf(page, 'settings_save')).cfg;
    for (const [key, value] of Object.entries(want)) assert.deepEqual(cfg[key], value, `${JSON.stringify(edits)} ${key}`);
    await page.waitForSelector('#qv-set-saved:not([hidden])');
    assert.equal(await page.textContent('#qv-set-saved'), '已自动保存');
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('a level change closed within the autosave delay is saved before quit', async () => {
  const { page, context } = await settingsPage({ settings_save: '__hold' }, {}, true);
  await section(page, 'compress');
  // The clock stands still: the close comes well within the autosave delay.
  await page.clock.pauseAt(Date.now() + 60000);
  await setValue(page, '#qv-set-level', '9');
  assert.equal(await page.textContent('#qv-set-level-num'), '9');
  await page.evaluate(() => { window.qv.requestClose(); });
  await page.clock.runFor(1);
  assert.equal((await lastOf(page, 'settings_save')).cfg.level, 9);
  // quit waits for the save's answer.
  assert.equal((await cmds(page)).includes('quit'), false);
  const held = await page.evaluate(() => window.__held.map((m) => m.id));
  await page.evaluate((id) => window.__reply(id, { saved: true }), held[0]);
  await page.clock.runFor(5);
  const order = await cmds(page);
  assert.ok(order.indexOf('settings_save') < order.indexOf('quit'));
  assert.equal((await cmds(page)).filter((c) => c === 'settings_save').length, 1);
  await context.close();
});

test('the theme previews at once and is stored only after a successful save', async () => {
  const { page, context } = await settingsPage({ settings_save: { __error: { code: 1, message: '磁盘已满' } } }, { colorScheme: 'light' });
  await page.selectOption('#qv-set-theme', 'dark');
  assert.equal((await lastOf(page, 'set_theme')).mode, 'dark');
  assert.equal(await page.evaluate(() => document.documentElement.style.colorScheme), 'dark');
  await waitForCmd(page, 'settings_save');
  await page.waitForSelector('.qv-toast.err:has-text("磁盘已满")');
  assert.equal(await page.evaluate(() => localStorage.getItem('qv_theme')), null);
  // Still pending: the close sequence tries again, and this time it works.
  await page.evaluate(() => { window.__answers.settings_save = { saved: true }; });
  await page.evaluate(() => window.qv.requestClose());
  await waitForCmd(page, 'quit');
  assert.equal(await page.evaluate(() => localStorage.getItem('qv_theme')), 'dark');
  assert.equal((await cmds(page)).filter((c) => c === 'settings_save').length, 2);
  await context.close();
});

test('integration chips, their actions, the recent list and remembered passwords', async () => {
  const { page, context } = await settingsPage({
    shell_integrated: { integrated: true }, assoc_get: { __error: { code: 1, message: '不可用' } },
    assoc_toggle: { installed: true, ran: true }, shell_uninstall: { integrated: false, ran: true },
    recent_clear: { cleared: true }, pw_clear: { cleared: true },
  });
  await section(page, 'integration');
  assert.equal(await page.textContent('#qv-set-shell-state'), '已注册');
  assert.match(await page.getAttribute('#qv-set-shell-state', 'class'), /\bok\b/);
  assert.equal(await page.textContent('#qv-set-assoc-state'), '检测中…');
  await page.evaluate(() => { window.__answers.assoc_get = { installed: true }; window.__answers.shell_integrated = { integrated: false }; });
  await page.click('#qv-set-assoc-add');
  await page.waitForSelector('.qv-toast.ok:has-text("已注册文件关联，可在「打开方式」中选择 Quarvel")');
  assert.equal((await lastOf(page, 'assoc_toggle')).install, true);
  await page.waitForFunction(() => document.getElementById('qv-set-assoc-state').textContent === '已注册');
  await page.click('#qv-set-shell-remove');
  await page.waitForSelector('.qv-toast.ok:has-text("已移除右键菜单")');
  await page.waitForFunction(() => document.getElementById('qv-set-shell-state').textContent === '未注册');
  assert.match(await page.getAttribute('#qv-set-shell-state', 'class'), /\bbad\b/);
  await page.click('#qv-set-recent-clear');
  await page.waitForSelector('.qv-toast.ok:has-text("已清空最近打开记录")');
  // Clearing passwords asks first; cancelling sends nothing.
  await page.click('#qv-set-pw-clear');
  await page.waitForSelector('#qv-dlg-confirm:not([hidden])');
  assert.equal(await page.textContent('#qv-confirm-title'), '清除已记住的密码');
  assert.equal(await page.textContent('#qv-confirm-body'), '将删除本机保存的全部压缩包密码，之后打开这些压缩包需要重新输入。');
  await page.click('#qv-confirm-cancel');
  assert.equal((await cmds(page)).includes('pw_clear'), false);
  await page.click('#qv-set-pw-clear');
  await page.click('#qv-confirm-ok');
  await page.waitForSelector('.qv-toast.ok:has-text("已清除全部记住的密码")');
  const clear = await lastOf(page, 'pw_clear');
  assert.equal('path' in clear, false);
  await context.close();
});

test('registering or removing the file-manager menus reports a failure as a failure', async () => {
  const cases = [
    ['#qv-set-shell-add', 'shell_install', { integrated: false, ran: false }, 'err', '找不到右键菜单的安装脚本，未能注册'],
    ['#qv-set-shell-add', 'shell_install', { integrated: false, ran: true }, 'err', '右键菜单注册失败'],
    ['#qv-set-shell-add', 'shell_install', { integrated: true, ran: true }, 'ok', '已注册右键菜单'],
    ['#qv-set-shell-remove', 'shell_uninstall', { integrated: true, ran: false }, 'err', '找不到右键菜单的卸载脚本，未能移除'],
    ['#qv-set-shell-remove', 'shell_uninstall', { integrated: true, ran: true }, 'err', '右键菜单移除失败'],
  ];
  for (const [button, cmd, answer, kind, text] of cases) {
    const { page, context, errors } = await settingsPage({ shell_integrated: { integrated: answer.integrated }, assoc_get: { installed: false }, [cmd]: answer });
    await section(page, 'integration');
    await page.click(button);
    await page.waitForSelector(`.qv-toast.${kind}`);
    assert.equal(await page.textContent(`.qv-toast.${kind} .qv-toast-text`), text, JSON.stringify(answer));
    assert.equal(await page.locator(`.qv-toast:not(.${kind})`).count(), 0, JSON.stringify(answer));
    if (kind === 'err' && answer.ran === false) await shootBoth(page, `settings-${cmd}-no-script`);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

for (const scheme of ['light', 'dark']) {
  test(`every section, and the version card (${scheme})`, async () => {
    const { page, context, errors } = await settingsPage({ shell_integrated: { integrated: true }, assoc_get: { installed: false } }, { colorScheme: scheme });
    for (const name of ['appearance', 'compress', 'encoding', 'security', 'integration', 'about']) {
      await section(page, name);
      const shown = await page.$$eval('.qv-set-section', (s) => s.filter((x) => !x.hidden).map((x) => x.dataset.section));
      assert.deepEqual(shown, [name]);
      if (name === 'compress') {
        await setValue(page, '#qv-set-level', '8');
        await page.waitForSelector('#qv-set-saved:not([hidden])');
      }
      await shoot(page, `settings-${name}-${scheme}`);
    }
    assert.match(await page.textContent('.qv-set-about'), /轻量压缩归档工具 · Linux · v\d/);
    assert.doesNotMatch(await page.textContent('#qv-view-settings'), /Windows|资源管理器|__QV_VERSION__/);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
