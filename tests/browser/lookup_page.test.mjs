// The record lookup page after an action: the duplicate-flag dialog opens on the record's flag
// and shows the new one after a change; the summary follows a deletion.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { BASE, logInOperator, openBrowser, saveRecord, screenshot } from './harness.mjs';


async function lookup(page, id) {
  await page.fill('#q-id', id);
  await page.locator('#q-id').press('Enter');
  await page.locator('#vt-summary', { hasText: /^查询到|未查询/ }).waitFor();
}

async function confirm(page) {
  // The modal focuses its button once it is fully shown; a click before then is ignored.
  await page.waitForFunction(() => document.activeElement?.classList.contains('bo-confirm-ok'));
  await page.locator('#bo-confirm .bo-confirm-ok').click();
}

describe('lookup page', { timeout: 180_000 }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
    await logInOperator(browser);
  });
  after(async () => {
    await browser?.close();
  });

  test('the duplicate-flag dialog opens on the stored flag and shows a change', async () => {
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/service/vt/repair');
    const other = randomBytes(12).toString('hex');
    const next = randomBytes(12).toString('hex');
    const cases = [
      { name: 'not flagged', stored: { title: '未标记' }, checked: null, now: '未标记', of: '（无）',
        change: { etype: '-1', rid: next }, after: { checked: '-1', now: '重复信息（-1）', of: next } },
      // Set back, the record keeps the id it was flagged with.
      { name: 'a duplicate', stored: { title: '重复', extracttype: -1, repeat_id: other }, checked: '-1',
        now: '重复信息（-1）', of: other,
        change: { etype: '1' }, after: { checked: '1', now: '不是重复信息（1）', of: other } },
      { name: 'not a duplicate', stored: { title: '不重复', extracttype: 1 }, checked: '1',
        now: '不是重复信息（1）', of: '（无）',
        change: { etype: '-1', rid: other }, after: { checked: '-1', now: '重复信息（-1）', of: other } },
      { name: 'not flagged, set not a duplicate', stored: { title: '未标记二' }, checked: null,
        now: '未标记', of: '（无）',
        change: { etype: '1' }, after: { checked: '1', now: '不是重复信息（1）', of: '（无）' } },
    ];
    const $checked = () => page.evaluate(() =>
      document.querySelector('#vt-repeat input[name="etype"]:checked')?.value ?? null);
    for (const c of cases) {
      try {
        const id = randomBytes(12).toString('hex');
        assert.deepEqual(await saveRecord(page, id, c.stored), { rep: true }, c.name);
        await lookup(page, id);
        await page.locator('#vt-results tbody tr').getByRole('button', { name: '判重' }).click();
        await page.locator('#vt-repeat.show').waitFor();
        assert.equal(await $checked(), c.checked, c.name);
        assert.equal(await page.locator('#vt-repeat-now').innerText(), c.now, c.name);
        assert.equal(await page.locator('#vt-repeat-of').innerText(), c.of, c.name);
        assert.equal(await page.locator('#vt-repeat-rid').isDisabled(), c.checked !== '-1', c.name);
        assert.equal(await page.locator('#vt-repeat-done').isVisible(), false, c.name);

        await page.check(c.change.etype === '1' ? '#vt-etype-1' : '#vt-etype-neg');
        if (c.change.rid) await page.fill('#vt-repeat-rid', c.change.rid);
        await page.click('#vt-repeat-save');
        await page.locator('#vt-repeat-done', { hasText: '判重标记已修改' }).waitFor();
        assert.equal(await $checked(), c.after.checked, c.name);
        assert.equal(await page.locator('#vt-repeat-now').innerText(), c.after.now, c.name);
        assert.equal(await page.locator('#vt-repeat-of').innerText(), c.after.of, c.name);
        await page.locator('#vt-repeat .btn-close').click();
        await page.locator('#vt-repeat').waitFor({ state: 'hidden' });
      } catch (e) {
        await screenshot(page, 'lookup-repeat-' + c.name);
        throw e;
      }
    }
    assert.deepEqual(trouble.list, []);
  });

  test('after a single delete the summary no longer counts the record', async () => {
    const { page, trouble } = await browser.page();
    await page.goto(BASE + '/service/vt/repair');
    const id = randomBytes(12).toString('hex');
    assert.deepEqual(await saveRecord(page, id, { title: '待删除' }), { rep: true });
    await lookup(page, id);
    assert.match(await page.locator('#vt-summary').innerText(), /^查询到 1 条信息/);
    await page.locator('#vt-results tbody tr').getByRole('button', { name: '删除' }).click();
    await confirm(page);
    await page.locator('#vt-results tbody tr').waitFor({ state: 'detached' });
    assert.equal(await page.locator('#vt-summary').innerText(), '查询到的信息已删除，没有其他信息。');
    assert.deepEqual(trouble.list, []);
  });
});
