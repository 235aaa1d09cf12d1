// Writes what the recording view sends to the server for one take, for the
// server's own route test (backend/tests/accounts/recording_routes_test.cpp):
//   recording_page_take.wav         the take as the page uploads it
//   recording_page_draft.json       the project snapshot draft the page commits,
//                                   its audio asset named @TAKE_ID@ / @TAKE_SHA256@
//   recording_page_jobs.json        the recording job configurations of each action
//                                   of the view, on the same take
// Both come from the page's own code (WebRecordingService) run against the
// stand-in server with the take below; recording_web.test.mjs checks that
// the files still equal what the page writes.
//
//   node tests/unit/data/make-recording-fixtures.mjs

import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { pageFixtures } from "./recording_fixtures.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { wav, draft, jobs } = await pageFixtures();
writeFileSync(join(here, "recording_page_take.wav"), wav);
writeFileSync(join(here, "recording_page_draft.json"), draft);
writeFileSync(join(here, "recording_page_jobs.json"), jobs);
