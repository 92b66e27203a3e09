// Record maintenance in the browser: find a record by its public URL, edit its title, save with
// a reason and see the change; crawled bodies preview without running.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { BASE, openBrowser, screenshot } from './harness.mjs';

const EMAIL = process.env.BO_LOGIN_EMAIL;
const PWD = process.env.BO_LOGIN_PWD;
const TITLE = '浏览器测试公告';
const NEW_TITLE = '浏览器测试公告（已更正）';

async function login(browser) {
  const { page } = await browser.page();
  await page.goto(BASE + '/');
  await page.fill('#login-email', EMAIL);
  await page.fill('#login-pwd', PWD);
  await page.click('#login-submit');
  await page.waitForURL(BASE + '/front/index');
  await page.close();
}

async function lookup(page, selector, value) {
  await page.fill(selector, value);
  await page.locator(selector).press('Enter');
  await page.locator('#vt-summary', { hasText: /^查询到|未查询|格式/ }).waitFor();
}

describe('records', { timeout: 120_000 }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('find by public URL, edit the title, save with a reason, see the change', async () => {
    await login(browser);
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/service/vt/repair');
    assert.equal(await page.title(), '信息查询与修改 - 标讯后台');

    // The record: stored by the runner with a crawled body that holds a script, which a save
    // refuses to write.
    const id = process.env.BO_SCRIPTED_RECORD;
    const refused = await page.evaluate((record) => window.BO.post('/service/vt/save', record), {
      id: randomBytes(12).toString('hex'), coll: 'bidding', reasons: '浏览器测试准备',
      modifyinfo: JSON.stringify({ title: true }),
      data: JSON.stringify({ title: TITLE, detail: '<p>正文</p><script>window.parent.pwned = 1</script>' }),
    });
    assert.deepEqual(refused, { rep: false, msg: '正文含有脚本或事件属性，请删除后再保存' });

    // Its public link comes with a lookup by id.
    await lookup(page, '#q-id', id);
    const row = page.locator('#vt-results tbody tr');
    assert.equal(await row.count(), 1);
    const publicUrl = await row.locator('a.vt-public').getAttribute('href');
    assert.match(publicUrl, /^https:\/\/www\.example\.com\/article\/content\/.+\.html$/);
    // A source address of another scheme is shown, never linked.
    assert.equal(await row.locator('td').nth(3).innerText(), 'ftp://files.example.org/1');
    assert.equal(await row.locator('td').nth(3).locator('a').count(), 0);

    await lookup(page, '#q-url', publicUrl);
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator('td').nth(0).innerText(), id);
    assert.equal(await row.locator('td').nth(1).innerText(), TITLE);

    await row.getByRole('link', { name: '编辑' }).click();
    await page.waitForURL(/\/service\/vt\/edit\?/);
    const title = page.locator('#vt-f-title');
    assert.equal(await title.inputValue(), TITLE);
    await title.fill(NEW_TITLE);
    assert.equal(await title.evaluate((el) => el.classList.contains('vt-changed')), true);

    // The crawled body previews in a sandbox: its script does not run.
    await page.click('button[data-target="#vt-detail-preview"]');
    await page.frameLocator('#vt-detail-preview').locator('p', { hasText: '正文' }).waitFor();
    assert.equal(await page.locator('#vt-detail-preview').getAttribute('sandbox'), '');
    assert.equal(await page.evaluate(() => window.pwned), undefined);

    // No reason, no save.
    const saves = [];
    page.on('request', (r) => r.url().endsWith('/service/vt/save') && saves.push(r.postData()));
    await page.click('#vt-save');
    await page.locator('#vt-reason.is-invalid').waitFor();
    assert.deepEqual(saves, []);
    await page.fill('#vt-reason', '标题有误');
    await page.click('#vt-save');
    await page.locator('.toast.text-bg-success', { hasText: '保存成功' }).waitFor();
    await screenshot(page, 'records-edit');
    // Only the changed field was sent, and marked.
    const sent = new URLSearchParams(saves[0]);
    assert.deepEqual(JSON.parse(sent.get('data')), { title: NEW_TITLE });
    assert.deepEqual(JSON.parse(sent.get('modifyinfo')), { title: true });
    assert.equal(sent.get('reasons'), '标题有误');

    await page.goto(BASE + '/service/vt/repair');
    await lookup(page, '#q-url', publicUrl);
    assert.equal(await page.locator('#vt-results tbody tr td').nth(1).innerText(), NEW_TITLE);
    await screenshot(page, 'records-lookup');
    // The one complaint is the sandbox refusing the body's script.
    const blocked = /^console: Blocked script execution in 'about:srcdoc'/;
    assert.equal(trouble.list.filter((line) => blocked.test(line)).length, 1);
    assert.deepEqual(trouble.list.filter((line) => !blocked.test(line)), []);
  });
});
