# The browse view with an `open` reply of 100,000 entries (Chinese names, 5 levels) in chromium:
# first rows, expanding all, the flat view, search, scrolling end to end, Ctrl+A and the JS heap.
# Builds the page files it needs itself; prints figures against the targets, never fails on one.
root=$(pwd)
page="$BENCH_DIR/page-browse"
rm -rf "$page"; mkdir -p "$page"
node tools/web/build-page.mjs page "$page/files" >/dev/null
cat > "$page/run.mjs" <<'JS'
import { createRequire } from 'node:module';
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
const [root, files] = process.argv.slice(2);
const { chromium } = createRequire(join(root, 'tools/web/package.json'))('playwright-core');

// 10 x 10 x 10 x 10 folders, 10 files each; names from a seeded generator.
let seed = 20241214;
const rand = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
const WORDS = ['报告', '数据', '图片', '资料', '项目', '归档', '备份', '文档', '模块', '素材', '年度', '汇总', '设计', '合同', '会议'];
const word = () => WORDS[rand(WORDS.length)] + WORDS[rand(WORDS.length)];
const entries = [];
for (let a = 0; a < 10; a++) for (let b = 0; b < 10; b++) for (let c = 0; c < 10; c++) for (let d = 0; d < 10; d++) {
  const dir = `${a}-${word()}/${b}-${word()}/${c}-${word()}/${d}-${word()}`;
  for (let f = 0; f < 10; f++) {
    const size = 1000 + rand(900000);
    entries.push({ name: `${dir}/${word()} ${f}.txt`, isDir: false, size, packed: Math.floor(size / 3), method: 'Deflate',
      mtime: '2024-03-05 14:07', encrypted: false, crc32: '0000ABCD' });
  }
}
const reply = { path: '/bench/十万条目.zip', format: 'zip', size: 1 << 30, isVolume: false, entries };

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'] });
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
await context.route('http://bench.test/**', (route) => {
  const name = new URL(route.request().url()).pathname.replace(/^\/+/, '') || 'index.html';
  const file = join(files, name);
  if (!existsSync(file)) return route.fulfill({ status: 404, body: '' });
  const type = name.endsWith('.js') ? 'text/javascript' : name.endsWith('.css') ? 'text/css' : name.endsWith('.png') ? 'image/png' : 'text/html';
  return route.fulfill({ status: 200, contentType: type + '; charset=utf-8', body: readFileSync(file) });
});
const page = await context.newPage();
await page.addInitScript(() => {
  window.__held = [];
  window.chrome = { webview: { postMessage(t) { const m = JSON.parse(t); if (m.cmd === 'open') window.__held.push(m); }, addEventListener() {} } };
  window.__longTasks = [];
  new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__longTasks.push(e.duration))).observe({ type: 'longtask', buffered: true });
});
await page.goto('http://bench.test/index.html');
await page.waitForFunction(() => window.qv);
await page.evaluate(() => window.qv._dropped(['/bench/十万条目.zip']));
await page.waitForFunction(() => window.__held.length === 1);
await page.evaluate((r) => { window.__reply = r; }, reply);

// Runs `act` in the page and measures until the next frame after it.
const frame = 'new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))';
const timed = (act) => page.evaluate(`(async () => { const t0 = performance.now(); ${act}; await ${frame}; return performance.now() - t0; })()`);
const menuItem = (menu, label) => `document.querySelector('.qv-menu[data-menu="${menu}"]').click(); ` +
  `[...document.querySelectorAll('.qv-ctx .qv-mi')].find((m) => m.textContent.startsWith('${label}')).click()`;
const out = [];
const line = (what, value, target, unit = 'ms') => out.push(`   ${what.padEnd(44)} ${value.toFixed(0).padStart(7)} ${unit}   (target ≤ ${target} ${unit})`);

line('first rows after the reply', await timed("window.qv._event({ event: 'done', id: window.__held[0].id, ok: true, result: window.__reply })"), 300);
line('expand all, first time', await timed(menuItem('view', '展开全部目录')), 1000);
await timed(menuItem('view', '收起全部目录'));
line('expand all, again', await timed(menuItem('view', '展开全部目录')), 150);
await timed(menuItem('view', '收起全部目录'));
line('flat view, first time', await timed(menuItem('view', '平铺显示所有文件')), 1000);
await timed(menuItem('view', '平铺显示所有文件'));
line('flat view, again', await timed(menuItem('view', '平铺显示所有文件')), 150);
const search = await page.evaluate(`(async () => {
  const box = document.getElementById('qv-search');
  box.value = '报告数据'; box.dispatchEvent(new Event('input'));
  await new Promise((r) => setTimeout(r, 130));
  const t0 = performance.now();
  await new Promise((r) => { const check = () => document.getElementById('qv-status-msg').textContent.includes('筛选中') ? r() : setTimeout(check, 1); check(); });
  await ${frame};
  return performance.now() - t0;
})()`);
line('search redrawn after the debounce', search, 150);
await page.evaluate(`(async () => { const box = document.getElementById('qv-search'); box.value = ''; box.dispatchEvent(new Event('input')); await new Promise((r) => setTimeout(r, 200)); })()`);
const scroll = await page.evaluate(`(async () => {
  window.__longTasks = [];
  const list = document.getElementById('qv-list');
  let most = 0;
  const visible = Math.ceil(list.clientHeight / 28);
  for (let k = 0; k <= 300; k++) {
    list.scrollTop = (list.scrollHeight - list.clientHeight) * k / 300;
    await ${frame};
    most = Math.max(most, document.querySelectorAll('#qv-list-body .qv-row').length);
  }
  return { longest: Math.max(0, ...window.__longTasks), count: window.__longTasks.length, most, visible };
})()`);
line('longest task while scrolling end to end', scroll.longest, 50);
out.push(`   ${'long tasks while scrolling'.padEnd(44)} ${String(scroll.count).padStart(7)}`);
out.push(`   ${'most rows rendered / visible rows'.padEnd(44)} ${String(scroll.most).padStart(7)} / ${scroll.visible}   (target ≤ visible + 40)`);
await page.focus('#qv-list');
line('Ctrl+A over the flat list', await timed("document.getElementById('qv-list').dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true, bubbles: true }))"), 200);
const cdp = await context.newCDPSession(page);
await cdp.send('HeapProfiler.collectGarbage');
const heap = await cdp.send('Runtime.getHeapUsage');
line('JS heap in use', heap.usedSize / 1048576, 200, 'MB');
console.log(out.join('\n'));
await browser.close();
JS
node "$page/run.mjs" "$root" "$page/files" || echo "   (page benchmark failed)"
rm -rf "$page"
