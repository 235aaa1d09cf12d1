// The page's shared state, and what every view reads beside it: the message
// catalogue, the analysis settings table, texts in the page's locale and
// the document's elements by id.

import { CATALOGUE_DATA } from "../catalogue-data.js";
import { SETTINGS_DATA } from "../settings-data.js";
import { Catalogue } from "../lib/catalogue.js";
import { pageText } from "../lib/messages.js";
import { LIP_KEYS, PARAMETER_KEYS } from "../lib/parameters.js";
import { settingsKit } from "../lib/settings.js";

export const catalogue = new Catalogue(CATALOGUE_DATA);
// The service's analysis settings: fields, limits, checks, snapshots.
export const analysis = settingsKit(SETTINGS_DATA);

export const state = {
  locale: "zh-CN",
  client: null,
  updates: null, // UpdatesClient over the shell's `updates` object, when it has one
  feedback: null, // FeedbackChannel over the shell's `feedback` object, when it has one
  feedbackUnread: 0, // unread replies of the user's feedback conversation
  papers: null, // the paper library: PapersClient over the shell's `papers` object, or the server's route
  recordingWeb: false, // recording projects on the server (signed in to a web workspace)
  // keepSettings(module, values): keeps a module's settings with the
  // signed-in account (set by the web account view; null on the desktop)
  keepSettings: null,
  // keepPageScale(scale): keeps the page zoom with the signed-in account
  // (set by the web account view; on the desktop it goes with pageSettings)
  keepPageScale: null,
  // the kept settings of pages other than the analysis form (the parameter
  // display's under `m02`), saved beside the form in the window's file
  pageSettings: {},
  view: "files",
  folder: null, // {id, label}
  listing: null, // {audio, textgrids, parameters, entries}
  info: new Map(), // file id -> {status: "pending"|"ok"|"error", info, error}
  tiersOf: new Map(), // TextGrid file id -> tiers [{name, intervals}]
  pointTiersOf: new Map(), // TextGrid file id -> names of the point tiers left out
  audioChannel: null, // channel analysed in multi-channel recordings (from 0), null for their mean
  selected: new Set(),
  filter: "",
  includeSubfolders: false, // list the folder's subfolders too ("research_scan")
  form: Object.fromEntries(Object.entries(analysis.defaultSettings()).map(([k, v]) => [k, v])),
  // the lip measures need lip data, which a plain recording has not
  keys: new Set(PARAMETER_KEYS.filter((k) => !LIP_KEYS.has(k))),
  tier: "",
  problems: [],
  batches: [], // {id, view, kind, layer, saved, message}
  pendingSegments: [], // {layer, audioIds, waitFor: Set of batch ids}
  result: null,
};


export const $ = (id) => document.getElementById(id);
export const t = (key, values) => pageText(key, values, state.locale);
