// What pages show when a step fails, on the server of run.py whose object store and editors'
// store cannot be reached (BO_FAULTY_URL): a save whose object-store step fails is told as saved
// with the steps still waiting, named in the operator's words; a list that cannot be read shows
// the failure, not an empty table (for the account lists, whose store is the one the login needs,
// the failed reply is put in the list's place).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { openBrowser, screenshot, waitOrExplain } from './harness.mjs';

const FAULTY = (process.env.BO_FAULTY_URL || '').replace(/\/+$/, '');
const EMAIL = process.env.BO_LOGIN_EMAIL;
const PWD = process.env.BO_LOGIN_PWD;
const PENDING_LEAD = '已保存，以下步骤稍后重试：';
const UNAVAILABLE = '数据库暂时不可用，请稍后再试';

async function login(browser) {
  const { page } = await browser.page();
  await page.goto(FAULTY + '/');
  await page.fill('#login-email', EMAIL);
  await page.fill('#login-pwd', PWD);
  await page.click('#login-submit');
  await page.waitForURL(FAULTY + '/front/index');
  await page.close();
}

describe('pages when a step fails', { timeout: 120_000, skip: !FAULTY && 'BO_FAULTY_URL is not set' }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
    await login(browser);
  });
  after(async () => {
    await browser?.close();
  });

  test('a save whose object-store step fails names the steps that wait', async () => {
    const { page, trouble } = await browser.page();
    const id = randomBytes(12).toString('hex');
    await page.goto(FAULTY + '/service/vt/repair');
    // The record: made by the save action itself, whose own object-store step already waits.
    const made = await page.evaluate((record) => window.BO.post('/service/vt/save', record), {
      id, coll: 'bidding', reasons: '浏览器测试准备', modifyinfo: JSON.stringify({ title: true }),
      data: JSON.stringify({ title: '故障测试公告', publishtime: 1700000000, detail: '<p>正文</p>' }),
    });
    assert.equal(made.rep, true, JSON.stringify(made));
    assert.ok(made.pending.includes('object_store'), JSON.stringify(made));

    await page.goto(FAULTY + '/service/vt/edit?' + new URLSearchParams({ id, coll: 'bidding' }));
    await page.fill('#vt-f-title', '故障测试公告（已更正）');
    await page.fill('#vt-reason', '标题有误');
    const replied = page.waitForResponse((r) => r.url().endsWith('/service/vt/save'));
    await page.click('#vt-save');
    // Only the title is sent: its steps wait behind the object-store step still waiting.
    const reply = await (await replied).json();
    assert.equal(reply.rep, true, JSON.stringify(reply));
    assert.ok(Array.isArray(reply.pending) && reply.pending.length > 0, JSON.stringify(reply));

    const notice = page.locator('.toast.text-bg-warning', { hasText: PENDING_LEAD });
    await waitOrExplain(page, notice, 'pending-notice');
    const names = { cache: '缓存清除', index: '索引', notice: '节点通知', object_store: '对象存储',
      history: '修改记录', upload: '上传服务', bloom: '判重记录', warning: '预警标记' };
    assert.equal(await notice.innerText(), PENDING_LEAD + reply.pending.map((s) => names[s]).join('、'));
    assert.equal(await page.locator('.toast', { hasText: '保存成功' }).count(), 0,
      'a save whose steps wait is not told as done');
    await screenshot(page, 'faults-pending');
    assert.deepEqual(trouble.list, []);
  });

  test('a list whose store cannot be read shows the failure, not an empty table', async () => {
    const { page, trouble } = await browser.page();
    await page.goto(FAULTY + '/service/vt/site');
    const failed = page.locator('#site-table tbody td.text-danger', { hasText: UNAVAILABLE });
    await waitOrExplain(page, failed, 'list-failed');
    const body = await page.locator('#site-table tbody').innerText();
    assert.ok(!body.includes('没有数据') && !body.includes('未查询到数据'), body);
    assert.ok(!(await page.locator('.dt-info').innerText()).includes('共 0 条'));
    await screenshot(page, 'faults-list');
    assert.deepEqual(trouble.list, []);
  });

  test('an account list whose read failed shows the failure, not an empty table', async () => {
    const { page, trouble } = await browser.page();
    // The users' store answers the page but not its list: the reply the server gives then.
    await page.route(FAULTY + '/front/user', (route) => (route.request().method() === 'POST'
      ? route.fulfill({ contentType: 'application/json', body: JSON.stringify({ rep: false, msg: UNAVAILABLE }) })
      : route.continue()));
    await page.goto(FAULTY + '/front/user');
    await page.locator('#user-table[data-loaded]').waitFor();
    const failed = page.locator('#user-table tbody td.text-danger', { hasText: UNAVAILABLE });
    await waitOrExplain(page, failed, 'accounts-list-failed');
    assert.equal(await page.locator('#user-table tbody tr').count(), 1);
    assert.deepEqual(trouble.list, []);
  });
});
