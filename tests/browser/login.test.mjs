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
