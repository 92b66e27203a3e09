// Accounts in the browser: the super user makes a role and marks its menus, makes a user of
// that role; the user then logs in, sees only those menus, is refused elsewhere and logs out.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { BASE, openBrowser, screenshot, waitOrExplain } from './harness.mjs';

const EMAIL = process.env.BO_LOGIN_EMAIL;
const PWD = process.env.BO_LOGIN_PWD;
// Two accounts and two roles that share an address or a code, stored by run.py.
const SHARED_EMAIL = process.env.BO_SHARED_EMAIL;
const SHARED_LEVEL = process.env.BO_SHARED_LEVEL;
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
    // The refusal keeps the layout and the user's own menu: the way on is one of his pages.
    assert.equal(await page.title(), '403 没有访问权限 - 标讯后台');
    assert.match(await page.locator('.bo-forbidden-message').innerText(), /您的菜单中没有此页面/);
    await page.locator('#bo-menu .bo-menu-group').first().waitFor();
    assert.deepEqual(await shownMenu(page), [{ name: group.s_name, entries: granted }]);
    await page.goto(BASE + '/front/index');
    await logOut(page);
    await page.goto(BASE + '/front/index');
    assert.equal(new URL(page.url()).pathname, '/', 'logged out');
    assert.deepEqual(trouble.list, []);
  });

  // Saves a new user from the user page; the modal's error text, or '' when it saved.
  async function addUser(page, user) {
    await page.click('#user-add');
    await page.fill('#user-name', user.name);
    await page.fill('#user-email', user.email);
    await page.fill('#user-pwd', user.pwd);
    await page.selectOption('#user-role', user.role);
    await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/front/user/save'),
      page.click('#user-save'),
    ]);
    // The reply either closes the dialog or shows why not. Read from the classes: the fade of
    // a closing dialog, while it is still shown without "show", may pass between two looks.
    const error = page.locator('#user-error:not(.d-none)');
    await page.waitForFunction(() =>
      !document.getElementById('user-error').classList.contains('d-none') ||
      !document.getElementById('user-modal').classList.contains('show'));
    return (await error.count()) ? error.innerText() : '';
  }

  test('a taken login address or role code is refused; shared ones are marked', async () => {
    const tag = randomBytes(3).toString('hex');
    const { page, trouble } = await browser.page();
    await logIn(page, EMAIL, PWD);
    await page.goto(BASE + '/front/user');
    await page.locator('#user-table[data-loaded]').waitFor();
    // The accounts that share an address are both marked, the others not.
    const shared = page.locator('#user-table tbody tr', { hasText: /shared-login@example\.com/i });
    assert.equal(await shared.count(), 2);
    assert.deepEqual(await shared.locator('.bo-shared-email').allInnerTexts(), ['邮箱重复', '邮箱重复']);
    const ownRow = page.locator('#user-table tbody tr', { hasText: EMAIL });
    assert.equal(await ownRow.locator('.bo-shared-email').count(), 0);

    const user = { name: '重复测试', email: `dup-${tag}@example.com`, pwd: 'Pw-dup-' + tag, role: SHARED_LEVEL };
    assert.equal(await addUser(page, user), '');
    await page.locator('#user-modal').waitFor({ state: 'hidden' });
    assert.match(await addUser(page, { ...user, email: user.email.toUpperCase() }),
      /该登录邮箱已被其他账号使用/);
    await page.click('#user-modal .modal-footer [data-bs-dismiss]');
    await page.locator('.modal-backdrop').waitFor({ state: 'detached' });
    await page.locator('#user-table tbody tr', { hasText: user.email }).waitFor();
    assert.equal(await page.locator('#user-table tbody tr', { hasText: new RegExp(`dup-${tag}`, 'i') }).count(), 1);
    await screenshot(page, 'users-shared');

    // Roles: the shared code is marked on both; a taken code is refused; a free role goes.
    await page.goto(BASE + '/front/role');
    await page.locator('#role-table[data-loaded]').waitFor();
    const sharedRoles = page.locator('#role-table tbody tr', { hasText: SHARED_LEVEL });
    assert.equal(await sharedRoles.count(), 2);
    assert.equal(await sharedRoles.locator('.bo-shared-level').count(), 2);
    await page.click('#role-add');
    await page.fill('#role-name', '重复角色');
    await page.fill('#role-level', SHARED_LEVEL);
    await page.click('#role-save');
    await page.locator('#role-error:not(.d-none)', { hasText: '角色代码已被其他角色使用' }).waitFor();
    const level = 'del' + tag;
    await page.fill('#role-level', level);
    await page.click('#role-save');
    const row = page.locator('#role-table tbody tr', { hasText: level });
    await waitOrExplain(page, row, 'new-role-row');
    await page.locator('.modal-backdrop').waitFor({ state: 'detached' });
    async function del(target) {
      await target.getByRole('button', { name: '删除' }).click();
      await page.locator('#bo-confirm.show').waitFor();
      await page.click('#bo-confirm .bo-confirm-ok');
    }
    // A role nobody holds goes.
    await del(row);
    await row.waitFor({ state: 'detached' });
    // One of the two sharing a code may go, its users keep the other; that one then stays, with
    // the reason.
    await del(sharedRoles.first());
    await page.waitForFunction((code) => [...document.querySelectorAll('#role-table tbody tr')]
      .filter((tr) => tr.textContent.includes(code)).length === 1, SHARED_LEVEL);
    assert.equal(await sharedRoles.locator('.bo-shared-level').count(), 0);
    await del(sharedRoles);
    await page.locator('.toast', { hasText: /\d+ 个用户使用该角色，不能删除/ }).waitFor();
    assert.equal(await sharedRoles.count(), 1);
    await screenshot(page, 'roles-shared');
    await logOut(page);
    assert.deepEqual(trouble.list, []);
  });

  test('an operator changes his own password from the header', async () => {
    const tag = randomBytes(3).toString('hex');
    const user = { name: '改密码', email: `pwd-${tag}@example.com`, pwd: 'Pw-first-' + tag, role: SHARED_LEVEL };
    const next = 'Pw-next-' + tag;
    const { page, trouble } = await browser.page();
    await logIn(page, EMAIL, PWD);
    await page.goto(BASE + '/front/user');
    await page.locator('#user-table[data-loaded]').waitFor();
    assert.equal(await addUser(page, user), '');
    await page.locator('.modal-backdrop').waitFor({ state: 'detached' });
    await logOut(page);

    await logIn(page, user.email, user.pwd);
    const error = page.locator('#bo-pwd-error:not(.d-none)');
    async function change(current, pwd, again) {
      await page.click('#bo-pwd-open');
      await page.locator('#bo-pwd-modal.show').waitFor();
      await page.fill('#bo-pwd-old', current);
      await page.fill('#bo-pwd-new', pwd);
      await page.fill('#bo-pwd-again', again);
      await page.click('#bo-pwd-save');
    }
    // Checked in the page: too short, not repeated.
    await change(user.pwd, 'short', 'short');
    assert.equal(await error.innerText(), '新密码至少 8 位。');
    await page.fill('#bo-pwd-again', next + 'x');
    await page.fill('#bo-pwd-new', next);
    await page.click('#bo-pwd-save');
    assert.equal(await error.innerText(), '两次输入的新密码不一致。');
    // Checked by the server: the current password; its message is shown.
    trouble.expect((url) => new URL(url).pathname === '/front/updatepwd');
    await page.fill('#bo-pwd-old', 'Pw-wrong-' + tag);
    await page.fill('#bo-pwd-again', next);
    await page.click('#bo-pwd-save');
    await page.locator('#bo-pwd-error:not(.d-none)', { hasText: '当前密码不正确' }).waitFor();
    await screenshot(page, 'password-refused');
    await page.fill('#bo-pwd-old', user.pwd);
    await page.click('#bo-pwd-save');
    await page.locator('.toast', { hasText: '密码已修改' }).waitFor();
    await page.locator('#bo-pwd-modal').waitFor({ state: 'hidden' });
    await logOut(page);

    // The old password no longer logs in; the new one does.
    await page.goto(BASE + '/');
    await page.fill('#login-email', user.email);
    await page.fill('#login-pwd', user.pwd);
    await page.click('#login-submit');
    await page.locator('#login-error:not([hidden])').waitFor();
    assert.equal(new URL(page.url()).pathname, '/');
    await logIn(page, user.email, next);
    await logOut(page);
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
