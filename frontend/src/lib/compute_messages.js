// The in-browser computation host's wording in the page's three languages
// (zh-CN, en, ja), joined into the page's texts by messages.js.

export const COMPUTE_TEXTS = {
  "compute.here": ["在此窗口中计算", "Compute in this window", "このウィンドウで計算"],
  "compute.off": ["", "", ""],
  "compute.loading": ["正在载入计算模块…", "Loading the computation module…", "計算モジュールを読み込み中…"],
  "compute.ready": ["计算模块已载入 · 摘要 {digest}… · 内存 {memory} MB · 启动 {ms} ms",
    "Computation module loaded · digest {digest}… · memory {memory} MB · start {ms} ms",
    "計算モジュール読み込み済み · ダイジェスト {digest}… · メモリ {memory} MB · 起動 {ms} ms"],
  "compute.notBuilt": ["此页面未附带窗口内计算模块（需要 emscripten）：运行 make program 重新构建。",
    "This page was built without the in-window computation module (it needs emscripten): rebuild it with make program.",
    "このページはウィンドウ内計算モジュールなしでビルドされました（emscripten が必要）：make program で再ビルドしてください。"],
  "compute.failed": ["计算模块不可用：{error}", "Computation module unavailable: {error}", "計算モジュールを使えません：{error}"],
};
