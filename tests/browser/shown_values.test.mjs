// What pages show of stored values: text holding character references ("5&#62;3") is shown
// decoded and as text, never as markup, on every page that shows it; edits are saved in the
// stored form. The accounts, the warning and the operations record come from run.py.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { BASE, logInOperator, openBrowser, saveRecord, screenshot } from './harness.mjs';

const WARNING_ID = process.env.BO_ENTITY_WARNING_ID;
const OPRD_ID = process.env.BO_ENTITY_OPRD_ID;
// Decoded, the stored title would be markup if a page parsed it.
const STORED = '5&#62;3 &#60;b&#62;粗&#60;/b&#62;';
const SHOWN = '5>3 <b>粗</b>';

async function storedTitle(page, id) {
  const found = await page.evaluate((rid) => window.BO.post('/service/vt/searchID', { _id: rid }), id);
  return found.data[0].title;
}

describe('stored values on the pages', { timeout: 180_000 }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
    await logInOperator(browser);
  });
  after(async () => {
    await browser?.close();
  });

  test('character references show decoded and as text on every page', async () => {
    assert.ok(WARNING_ID && OPRD_ID, 'set by run.py');
    const { page, trouble } = await browser.page();
    const id = randomBytes(12).toString('hex');
    // The warning's candidates are the records of its body's fingerprint.
    await page.goto(BASE + '/lua/spideredit?id=' + WARNING_ID);
    const sha = await page.evaluate(() => window.BO.pageData().data.s_sha);
    await page.locator('#bo-menu[data-loaded]').waitFor();
    assert.deepEqual(await saveRecord(page, id, { title: STORED, s_sha: sha, publishtime: 1700000000 }),
      { rep: true });

    const cases = [
      { name: 'lookup', url: '/service/vt/repair', selector: '#vt-results td.vt-title', expect: SHOWN,
        open: async () => {
          await page.fill('#q-id', id);
          await page.locator('#q-id').press('Enter');
        } },
      { name: 'edit field', url: '/service/vt/edit?coll=bidding&id=' + id, selector: '#vt-f-title',
        expect: SHOWN, input: true },
      { name: 'cache repair', url: '/service/vt/repair/redis', selector: '#vt-found li span >> nth=0',
        expect: SHOWN,
        open: async () => {
          await page.fill('#vt-key', id);
          await page.locator('#vt-key').press('Enter');
        } },
      { name: 'warning choice list', url: '/lua/spideredit?id=' + WARNING_ID,
        selector: '#se-candidates .se-candidate-title', expect: SHOWN + ' 2023-11-15', prefix: true },
      { name: 'user name', url: '/front/user', selector: '#user-table tbody tr', expect: '实体<用户>',
        contains: true },
      { name: 'role name of a user', url: '/front/user', selector: '#user-table tbody tr',
        expect: '实体<角色>', contains: true },
      { name: 'role name', url: '/front/role', selector: '#role-table tbody tr', expect: '实体<角色>',
        contains: true },
      { name: '运营数据修改', url: '/service/oprd/modify', selector: '#oprd-f-title',
        expect: '5>3 运营<b>', input: true,
        open: async () => {
          await page.fill('#oprd-q-id', OPRD_ID);
          await page.locator('#oprd-q-id').press('Enter');
        } },
    ];
    for (const c of cases) {
      try {
        await page.goto(BASE + c.url);
        // Leaving before the menu is read would abort its request.
        await page.locator('#bo-menu[data-loaded]').waitFor();
        if (c.open) await c.open();
        let target = page.locator(c.selector);
        if (c.contains) target = target.filter({ hasText: c.expect });
        await target.first().waitFor();
        target = target.first();
        if (c.input) {
          assert.equal(await target.inputValue(), c.expect, c.name);
        } else if (c.contains) {
          assert.match(await target.innerText(), new RegExp(c.expect.replace(/[<>]/g, '.')), c.name);
        } else {
          const shown = await target.innerText();
          assert.equal(c.prefix ? shown.slice(0, SHOWN.length) : shown, c.prefix ? SHOWN : c.expect, c.name);
        }
        // Text, never markup: nothing the stored text names became an element.
        assert.equal(await target.locator('b').count(), 0, c.name);
      } catch (e) {
        await screenshot(page, 'shown-values-' + c.name);
        throw e;
      }
    }

    // The edit field saves in the stored form: "<" and ">" as references.
    await page.goto(BASE + '/service/vt/edit?coll=bidding&id=' + id);
    await page.fill('#vt-f-title', '6>3 <i>斜</i>');
    await page.fill('#vt-reason', '改标题');
    await page.click('#vt-save');
    await page.locator('.toast', { hasText: '保存成功' }).waitFor();
    assert.equal(await storedTitle(page, id), '6&#62;3 &#60;i&#62;斜&#60;/i&#62;');
    // Unchanged, a decoded field is not sent again.
    await page.locator('#bo-menu[data-loaded]').waitFor();
    await page.reload();
    assert.equal(await page.locator('#vt-f-title').inputValue(), '6>3 <i>斜</i>');
    await page.fill('#vt-reason', '无修改');
    await page.click('#vt-save');
    await page.locator('.toast', { hasText: '没有修改任何字段' }).waitFor();
    assert.deepEqual(trouble.list, []);
  });

  test('the decoder decodes references and nothing else', async () => {
    const { page } = await browser.page();
    await page.goto(BASE + '/service/vt/repair');
    const cases = [
      ['5&#62;3 a&#60;b', '5>3 a<b'],
      ['&#x3C;i&#x3e;', '<i>'],
      ['&lt;&gt;&amp;&quot;&apos;', '<>&"\''],
      ['&amp;#60;', '&#60;'], // decoded once only
      ['&unknown; &#0; &#xD800; &#99999999;', '&unknown; &#0; &#xD800; &#99999999;'],
      ['a & b; 无引用', 'a & b; 无引用'],
      [null, ''],
      [12, '12'],
    ];
    for (const [stored, shown] of cases) {
      assert.equal(await page.evaluate((v) => window.BO.decode(v), stored), shown, String(stored));
    }
    assert.equal(await page.evaluate(() => window.BO.encodeAngles('6>3 <i>')), '6&#62;3 &#60;i&#62;');
  });
});
