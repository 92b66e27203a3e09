// The data consoles in the browser: each page loads, and the registry's form checks the address
// and the interval before it registers an application that then shows in the table.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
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

describe('consoles', { timeout: 120_000 }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
    await login(browser);
  });
  after(async () => {
    await browser?.close();
  });

  test('the lookup pages load and tell a failed lookup', async () => {
    const { page, trouble } = await browser.page();
    try {
      await page.goto(BASE + '/service/oprd/modify');
      assert.equal(await page.title(), '运营数据修改 - 标讯后台');
      await page.fill('#oprd-q-id', '5f1a2b3c4d5e6f7a8b9c0d1e');
      await page.locator('#oprd-q-id').press('Enter');
      await page.locator('#oprd-summary', { hasText: '找不到' }).waitFor();

      await page.goto(BASE + '/service/vt/find');
      assert.equal(await page.title(), '信息查找 - 标讯后台');
      await page.fill('#vt-identity', 'z'.repeat(24));
      await page.locator('#vt-identity').press('Enter');
      await page.locator('#vt-find-summary', { hasText: 'id验证失败' }).waitFor();

      await page.goto(BASE + '/service/vt/site');
      assert.equal(await page.title(), '站点查询 - 标讯后台');
      await page.locator('#site-table').waitFor();
      assert.deepEqual(trouble.list, []);
    } catch (e) {
      await screenshot(page, 'consoles-lookups');
      throw e;
    }
  });

  test('the registry checks its form and lists what it registered', async () => {
    const { page, trouble } = await browser.page();
    const name = 'browser-' + randomBytes(4).toString('hex');
    try {
      await page.goto(BASE + '/service/app/monitor/list');
      assert.equal(await page.title(), '应用监控 - 标讯后台');
      await page.click('#app-add');
      await page.fill('#app-name', name);
      await page.fill('#app-ip-port', '10.0.0.1:70000');
      await page.fill('#app-timing', '30m');
      await page.click('#app-save');
      await page.locator('#app-error', { hasText: '端口' }).waitFor();
      await page.fill('#app-ip-port', '10.0.0.1:8080');
      await page.fill('#app-timing', '1h30m');
      await page.click('#app-save');
      await page.locator('#app-error', { hasText: '检查间隔' }).waitFor();
      await page.fill('#app-timing', '30m');
      await page.click('#app-save');
      await page.locator('#app-modal').waitFor({ state: 'hidden' });

      await page.fill('#app-identity', name);
      await page.locator('#app-identity').press('Enter');
      const row = page.locator('#app-table tbody tr', { hasText: name });
      await row.waitFor();
      assert.match(await row.innerText(), /10\.0\.0\.1:8080/);
      assert.match(await row.innerText(), /未检查/);
      assert.deepEqual(trouble.list, []);
    } catch (e) {
      await screenshot(page, 'consoles-registry');
      throw e;
    }
  });

  test('the outbox page loads for the super user and says when nothing waits', async () => {
    const { page, trouble } = await browser.page();
    try {
      const reply = await page.goto(BASE + '/service/outbox');
      assert.equal(reply.status(), 200);
      assert.equal(await page.title(), '待重试步骤 - 标讯后台');
      await page.locator('#ob-summary', { hasText: '没有待重试的步骤' }).waitFor();
      assert.equal(await page.locator('#ob-groups table').count(), 0);
      assert.deepEqual(trouble.list, []);
    } catch (e) {
      await screenshot(page, 'consoles-outbox');
      throw e;
    }
  });
});
