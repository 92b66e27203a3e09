// Shared helpers of the browser tests: Debian's Chromium through playwright-core, a watch on
// what goes wrong in a page (a refusal by the content policy fails the test whatever it expects,
// a reply 501 ends the page at once) and screenshots.
// The server comes from run.py: BO_URL, BO_LOGIN_EMAIL, BO_LOGIN_PWD, BO_LOGIN_NAME.
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const BASE = (process.env.BO_URL || '').replace(/\/+$/, '');
if (!BASE) throw new Error('BO_URL is not set: run the browser tests through tests/browser/run.py');

const HERE = dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = join(HERE, 'artifacts');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The content policy the server sends with every reply, for pages a test serves itself.
export async function sitePolicy() {
  const reply = await fetch(BASE + '/', { redirect: 'manual' });
  await reply.arrayBuffer();
  return reply.headers.get('content-security-policy');
}

// A browser with a profile of its own, removed again by close(). close() fails when a page of
// the browser broke the content policy, so no test can pass with a refused script or style.
export async function openBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'bo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.BO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    locale: 'zh-CN',
    viewport: { width: 1280, height: 800 },
  });
  const violations = [];
  return {
    context,
    async page() {
      const page = await context.newPage();
      const trouble = watch(page);
      await watchPolicy(page, (line) => {
        violations.push(line);
        trouble.list.push(line);
      });
      return { page, trouble };
    },
    // The refusals so far, no longer held against close(): for the harness's own test.
    takeViolations() {
      return violations.splice(0);
    },
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
      if (violations.length) {
        throw new Error('the content policy refused:\n' + [...new Set(violations)].join('\n'));
      }
    },
  };
}

// Every refusal by a content policy in a page or its frames: the securitypolicyviolation event
// (reported through a binding, which the policy cannot block) and Chromium's console line
// "Refused to ...".
async function watchPolicy(page, report) {
  await page.exposeBinding('__boPolicyViolation', (source, text) => report(`csp: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__boPolicyViolation(`${e.violatedDirective} refused ${e.blockedURI || 'inline'} ` +
        `in ${e.sourceFile || e.documentURI}:${e.lineNumber}`);
    });
  });
  page.on('console', (m) => {
    if (m.text().startsWith('Refused to ')) report(`csp: ${m.text()} (${m.location().url})`);
  });
}

// Console errors, uncaught exceptions, failed requests and HTTP errors of one page, as text.
// `ignore(url)` leaves out replies that a test expects to fail (the error page's own 404).
function watch(page) {
  const found = [];
  let ignore = () => false;
  page.on('console', (m) => {
    if (m.type() === 'error' && !ignore(m.location().url || '')) found.push(`console: ${m.text()} (${m.location().url})`);
  });
  page.on('pageerror', (e) => found.push(`exception: ${e.message}`));
  page.on('requestfailed', (r) => found.push(`failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => {
    if (r.status() < 400 || ignore(r.url())) return;
    found.push(`HTTP ${r.status()}: ${r.url()}`);
    // Every route has its handler: a 501 is a fault. Closing the page fails whatever the test
    // waits for with this reason, instead of a timeout that says nothing of it.
    if (r.status() === 501) {
      const reason = `${r.request().method()} ${r.url()} answered 501: its handler is not built`;
      page.close({ reason }).catch(() => {});
    }
  });
  return {
    list: found,
    expect(test) {
      ignore = test;
    },
  };
}

// Logs the run's operator in (BO_LOGIN_EMAIL, BO_LOGIN_PWD) on a page of its own; the session
// cookie is the browser context's, so the test's later pages share it.
export async function logInOperator(browser) {
  const { page } = await browser.page();
  await page.goto(BASE + '/');
  await page.fill('#login-email', process.env.BO_LOGIN_EMAIL);
  await page.fill('#login-pwd', process.env.BO_LOGIN_PWD);
  await page.click('#login-submit');
  await page.waitForURL(BASE + '/front/index');
  await page.close();
}

// Saves fields of record `id` of "bidding" through the save route from `page`, each marked;
// creates the record when there is none. The route's reply.
export async function saveRecord(page, id, data) {
  return page.evaluate((record) => window.BO.post('/service/vt/save', record), {
    id, coll: 'bidding', reasons: '浏览器测试准备',
    modifyinfo: JSON.stringify(Object.fromEntries(Object.keys(data).map((k) => [k, true]))),
    data: JSON.stringify(data),
  });
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });
}

// Waits for `locator`; when it does not come, the failure tells what the page showed instead
// (notices and dialog messages) and leaves a screenshot named after `what`.
export async function waitOrExplain(page, locator, what) {
  try {
    await locator.waitFor();
  } catch (e) {
    const shown = await page.locator('.toast, .modal.show [role="alert"]').allInnerTexts()
      .catch(() => []);
    await screenshot(page, 'failed-' + what).catch(() => {});
    throw new Error(`${what}: ${e.message}\nthe page showed: ${JSON.stringify(shown.filter((t) => t.trim()))}`);
  }
}
