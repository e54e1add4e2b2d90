// The browser drivers, loaded from web/node_modules whatever folder the test bundle runs from.
import { createRequire } from "node:module";
import { join } from "node:path";

declare const __WEB_DIR__: string;
export const WEB_DIR = __WEB_DIR__;
export const webRequire = createRequire(join(WEB_DIR, "package.json"));
