// The analysis settings table the build wrote (ZAV_SETTINGS_TABLE, else the
// default build folder), for tests of the modules that read it.
import { readFileSync } from "node:fs";

const path = process.env.ZAV_SETTINGS_TABLE || new URL("../../../build/frontend/settings_table.json", import.meta.url);
export const SETTINGS_DATA = JSON.parse(readFileSync(path, "utf8"));
