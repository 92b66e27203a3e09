// Spreadsheet bulk modification in the browser: upload a workbook, read the preview, confirm,
// watch the progress, download the failed rows and import them again.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { BASE, openBrowser, screenshot } from './harness.mjs';

const EMAIL = process.env.BO_LOGIN_EMAIL;
const PWD = process.env.BO_LOGIN_PWD;

async function login(browser) {
  const { page } = await browser.page();
  await page.goto(BASE + '/');
  await page.fill('#login-email', EMAIL);
  await page.fill('#login-pwd', PWD);
  await page.click('#login-submit');
  await page.waitForURL(BASE + '/front/index');
  await page.close();
}

describe('bulk', { timeout: 120_000 }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('upload, preview, apply with progress, download the failed rows', async () => {
    await login(browser);
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/service/vt/bulk_repair');
    assert.equal(await page.title(), '批量修改删除 - 标讯后台');

    // Two records, made through the single save (it creates an unknown id).
    const ids = [randomBytes(12).toString('hex'), randomBytes(12).toString('hex')];
    for (const id of ids) {
      const made = await page.evaluate((record) => window.BO.post('/service/vt/save', record), {
        id, coll: 'bidding', reasons: '浏览器测试准备', modifyinfo: JSON.stringify({ title: true }),
        data: JSON.stringify({ title: '批量前', buyer: '某单位' }),
      });
      assert.deepEqual(made, { rep: true });
    }
    // The workbook to upload, written by the server's own sheet writer.
    const rows = [
      { _id: ids[0], title: '批量后', buyer: 'DEL' },
      { _id: 'not-a-record-id', title: '失败行' },
      { _id: ids[1], title: '批量后二' },
    ];
    const bytes = await page.evaluate(async (data) => {
      const reply = await fetch('/service/vt/bulk/failedRows', {
        method: 'POST',
        body: new URLSearchParams({ data: JSON.stringify(data), columns: '["_id","title","buyer"]' }),
      });
      return Array.from(new Uint8Array(await reply.arrayBuffer()));
    }, rows);

    await page.setInputFiles('#vt-bulk-file', {
      name: 'rows.xlsx',
      mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
      buffer: Buffer.from(bytes),
    });
    await page.click('#vt-bulk-import button[type=submit]');
    const previewRows = page.locator('#vt-bulk-rows tbody tr');
    await previewRows.nth(2).waitFor();
    assert.equal(await page.locator('#vt-bulk-summary').innerText(), '共 3 行，其中 1 行将失败');
    const first = previewRows.nth(0);
    assert.match(await first.innerText(), /title\s*批量前 → 批量后/);
    assert.match(await first.innerText(), /buyer\s*某单位 删除字段/);
    assert.match(await previewRows.nth(1).innerText(), /将失败：.*不是24位十六进制/);
    await screenshot(page, 'bulk-preview');

    // Nothing has changed yet.
    const before = await page.evaluate((id) => window.BO.post('/service/vt/searchID', { _id: id }), ids[0]);
    assert.equal(before.data[0].title, '批量前');

    const progressSeen = [];
    page.on('response', async (r) => {
      if (r.url().endsWith('/service/vt/bulk/progress')) progressSeen.push(await r.json());
    });
    // The run ids the save and the progress requests send.
    const saveRuns = [];
    const progressRuns = [];
    page.on('request', (r) => {
      const runid = new URLSearchParams(r.postData() || '').get('runid');
      if (r.url().endsWith('/service/vt/modifySave')) saveRuns.push(runid);
      if (r.url().endsWith('/service/vt/bulk/progress')) progressRuns.push(runid);
    });
    await page.click('#vt-bulk-apply');
    await page.click('.modal.show .bo-confirm-ok');
    await page.locator('#vt-bulk-progress', { hasText: '已处理 3 / 3 行，失败 1 行' }).waitFor();
    await page.locator('#vt-bulk-failed:not(.d-none)').waitFor();
    assert.ok(progressSeen.some((p) => p.total === 3 && p.done === 3 && p.failed === 1));
    // The page asks for the progress of its own run.
    assert.equal(saveRuns.length, 1);
    assert.match(saveRuns[0], /^[0-9a-z-]{3,64}$/);
    assert.ok(progressRuns.length >= 1 && progressRuns.every((id) => id === saveRuns[0]));
    await screenshot(page, 'bulk-applied');

    const after = await page.evaluate((id) => window.BO.post('/service/vt/searchID', { _id: id }), ids[0]);
    assert.equal(after.data[0].title, '批量后');
    assert.equal(after.data[0].buyer, undefined);

    // The failed rows come down as a workbook that imports again, the error beside each row.
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.click('#vt-bulk-failed'),
    ]);
    const sheet = await readFile(await download.path());
    assert.equal(sheet.subarray(0, 2).toString(), 'PK');
    const back = await page.evaluate(async (data) => {
      const form = new FormData();
      form.append('xlsx', new Blob([new Uint8Array(data)]), 'failed.xlsx');
      return window.BO.post('/service/vt/importData', form);
    }, Array.from(sheet));
    assert.deepEqual(back.data, [{
      _id: 'not-a-record-id', title: '失败行', 错误原因: '_id "not-a-record-id" 不是24位十六进制的记录id',
    }]);

    // The change-log list shows the operator's entries.
    await page.locator('#vt-bulk-log tbody tr td', { hasText: ids[1] }).first().waitFor();
    assert.deepEqual(trouble.list, []);
  });

  test('the preview and the confirmation tell which stored marks the rows drop', async () => {
    await login(browser);
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/service/vt/bulk_repair');
    // Records whose stored marks are {buyer, title}.
    const ids = [randomBytes(12).toString('hex'), randomBytes(12).toString('hex')];
    for (const id of ids) {
      const made = await page.evaluate((record) => window.BO.post('/service/vt/save', record), {
        id, coll: 'bidding', reasons: '浏览器测试准备',
        modifyinfo: JSON.stringify({ title: true, buyer: true }),
        data: JSON.stringify({ title: '带标记', buyer: '某单位' }),
      });
      assert.deepEqual(made, { rep: true });
    }
    // The first row names neither marked field, the second names buyer again.
    const rows = [{ _id: ids[0], summary: '只改摘要' }, { _id: ids[1], buyer: '新单位' }];
    const bytes = await page.evaluate(async (data) => {
      const reply = await fetch('/service/vt/bulk/failedRows', {
        method: 'POST',
        body: new URLSearchParams({ data: JSON.stringify(data), columns: '["_id","summary","buyer"]' }),
      });
      return Array.from(new Uint8Array(await reply.arrayBuffer()));
    }, rows);
    await page.setInputFiles('#vt-bulk-file', {
      name: 'marks.xlsx',
      mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
      buffer: Buffer.from(bytes),
    });
    await page.click('#vt-bulk-import button[type=submit]');
    const previewRows = page.locator('#vt-bulk-rows tbody tr');
    await previewRows.nth(1).waitFor();
    assert.match(await previewRows.nth(0).innerText(), /将丢弃标记\s*buyer、title/);
    assert.match(await previewRows.nth(1).innerText(), /将丢弃标记\s*title/);
    assert.doesNotMatch(await previewRows.nth(1).innerText(), /buyer、/);
    assert.equal(await page.locator('#vt-bulk-summary').innerText(),
      '共 2 行，其中 0 行将失败，2 行将丢弃已有的字段标记');
    await screenshot(page, 'bulk-drops-marks');

    // The confirmation counts them; cancelling writes nothing.
    await page.click('#vt-bulk-apply');
    const body = page.locator('.modal.show .modal-body');
    await body.waitFor();
    assert.match(await body.innerText(), /2 行将丢弃记录已有的字段标记/);
    await page.click('.modal.show [data-bs-dismiss]');
    await page.locator('#bo-confirm').waitFor({ state: 'hidden' });
    const kept = await page.evaluate((id) => window.BO.post('/service/vt/searchID', { _id: id }), ids[0]);
    assert.equal(kept.data[0].summary, undefined);
    assert.deepEqual(trouble.list, []);
  });

  test('the confirmation counts both kinds of rows; the failed rows keep the sheet and their reasons', async () => {
    await login(browser);
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/service/vt/bulk_repair');
    const id = randomBytes(12).toString('hex');
    const made = await page.evaluate((record) => window.BO.post('/service/vt/save', record), {
      id, coll: 'bidding', reasons: '浏览器测试准备', modifyinfo: JSON.stringify({ title: true }),
      data: JSON.stringify({ title: '原标题' }),
    });
    assert.deepEqual(made, { rep: true });
    const absent = randomBytes(12).toString('hex');
    // Columns in no sorted order; one row applies, three fail for reasons of their own.
    const columns = ['title', '_id', 'publishtime', 'buyer'];
    const rows = [
      { _id: id, title: '新标题', buyer: '甲单位' },
      { _id: 'bad-id', title: '坏ID' },
      { _id: id, title: '坏时间', publishtime: '2024-01-01' },
      { _id: absent, title: '不存在', buyer: '乙单位' },
    ];
    const want = [
      { _id: 'bad-id', title: '坏ID', 错误原因: '_id "bad-id" 不是24位十六进制的记录id' },
      { _id: id, title: '坏时间', publishtime: '2024-01-01', 错误原因: 'publishtime 的值 "2024-01-01" 不是数字时间' },
      // The save's own reason comes before the preview's.
      { _id: absent, title: '不存在', buyer: '乙单位', 错误原因: '记录不存在，未做修改' },
    ];
    const bytes = await page.evaluate(async ([data, order]) => {
      const reply = await fetch('/service/vt/bulk/failedRows', {
        method: 'POST',
        body: new URLSearchParams({ data: JSON.stringify(data), columns: JSON.stringify(order) }),
      });
      return Array.from(new Uint8Array(await reply.arrayBuffer()));
    }, [rows, columns]);
    await page.setInputFiles('#vt-bulk-file', {
      name: 'reasons.xlsx',
      mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
      buffer: Buffer.from(bytes),
    });
    await page.click('#vt-bulk-import button[type=submit]');
    await page.locator('#vt-bulk-rows tbody tr').nth(3).waitFor();
    assert.equal(await page.locator('#vt-bulk-summary').innerText(), '共 4 行，其中 3 行将失败');

    await page.click('#vt-bulk-apply');
    const body = page.locator('.modal.show .modal-body');
    await body.waitFor();
    assert.match(await body.innerText(), /将修改 1 条信息，预览显示 3 行将失败/);
    await page.click('.modal.show .bo-confirm-ok');
    await page.locator('#vt-bulk-progress', { hasText: '已处理 4 / 4 行，失败 3 行' }).waitFor();
    await page.locator('#vt-bulk-failed:not(.d-none)').waitFor();

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.click('#vt-bulk-failed'),
    ]);
    const sheet = await readFile(await download.path());
    const back = await page.evaluate(async (data) => {
      const form = new FormData();
      form.append('xlsx', new Blob([new Uint8Array(data)]), 'failed.xlsx');
      return window.BO.post('/service/vt/bulk/import', form);
    }, Array.from(sheet));
    assert.deepEqual(back.columns, [...columns, '错误原因']);
    assert.deepEqual(back.data, want);
    const after = await page.evaluate((i) => window.BO.post('/service/vt/searchID', { _id: i }), id);
    assert.equal(after.data[0].title, '新标题');
    assert.deepEqual(trouble.list, []);
  });
});
