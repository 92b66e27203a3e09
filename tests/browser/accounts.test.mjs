// Accounts in the browser: the super user makes a role and marks its menus, makes a user of
// that role; the user then logs in, sees only those menus, is refused elsewhere and logs out.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { BASE, openBrowser, screenshot, waitOrExplain } from './harness.mjs';

const EMAIL = process.env.BO_LOGIN_EMAIL;
const PWD = process.env.BO_LOGIN_PWD;
const { menus } = JSON.parse(await readFile(new URL('./fixtures/menu.json', import.meta.url)));

async function logIn(page, email, pwd) {
  await page.goto(BASE + '/');
  await page.fill('#login-email', email);
  await page.fill('#login-pwd', pwd);
  await page.click('#login-submit');
  await page.waitForURL(BASE + '/front/index');
  await page.locator('#bo-menu[data-loaded]').waitFor();
}

async function logOut(page) {
  await page.click('#bo-logout');
  await page.waitForURL(BASE + '/');
}

// The menu as shown: group titles with their entry names.
async function shownMenu(page) {
  return page.locator('#bo-menu').evaluate((nav) =>
    [...nav.querySelectorAll('.bo-menu-group')].map((g) => ({
      name: g.querySelector('.bo-menu-head').textContent,
      entries: [...g.querySelectorAll('.bo-menu-link')].map((a) => a.textContent),
    })));
}

describe('accounts', { timeout: 180_000 }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('a role is marked, a user of it sees only those menus', async () => {
    const tag = randomBytes(3).toString('hex');
    const level = 'bt' + tag;
    // Quotes and ampersands stay text ("<" is turned into a character reference by the server's
    // parameter filter before it is stored).
    const user = { name: `浏览器测试员"&'甲`, email: `bt-${tag}@example.com`, pwd: 'Pw-browser-' + tag };
    const group = menus[0];
    const granted = group.entries.slice(0, 2).map((e) => e.s_name);

    const { page, trouble } = await browser.page();
    await logIn(page, EMAIL, PWD);
    assert.ok((await shownMenu(page)).length >= menus.length, 'the super user sees every menu');

    // A new role.
    await page.goto(BASE + '/front/role');
    await page.locator('#role-table[data-loaded]').waitFor();
    await page.click('#role-add');
    await page.fill('#role-name', '浏览器角色');
    await page.fill('#role-level', level);
    await page.click('#role-save');
    const roleRow = page.locator('#role-table tbody tr', { hasText: level });
    await waitOrExplain(page, roleRow, 'role-row');

    // Its menus: two entries of the first group.
    await roleRow.getByRole('link', { name: '菜单权限' }).click();
    await page.waitForURL(BASE + '/front/role/edit/' + level);
    await page.locator('#role-edit[data-loaded]').waitFor();
    assert.equal(await page.locator('#role-edit-name').innerText(), '浏览器角色');
    const item = page.locator('#role-menus button', { hasText: group.s_name });
    assert.equal(await item.locator('.badge').innerText(), '未授权');
    await item.click();
    await page.locator('#role-entries-card:not([hidden])').waitFor();
    const entries = page.locator('#role-entries .form-check');
    assert.equal(await entries.count(), group.entries.length);
    for (const name of granted) {
      await entries.filter({ has: page.locator('.role-entry-name', { hasText: new RegExp(`^${name}$`) }) })
        .locator('input').check();
    }
    await page.click('#role-entries-save');
    await item.locator('.badge', { hasText: '已授权' }).waitFor();
    await screenshot(page, 'role-edit');

    // A user of that role.
    await page.goto(BASE + '/front/user');
    await page.locator('#user-table[data-loaded]').waitFor();
    await page.click('#user-add');
    await page.fill('#user-name', user.name);
    await page.fill('#user-email', user.email);
    await page.fill('#user-pwd', user.pwd);
    await page.selectOption('#user-role', level);
    await page.click('#user-save');
    const userRow = page.locator('#user-table tbody tr', { hasText: user.email });
    await waitOrExplain(page, userRow, 'user-row');
    assert.deepEqual((await userRow.locator('td').allInnerTexts()).slice(0, 3),
      [user.name, user.email, `浏览器角色 ${level}`]);
    // The super user's list holds every account, super users marked.
    const ownRow = page.locator('#user-table tbody tr', { hasText: EMAIL });
    assert.equal(await ownRow.locator('.bo-super').innerText(), '超级管理员');
    assert.equal(await userRow.locator('.bo-super').count(), 0);
    await page.locator('.modal-backdrop').waitFor({ state: 'detached' });
    await screenshot(page, 'users');
    await logOut(page);

    // The user sees the granted entries only, and the user page is not his.
    await logIn(page, user.email, user.pwd);
    assert.equal(await page.locator('#bo-user-name').innerText(), user.name);
    assert.deepEqual(await shownMenu(page), [{ name: group.s_name, entries: granted }]);
    trouble.expect((url) => new URL(url).pathname === '/front/user');
    const refused = await page.goto(BASE + '/front/user');
    assert.equal(refused.status(), 403);
    assert.match(await page.locator('body').innerText(), /没有访问权限/);
    await page.goto(BASE + '/front/index');
    await logOut(page);
    await page.goto(BASE + '/front/index');
    assert.equal(new URL(page.url()).pathname, '/', 'logged out');
    assert.deepEqual(trouble.list, []);
  });

  test('typing begun before a dialog has finished opening stays in its field', async () => {
    const { page, trouble } = await browser.page();
    await logIn(page, EMAIL, PWD);
    await page.goto(BASE + '/front/user');
    await page.locator('#user-table[data-loaded]').waitFor();
    await page.evaluate(() => {
      window.userModalShown = new Promise((resolve) => document.getElementById('user-modal')
        .addEventListener('shown.bs.modal', resolve, { once: true }));
    });
    await page.click('#user-add');
    await page.evaluate(() => window.userModalShown);
    // The operator is in the password field when the opening animation ends: the dialog then
    // takes the focus itself and says it is shown, as on a slow machine, where typing begins
    // before the animation has ended.
    await page.focus('#user-pwd');
    await page.evaluate(() => {
      const dialog = document.getElementById('user-modal');
      dialog.focus();
      dialog.dispatchEvent(new Event('shown.bs.modal'));
    });
    await page.keyboard.insertText('Pw-typed-on');
    assert.equal(await page.inputValue('#user-pwd'), 'Pw-typed-on');
    assert.equal(await page.inputValue('#user-name'), '');
    await page.click('#user-modal .modal-footer [data-bs-dismiss]');
    await page.locator('.modal-backdrop').waitFor({ state: 'detached' });
    await logOut(page);
    assert.deepEqual(trouble.list, []);
  });

  test('menus and entries are kept on the menu pages', async () => {
    const { page, trouble } = await browser.page();
    await logIn(page, EMAIL, PWD);
    const tag = randomBytes(3).toString('hex');
    await page.goto(BASE + '/front/menu');
    await page.locator('#menu-table[data-loaded]').waitFor();
    await page.click('#menu-add');
    await page.fill('#menu-name', '新菜单' + tag);
    await page.click('#menu-save');
    const row = page.locator('#menu-table tbody tr', { hasText: '新菜单' + tag });
    await row.waitFor();

    // A link with a script scheme is refused in the page.
    await row.getByRole('button', { name: '子菜单' }).click();
    await page.waitForURL(/\/front\/menuSecond\?id=/);
    await page.locator('#menu-table[data-loaded]').waitFor();
    assert.equal(await page.locator('#menu-parent').innerText(), '新菜单' + tag);
    await page.click('#menu-add');
    await page.fill('#menu-name', '子项' + tag);
    await page.fill('#menu-href', 'JavaScript:alert(1)');
    await page.click('#menu-save');
    await page.locator('#menu-error:not(.d-none)').waitFor();
    await page.fill('#menu-href', '/lua/datafind');
    await page.click('#menu-save');
    const entry = page.locator('#menu-table tbody tr', { hasText: '子项' + tag });
    await entry.waitFor();
    assert.match(await entry.innerText(), /\/lua\/datafind/);
    await page.locator('.modal-backdrop').waitFor({ state: 'detached' });
    await screenshot(page, 'menu-second');

    // Deleting the menu asks first, then takes its entries along.
    await page.goto(BASE + '/front/menu');
    await page.locator('#menu-table[data-loaded]').waitFor();
    await row.getByRole('button', { name: '删除' }).click();
    await page.locator('#bo-confirm.show').waitFor();
    await page.click('#bo-confirm .bo-confirm-ok');
    await row.waitFor({ state: 'detached' });
    await logOut(page);
    assert.deepEqual(trouble.list, []);
  });
});
