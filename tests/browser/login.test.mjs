// Logging in, the start page in the shell with the operator's menu, logging out.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { BASE, openBrowser, screenshot } from './harness.mjs';

const EMAIL = process.env.BO_LOGIN_EMAIL;
const PWD = process.env.BO_LOGIN_PWD;
const NAME = process.env.BO_LOGIN_NAME;
const { menus } = JSON.parse(await readFile(new URL('./fixtures/menu.json', import.meta.url)));

// What the menu shows: each group's title, its link (for groups without entries) and entries.
async function shownMenu(page) {
  return page.locator('#bo-menu').evaluate((nav) =>
    [...nav.querySelectorAll('.bo-menu-group')].map((g) => {
      const head = g.querySelector('.bo-menu-head');
      return {
        name: head.textContent,
        href: head.tagName === 'A' ? head.getAttribute('href') : null,
        entries: [...g.querySelectorAll('.bo-menu-link')].map((a) => ({
          name: a.textContent,
          href: a.getAttribute('href'),
        })),
      };
    }));
}

describe('login', { timeout: 120_000 }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  // A page whose session ran out mid-task: each case fills its form, loses the session, saves,
  // logs in again in the dialog, finds its form as typed and saves again.
  const LOST = [
    { page: '/service/vt/create', before: null, save: '#vt-save',
      fill: { '#vt-title': '会话过期补录' + Date.now(), '#vt-detail': '<p>会话过期正文</p>',
        '#vt-reason': '会话过期后重新提交' },
      told: '.toast', saved: '#vt-created' },
    { page: '/service/app/monitor/list', before: '#app-add', save: '#app-save',
      fill: { '#app-name': 'relogin-' + Date.now(), '#app-ip-port': '10.0.0.9:8080',
        '#app-timing': '30m' },
      told: '#app-error', saved: '.toast.text-bg-success:has-text("保存成功")' },
  ];
  for (const c of LOST) {
    test(`a lost session on ${c.page} logs in again in place and keeps the form`, async () => {
      const { page, trouble } = await browser.page();
      try {
        await page.goto(BASE + '/');
        await page.fill('#login-email', EMAIL);
        await page.fill('#login-pwd', PWD);
        await page.click('#login-submit');
        await page.waitForURL(BASE + '/front/index');
        // Leaving a page while its menu loads would abort that request.
        await page.locator('#bo-menu[data-loaded]').waitFor({ state: 'attached' });
        await page.goto(BASE + c.page);
        await page.locator('#bo-menu[data-loaded]').waitFor({ state: 'attached' });
        if (c.before) await page.click(c.before);
        for (const [selector, value] of Object.entries(c.fill)) await page.fill(selector, value);
        await browser.context.clearCookies();

        await page.click(c.save);
        const dialog = page.locator('#bo-relogin.show');
        await dialog.waitFor();
        assert.equal(await dialog.locator('.modal-title').innerText(), '登录已过期');
        // The refused request tells why where the page tells its failures.
        await page.locator(c.told, { hasText: '登录已过期' }).waitFor();
        assert.equal(new URL(page.url()).pathname, c.page);
        // The address of the page's operator is offered; a wrong password is told in place.
        assert.equal(await page.locator('#bo-relogin-email').inputValue(), EMAIL);
        await page.fill('#bo-relogin-pwd', PWD + '-wrong');
        await page.click('#bo-relogin-submit');
        await page.locator('#bo-relogin-error', { hasText: '邮箱或密码错误' }).waitFor();
        await page.fill('#bo-relogin-pwd', PWD);
        await page.click('#bo-relogin-submit');
        await page.locator('#bo-relogin').waitFor({ state: 'hidden' });
        await page.locator('.toast', { hasText: '已重新登录' }).waitFor();

        for (const [selector, value] of Object.entries(c.fill)) {
          assert.equal(await page.locator(selector).inputValue(), value, selector);
        }
        await page.click(c.save);
        await page.locator(c.saved).waitFor();
        await screenshot(page, 'relogin' + c.page.replaceAll('/', '-'));
        assert.deepEqual(trouble.list, []);
      } catch (e) {
        await screenshot(page, 'failed-relogin' + c.page.replaceAll('/', '-'));
        throw e;
      }
    });
  }

  test('an operator logs in, finds the menu and logs out', async () => {
    assert.ok(EMAIL && PWD && NAME, 'BO_LOGIN_EMAIL, BO_LOGIN_PWD and BO_LOGIN_NAME are set');
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/');

    // A wrong password stays on the login page with a message and an empty password field.
    await page.fill('#login-email', EMAIL);
    await page.fill('#login-pwd', PWD.toUpperCase());
    await page.click('#login-submit');
    await page.locator('#login-error').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#login-error').innerText(), '邮箱或密码错误，请重新输入。');
    assert.equal(await page.inputValue('#login-pwd'), '');
    assert.equal(new URL(page.url()).pathname, '/');

    await page.fill('#login-pwd', PWD);
    await page.check('#login-remember');
    await page.click('#login-submit');
    await page.waitForURL(BASE + '/front/index');
    assert.equal(await page.title(), '首页 - 标讯后台');
    // The name is shown as text, whatever characters it holds.
    assert.equal(await page.locator('#bo-user-name').innerText(), NAME);
    assert.equal(await page.locator('#bo-welcome-title').innerText(), `欢迎，${NAME}`);

    await page.locator('#bo-menu[data-loaded]').waitFor();
    const expected = menus.map((m) => ({
      name: m.s_name,
      href: m.entries.length ? null : m.s_href,
      // Entries in stored order (1..12, not the reply's "1", "10", "11", "12", "2", ...), names
      // as text, links without a script scheme.
      entries: m.entries.map((e) => ({
        name: e.s_name,
        href: e.s_href.startsWith('javascript:') ? '#' : e.s_href,
      })),
    }));
    assert.deepEqual(await shownMenu(page), expected);

    // Groups open and close; nothing from the stored menu ran as script.
    const group = page.locator('.bo-menu-group').filter({ hasText: menus[1].s_name });
    const entries = group.locator('.bo-menu-sub');
    assert.equal(await entries.isVisible(), false);
    await group.locator('.bo-menu-head').click();
    await group.locator('.bo-menu-sub.show').waitFor();
    await group.locator('.bo-menu-link').first().hover();
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screenshot(page, 'index');

    await page.click('#bo-logout');
    await page.waitForURL(BASE + '/');
    assert.equal(await page.inputValue('#login-email'), EMAIL, 'the address is remembered');
    await page.goto(BASE + '/front/index');
    assert.equal(new URL(page.url()).pathname, '/', 'the start page needs a login again');
    assert.deepEqual(trouble.list, []);
  });
});
