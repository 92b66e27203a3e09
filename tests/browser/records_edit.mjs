// Finds a record by its public URL, edits its title, saves with a reason and sees the change.
// Run by tests/integration/test_records_browser.py, which starts the server, stores the record
// and passes: BO_URL, BO_SESSION (the cookie of a logged-in operator), BO_VTURL, BO_TITLE,
// BO_NEW_TITLE, and optionally BO_CHROMIUM and BO_ARTIFACTS (screenshots on failure).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromium } from 'playwright-core';

const env = (name) => {
  const v = process.env[name];
  assert.ok(v, `${name} is not set`);
  return v;
};

test('find by public URL, edit the title, save with a reason, see the change', async () => {
  const base = env('BO_URL');
  const browser = await chromium.launch({
    executablePath: process.env.BO_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox'],
  });
  const context = await browser.newContext({ locale: 'zh-CN' });
  await context.addCookies([{ name: 'SESSIONID', value: env('BO_SESSION'), url: base }]);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  try {
    await page.goto(base + '/service/vt/repair');
    await page.fill('#q-url', env('BO_VTURL'));
    await page.click('form[data-param="vturl"] button[type="submit"]');
    const row = page.locator('#vt-results tbody tr');
    await assert.doesNotReject(row.first().waitFor());
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator('td').nth(1).textContent(), env('BO_TITLE'));
    // A crawled source URL with another scheme is shown, never linked.
    assert.equal(await row.locator('td').nth(3).locator('a').count(), 0);
    // The public link is the record's own article URL.
    const publicHref = await row.locator('a.vt-public').getAttribute('href');
    assert.match(publicHref, /\/article\/content\/.+\.html$/);

    await row.getByRole('link', { name: '编辑' }).click();
    await page.waitForURL(/\/service\/vt\/edit\?/);
    const title = page.locator('#vt-f-title');
    assert.equal(await title.inputValue(), env('BO_TITLE'));
    await title.fill(env('BO_NEW_TITLE'));

    // A crawled body previews without running its scripts.
    await page.click('button[data-target="#vt-detail-preview"]');
    const preview = page.frameLocator('#vt-detail-preview');
    await preview.locator('p').first().waitFor();
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator('#vt-detail-preview').getAttribute('sandbox'), '');

    // No reason, no save.
    await page.click('#vt-save');
    assert.equal(await page.locator('#vt-reason.is-invalid').count(), 1);
    await page.fill('#vt-reason', '标题有误');
    await page.click('#vt-save');
    await page.locator('#vt-msg.alert-success').waitFor();

    await page.goto(base + '/service/vt/repair');
    await page.fill('#q-url', publicHref);
    await page.click('form[data-param="vturl"] button[type="submit"]');
    await page.locator('#vt-results tbody tr').first().waitFor();
    assert.equal(
      await page.locator('#vt-results tbody tr td').nth(1).textContent(), env('BO_NEW_TITLE'));
    assert.deepEqual(errors, []);
  } catch (e) {
    if (process.env.BO_ARTIFACTS) {
      await page.screenshot({ path: `${process.env.BO_ARTIFACTS}/records_edit.png`, fullPage: true });
    }
    throw e;
  } finally {
    await browser.close();
  }
});
