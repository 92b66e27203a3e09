// The login page, the error page, and values that land in a page script.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { BASE, openBrowser, screenshot } from './harness.mjs';

const OWN_ASSETS = ['/vendor/jquery/jquery.min.js', '/vendor/bootstrap/bootstrap.min.css',
  '/vendor/bootstrap/bootstrap.bundle.min.js', '/css/bo.css', '/js/bo.js'];

describe('pages', { timeout: 120_000 }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('the login page renders with its assets and checks the form before posting', async () => {
    const { page, trouble } = await browser.page();
    const loaded = new Map();
    page.on('response', (r) => loaded.set(new URL(r.url()).pathname, r.status()));
    const posts = [];
    page.on('request', (r) => r.method() === 'POST' && posts.push(r.url()));

    const reply = await page.goto(BASE + '/');
    assert.equal(reply.status(), 200);
    await page.waitForLoadState('load');
    assert.equal(await page.title(), '登录 - 标讯后台');
    for (const path of OWN_ASSETS) assert.equal(loaded.get(path), 200, path);
    const form = page.locator('form#login-form');
    assert.equal(await form.getAttribute('method'), 'post');
    assert.equal(await form.getAttribute('action'), '/');
    assert.equal(await form.locator('input[name="email"]').getAttribute('type'), 'email');
    assert.equal(await form.locator('input[name="pwd"]').getAttribute('type'), 'password');
    assert.equal((await form.locator('button[type="submit"]').innerText()).trim(), '登录');
    // Bootstrap and bo.css both apply; bo.js is up.
    const look = await page.evaluate(() => ({
      button: getComputedStyle(document.querySelector('#login-submit')).backgroundColor,
      bo: typeof window.BO?.post,
      jquery: typeof window.jQuery,
      bootstrap: typeof window.bootstrap?.Modal,
    }));
    assert.deepEqual(look, { button: 'rgb(47, 111, 179)', bo: 'function', jquery: 'function',
      bootstrap: 'function' });

    // Empty fields are refused in the page, in Chinese under the field, without a request.
    await page.click('#login-submit');
    const emailError = page.locator('#login-email.is-invalid + .invalid-feedback');
    await emailError.waitFor({ state: 'visible' });
    assert.equal(await emailError.innerText(), '请输入邮箱');
    assert.equal(await page.locator('#login-error').isVisible(), false);
    await page.fill('#login-email', 'someone@example.com');
    await page.click('#login-submit');
    const pwdError = page.locator('#login-pwd.is-invalid + .invalid-feedback');
    assert.equal(await pwdError.innerText(), '请输入密码');
    assert.equal(await emailError.isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-pwd');
    assert.deepEqual(posts, []);
    await screenshot(page, 'login');
    assert.deepEqual(trouble.list, []);
  });

  test('a missing page gets the error page', async () => {
    const { page, trouble } = await browser.page();
    const missing = BASE + '/no-such-page';
    trouble.expect((url) => url === missing);
    await page.goto(BASE + '/img/favicon.svg');
    const reply = await page.goto(missing);
    assert.equal(reply.status(), 404);
    assert.equal(await page.title(), '404 Not Found - 标讯后台');
    assert.equal(await page.locator('h1').innerText(), 'Not Found');
    assert.equal(await page.locator('.bo-error-message').innerText(), 'Page not found');
    assert.match(await page.locator('.bo-error-foot').innerText(), /^corekit \d+\.\d+\.\d+$/);
    assert.equal(await page.locator('a', { hasText: '回到首页' }).getAttribute('href'),
      '/front/index');
    // Styled by Bootstrap and bo.css, which only the error page's own file links.
    assert.equal(await page.locator('.bo-error-box').evaluate((e) => getComputedStyle(e).textAlign),
      'center');
    await screenshot(page, 'error-404');
    await page.click('#bo-back');
    await page.waitForURL(BASE + '/img/favicon.svg');
    assert.deepEqual(trouble.list, []);
  });

  test('a remembered address cannot break out of the login page', async () => {
    const hostile = [
      '</script><script>window.__pwned=1</script>',
      'a"+(window.__pwned=1)+"b',
      "'-(window.__pwned=1)-'",
      '\\"+(window.__pwned=1)//',
      '<!--<script>window.__pwned=1//',
      '`${window.__pwned=1}`',
    ];
    for (const value of hostile) {
      await browser.context.clearCookies();
      await browser.context.addCookies([{ name: 'bo_email', value, url: BASE }]);
      const { page, trouble } = await browser.page();
      await page.goto(BASE + '/');
      await page.waitForLoadState('load');
      const seen = await page.evaluate(() => ({
        pwned: window.__pwned,
        email: document.querySelector('#login-email').value,
        remember: document.querySelector('#login-remember').checked,
      }));
      // The value arrives whole, as data: the page script ran and filled the form with it.
      assert.deepEqual(seen, { pwned: undefined, email: value, remember: true }, value);
      assert.deepEqual(trouble.list, [], value);
      if (value === hostile[0]) await screenshot(page, 'login-remembered');
      await page.close();
    }
  });
});
