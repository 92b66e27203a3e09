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

  test('立即检查 tells what one check found; a deletion under a filter tells one thing', async () => {
    const { page, trouble } = await browser.page();
    const health = await (await fetch(process.env.BO_STANDINS + '/health')).json();
    const host = new URL(process.env.BO_STANDINS).hostname;
    const tag = randomBytes(4).toString('hex');
    const cases = [
      // name, address, kind, the check's notice, the result column then (after the answer)
      { name: `tcp-${tag}`, address: `${host}:${health.services.monitor_tcp.ports[0]}`, stype: '0',
        notice: `“tcp-${tag}”已应答`, shown: '已应答' },
      { name: `udp-${tag}`, address: `${host}:${health.services.monitor_udp.port}`, stype: '1',
        notice: `“udp-${tag}”已发出监控探测，等待应答`, shown: '已应答' },
    ];
    try {
      await page.goto(BASE + '/service/app/monitor/list');
      for (const c of cases) {
        await page.click('#app-add');
        await page.fill('#app-name', c.name);
        await page.fill('#app-ip-port', c.address);
        await page.selectOption('#app-stype', c.stype);
        await page.fill('#app-timing', '30m');
        await page.click('#app-save');
        await page.locator('#app-modal').waitFor({ state: 'hidden' });
      }
      await page.fill('#app-identity', tag);
      await page.locator('#app-identity').press('Enter');
      for (const c of cases) {
        const row = page.locator('#app-table tbody tr', { hasText: c.name });
        await row.getByRole('button', { name: '立即检查' }).click();
        await page.locator('.toast', { hasText: c.notice }).waitFor();
        // The probe's answer comes later: a new search shows it.
        for (let shown = ''; shown !== c.shown;) {
          await page.locator('#app-identity').press('Enter');
          await page.locator('#app-table tbody tr', { hasText: c.name }).waitFor();
          shown = await row.locator('td').nth(8).innerText();
          assert.ok(['已应答', '等待应答'].includes(shown), shown);
        }
        // A check stamps no check time: the schedule of the passes stays.
        assert.equal(await row.locator('td').nth(7).innerText(), '未检查');
      }
      await screenshot(page, 'consoles-check-now');

      // The last application of the filter: the deletion's notice only, no "未查询到数据".
      await page.fill('#app-identity', cases[0].name);
      await page.locator('#app-identity').press('Enter');
      await page.locator('#app-table tbody tr', { hasText: cases[1].name }).waitFor({ state: 'detached' });
      const toasts = page.locator('.toast');
      await page.locator('.toast .btn-close').evaluateAll((bs) => bs.forEach((b) => b.click()));
      await page.waitForFunction(() => !document.querySelector('.toast'));
      await page.locator('#app-table tbody tr', { hasText: cases[0].name })
        .getByRole('button', { name: '删除' }).click();
      await page.locator('#bo-confirm.show').waitFor();
      await page.click('#bo-confirm .bo-confirm-ok');
      await page.locator('#app-table tbody td.dt-empty').waitFor();
      // The list was read again and drawn empty: any notice of that read is shown by now.
      assert.deepEqual(await toasts.allInnerTexts(), [`已删除应用“${cases[0].name}”`]);
      assert.deepEqual(trouble.list, []);
    } catch (e) {
      await screenshot(page, 'consoles-check-now');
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
