// Repair tools in the browser: clear a record's cache; give a record an attachment by upload and
// see it listed; clean index entries of one field value after confirming their count; correct a
// project's field.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { BASE, openBrowser, screenshot } from './harness.mjs';

const EMAIL = process.env.BO_LOGIN_EMAIL;
const PWD = process.env.BO_LOGIN_PWD;
const ES = (process.env.BO_ES || '').replace(/\/+$/, '');
const ES_INDEX = process.env.BO_ES_INDEX || '';
const PROJECT_ID = process.env.BO_PROJECT_ID || '';
const PROJECT_SID = process.env.BO_PROJECT_SID || '';

async function login(browser) {
  const { page } = await browser.page();
  await page.goto(BASE + '/');
  await page.fill('#login-email', EMAIL);
  await page.fill('#login-pwd', PWD);
  await page.click('#login-submit');
  await page.waitForURL(BASE + '/front/index');
  await page.close();
}

async function es(method, path, body) {
  const reply = await fetch(ES + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await reply.text();
  return { status: reply.status, body: text ? JSON.parse(text) : null };
}

describe('repair tools', { timeout: 120_000 }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
    await login(browser);
  });
  after(async () => {
    await browser?.close();
  });

  test('clear the cache of a record from the cache repair page and see what was purged', async () => {
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/service/vt/repair/redis');
    const id = randomBytes(12).toString('hex');
    const made = await page.evaluate((record) => window.BO.post('/service/vt/save', record), {
      id, coll: 'bidding', reasons: '浏览器测试准备', modifyinfo: JSON.stringify({ title: true }),
      data: JSON.stringify({ title: '缓存测试' }),
    });
    assert.deepEqual(made, { rep: true });
    await page.fill('#vt-key', id);
    await page.locator('#vt-key').press('Enter');
    const item = page.locator('#vt-found li', { hasText: id });
    await item.getByRole('button', { name: '清除缓存' }).click();
    // A record saved just now has nothing cached: the counts say so, nothing waits.
    const result = item.locator('.vt-purge-result.text-success');
    await result.waitFor();
    assert.equal(await result.innerText(), '已清除页面缓存 0 个；已清除相关缓存 0 个');
    assert.deepEqual(trouble.list, []);
  });

  test('repair an attachment by upload and see it listed', async () => {
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/service/vt/repair/upfile');
    assert.equal(await page.title(), '附件修复 - 标讯后台');

    // A record of the current collection (its id sorts after the archive boundary).
    const id = 'f' + randomBytes(12).toString('hex').slice(1);
    const made = await page.evaluate((record) => window.BO.post('/service/vt/save', record), {
      id, coll: 'bidding', reasons: '浏览器测试准备', modifyinfo: JSON.stringify({ title: true }),
      data: JSON.stringify({ title: '附件测试公告' }),
    });
    assert.deepEqual(made, { rep: true });

    await page.fill('#up-identity', id);
    await page.setInputFiles('#up-files', {
      name: '招标文件.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 test'),
    });
    const row = page.locator('#up-list tbody tr.up-item');
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator('td').nth(1).innerText(), '招标文件.pdf');
    assert.equal(await row.locator('.up-state').innerText(), '待上传');
    await page.click('#up-submit');
    await page.locator('.toast.text-bg-success', { hasText: '附件修复成功' }).waitFor();
    assert.equal(await row.locator('.up-state').innerText(), '已保存');

    // The repair is listed, and the record holds the attachment.
    await page.locator('#up-log tbody tr', { hasText: id }).waitFor();
    const found = await page.evaluate((rid) => window.BO.post('/service/vt/searchID', { _id: rid }), id);
    const attachment = found.data[0].projectinfo.attachments['1'];
    assert.equal(attachment.filename, '招标文件.pdf');
    assert.equal(attachment.ftype, 'pdf');
    assert.match(attachment.fid, /^[0-9a-f]{64}\.pdf$/);
    assert.equal(found.data[0].isValidFile, true);
    await screenshot(page, 'repair-upfile');
    assert.deepEqual(trouble.list, []);
  });

  test('each attachment of a repair shows its own result', async () => {
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/service/vt/repair/upfile');
    const id = 'f' + randomBytes(12).toString('hex').slice(1);
    const made = await page.evaluate((record) => window.BO.post('/service/vt/save', record), {
      id, coll: 'bidding', reasons: '浏览器测试准备', modifyinfo: JSON.stringify({ title: true }),
      data: JSON.stringify({ title: '附件逐个结果' }),
    });
    assert.deepEqual(made, { rep: true });

    // A local file whose name holds angle brackets, and a link no fetch may reach.
    await page.fill('#up-identity', id);
    await page.setInputFiles('#up-files', {
      name: '报价<第一轮>.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 odd'),
    });
    await page.fill('#up-url', 'http://10.255.255.1/far.pdf');
    await page.click('#up-url-add');
    const rows = page.locator('#up-list tbody tr.up-item');
    assert.equal(await rows.count(), 2);
    await page.click('#up-submit');
    await page.locator('.toast.text-bg-warning', { hasText: '已保存 1 个附件' }).waitFor();
    assert.equal(await rows.nth(0).locator('.up-state').innerText(), '已保存');
    assert.equal(await rows.nth(1).locator('.up-state').innerText(),
      '未保存：文件下载失败：地址不允许访问');
    assert.match(await page.locator('#up-status').innerText(),
      /已保存 1 个附件，未保存：far\.pdf（文件下载失败：地址不允许访问）/);
    await screenshot(page, 'repair-upfile-per-file');

    const found = await page.evaluate((rid) => window.BO.post('/service/vt/searchID', { _id: rid }), id);
    const attachments = found.data[0].projectinfo.attachments;
    assert.deepEqual(Object.keys(attachments), ['1']);
    assert.equal(attachments['1'].filename, '报价&#60;第一轮&#62;.pdf');
    assert.deepEqual(trouble.list, []);
  });

  test('clean an index field after confirming its count', async (t) => {
    if (!ES || !ES_INDEX) return t.skip('BO_ES and BO_ES_INDEX are not set');
    const code = 'bt_' + randomBytes(4).toString('hex');
    await es('PUT', `/${ES_INDEX}`, { mappings: { properties: { spidercode: { type: 'keyword' } } } });
    for (let i = 0; i < 3; i++) {
      const put = await es('PUT', `/${ES_INDEX}/_doc/${code}-${i}`, { spidercode: code, title: 't' });
      assert.ok(put.status < 300, JSON.stringify(put.body));
    }
    await es('PUT', `/${ES_INDEX}/_doc/${code}-keep`, { spidercode: code + '_other' });
    await es('POST', `/${ES_INDEX}/_refresh`);

    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/service/vt/repair/es/del');
    assert.equal(await page.title(), '索引清理 - 标讯后台');
    await page.fill('#es-field', 'spidercode');
    await page.fill('#es-data', code);
    await page.click('#es-count-btn');
    await page.locator('#es-count-text', { hasText: '共 3 条' }).waitFor();

    // Deletion waits for the number to be typed back.
    const del = page.locator('#es-del-btn');
    assert.equal(await del.isDisabled(), true);
    await page.fill('#es-confirm', '2');
    assert.equal(await del.isDisabled(), true);
    await page.fill('#es-confirm', '3');
    assert.equal(await del.isDisabled(), false);
    await del.click();
    await page.locator('.toast.text-bg-success', { hasText: '已删除 3 条' }).waitFor();
    await page.locator('#es-log tbody tr', { hasText: code }).waitFor();
    assert.equal(await page.locator('#es-log tbody tr', { hasText: code }).locator('td').nth(2).innerText(), '3');

    await es('POST', `/${ES_INDEX}/_refresh`);
    const left = await es('POST', `/${ES_INDEX}/_count`, { query: { prefix: { spidercode: code } } });
    assert.equal(left.body.count, 1);
    await screenshot(page, 'repair-es-del');
    assert.deepEqual(trouble.list, []);
  });

  test('correct a project found by one of its announcements', async (t) => {
    if (!PROJECT_ID || !PROJECT_SID) return t.skip('BO_PROJECT_ID and BO_PROJECT_SID are not set');
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/service/vt/repair/pro');
    assert.equal(await page.title(), '项目修复 - 标讯后台');
    await page.fill('#pro-sid', PROJECT_SID);
    await page.locator('#pro-sid').press('Enter');
    await page.locator('#pro-panel:not(.d-none)').waitFor();
    assert.equal(await page.inputValue('#pro-pid'), PROJECT_ID);
    // The large members never reach the page.
    const names = await page.locator('#pro-fields tbody tr td:nth-child(2)').allInnerTexts();
    assert.deepEqual(names, ['budget', 'buyer', 'projectname']);

    const saves = [];
    page.on('request', (r) => r.url().endsWith('/service/vt/repair/pro/save') && saves.push(r.postData()));
    const buyer = page.locator('.pro-value[data-name="buyer"]');
    await buyer.fill('新采购人');
    assert.equal(await page.locator('.pro-mark[data-name="buyer"]').isChecked(), true);
    assert.equal(await page.locator('.pro-mark[data-name="budget"]').isChecked(), false);
    await page.click('#pro-save');
    await page.locator('.toast.text-bg-success', { hasText: '已保存' }).waitFor();
    const sent = new URLSearchParams(saves[0]);
    assert.equal(sent.get('pid'), PROJECT_ID);
    assert.deepEqual(JSON.parse(sent.get('modifyinfo')), { buyer: '新采购人' });
    assert.deepEqual(JSON.parse(sent.get('oldData')), { buyer: '旧采购人' });
    // The correction heads the history.
    await page.locator('#pro-log tbody tr', { hasText: PROJECT_ID }).first().waitFor();
    await screenshot(page, 'repair-project');
    assert.deepEqual(trouble.list, []);
  });
});
