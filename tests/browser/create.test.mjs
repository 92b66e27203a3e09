// Records made by hand in the browser: publish one with choices from the dictionaries and find it
// by its id; flag it as a duplicate from the lookup page; preview a pasted body before creating
// one on the simple form.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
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

// The content fingerprint of a body without tags, blanks or punctuation.
function sha(text) {
  return createHash('sha256').update(text).digest('hex');
}

async function lookup(page, selector, value) {
  await page.fill(selector, value);
  await page.locator(selector).press('Enter');
  await page.locator('#vt-summary', { hasText: /^查询到|未查询|格式/ }).waitFor();
}

// The id and links a save shows for the new record: the lookup link finds it at once (before
// the index knows it) and the edit link opens its edit page. Returns the id.
async function followCreated(page, text, title) {
  const box = page.locator('#vt-created');
  await box.waitFor();
  assert.match(await box.innerText(), new RegExp('^' + text + '，ID：[0-9a-f]{24}'));
  const id = await box.locator('.vt-created-id').innerText();
  assert.match(id, /^[0-9a-f]{24}$/);
  const edit = await box.locator('.vt-created-edit').getAttribute('href');
  await box.locator('.vt-created-lookup').click();
  await page.waitForURL(BASE + '/service/vt/repair?id=' + id);
  await page.locator('#vt-summary', { hasText: /^查询到 1 条/ }).waitFor();
  const row = page.locator('#vt-results tbody tr');
  assert.equal(await row.locator('td').nth(0).innerText(), id);
  assert.equal(await row.locator('td').nth(1).innerText(), title);
  await page.goto(BASE + edit);
  assert.match(page.url(), new RegExp('/service/vt/edit\\?id=' + id + '&coll=bidding$'));
  assert.equal(await page.locator('#vt-f-title').inputValue(), title);
  return id;
}

async function options(page, selector) {
  return page.locator(selector + ' option').evaluateAll((os) => os.map((o) => o.value));
}

describe('creation and publishing', { timeout: 120_000 }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('publish with dictionary choices, find it by its id, flag it as a duplicate', async () => {
    await login(browser);
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/service/vt/repair/newAdd');
    assert.equal(await page.title(), '发布信息 - 标讯后台');

    // Each choice offers what the one before it allows.
    assert.deepEqual(await options(page, '#vt-area'), ['', '浙江', '江苏']);
    assert.equal(await page.locator('#vt-city').isDisabled(), true);
    await page.selectOption('#vt-area', '浙江');
    assert.deepEqual(await options(page, '#vt-city'), ['', '杭州市', '宁波市']);
    await page.selectOption('#vt-city', '杭州市');
    assert.deepEqual(await options(page, '#vt-district'), ['', '西湖区', '滨江区']);
    await page.selectOption('#vt-district', '滨江区');
    await page.selectOption('#vt-toptype', '结果');
    assert.deepEqual(await options(page, '#vt-subtype'), ['', '中标', '成交']);
    await page.selectOption('#vt-subtype', '成交');
    await page.selectOption('#vt-buyerclass', '医疗');
    await page.selectOption('#vt-topscopeclass', '信息技术');
    await page.selectOption('#vt-subscopeclass', '软件');

    const tag = randomBytes(6).toString('hex');
    const title = `浏览器发布公告'${tag}`;
    const body = `浏览器发布正文${tag}`;
    await page.fill('#vt-title', title);
    await page.fill('#vt-buyer', '某某医院');
    await page.fill('#vt-budget', '1200.5');
    await page.fill('#vt-detail', body);
    const sent = [];
    page.on('request', (r) => r.url().endsWith('/service/vt/repair/pubSave') && sent.push(r.postData()));
    await page.click('#vt-publish');
    await page.locator('.toast.text-bg-success', { hasText: '已发布' }).waitFor();
    assert.deepEqual(JSON.parse(new URLSearchParams(sent[0]).get('data')), {
      title, area: '浙江', city: '杭州市', district: '滨江区', toptype: '结果', subtype: '成交',
      buyerclass: '医疗', topscopeclass: '信息技术', subscopeclass: '软件', buyer: '某某医院',
      budget: '1200.5', detail: body,
    });
    await screenshot(page, 'create-publish');
    const created = await followCreated(page, '已发布', title);

    // The fingerprint finds the same record.
    await page.goto(BASE + '/service/vt/repair');
    await lookup(page, '#q-sha', sha(body));
    const row = page.locator('#vt-results tbody tr');
    assert.equal(await row.count(), 1);
    const id = await row.locator('td').nth(0).innerText();
    assert.equal(id, created);

    await lookup(page, '#q-id', id);
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator('td').nth(1).innerText(), title);
    assert.equal(await row.locator('td').nth(5).innerText(), 'bidding');

    // The duplicate flag: published records start unprocessed (0).
    await row.getByRole('button', { name: '判重' }).click();
    const dialog = page.locator('#vt-repeat');
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await page.locator('#vt-repeat-record').innerText(), title);
    assert.equal(await page.locator('#vt-repeat-now').innerText(), '未处理（0）');
    await page.check('#vt-etype-neg');
    await page.fill('#vt-repeat-rid', 'abc');
    await page.click('#vt-repeat-save');
    await page.locator('#vt-repeat-rid.is-invalid').waitFor();
    const other = randomBytes(12).toString('hex');
    await page.fill('#vt-repeat-rid', other);
    await page.click('#vt-repeat-save');
    await page.locator('.toast.text-bg-success', { hasText: '判重标记已修改' }).waitFor();
    // The dialog stays open on the new flag until closed.
    await page.locator('#vt-repeat-done', { hasText: '判重标记已修改' }).waitFor();
    assert.equal(await page.locator('#vt-repeat-of').innerText(), other);
    await dialog.locator('.btn-close').click();
    await dialog.waitFor({ state: 'hidden' });

    await row.getByRole('button', { name: '判重' }).click();
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await page.locator('#vt-repeat-now').innerText(), '重复信息（-1）');
    assert.equal(await page.locator('#vt-repeat-of').innerText(), other);
    await screenshot(page, 'create-repeat');
    // Setting the same flag again is refused with the server's message.
    await page.check('#vt-etype-neg');
    await page.click('#vt-repeat-save');
    await page.locator('.toast.text-bg-danger', { hasText: '数据无变更' }).waitFor();
    assert.deepEqual(trouble.list, []);
  });

  test('preview the cleaned body in a sandbox, then create the record', async () => {
    await login(browser);
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/service/vt/create');
    assert.equal(await page.title(), '新增信息 - 标讯后台');

    const tag = randomBytes(6).toString('hex');
    await page.fill('#vt-title', `浏览器新建公告${tag}`);
    await page.fill('#vt-site', '竞品网站');
    await page.fill('#vt-href', `https://rival.example.net/${tag}`);
    await page.fill('#vt-detail',
      `<p>新建正文${tag}</p><p onclick="x()">第二段</p><script>window.parent.pwned = 1</script>`);
    await page.click('#vt-preview-btn');
    const frame = page.frameLocator('#vt-preview');
    await frame.locator('body', { hasText: `新建正文${tag}` }).waitFor();
    assert.equal(await page.locator('#vt-preview').getAttribute('sandbox'), '');
    assert.match(await page.locator('#vt-preview-sha').innerText(), /^s_sha [0-9a-f]{64}$/);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await screenshot(page, 'create-simple');

    // No reason, no save.
    await page.click('#vt-save');
    await page.locator('#vt-reason.is-invalid').waitFor();
    await page.fill('#vt-reason', '漏采补录');
    await page.click('#vt-save');
    await page.locator('.toast.text-bg-success', { hasText: '已新增信息' }).waitFor();
    // The form is cleared for the next record.
    assert.equal(await page.locator('#vt-detail').inputValue(), '');
    await followCreated(page, '已新增信息', `浏览器新建公告${tag}`);
    const blocked = /^console: Blocked script execution in 'about:srcdoc'/;
    assert.deepEqual(trouble.list.filter((line) => !blocked.test(line)), []);
  });
});
