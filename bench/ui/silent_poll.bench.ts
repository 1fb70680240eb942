// The silent poll's cost: every 2 s the store compares the held service
// list with the new answer by their JSON texts, and writes (re-rendering
// subscribers) only when they differ. Reference: the 2000 ms poll interval;
// the parse of the answer's body, which every poll pays as well, beside it.
// Run by `make bench` (vitest bench, from desktop/ui).
import { bench, describe } from "vitest";

import type { ServiceInstance } from "../../desktop/ui/src/api/types";
import { sameJson } from "../../desktop/ui/src/store/appStore";
import { binaryService, instanceOf, runningStatus, staticService } from "../../desktop/ui/test/fake-engine/records";

function serviceList(count: number): ServiceInstance[] {
  return Array.from({ length: count }, (_, i) =>
    i % 4 === 0
      ? instanceOf(staticService(`site-${i}`, 8000 + i), runningStatus(1000 + i, 8000 + i))
      : instanceOf(binaryService(`service-${i}`, { env: { PORT: String(9000 + i), MODE: "production" }, args: ["--serve"] }),
          runningStatus(1000 + i, 9000 + i)),
  );
}

for (const count of [10, 100, 500]) {
  const held = serviceList(count);
  const body = JSON.stringify({ data: held, total: count });
  // A few parsed copies, as fresh answers are: equal, never the same objects.
  const answers = Array.from({ length: 8 }, () => (JSON.parse(body) as { data: ServiceInstance[] }).data);
  let next = 0;

  describe(`${count} services (${(body.length / 1024).toFixed(0)} KiB answer; poll every 2000 ms)`, () => {
    bench("JSON text compare of held and new list", () => {
      if (!sameJson(held, answers[next++ % answers.length])) throw new Error("lists differ");
    }, { time: 500 });
    bench("parse of the answer's body", () => {
      JSON.parse(body);
    }, { time: 500 });
  });
}
