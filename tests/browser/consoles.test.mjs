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
      assert.equal(await page.title(), '站点列表 - 标讯后台');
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
      assert.equal(await page.title(), '监控应用列表 - 标讯后台');
      await page.click('#app-add');
      await page.fill('#app-name', name);
      await page.fill('#app-ip-port', '10.0.0.1:70000');
      await page.fill('#app-timing', '30m');
      await page.click('#app-save');
      await page.locator('#app-ip-port.is-invalid + .invalid-feedback', { hasText: '端口' }).waitFor();
      await page.fill('#app-ip-port', '10.0.0.1:8080');
      await page.fill('#app-timing', '1h30m');
      await page.click('#app-save');
      await page.locator('#app-timing.is-invalid + .invalid-feedback', { hasText: '检查间隔' }).waitFor();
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

  // Each step fills fields, saves, and finds its message under one field only, with no request.
  const FORMS = [
    { page: '/service/app/monitor/list', open: '#app-add', save: '#app-save', steps: [
      [{}, '#app-name', '请输入应用名称'],
      [{ '#app-name': 'x' }, '#app-ip-port', '请输入地址（IP:端口）'],
      [{ '#app-ip-port': '10.0.0.1:70000' }, '#app-ip-port', '地址应为“IP:端口”，端口为 1 到 65535'],
      [{ '#app-ip-port': '10.0.0.1:80', '#app-timing': '5s' }, '#app-timing',
        '检查间隔应为整数加 m（分钟）或 h（小时），如 30m、2h；留空表示不检查'],
    ] },
    { page: '/front/user', open: '#user-add', save: '#user-save', steps: [
      [{}, '#user-name', '请输入姓名'],
      [{ '#user-name': '某人' }, '#user-email', '请输入邮箱'],
      [{ '#user-email': 'x' }, '#user-email', '请输入正确的邮箱'],
      [{ '#user-email': 'x@example.com' }, '#user-pwd', '请为新用户设置密码'],
      [{ '#user-pwd': 'short' }, '#user-pwd', '密码至少 8 位'],
      [{ '#user-pwd': 'long-enough-1' }, '#user-role', '请选择角色'],
    ] },
  ];
  for (const form of FORMS) {
    test(`the form of ${form.page} tells a missing or wrong field under it`, async () => {
      const { page, trouble } = await browser.page();
      const posts = [];
      try {
        await page.goto(BASE + form.page);
        page.on('request', (r) => /\/(create|save)$/.test(r.url()) && posts.push(r.url()));
        await page.click(form.open);
        await page.locator(form.save).waitFor({ state: 'visible' });
        for (const [fill, field, text] of form.steps) {
          for (const [selector, value] of Object.entries(fill)) await page.fill(selector, value);
          await page.click(form.save);
          const message = page.locator(field + '.is-invalid ~ .invalid-feedback');
          await message.waitFor({ state: 'visible' });
          assert.equal(await message.innerText(), text, field);
          assert.equal(await page.locator('.modal.show .is-invalid').count(), 1, field);
          assert.equal(await page.locator('.modal.show [role="alert"]:visible').count(), 0, field);
          assert.equal(await page.evaluate(() => '#' + document.activeElement.id), field);
        }
        assert.deepEqual(posts, []);
        assert.deepEqual(trouble.list, []);
      } catch (e) {
        await screenshot(page, 'consoles-form-checks');
        throw e;
      }
    });
  }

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
