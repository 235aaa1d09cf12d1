// Prompt lists of a recording project: the list the speaker reads from, one
// task per prompt. Typed or loaded as text, one prompt a line; a line
// "stem<TAB>prompt" also names the files its takes export to. Editing the
// list keeps the id of every task whose line is unchanged, so that takes
// already recorded stay attached to their prompt.

export const MAX_TASKS = 10000;
export const MAX_TASK_TEXT = 20000;
const TEXT_FIELDS = ["prompt", "title", "filename_stem", "group", "note"];
const RESERVED = new Set(["CON", "PRN", "AUX", "NUL", ...[1, 2, 3, 4, 5, 6, 7, 8, 9].flatMap((n) => [`COM${n}`, `LPT${n}`])]);

// A file name made safe on every platform, as the desktop's project storage
// makes it: control and reserved characters become "_", leading and
// trailing dots and spaces go, at most 100 characters, and reserved device
// names get a prefix.
export function safeName(value) {
  let out = [...String(value)].map((ch) => (ch.codePointAt(0) < 0x20 || '<>:"/\\|?*'.includes(ch) ? "_" : ch)).join("");
  out = out.replace(/^[ .]+/, "").replace(/[ .]+$/, "");
  out = [...out].slice(0, 100).join("");
  const stem = out.split(".")[0].toUpperCase();
  if (!out || RESERVED.has(stem)) out = `recording_${out}`;
  return out;
}

// Full case folding as far as the platform's mappings go (ß folds to ss).
function folded(text) {
  return text.toUpperCase().toLowerCase();
}

// The tasks of `text`, reusing the ids (and other fields) of `existing`
// tasks with the same prompt and stem; new tasks get ids "task-<n>" past the
// highest such number in use.
export function parsePrompts(text, existing = []) {
  const unused = existing.slice();
  let next = 1 + existing.reduce((most, task) => {
    const m = /^task-(\d+)$/.exec(task.id || "");
    return m ? Math.max(most, Number(m[1])) : most;
  }, 0);
  const tasks = [];
  for (const raw of String(text).split(/\r\n|\r|\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const tab = line.indexOf("\t");
    const stem = tab >= 0 ? line.slice(0, tab).trim() : "";
    const prompt = tab >= 0 ? line.slice(tab + 1).trim() : line;
    const found = unused.findIndex((task) => (task.prompt || "") === prompt && (task.filename_stem || "") === stem);
    if (found >= 0) {
      tasks.push(structuredClone(unused[found]));
      unused.splice(found, 1);
      continue;
    }
    const task = { id: `task-${next++}`, prompt };
    if (stem) task.filename_stem = stem;
    tasks.push(task);
  }
  return tasks;
}

// The text form of a task list, as `parsePrompts` reads it.
export function promptsText(tasks) {
  return (tasks || []).map((task) => (task.filename_stem ? `${task.filename_stem}\t${task.prompt || ""}` : task.prompt || "")).join("\n");
}

// The first failure of a task list as the project accepts it (a page text
// key), or "" when the list is sound.
export function taskListProblem(tasks) {
  if (!Array.isArray(tasks) || tasks.length > MAX_TASKS) return "rec.web.taskLimit";
  const ids = new Set();
  const stems = new Set();
  for (const task of tasks) {
    if (!task || typeof task !== "object" || Array.isArray(task) || typeof task.id !== "string" || !task.id || ids.has(task.id)) {
      return "rec.web.taskId";
    }
    ids.add(task.id);
    for (const key of TEXT_FIELDS) {
      if (key in task && (typeof task[key] !== "string" || [...task[key]].length > MAX_TASK_TEXT)) return "rec.web.taskText";
    }
    const stem = task.filename_stem || "";
    if (stem) {
      if (safeName(stem) !== stem || stems.has(folded(stem))) return "rec.web.taskStem";
      stems.add(folded(stem));
    }
    for (const key of ["enabled", "skipped"]) if (key in task && typeof task[key] !== "boolean") return "rec.web.taskState";
  }
  return "";
}

// The id of the enabled task `step` places from `current` (−1 or +1), or
// `current` when there is none that way. From no task, +1 gives the first.
export function stepTask(tasks, current, step) {
  const list = tasks || [];
  let at = list.findIndex((task) => task.id === current);
  if (at < 0) at = step > 0 ? -1 : list.length;
  for (let i = at + step; i >= 0 && i < list.length; i += step) if (list[i].enabled !== false) return list[i].id;
  return current;
}

// How far the list is: takes per task id and the tasks with a chosen take.
export function taskProgress(project) {
  const takes = {};
  for (const take of project?.takes || []) {
    const id = take.task_snapshot?.id;
    if (id) takes[id] = (takes[id] || 0) + 1;
  }
  const tasks = project?.tasks || [];
  const done = tasks.filter((task) => project.selected && project.selected[task.id]).length;
  return { takes, done, total: tasks.length };
}
