// Crawler warnings in the browser: find the open warning in the list, open it, load the bidding
// record it matches, write the crawled title into the record and see the record changed and the
// warning gone from the list. The warning comes from run.py (fixtures/spider_warn.json).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { BASE, openBrowser, screenshot } from './harness.mjs';

const EMAIL = process.env.BO_LOGIN_EMAIL;
const PWD = process.env.BO_LOGIN_PWD;
const WARNING_ID = process.env.BO_WARNING_ID;
const ENTITY_WARNING_ID = process.env.BO_ENTITY_WARNING_ID;
const OLD_TITLE = '浏览器预警测试原标题';
const NEW_TITLE = '浏览器预警测试新标题';
const SITE = '浏览器测试站点';

async function login(browser) {
  const { page } = await browser.page();
  await page.goto(BASE + '/');
  await page.fill('#login-email', EMAIL);
  await page.fill('#login-pwd', PWD);
  await page.click('#login-submit');
  await page.waitForURL(BASE + '/front/index');
  await page.close();
}

async function listWarnings(page) {
  await page.goto(BASE + '/lua/spiderwarn');
  const search = page.locator('.dt-search input');
  await search.fill(SITE);
  await page.waitForResponse((r) => r.url().endsWith('/lua/spiderwarn') && r.request().method() === 'POST');
  await page.locator('#sw-table tbody tr').first().waitFor();
  return page.locator('#sw-table tbody tr');
}

describe('crawler warnings', { timeout: 120_000 }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
    await login(browser);
  });
  after(async () => {
    await browser?.close();
  });

  test('resolve a warning by updating the bidding record it matches', async () => {
    assert.ok(WARNING_ID, 'BO_WARNING_ID is set by run.py');
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/lua/datafind');

    // The bidding record the warning is about, made through the record save.
    const id = randomBytes(12).toString('hex');
    const made = await page.evaluate((record) => window.BO.post('/service/vt/save', record), {
      id, coll: 'bidding', reasons: '浏览器测试准备', modifyinfo: JSON.stringify({ title: true }),
      data: JSON.stringify({ title: OLD_TITLE, publishtime: 1700000000, detail: '<p>现有正文</p>' }),
    });
    assert.deepEqual(made, { rep: true });

    const rows = await listWarnings(page);
    assert.equal(await rows.count(), 1);
    assert.match(await rows.first().innerText(), /浏览器预警测试新标题/);
    await rows.first().getByRole('link', { name: '处理' }).click();
    await page.waitForURL(/\/lua\/spideredit\?id=/);
    assert.equal(await page.locator('#se-id').innerText(), WARNING_ID);

    // The crawled body shows in a sandbox: its script does not run.
    await page.frameLocator('#se-detail-frame').locator('p', { hasText: '抓取正文' }).waitFor();
    assert.equal(await page.locator('#se-detail-frame').getAttribute('sandbox'), '');

    // The record beside the crawled announcement.
    await page.fill('#se-bid', id);
    await page.click('#se-load');
    await page.locator('#se-bid-status', { hasText: '已加载' }).waitFor();
    const titleRow = page.locator('#se-fields tr[data-field="title"]');
    assert.equal(await titleRow.locator('.cw-current').innerText(), OLD_TITLE);
    assert.equal(await titleRow.evaluate((tr) => tr.classList.contains('cw-differs')), true);
    await page.frameLocator('#se-bidding-frame').locator('p', { hasText: '现有正文' }).waitFor();

    // Write the title only, with a reason.
    const saves = [];
    page.on('request', (r) => r.url().endsWith('/lua/spiersave') && saves.push(r.postData()));
    await titleRow.locator('.se-write').check();
    assert.equal(await titleRow.locator('.se-mark').isChecked(), true);
    await page.fill('#se-reason', '标题以抓取为准');
    await page.click('#se-update');
    // The modal focuses its button once it is fully shown; a click before then is ignored.
    await page.waitForFunction(() => document.activeElement?.classList.contains('bo-confirm-ok'));
    await page.locator('#bo-confirm .bo-confirm-ok').click();
    await page.locator('.toast.text-bg-success', { hasText: '处理成功' }).waitFor();
    await page.locator('#se-bid-status', { hasText: NEW_TITLE }).waitFor();
    await screenshot(page, 'crawler-warning');
    const sent = new URLSearchParams(saves[0]);
    assert.equal(sent.get('stype'), '1');
    assert.equal(sent.get('bid'), id);
    assert.deepEqual(JSON.parse(sent.get('update')), { title: NEW_TITLE });
    assert.deepEqual(JSON.parse(sent.get('modifyinfo')), { title: true });

    // The record changed; the warning left the list.
    const found = await page.evaluate((rid) => window.BO.post('/service/vt/searchID', { _id: rid }), id);
    assert.equal(found.data[0].title, NEW_TITLE);
    await page.goto(BASE + '/lua/spiderwarn');
    await page.locator('.dt-search input').fill(SITE);
    await page.locator('#sw-table tbody td.dt-empty').waitFor();
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    const blocked = /^console: Blocked script execution in 'about:srcdoc'/;
    assert.deepEqual(trouble.list.filter((line) => !blocked.test(line)), []);
  });
  test('the warning page says first which field the warning is about and what it says', async () => {
    assert.ok(ENTITY_WARNING_ID, 'BO_ENTITY_WARNING_ID is set by run.py');
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/lua/spideredit?id=' + ENTITY_WARNING_ID);
    const note = page.locator('#se-warning');
    await note.waitFor();
    assert.equal(await page.locator('#se-warning-field').innerText(), 'title');
    assert.equal(await page.locator('#se-warning-info').innerText(), '标题含有尖括号');
    // Above the record to update, and the field's row is marked.
    const above = await page.evaluate(() => {
      const n = document.getElementById('se-warning');
      const form = document.getElementById('se-bid-form');
      return Boolean(n.compareDocumentPosition(form) & Node.DOCUMENT_POSITION_FOLLOWING);
    });
    assert.equal(above, true);
    assert.equal(await page.locator('#se-fields tr.cw-warned').getAttribute('data-field'), 'title');
    assert.deepEqual(trouble.list, []);
  });

  test('trace a record through the data search and view it', async () => {
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/lua/datafind');
    assert.equal(await page.title(), '数据追踪查询 - 标讯后台');
    // Stored by the runner with a crawled body that holds a script.
    const id = process.env.BO_TRACED_RECORD;
    const title = '追踪 "' + id + '"';

    await page.selectOption('#df-stype', 'title');
    await page.fill('#df-text', title);
    await page.click('#df-search');
    await page.locator('#df-summary', { hasText: '共找到 1 条' }).waitFor();
    const row = page.locator('#df-results tbody tr');
    assert.equal(await row.locator('td').nth(0).innerText(), 'bidding');
    assert.equal(await row.locator('td').nth(1).innerText(), title);
    // Marked for the index but missing from it.
    assert.equal(await row.locator('td').nth(7).innerText(), 'ES异常');

    const view = await row.getByRole('link', { name: '查看' }).getAttribute('href');
    await page.goto(BASE + view);
    await page.locator('#dv-fields td', { hasText: title }).waitFor();
    await page.frameLocator('#dv-bodies iframe').locator('p', { hasText: '追踪正文' }).waitFor();
    assert.equal(await page.locator('#dv-bodies iframe').getAttribute('sandbox'), '');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await screenshot(page, 'crawler-dataview');
    const blocked = /^console: Blocked script execution in 'about:srcdoc'/;
    assert.deepEqual(trouble.list.filter((line) => !blocked.test(line)), []);
  });
});
