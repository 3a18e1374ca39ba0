// Screenshots of every view, dialog and menu in the light and the dark theme, kept as test
// artefacts (QV_ARTIFACT_DIR) for looking at by eye. Each also checks that the page drew without
// script errors and that the view it shows is the one intended.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, shutdown, openPage, openReply, openArchive, shoot } from './page_harness.mjs';

before(launch);
after(shutdown);

const RECENT = { recent: ['/home/u/文档/季度 报告.zip', '/home/u/下载/照片备份 2024.7z', '/srv/发布/quarvel-1.2.0.tar.gz'] };
const NAMES = ['文档/', '文档/说明.txt', '文档/数据/表格.xlsx', '文档/数据/汇总 2024.csv', '图片/封面.png', '图片/背景.jpg',
  'src/main.rs', 'src/lib.rs', 'README.md', '音乐.mp3', '视频 片段.mp4', '安装包.zip', '合同.pdf', 'other.bin'];

async function browse(scheme) {
  const session = await openPage({ answers: { recent_get: RECENT, comment_get: { comment: '季度报告归档\n由 Quarvel 创建', isZip: true } } }, { colorScheme: scheme });
  const reply = openReply('/home/u/文档/季度 报告.zip', NAMES);
  reply.entries[1].encrypted = true;
  await openArchive(session.page, reply);
  return session;
}

for (const scheme of ['light', 'dark']) {
  test(`screenshots: views (${scheme})`, async () => {
    const { page, context, errors } = await browse(scheme);
    await page.focus('#qv-list');
    for (const k of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowRight', 'ArrowDown', 'ArrowDown']) await page.keyboard.press(k);
    await shoot(page, `browse-tree-${scheme}`);
    await page.click('.qv-menu[data-menu="view"]');
    await page.click('.qv-ctx .qv-mi:has-text("平铺显示所有文件")');
    await shoot(page, `browse-flat-${scheme}`);
    await page.fill('#qv-search', '汇总');
    await page.waitForFunction(() => document.querySelectorAll('#qv-list-body mark').length > 0);
    await shoot(page, `browse-search-${scheme}`);
    await page.fill('#qv-search', '没有这个');
    await page.waitForSelector('#qv-list-empty:not([hidden])');
    await shoot(page, `browse-search-empty-${scheme}`);
    await openArchive(page, openReply('/home/u/空的.rar', []));
    assert.equal(await page.textContent('#qv-empty-title'), '这个压缩包是空的');
    await shoot(page, `browse-empty-${scheme}`);
    await page.keyboard.press('Control+W');
    await page.waitForSelector('#qv-view-home.active');
    await page.waitForSelector('.qv-recent-item');
    await shoot(page, `home-${scheme}`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test(`screenshots: dialogs and menus (${scheme})`, async () => {
    const { page, context, errors } = await browse(scheme);
    await page.focus('#qv-list');
    await page.keyboard.press('End');
    const dialog = async (name, open, id) => {
      await open();
      await page.waitForSelector(`#${id}:not([hidden])`);
      await shoot(page, `dialog-${name}-${scheme}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector(`#${id}`, { state: 'hidden' });
      await page.focus('#qv-list');
    };
    await dialog('confirm', () => page.keyboard.press('Delete'), 'qv-dlg-confirm');
    await dialog('rename', () => page.keyboard.press('F2'), 'qv-dlg-rename');
    await dialog('keys', () => page.keyboard.press('F1'), 'qv-dlg-keys');
    await dialog('comment', async () => {
      await page.click('.qv-menu[data-menu="archive"]');
      await page.click('.qv-ctx .qv-mi:has-text("压缩包注释")');
    }, 'qv-dlg-comment');
    await dialog('batch-rename', async () => {
      await page.keyboard.press('Control+A');
      await page.click('#qv-cmd-more');
      await page.click('.qv-ctx .qv-mi:has-text("批量改名")');
      await page.fill('#qv-br-prefix', '报告-');
      await page.check('#qv-br-number');
    }, 'qv-dlg-batch');
    await dialog('message', () => page.evaluate(() => {
      window.__answers.open = { __error: { code: 10, message: '未知格式: 无法识别的文件' } };
      window.__answers.pick_open = { path: '/home/u/下载/损坏的文件.zip' };
      document.activeElement.blur();
    }).then(() => page.keyboard.press('Control+O')), 'qv-dlg-message');
    await dialog('password', () => page.evaluate(() => {
      window.__answers.open = { __error: { code: 2, message: '需要密码: 此压缩包已加密' } };
      window.__answers.pw_get = { password: null };
      window.__answers.pick_open = { path: '/home/u/下载/机密.7z' };
      document.activeElement.blur();
    }).then(() => page.keyboard.press('Control+O')), 'qv-dlg-password');
    await page.evaluate(() => { window.__answers.open = '__hold'; window.__answers.pick_open = { path: '/home/u/大文件.7z' }; document.activeElement.blur(); });
    await page.keyboard.press('Control+O');
    await page.waitForSelector('#qv-dlg-progress:not([hidden])');
    await page.evaluate(() => window.qv._event({ event: 'progress', phase: '解压', done: 734003200, total: 1073741824, entry: '视频/2024 年度总结 最终版.mp4' }));
    await shoot(page, `dialog-progress-${scheme}`);
    await page.evaluate(() => window.qv._event({ event: 'progress', phase: '解压', done: 734003200, total: 1073741824, entry: '照片/report\u202Egpj.exe' }));
    assert.equal(await page.textContent('#qv-prog-entry'), '照片/report\\u202Egpj.exe');
    await shoot(page, `dialog-progress-escaped-${scheme}`);
    await page.evaluate(() => window.__reply(window.__held[0].id, { __error: { code: 3, message: '已取消' } }));
    await page.waitForSelector('#qv-dlg-progress', { state: 'hidden' });
    // Menus: a menu-bar menu with a submenu, and the row menu.
    await page.click('.qv-menu[data-menu="edit"]');
    await shoot(page, `menu-edit-${scheme}`);
    await page.keyboard.press('Escape');
    const row = await page.locator('#qv-list-body .qv-row').nth(4).boundingBox();
    await page.mouse.click(row.x + 120, row.y + 10, { button: 'right' });
    await page.waitForSelector('.qv-ctx');
    await shoot(page, `menu-row-${scheme}`);
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.qv._dropped(['/home/u/x.txt']));
    await page.waitForSelector('.qv-toast');
    await shoot(page, `toast-${scheme}`);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
