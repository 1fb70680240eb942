// The service card in Chromium on the test page (fixtures/service-card.tsx):
// its menus by state, the confirmations and the busy guard, the keyboard,
// and its timers under the page's clock.
import type { Locator, Page } from "playwright-core";
import { beforeAll, describe, expect, inject, it } from "vitest";

import { kTestPages } from "./global-setup";
import { servePages } from "./support";
import { chromiumSuite } from "./support/suite";

const kNow = Date.parse("2025-03-10T12:00:00.000Z");
const kHour = 3_600_000;
const kSeparator = "—";

let page: Page;
let consoleErrors: string[] = [];
const server = chromiumSuite(() => servePages(inject("testPagesDir"), 0));

beforeAll(async () => {
  // Installed before the page loads; it runs on from kNow until a test pauses it.
  await server.context.clock.install({ time: kNow });
  page = await server.context.newPage();
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(message.text());
  });
  await page.goto(`${server.origin}${kTestPages.fixtures}`);
  await page.waitForFunction(() => window.fixturePage !== undefined);
});

async function open(fixture: string): Promise<void> {
  consoleErrors = [];
  await page.evaluate((name) => {
    window.serviceCardProbe.reset();
    window.fixturePage.mount(name);
  }, fixture);
  await page.waitForSelector(`body[data-fixture="${fixture}"]`);
}

function calls(): Promise<string[]> {
  return page.evaluate(() => [...window.serviceCardProbe.calls]);
}

function settle(outcome: "resolve" | "reject"): Promise<boolean> {
  return page.evaluate((o) => window.serviceCardProbe.settle(o), outcome);
}

const menuButton = (card: Locator) => card.getByRole("button", { name: "Service actions" });
const menu = () => page.locator("[data-slot=dropdown-menu-content]");

/** Opens the card's menu and lists its entries, a separator as "—". */
async function openMenu(card: Locator): Promise<string[]> {
  await menuButton(card).click();
  await menu().waitFor();
  return menu().evaluate((el) =>
    [...el.children].map((entry) => (entry.getAttribute("data-slot") === "dropdown-menu-separator" ? "—" : entry.textContent ?? "")),
  );
}

// The exit animation runs before the content leaves the document.
async function closed(content: Locator): Promise<void> {
  await content.waitFor({ state: "detached" });
}

async function closeMenu(): Promise<void> {
  await page.keyboard.press("Escape");
  await closed(menu());
}

async function choose(card: Locator, entry: string): Promise<void> {
  await openMenu(card);
  await menu().getByRole("menuitem", { name: entry, exact: true }).click();
}

function focusedName(): Promise<string | null> {
  return page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? null);
}

function style(locator: Locator, property: string): Promise<string> {
  return locator.evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);
}

describe("the service card's menu", () => {
  it("offers the entries that each state allows", async () => {
    await open("service-card-states");
    const waiting = ["View Logs", "View JSON"];
    const stopped = ["Start", kSeparator, "View Logs", "View JSON"];
    const expected: Record<string, string[]> = {
      stopped,
      starting: waiting,
      running: ["Stop", "Restart", "Check Health", kSeparator, "View Logs", "View JSON"],
      stopping: waiting,
      failed: stopped,
      downloading: waiting,
    };
    const seen: Record<string, string[]> = {};
    for (const name of Object.keys(expected)) {
      seen[name] = await openMenu(page.getByTestId(name));
      await closeMenu();
    }
    expect(seen).toEqual(expected);
  });

  it("a caller's entry comes before the separator, even where no engine action is offered", async () => {
    await open("service-card-custom");
    expect(await openMenu(page.locator("[data-slot=card]"))).toEqual(["Configure Sync", kSeparator, "View Logs", "View JSON"]);
    await menu().getByRole("menuitem", { name: "Configure Sync" }).click();
    await closed(menu());
    expect(await calls()).toEqual(["custom"]);
  });

  it("Check Health and View Logs call at once with the name, without a confirmation", async () => {
    await open("service-card-running");
    const card = page.getByTestId("web");
    await choose(card, "Check Health");
    await choose(card, "View Logs");
    expect(await calls()).toEqual(["check web", "logs web"]);
    expect(await page.getByRole("alertdialog").count()).toBe(0);
  });
});

describe("the confirmations", () => {
  it("Stop asks first, calls onStop once with the name, and the card is busy until it settles", async () => {
    await open("service-card-running");
    const card = page.getByTestId("web");
    await choose(card, "Stop");
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    expect(await dialog.getByRole("heading").innerText()).toBe("Stop Web?");
    expect(await dialog.locator("[data-slot=alert-dialog-description]").innerText()).toBe(
      "Are you sure you want to stop the Web service? This will terminate the running process and make the service unavailable.",
    );
    const confirm = dialog.getByRole("button", { name: "Stop Service" });
    expect(await style(confirm, "background-color")).toBe("rgb(220, 38, 38)");
    await confirm.click();
    await closed(dialog);
    expect(await calls()).toEqual(["stop web"]);

    await openMenu(card);
    const items = menu().getByRole("menuitem");
    expect(await items.evaluateAll((all) => all.map((i) => i.hasAttribute("data-disabled")))).toEqual([true, true, true, true, true]);
    await closeMenu();

    expect(await settle("resolve")).toBe(true);
    await openMenu(card);
    expect(await items.evaluateAll((all) => all.map((i) => i.hasAttribute("data-disabled")))).toEqual([false, false, false, false, false]);
    await closeMenu();
    expect(await calls()).toEqual(["stop web"]);
  });

  it("a rejected restart logs 'Failed to perform action:' and frees the card", async () => {
    await open("service-card-running");
    const card = page.getByTestId("web");
    await choose(card, "Restart");
    const dialog = page.getByRole("alertdialog");
    expect(await dialog.getByRole("heading").innerText()).toBe("Restart Web?");
    expect(await dialog.locator("[data-slot=alert-dialog-description]").innerText()).toBe(
      "Are you sure you want to restart the Web service? This will stop and then start the service, causing a brief interruption.",
    );
    await dialog.getByRole("button", { name: "Restart Service" }).click();
    await closed(dialog);
    await settle("reject");
    await expect.poll(() => consoleErrors).toEqual([expect.stringMatching(/^Failed to perform action: Error: engine refused/)]);
    await openMenu(card);
    expect(await menu().getByRole("menuitem", { name: "Restart" }).getAttribute("data-disabled")).toBeNull();
    await closeMenu();
  });

  it("Start on a failed service: Cancel and Escape close it without a call", async () => {
    await open("service-card-states");
    const card = page.getByTestId("failed");
    const dialog = page.getByRole("alertdialog");
    for (const close of [() => dialog.getByRole("button", { name: "Cancel" }).click(), () => page.keyboard.press("Escape")]) {
      await choose(card, "Start");
      await dialog.waitFor();
      expect(await dialog.getByRole("heading").innerText()).toBe("Start Failed?");
      expect(await dialog.locator("[data-slot=alert-dialog-description]").innerText()).toBe(
        "Are you sure you want to start the Failed service? This will initialize the service and make it available.",
      );
      expect(await dialog.getByRole("button", { name: "Start Service" }).count()).toBe(1);
      await close();
      await closed(dialog);
    }
    expect(await calls()).toEqual([]);
  });
});

describe("the keyboard", () => {
  // The menu moves its focus on a timer after each key, hence the polls.
  it("Tab to the menu button, Enter, arrows; Escape gives the focus back to the button, also from a confirmation", async () => {
    await open("service-card-running");
    await page.keyboard.press("Tab");
    await expect.poll(focusedName).toBe("Service actions");
    await page.keyboard.press("Enter");
    await expect.poll(focusedName).toBe("Stop");
    await page.keyboard.press("ArrowDown");
    await expect.poll(focusedName).toBe("Restart");
    await page.keyboard.press("ArrowDown");
    await expect.poll(focusedName).toBe("Check Health");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Escape");
    await closed(menu());
    await expect.poll(focusedName).toBe("Service actions");

    await page.keyboard.press("Enter");
    await expect.poll(focusedName).toBe("Stop");
    await page.keyboard.press("ArrowDown");
    await expect.poll(focusedName).toBe("Restart");
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    expect(await dialog.getByRole("heading").innerText()).toBe("Restart Web?");
    await expect.poll(focusedName).toBe("Cancel");
    await page.keyboard.press("Escape");
    await closed(dialog);
    await expect.poll(focusedName).toBe("Service actions");
    expect(await calls()).toEqual([]);
  });

  it("a confirmation that opens while the menu is still fading out gives the focus back to the button too", async () => {
    const slowExit = await page.addStyleTag({
      content: "[data-slot=dropdown-menu-content][data-state=closed] { animation-duration: 1500ms !important; }",
    });
    try {
      await open("service-card-running");
      await menuButton(page.getByTestId("web")).focus();
      await page.keyboard.press("Enter");
      await expect.poll(focusedName).toBe("Stop");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("alertdialog");
      await dialog.waitFor();
      await expect.poll(focusedName).toBe("Cancel");
      await closed(menu());
      await page.keyboard.press("Escape");
      await closed(dialog);
      await expect.poll(focusedName).toBe("Service actions");
    } finally {
      await slowExit.evaluate((element) => (element as Element).remove());
    }
  });
});

describe("the timers under the page's clock", () => {
  const badge = (scope: Locator) => scope.locator("[data-slot=badge]").last();

  it("the uptime and the next health check tick every second", async () => {
    await page.clock.pauseAt(kNow + kHour);
    try {
      await open("service-card-running");
      const card = page.getByTestId("web");
      const up = card.getByText("Up:").locator("..");
      expect(await up.innerText()).toBe("Up:\n1m 5s");
      await page.clock.runFor(1000);
      expect(await up.innerText()).toBe("Up:\n1m 6s");

      const health = card.getByText("Health:").locator("..");
      const box = health.getByRole("tooltip");
      expect(await box.isVisible()).toBe(false);
      await health.hover();
      expect(await box.isVisible()).toBe(true);
      expect(await box.innerText()).toBe("Next health check:\n9m 59s");
      await page.clock.runFor(1000);
      expect(await badge(box).innerText()).toBe("9m 58s");
      expect(await style(badge(box), "background-color")).toBe("rgb(30, 41, 59)");
    } finally {
      await page.clock.resume();
    }
  });

  it("a failed service's restart: Show More, the countdown running into overdue", async () => {
    await page.clock.pauseAt(kNow + 2 * kHour);
    try {
      await open("service-card-failed");
      const card = page.getByTestId("worker");
      // Why it failed is on the card before Show More.
      expect(await card.getByText("Error:").locator("..").innerText()).toBe("Error:\nexited with status 1");
      await card.getByRole("button", { name: "Show More" }).click();
      const row = card.getByText("Restart scheduled in");
      expect(await row.innerText()).toBe("Restart scheduled in\n1m 30s");
      expect(await badge(row).getAttribute("data-variant")).toBe("secondary");
      expect(await card.getByText("Service failed:").locator("..").innerText()).toBe("Service failed: Automatic restart will be attempted");
      expect(await card.getByText("Error:").locator("..").innerText()).toBe("Error:\nexited with status 1");

      await page.clock.runFor(60_000);
      expect(await badge(row).innerText()).toBe("30s");
      expect(await badge(row).getAttribute("data-variant")).toBe("destructive");
      expect(await style(badge(row), "background-color")).toBe("rgb(255, 237, 213)");

      await page.clock.runFor(91_000);
      expect(await badge(row).innerText()).toBe("1m overdue");
      expect(await style(badge(row), "background-color")).toBe("rgb(254, 226, 226)");
      expect(await style(badge(row), "animation-name")).toBe("pulse");

      await card.getByRole("button", { name: "Show Less" }).click();
      expect(await card.getByText("Restart scheduled in").count()).toBe(0);
    } finally {
      await page.clock.resume();
    }
  });

  it("IdleTickMovesNoNeighbour: from 9 s to 10 s of a running time, the PID beside it keeps its place", async () => {
    // Between the hours that the tests before and after it pause at: the page's clock never goes back.
    await page.clock.pauseAt(kNow + 2.5 * kHour);
    try {
      await open("service-card-running");
      const card = page.getByTestId("web");
      const up = card.getByText("Up:").locator("..");
      const pid = card.getByText("PID:").locator("..");
      await page.clock.runFor(4000);
      expect(await up.innerText()).toBe("Up:\n1m 9s");
      const before = await pid.boundingBox();
      await page.clock.runFor(1000);
      expect(await up.innerText()).toBe("Up:\n1m 10s");
      expect(await pid.boundingBox()).toEqual(before);
    } finally {
      await page.clock.resume();
    }
  });
});

describe("the JSON sheet", () => {
  const sheet = () => page.locator("[data-slot=sheet-content]");
  const copyButton = () => sheet().getByRole("button", { name: /^(Copy|Copied)$/ });

  async function openSheet(): Promise<void> {
    await choose(page.getByTestId("web"), "View JSON");
    await sheet().waitFor();
  }

  async function closeSheet(): Promise<void> {
    await page.keyboard.press("Escape");
    await closed(sheet());
  }

  it("shows the record with a search; Copy writes the whole record, then reads Copied for 2 s", async () => {
    await open("service-card-running");
    // The written text is kept on the page: the real clipboard refuses a page
    // that lost the focus, which a loaded machine can make it do.
    await page.evaluate(() => {
      const written: string[] = [];
      (window as unknown as { written: string[] }).written = written;
      navigator.clipboard.writeText = async (text) => void written.push(text);
    });
    await openSheet();
    expect(await sheet().getByRole("heading").innerText()).toBe("Service JSON - Web");
    expect(await sheet().locator("[data-slot=dialog-description]").innerText()).toBe("Raw JSON content for web service");
    const search = sheet().getByPlaceholder("Search JSON...");
    expect((await search.boundingBox())!.width).toBe(192);

    await search.fill("4242");
    const tree = sheet().locator(".font-mono").first();
    await expect.poll(() => tree.innerText()).toContain('"pid": 4242');
    expect(await tree.innerText()).not.toContain('"label"');

    await page.clock.pauseAt(kNow + 3 * kHour);
    try {
      await copyButton().click();
      await expect.poll(() => copyButton().innerText()).toBe("Copied");
      const [copied] = await page.evaluate(() => (window as unknown as { written: string[] }).written);
      expect(copied.startsWith('{\n  "name": "web",\n  "label": "Web",')).toBe(true);
      expect(JSON.parse(copied).status).toMatchObject({ state: "Running", pid: 4242, port: 8080 });
      await page.clock.runFor(1999);
      expect(await copyButton().innerText()).toBe("Copied");
      await page.clock.runFor(1);
      await expect.poll(() => copyButton().innerText()).toBe("Copy");
    } finally {
      await page.clock.resume();
    }

    await closeSheet();
    await openSheet();
    expect(await sheet().getByPlaceholder("Search JSON...").inputValue()).toBe("");
    await closeSheet();
    await expect.poll(focusedName).toBe("Service actions");
  });

  it("reopens at 65 % of the window after it was dragged taller", async () => {
    await open("service-card-running");
    const windowHeight = page.viewportSize()!.height;
    // The panel's height in percent of the window's, once its slide-in has ended.
    const percent = async () => {
      await page.waitForFunction(() => document.querySelector("[data-slot=sheet-content]")?.getAnimations().length === 0);
      return Math.round(((await sheet().boundingBox())!.height / windowHeight) * 100);
    };
    await openSheet();
    expect(await percent()).toBe(65);
    const handle = (await sheet().locator("[data-slot=sheet-handle]").boundingBox())!;
    await page.mouse.move(handle.x + 50, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(handle.x + 50, handle.y + handle.height / 2 - windowHeight / 10, { steps: 5 });
    await page.mouse.up();
    expect(await percent()).toBe(75);
    await closeSheet();
    await openSheet();
    expect(await percent()).toBe(65);
    await closeSheet();
  });

  it("a refused clipboard logs 'Failed to copy:' and the button stays Copy", async () => {
    await open("service-card-running");
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error("denied"));
    });
    await openSheet();
    await copyButton().click();
    await expect.poll(() => consoleErrors).toEqual([expect.stringMatching(/^Failed to copy: Error: denied/)]);
    expect(await copyButton().innerText()).toBe("Copy");
    await closeSheet();
  });
});

describe("the access dialog", () => {
  const dialog = () => page.getByRole("alertdialog");
  const title = () => page.getByRole("button", { name: "Site" });
  const toasts = () => page.locator("[data-sonner-toast]");

  /** The browser opener's window.open, answering a window or, blocked, null; the addresses are kept, nothing is loaded. */
  function stubWindowOpen(blocked: boolean): Promise<void> {
    return page.evaluate((isBlocked) => {
      const opened: string[] = [];
      (window as unknown as { opened: string[] }).opened = opened;
      window.open = (url) => {
        opened.push(String(url));
        return isBlocked ? null : ({} as Window);
      };
    }, blocked);
  }

  const opened = () => page.evaluate(() => (window as unknown as { opened: string[] }).opened);

  async function toast(): Promise<{ type: string | null; title: string; description: string }> {
    const newest = toasts().first();
    await newest.waitFor();
    const shown = {
      type: await newest.getAttribute("data-type"),
      title: await newest.locator("[data-title]").innerText(),
      description: await newest.locator("[data-description]").innerText(),
    };
    return shown;
  }

  it("the title opens it; each button hands its address to the browser and toasts", async () => {
    await open("service-card-static");
    await stubWindowOpen(false);
    expect(await title().getAttribute("title")).toBe("Click to access Site");
    expect(await style(title(), "color")).toBe("rgb(37, 99, 235)");

    await title().click();
    await dialog().waitFor();
    expect(await dialog().getByRole("heading").innerText()).toBe("Open Site");
    expect(await dialog().locator("[data-slot=alert-dialog-description]").innerText()).toBe("Choose how to access this service:");
    expect(await dialog().locator("code").allInnerTexts()).toEqual(["http://192.168.1.20:3000", "http://127.0.0.1:3000"]);
    for (const text of [
      "Network Access (Recommended)",
      "Accessible from any device on your network",
      "Localhost Access",
      "Only accessible from this machine (use if firewall blocks network access)",
      "If network access doesn't work, your firewall may be blocking connections. Use localhost access instead or configure your firewall to allow Brindle.",
    ]) {
      expect(await dialog().getByText(text, { exact: true }).count()).toBe(1);
    }

    await dialog().getByRole("button", { name: "Open Localhost" }).click();
    await closed(dialog());
    expect(await opened()).toEqual(["http://127.0.0.1:3000"]);
    expect(await toast()).toEqual({ type: "info", title: "Opened via localhost", description: "Accessing Site on this machine only" });
    await expect.poll(focusedName).toBe("Site");

    await title().click();
    await dialog().getByRole("button", { name: "Open Network" }).click();
    await closed(dialog());
    expect(await opened()).toEqual(["http://127.0.0.1:3000", "http://192.168.1.20:3000"]);
    await expect.poll(() => toasts().count()).toBe(2);
    expect(await toast()).toEqual({ type: "success", title: "Opened via network", description: "Accessing Site at 192.168.1.20:3000" });
  });

  it("a blocked pop-up: no toast; the dialog stays open after Open Localhost, closed after Open Network", async () => {
    await open("service-card-static");
    await expect.poll(() => toasts().count()).toBe(0);
    await stubWindowOpen(true);
    const pageErrors: string[] = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    try {
      await title().click();
      await dialog().getByRole("button", { name: "Open Localhost" }).click();
      await expect.poll(() => pageErrors).toEqual(["Failed to open URL: http://127.0.0.1:3000. Pop-up blocker may have prevented opening."]);
      expect(await dialog().getAttribute("data-state")).toBe("open");

      await dialog().getByRole("button", { name: "Open Network" }).click();
      await closed(dialog());
      await expect.poll(() => pageErrors.length).toBe(2);
      expect(await toasts().count()).toBe(0);
    } finally {
      page.removeAllListeners("pageerror");
    }
  });
});
