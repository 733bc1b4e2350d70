// Opens the service's API documentation page in headless chromium and checks what a person would do
// there: the page shows Authorize; the token entered once in its dialog is sent as
// "Authorization: Bearer <token>" by "Try it out" of a route, which the service then answers with 200.
//   node api-page.mjs PAGE_URL TOKEN [SCREENSHOT.png]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [page_url, token, screenshot] = process.argv.slice(2);
if (!page_url || !token) {
  console.error("usage: node api-page.mjs PAGE_URL TOKEN [SCREENSHOT.png]");
  process.exit(2);
}
const route = "/driver/list";  // GET /driver/driver/list: the connected drivers, answered with any token
const profile = mkdtempSync(join(tmpdir(), "api-page-"));
// a new empty profile; without the background-networking flags chromium keeps trying to reach the
// outside, which this machine's network refuses
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
let failed = null;
try {
  const page = browser.pages()[0] ?? await browser.newPage();
  await page.goto(page_url);
  const authorize = page.locator("button.authorize").first();
  await authorize.waitFor({ timeout: 30000 });
  await authorize.click();
  const dialog = page.locator(".modal-ux");
  await dialog.locator("input").first().fill(token);
  await dialog.locator("button.authorize").click();
  await dialog.locator("button.btn-done").click();

  await page.locator(`.opblock-summary-path[data-path="${route}"]`).first().click();
  const block = page.locator(".opblock.is-open").first();
  await block.locator("button.try-out__btn").click();
  const sent = page.waitForRequest((r) => new URL(r.url()).pathname === "/driver" + route);
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/driver" + route);
  await block.locator("button.execute").click();
  const request = await sent, response = await answered;
  const header = (await request.allHeaders())["authorization"];
  if (header !== `Bearer ${token}`) {
    failed = `Try it out sent Authorization ${JSON.stringify(header)}, not "Bearer <the token entered>"`;
  } else if (response.status() !== 200) {
    failed = `the service answered ${response.status()}: ${await response.text()}`;
  }
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: false });
} catch (e) {
  failed = String(e);
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
if (failed) {
  console.error(`api page: ${failed}`);
  process.exit(1);
}
console.log("api page: Authorize shown; one token entered there was sent as \"Bearer <token>\" and answered 200");
