// bo.js on a list page: the paging protocol, escaped cells, confirmed actions and their notices.
// The page (fixtures/bo_page.html) and its replies are served by the test; the scripts and
// styles are the server's.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { BASE, openBrowser, screenshot, sitePolicy } from './harness.mjs';

const PAGE = BASE + '/fixture.html';
const FIXTURE = (name) => new URL('./fixtures/' + name, import.meta.url).pathname;
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

// Serves the fixture page; `reply(form)` answers each POST to /fixture/<name>.
async function fixturePage(browser, replies) {
  const { page, trouble } = await browser.page();
  const forms = [];
  // Under the server's own content policy, as its pages are.
  const policy = await sitePolicy();
  await page.route(PAGE, (route) => route.fulfill({
    path: FIXTURE('bo_page.html'), headers: { 'Content-Security-Policy': policy } }));
  await page.route(BASE + '/fixture.js', (route) => route.fulfill({
    path: FIXTURE('bo_page.js'), contentType: 'text/javascript',
    headers: { 'Content-Security-Policy': policy } }));
  await page.route(BASE + '/fixture/*', (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    const form = new URLSearchParams(route.request().postData() || '');
    forms.push({ name, form });
    const body = replies[name](form);
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
  });
  return { page, trouble, forms };
}

function rows(start, n) {
  return Array.from({ length: n }, (_, i) => ({
    _id: `id${start + i}`,
    s_name: i === 0 ? HOSTILE : `记录${start + i}`,
    i_time: 1700000000 + start + i,
  }));
}

describe('bo.js', { timeout: 120_000 }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('BO.table pages on the server and shows cells as text', async () => {
    const { page, trouble, forms } = await fixturePage(browser, {
      list: (form) => {
        const start = Number(form.get('start'));
        if (form.get('search[value]') === '无此记录') return { rep: false, msg: '没有找到记录' };
        return { draw: Number(form.get('draw')), data: rows(start, 20), recordsTotal: 45,
          recordsFiltered: 45 };
      },
    });
    await page.goto(PAGE);
    const info = page.locator('.dt-info');
    await info.filter({ hasText: '第 1 至 20 条，共 45 条' }).waitFor();
    const first = forms[0].form;
    const sent = Object.fromEntries(['draw', 'start', 'length', 'search[value]',
      'order[0][column]', 'order[0][dir]', 'columns[1][data]', 'coll'].map((k) => [k, first.get(k)]));
    assert.deepEqual(sent, { 'draw': '1', 'start': '0', 'length': '20', 'search[value]': '',
      'order[0][column]': '1', 'order[0][dir]': 'desc', 'columns[1][data]': 'i_time',
      'coll': 'bidding' });
    // A cell holding markup shows it as text; render functions still build their own markup.
    const cell = page.locator('#records tbody tr').first().locator('td').first();
    assert.equal(await cell.innerText(), HOSTILE);
    assert.equal(await page.locator('#records tbody img').count(), 0);
    assert.equal(await page.locator('#records tbody button[data-id="id0"]').count(), 1);

    await page.locator('.dt-paging button', { hasText: '下一页' }).click();
    await info.filter({ hasText: '第 21 至 40 条，共 45 条' }).waitFor();
    assert.equal(forms.at(-1).form.get('start'), '20');
    await screenshot(page, 'bo-table');

    // A failed list is an empty table and a notice, not a broken page.
    await page.fill('.dt-search input', '无此记录');
    await page.locator('.toast', { hasText: '没有找到记录' }).waitFor();
    await page.locator('#records tbody', { hasText: '没有数据' }).waitFor();
    assert.equal(forms.at(-1).form.get('search[value]'), '无此记录');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(trouble.list, []);
  });

  test('BO.table shows a list that could not be read as a failure, never as no data', async () => {
    const unavailable = '数据库暂时不可用，请稍后再试';
    const { page, trouble } = await fixturePage(browser, {
      list: (form) => (form.get('search[value]') === '能读'
        ? { draw: Number(form.get('draw')), data: rows(0, 1), recordsTotal: 1, recordsFiltered: 1 }
        : { rep: false, msg: unavailable, error: unavailable, draw: Number(form.get('draw')), data: [] }),
    });
    await page.goto(PAGE);
    const body = page.locator('#records tbody');
    await body.locator('td.text-danger', { hasText: unavailable }).waitFor();
    assert.equal(await body.innerText().then((t) => t.includes('没有数据')), false);
    assert.equal(await page.locator('.dt-info').innerText(), '读取失败');
    await page.locator('.toast.text-bg-danger', { hasText: unavailable }).waitFor();
    await screenshot(page, 'bo-table-failed');

    // The next page that is read shows its records and count again.
    await page.fill('.dt-search input', '能读');
    await page.locator('.dt-info', { hasText: '共 1 条' }).waitFor();
    assert.equal(await body.locator('td.text-danger').count(), 0);
    assert.deepEqual(trouble.list, []);
  });

  test('BO.act names the steps still waiting and shows the reason the server gives', async () => {
    const answers = [
      { rep: true, pending: ['cache', 'index', 'notice', 'object_store', 'history', 'upload', 'bloom',
        'warning', 'later_step'] },
      { rep: false, msg: '读取失败，未做修改' },
      { rep: false },
    ];
    const { page, trouble } = await fixturePage(browser, {
      list: () => ({ draw: 1, data: [], recordsTotal: 0, recordsFiltered: 0 }),
      save: () => answers.shift(),
    });
    await page.goto(PAGE);
    const act = () => page.evaluate(() => BO.act('/fixture/save', { id: '1' },
      { success: '保存成功，已通知索引', failure: '保存失败' }).then((r) => !!r));
    // [the notice's kind, its text]
    const expected = [
      ['warning', '已保存，以下步骤稍后重试：缓存清除、索引、节点通知、对象存储、修改记录、上传服务、判重记录、' +
        '预警标记、later_step'],
      ['danger', '读取失败，未做修改'],
      ['danger', '保存失败'],
    ];
    for (const [kind, text] of expected) {
      assert.equal(await act(), kind === 'warning', text);
      const toast = page.locator(`.toast.text-bg-${kind}`).last();
      assert.equal(await toast.innerText(), text);
    }
    assert.equal(await page.locator('.toast', { hasText: '保存成功' }).count(), 0,
      'a change whose steps wait is not told as done');
    assert.deepEqual(trouble.list, []);
  });

  test('BO.act asks first, then posts and shows the reply message', async () => {
    const answers = [{ rep: true, msg: '已删除' }, { rep: false, msg: '记录不存在' }];
    const { page, trouble, forms } = await fixturePage(browser, {
      list: () => ({ draw: 1, data: [], recordsTotal: 0, recordsFiltered: 0 }),
      del: () => answers.shift(),
    });
    await page.goto(PAGE);
    const modal = page.locator('#bo-confirm');
    const act = () => page.evaluate((id) => {
      window.outcome = BO.act('/fixture/del', { id }, { confirm: '确定删除这条记录吗？', danger: true })
        .then((r) => (r ? r.msg : null));
    }, HOSTILE);
    const outcome = () => page.evaluate(() => window.outcome);

    await act();
    await modal.locator('.modal-body', { hasText: '确定删除这条记录吗？' }).waitFor();
    await screenshot(page, 'bo-confirm');
    await modal.locator('button', { hasText: '取消' }).click();
    assert.equal(await outcome(), null);
    assert.equal(forms.filter((f) => f.name === 'del').length, 0, 'nothing is sent when cancelled');

    for (const [msg, kind] of [['已删除', 'success'], ['记录不存在', 'danger']]) {
      await modal.waitFor({ state: 'hidden' });
      await act();
      await modal.locator('button', { hasText: '确定' }).click();
      await page.locator(`.toast.text-bg-${kind}`, { hasText: msg }).waitFor();
      assert.equal(await outcome(), kind === 'success' ? msg : null);
      assert.equal(forms.at(-1).form.get('id'), HOSTILE);
    }
    assert.equal(await page.locator('.bo-progress').isVisible(), false, 'progress ends');
    assert.deepEqual(trouble.list, []);
  });

  test('a stored value edited in a form comes back in its own kind', async () => {
    const { page, trouble } = await fixturePage(browser, {
      list: () => ({ draw: 1, data: [], recordsTotal: 0, recordsFiltered: 0 }),
    });
    await page.goto(PAGE);
    // [stored value, text typed over it (null: left as shown), what is read back]
    const cases = [
      ['招标公告', null, { value: '招标公告' }],
      ['长'.repeat(100), null, { value: '长'.repeat(100) }],
      [1700000000, null, { value: 1700000000 }],
      [3, ' 12.5 ', { value: 12.5 }],
      [3, '', { error: 'f 应为数字' }],
      [3, '12元', { error: 'f 应为数字' }],
      [true, 'false', { value: false }],
      [['a', 1], null, { value: ['a', 1] }],
      [{ a: { b: null } }, '{"a":', { error: 'f 不是有效的 JSON' }],
      [null, null, { value: null }],
    ];
    const read = await page.evaluate((list) => list.map(([stored, typed]) => {
      const kind = BO.fieldKind(stored);
      const $input = BO.fieldInput('f', kind, stored, { indent: 1 });
      if (typed !== null) $input.val(typed);
      return BO.fieldValue('f', kind, $input);
    }), cases);
    assert.deepEqual(read, cases.map((c) => c[2]));
    assert.deepEqual(trouble.list, []);
  });

  test('the harness catches what the content policy refuses', async () => {
    const { page, trouble } = await browser.page();
    const policy = await sitePolicy();
    await page.route(BASE + '/refused.html', (route) => route.fulfill({
      contentType: 'text/html', headers: { 'Content-Security-Policy': policy },
      body: '<!DOCTYPE html><p>x</p><script>window.ran = 1</script>' }));
    await page.goto(BASE + '/refused.html');
    assert.equal(await page.evaluate(() => window.ran), undefined);
    // The reports come from the browser on their own: wait for them a while.
    const taken = [];
    for (let i = 0; i < 100 && !taken.some((line) => line.includes('script-src')); i++) {
      await page.waitForTimeout(50);
      taken.push(...browser.takeViolations());
    }
    assert.ok(taken.some((line) => line.includes('script-src')), JSON.stringify(taken));
    assert.ok(trouble.list.some((line) => line.startsWith('csp: ')));
  });

  test('a reply 501 fails what the test waits for, saying so', async () => {
    const { page, trouble } = await browser.page();
    await page.route(BASE + '/blank.html', (route) => route.fulfill({
      contentType: 'text/html', body: '<!DOCTYPE html><p>x</p>' }));
    await page.route(BASE + '/unbuilt', (route) => route.fulfill({ status: 501, body: '' }));
    await page.goto(BASE + '/blank.html');
    const waiting = page.locator('#never').waitFor();
    await page.evaluate(() => {
      fetch('/unbuilt', { method: 'POST' }).catch(() => {});
    });
    await assert.rejects(waiting, /POST .*\/unbuilt answered 501: its handler is not built/);
    assert.ok(trouble.list.includes(`HTTP 501: ${BASE}/unbuilt`), JSON.stringify(trouble.list));
  });
});
