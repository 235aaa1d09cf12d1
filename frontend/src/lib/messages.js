// The page's own wording (labels, buttons, status lines) in the three
// languages of the desktop catalogue. Errors that the shell reports come
// from the catalogue itself (catalogue.js); only texts the catalogue has no
// entry for are worded here.

import { ACCOUNT_TEXTS } from "./account_messages.js";
import { ALIGNER_TEXTS } from "./aligner_messages.js";
import { ANNOTATION_TEXTS } from "./annotation_messages.js";
import { CODE_TEXTS } from "./code_messages.js";
import { COMPUTE_TEXTS } from "./compute_messages.js";
import { EGG_TEXTS } from "./egg_messages.js";
import { ICON_TEXTS } from "./icon_messages.js";
import { KLATT_TEXTS } from "./klatt_messages.js";
import { LIP_TEXTS } from "./lip_messages.js";
import { LPC_TEXTS } from "./lpc_messages.js";
import { M07_TEXTS } from "./m07_messages.js";
import { M08_TEXTS } from "./m08_messages.js";
import { PHONOLOGY_TEXTS } from "./phonology_messages.js";
import { RECORDING_TEXTS } from "./recording_messages.js";
import { RESEARCH_TEXTS } from "./research_messages.js";
import { SPECTROGRAM_AUDIO_TEXTS } from "./spectrogram_audio_messages.js";
import { FEEDBACK_TEXTS } from "./feedback_messages.js";
import { UPDATES_TEXTS } from "./updates_messages.js";
import { PAPERS_TEXTS } from "./papers_messages.js";
import { PARAMETER_DISPLAY_TEXTS } from "./parameter_display_messages.js";
import { VOCAL_TEXTS } from "./vocal_messages.js";
import { SETTINGS_DIALOG_TEXTS } from "./settings_dialog_messages.js";
import { HOME_TEXTS } from "./home_messages.js";

const T = {
  "app.title": ["声学分析", "Acoustic analysis", "音響分析"],
  "nav.files": ["录音", "Recordings", "録音"],
  "nav.settings": ["分析设置", "Settings", "分析設定"],
  "nav.jobs": ["任务", "Jobs", "ジョブ"],
  "nav.result": ["结果", "Result", "結果"],
  "lang.label": ["语言", "Language", "言語"],
  "files.choose": ["选择录音文件夹…", "Choose recordings folder…", "録音フォルダーを選択…"],
  "files.refresh": ["刷新", "Refresh", "更新"],
  "files.none": ["尚未选择文件夹。", "No folder chosen yet.", "フォルダーがまだ選択されていません。"],
  "files.empty": ["此文件夹中没有 WAV 或 TextGrid 文件。", "This folder holds no WAV or TextGrid files.", "このフォルダーには WAV も TextGrid もありません。"],
  "files.count": ["{audio} 个音频，{textgrid} 个 TextGrid，{parameter} 个参数结果", "{audio} audio, {textgrid} TextGrid, {parameter} parameter results", "音声 {audio} 件、TextGrid {textgrid} 件、パラメーター結果 {parameter} 件"],
  "files.problem.truncated_audio": ["录音比文件头声明的短（文件不完整），无法分析。", "The recording is shorter than its header declares (the file is incomplete); it cannot be analysed.", "録音がヘッダーの宣言より短い（ファイルが不完全な）ため、分析できません。"],
  "files.problem.unreadable_audio": ["不是可读的 WAV 音频，无法分析。", "This is not a readable WAV recording; it cannot be analysed.", "読み取れる WAV 音声ではないため、分析できません。"],
  "files.name": ["文件", "File", "ファイル"],
  "files.kind": ["类型", "Kind", "種類"],
  "files.duration": ["时长", "Duration", "長さ"],
  "files.channels": ["声道", "Channels", "チャンネル"],
  "files.rate": ["采样率", "Rate", "サンプリング周波数"],
  "files.size": ["大小", "Size", "サイズ"],
  "files.textgrid": ["TextGrid", "TextGrid", "TextGrid"],
  "files.selectAll": ["全选音频", "Select all audio", "音声をすべて選択"],
  "files.selectNone": ["取消选择", "Select none", "選択解除"],
  "files.selected": ["已选 {count} 个", "{count} selected", "{count} 件選択"],
  "files.probing": ["读取中…", "reading…", "読み込み中…"],
  "files.notWav": ["不是可读的 WAV 音频", "not a readable WAV recording", "読み取れる WAV 音声ではありません"],
  "files.unsupportedWav": ["不支持的 WAV 格式", "unsupported WAV format", "対応していない WAV 形式"],
  "files.kindParameter": ["参数结果", "parameters", "パラメーター"],
  "files.open": ["查看", "View", "表示"],
  "files.filter": ["筛选文件名", "Filter by name", "ファイル名で絞り込み"],
  "settings.f0": ["F0 范围", "F0 range", "F0 範囲"],
  "settings.measures": ["测量参数", "Measures", "測定項目"],
  "settings.advanced": ["更多设置", "More settings", "詳細設定"],
  "settings.tier": ["切分层（TextGrid）", "Segmentation tier (TextGrid)", "区切り層（TextGrid）"],
  "settings.pointTiers": ["点层不参与切分，已略过：{names}", "Point tiers cannot segment and are left out: {names}", "ポイント層は区切りに使えないため除外しました：{names}"],
  "settings.channel": ["分析的声道（多声道录音）", "Channel analysed (multi-channel recordings)", "分析するチャンネル（多チャンネル録音）"],
  "settings.channelMean": ["各声道的平均", "Mean of the channels", "チャンネルの平均"],
  "settings.channelNumber": ["声道 {number}", "Channel {number}", "チャンネル {number}"],
  "settings.channelHint": ["若某一声道是 EGG 或其他非语音信号，请选择语音所在的声道；选择单一声道时按长录音方式分析。", "When a channel holds EGG or another non-speech signal, choose the speech channel; a chosen channel is analysed on the long-recording path.", "EGG など音声以外の信号を含むチャンネルがある場合は、音声のチャンネルを選んでください。単一チャンネルは長時間録音の方式で分析します。"],
  "settings.noTier": ["不切分", "No segmentation", "区切らない"],
  "settings.tierHint": ["选择一个层后，会按该层的标注区间切分所选录音（需同名 TextGrid）。", "With a tier chosen, the selected recordings are also cut along that tier's labelled intervals (needs a TextGrid of the same name).", "層を選ぶと、選択した録音をその層のラベル区間で区切ります（同名の TextGrid が必要）。"],
  "settings.submit": ["分析所选录音", "Analyse selected recordings", "選択した録音を分析"],
  "settings.noSelection": ["请先在“录音”中选择音频。", "Select recordings under “Recordings” first.", "「録音」で音声を選択してください。"],
  "settings.selectedCount": ["已选参数 {count}/80", "{count}/80 measures selected", "測定項目 {count}/80"],
  "settings.all": ["全部", "All", "すべて"],
  "group.f0": ["基频", "F0", "基本周波数"],
  "group.formants": ["共振峰与带宽", "Formants and bandwidths", "フォルマントと帯域幅"],
  "group.spectral": ["谐波与频谱测量", "Harmonic and spectral measures", "倍音とスペクトル測定"],
  "group.intensity": ["强度", "Intensity", "強度"],
  "group.hnr": ["谐噪比", "Harmonics-to-noise ratio", "調波対雑音比"],
  "group.shrSlope": ["次谐波比与频谱斜率", "Subharmonic ratio and spectral slope", "サブハーモニック比とスペクトル傾斜"],
  "group.jitter": ["基频微扰", "Jitter", "ジッター"],
  "group.shimmer": ["振幅微扰", "Shimmer", "シマー"],
  "group.lip": ["唇形（需唇形数据）", "Lip (needs lip data)", "唇形（唇形データが必要）"],
  "measure.LipArea": ["唇面积", "Lip area", "唇の面積"],
  "measure.LipWidth": ["唇宽度", "Lip width", "唇の幅"],
  "measure.LipOpen": ["唇开度", "Lip opening", "唇の開き"],
  "measure.LipCirc": ["唇圆度", "Lip roundness", "唇の丸み"],
  "settings.lipNeedsData": ["仅在输入带有唇形数据时才有结果；普通录音默认不选。", "Only inputs with lip data give these; left unticked for plain recordings.", "唇形データのある入力でのみ得られます。通常の録音では既定で選択しません。"],
  "field.min_f0": ["最低 F0 (Hz)", "Lowest F0 (Hz)", "最低 F0 (Hz)"],
  "field.max_f0": ["最高 F0 (Hz)", "Highest F0 (Hz)", "最高 F0 (Hz)"],
  "field.frameshift_ms": ["帧移 (ms)", "Frame shift (ms)", "フレームシフト (ms)"],
  "field.windowsize_ms": ["窗长 (ms)", "Window size (ms)", "窓長 (ms)"],
  "field.silence_threshold": ["静音阈值", "Silence threshold", "無音しきい値"],
  "field.energy_window_ms": ["能量窗 (ms)", "Energy window (ms)", "エネルギー窓 (ms)"],
  "field.smooth_win_size": ["平滑帧数", "Smoothing frames", "平滑化フレーム数"],
  "field.lip_smooth_win_size": ["唇形平滑帧数", "Lip smoothing frames", "唇形平滑化フレーム数"],
  "field.only_voiced": ["只保留浊音帧", "Voiced frames only", "有声フレームのみ"],
  "field.n_periods": ["分析周期数", "Periods per segment", "区間あたりの周期数"],
  "field.num_formants": ["共振峰数", "Number of formants", "フォルマント数"],
  "field.max_formant": ["共振峰上限 (Hz)", "Formant ceiling (Hz)", "フォルマント上限 (Hz)"],
  "field.reaper_hilbert": ["REAPER 希尔伯特变换", "REAPER Hilbert transform", "REAPER ヒルベルト変換"],
  "field.reaper_no_highpass": ["REAPER 不做高通", "REAPER without high-pass", "REAPER ハイパスなし"],
  "check.required": ["{field}：请填写数值。", "{field}: enter a number.", "{field}：数値を入力してください。"],
  "check.not_number": ["{field}：不是有效数值。", "{field}: not a valid number.", "{field}：有効な数値ではありません。"],
  "check.ambiguous_comma": ["{field}：无法确定逗号是小数点还是千位分隔符，请写成如 1000 或 1.5。", "{field}: the comma could be a decimal or a thousands separator; write it as 1000 or 1.5.", "{field}：コンマが小数点か桁区切りか判断できません。1000 や 1.5 のように入力してください。"],
  "check.not_integer": ["{field}：须为整数。", "{field}: must be a whole number.", "{field}：整数にしてください。"],
  "check.range": ["{field}：须在 {min} 到 {max} 之间。", "{field}: must be between {min} and {max}.", "{field}：{min}～{max} の範囲にしてください。"],
  "check.range_open": ["{field}：须大于 {min} 且不超过 {max}。", "{field}: must be above {min} and at most {max}.", "{field}：{min} より大きく {max} 以下にしてください。"],
  "check.f0_order": ["最低 F0 须小于最高 F0。", "The lowest F0 must be below the highest F0.", "最低 F0 は最高 F0 より小さくしてください。"],
  "check.empty_selection": ["请至少选择一个测量参数。", "Select at least one measure.", "測定項目を一つ以上選択してください。"],
  "check.too_many": ["测量参数过多。", "Too many measures.", "測定項目が多すぎます。"],
  "check.duplicate_key": ["参数重复：{key}", "Measure chosen twice: {key}", "測定項目が重複しています：{key}"],
  "check.unknown_key": ["未知参数：{key}", "Unknown measure: {key}", "不明な測定項目：{key}"],
  "check.noChannel": ["{name}：没有声道 {number}，未提交。", "{name}: has no channel {number}, not submitted.", "{name}：チャンネル {number} がないため送信しません。"],
  "result.channelMean": ["分析的是 {channels} 个声道的平均", "Analysed: the mean of {channels} channels", "分析対象：{channels} チャンネルの平均"],
  "result.channelOne": ["分析的是声道 {channel}（共 {channels} 个声道）", "Analysed: channel {channel} of {channels}", "分析対象：チャンネル {channel}（全 {channels} チャンネル）"],
  "check.needTextgrid": ["{name}：没有同名 TextGrid，无法切分。", "{name}: no TextGrid of the same name, so it cannot be segmented.", "{name}：同名の TextGrid がないため区切れません。"],
  "check.badName": ["{name}：文件名含有控制字符或不可见字符，已跳过。", "{name}: the file name holds a control or invisible character; skipped.", "{name}：ファイル名に制御文字か不可視文字が含まれるため、スキップしました。"],
  "check.notReadable": ["{name}：不是可读的 WAV 音频，已跳过。", "{name}: not a readable WAV recording; skipped.", "{name}：読み取れる WAV 音声ではないため、スキップしました。"],
  "submit.done": ["已提交 {count} 个录音。", "Submitted {count} recordings.", "{count} 件の録音を送信しました。"],
  "submit.probing": ["正在读取录音信息…", "Reading the recordings' headers…", "録音の情報を読み込み中…"],
  "jobs.none": ["还没有任务。", "No jobs yet.", "ジョブはまだありません。"],
  "jobs.analysis": ["声学分析", "Acoustic analysis", "音響分析"],
  "jobs.segment": ["按 TextGrid 切分（层：{layer}）", "TextGrid segmentation (tier: {layer})", "TextGrid 区切り（層：{layer}）"],
  "jobs.card": ["{count} 个录音的分析", "Analysis of {count} recordings", "{count} 件の録音の分析"],
  "jobs.cardOne": ["{name} 的分析", "Analysis of {name}", "{name} の分析"],
  "jobs.extended": ["长录音分析", "Long-recording analysis", "長い録音の分析"],
  "jobs.segmentWaiting": ["分析结束后开始", "starts once the analyses have ended", "分析の終了後に開始"],
  "jobs.notSegmented": ["未切分（没有同名 TextGrid 或其中没有层“{layer}”）：{names}", "Not segmented (no TextGrid of the same name, or no tier “{layer}” in it): {names}", "区切りなし（同名の TextGrid がないか、層「{layer}」がありません）：{names}"],
  "jobs.legend": ["排队：已交给分析进程，等它空闲即开始。等待：排在本批前面的录音之后，尚未交出。", "queued: handed to the analysis worker, starts as soon as it is free. waiting: not handed over yet, starts after the recordings before it in this batch.", "待ち行列：分析プロセスに渡され、空き次第開始します。待機中：まだ渡されておらず、このバッチの前の録音の後に開始します。"],
  "jobs.cancel": ["取消", "Cancel", "キャンセル"],
  "jobs.retry": ["重试", "Retry", "再試行"],
  "jobs.save": ["保存到录音旁", "Save beside recordings", "録音の横に保存"],
  "jobs.view": ["查看", "View", "表示"],
  "jobs.saved": ["已保存 {count} 个文件。", "Saved {count} files.", "{count} 件のファイルを保存しました。"],
  "jobs.savedIn": ["已保存 {count} 个文件到 {folder}。", "Saved {count} files in {folder}.", "{count} 件のファイルを {folder} に保存しました。"],
  "jobs.saveInFolder": ["保存到所选文件夹", "Save into the chosen folder", "選んだフォルダーに保存"],
  "jobs.planWrites": ["将写入 {count} 个文件：", "This save writes {count} files:", "{count} 件のファイルを書き込みます:"],
  "jobs.planNothing": ["没有新文件要写入，结果都已保存。", "Nothing new to write: every result is already saved.", "書き込む新しいファイルはありません。結果はすべて保存済みです。"],
  "jobs.planFolders": ["新文件夹：{folders}", "New folder: {folders}", "新しいフォルダー: {folders}"],
  "jobs.planMore": ["……另有 {count} 个文件", "… and {count} more files", "…ほか {count} 件のファイル"],
  "jobs.planExisting": ["{count} 个相同的文件已存在，保持不变。", "{count} identical files are already there and stay as they are.", "同じファイル {count} 件は既にあり、そのままにします。"],
  "jobs.planConfirm": ["保存", "Save", "保存"],
  "jobs.planCancel": ["取消", "Cancel", "キャンセル"],
  "jobs.progress": ["{done}/{total} 完成", "{done}/{total} done", "{done}/{total} 完了"],
  "state.not_started": ["等待", "waiting", "待機中"],
  "state.waiting": ["等待", "waiting", "待機中"],
  "stateHint.not_started": ["尚未交给分析进程：排在本批前面的录音之后。", "Not handed to the analysis worker yet: it starts after the recordings before it in this batch.", "まだ分析プロセスに渡されていません。このバッチの前の録音の後に開始します。"],
  "stateHint.queued": ["已交给分析进程，等它空闲即开始。", "Handed to the analysis worker; it starts as soon as the worker is free.", "分析プロセスに渡されました。空き次第開始します。"],
  "state.queued": ["排队", "queued", "待ち行列"],
  "state.running": ["运行中", "running", "実行中"],
  "state.cancel_requested": ["正在取消", "cancelling", "キャンセル中"],
  "state.cancelling": ["正在取消", "cancelling", "キャンセル中"],
  "state.succeeded": ["完成", "done", "完了"],
  "state.failed": ["失败", "failed", "失敗"],
  "state.cancelled": ["已取消", "cancelled", "キャンセル済み"],
  "state.interrupted": ["中断", "interrupted", "中断"],
  "state.partial": ["部分完成", "partly done", "一部完了"],
  "result.none": ["请在“任务”中选择已完成的录音，或在“录音”中打开参数结果文件。", "Choose a finished recording under “Jobs”, or open a parameter result under “Recordings”.", "「ジョブ」で完了した録音を選ぶか、「録音」でパラメーター結果を開いてください。"],
  "result.loading": ["正在读取结果…", "Reading the result…", "結果を読み込み中…"],
  "result.f0": ["F0", "F0", "F0"],
  "result.formants": ["共振峰", "Formants", "フォルマント"],
  "result.measure": ["测量", "Measure", "測定項目"],
  "result.tier": ["标注层", "Tier", "層"],
  "result.zoomIn": ["放大", "Zoom in", "拡大"],
  "result.zoomOut": ["缩小", "Zoom out", "縮小"],
  "result.zoomAll": ["全部", "Whole", "全体"],
  "result.table": ["参数表（可见范围）", "Parameters (visible range)", "パラメーター（表示範囲）"],
  "result.parameter": ["参数", "Parameter", "パラメーター"],
  "result.unit": ["单位", "Unit", "単位"],
  "result.count": ["帧数", "Frames", "フレーム数"],
  "result.mean": ["均值", "Mean", "平均"],
  "result.min": ["最小", "Min", "最小"],
  "result.max": ["最大", "Max", "最大"],
  "result.downloadCsv": ["下载帧数据 CSV（可见范围）", "Download frames CSV (visible range)", "フレームの CSV をダウンロード（表示範囲）"],
  "result.downloadSummary": ["下载参数表 CSV", "Download table CSV", "パラメーター表の CSV をダウンロード"],
  "result.framesThinned": ["此结果按窗口读取：CSV 中是显示用的采样点，并非每一帧。放大到更短的范围可得到全部帧。", "This result is read in windows: the CSV holds the display's points, not every frame. Zoom in to a shorter range for every frame.", "この結果はウィンドウ単位で読み込まれるため、CSV には表示用の点のみが入り、全フレームではありません。短い範囲に拡大するとすべてのフレームが得られます。"],
  "result.downloadPng": ["下载图像", "Download image", "画像をダウンロード"],
  "result.downloadJson": ["下载 JSON", "Download JSON", "JSON をダウンロード"],
  "result.time": ["时间 (s)", "time (s)", "時間 (s)"],
  "result.spectrogram": ["语图", "Spectrogram", "スペクトログラム"],
  "result.spectrogramFormants": ["语图与共振峰", "Spectrogram and formants", "スペクトログラムとフォルマント"],
  "spectrogram.loading": ["正在计算语图…", "Computing the spectrogram…", "スペクトログラムを計算中…"],
  "spectrogram.noRecording": ["所选文件夹中没有录音 {name}，因此不显示语图。", "The chosen folder holds no recording named {name}, so no spectrogram is shown.", "選択したフォルダーに録音 {name} がないため、スペクトログラムは表示されません。"],
  "spectrogram.recordingUnmatched": ["文件夹中有多个名为 {name} 的录音，无法确认哪一个是此结果分析时所用的录音，因此不显示波形与语图。", "The folder holds several recordings named {name}, and none of them can be confirmed as the one this result was analysed from, so no waveform or spectrogram is shown.", "フォルダーには {name} という名前の録音が複数あり、この結果の分析に使われた録音がどれか確認できないため、波形とスペクトログラムは表示されません。"],
  "spectrogram.runtimeUnavailable": ["本机无法计算语图：计算组件不可用。", "The spectrogram cannot be computed on this computer: its runtime is not available.", "このコンピューターではスペクトログラムを計算できません：実行環境を利用できません。"],
  "spectrogram.memoryExceeded": ["语图计算超出内存上限，请放大到较短的范围后重试。", "Computing the spectrogram ran out of memory. Zoom in to a shorter range and try again.", "スペクトログラムの計算がメモリーの上限を超えました。短い範囲に拡大して再試行してください。"],
  "spectrogram.failed": ["无法生成此录音的语图。", "The spectrogram of this recording could not be made.", "この録音のスペクトログラムを作成できませんでした。"],
  "result.unavailable": ["本机已不再保存此结果，录音文件夹中也没有它的 .zav.sqlite 或 .xlsx 文件。请重新分析该录音。", "This result is no longer kept on this computer, and the recordings folder holds no .zav.sqlite or .xlsx file of it. Analyse the recording again.", "この結果はこのコンピューターにもう保存されておらず、録音フォルダーにもその .zav.sqlite または .xlsx ファイルがありません。録音をもう一度分析してください。"],
  "result.badFormat": ["结果文件格式不正确。", "The result file is not in the expected format.", "結果ファイルの形式が正しくありません。"],
  "close.unsaved": ["仍有分析在运行或结果尚未保存。仍要关闭吗？", "Analyses are still running or results are not saved. Close anyway?", "実行中の分析または未保存の結果があります。閉じますか？"],
  "close.keep": ["仍有分析在运行或结果尚未保存，窗口保留。", "Analyses are still running or results are not saved; the window stays open.", "実行中の分析または未保存の結果があるため、ウィンドウを開いたままにします。"],
  "status.stateSetAside": ["本地任务存储的状态文件无法读取，已另存为 {file}，并按任务记录重建。", "The local task store's state file could not be read; it was kept as {file} and the store was rebuilt from the job records.", "ローカルタスク保存領域の状態ファイルを読み取れなかったため {file} として保管し、ジョブ記録から再構築しました。"],
  "status.noChannel": ["未连接到桌面程序：请在 Corvane 窗口中打开此页面。", "Not connected to the desktop program: open this page in the Corvane window.", "デスクトッププログラムに接続されていません。Corvane のウィンドウで開いてください。"],
  "status.serviceRetry": ["本机任务服务暂时没有回应，稍后自动重试。", "The local task service is not answering; retrying shortly.", "ローカルのタスクサービスが応答しません。しばらくして再試行します。"],
  "status.busyTasks": ["后台操作：{count}", "Background operations: {count}", "バックグラウンド処理：{count}"],
  "status.dismiss": ["关闭", "Dismiss", "閉じる"],
  "error.taskBusy": ["任务操作正在进行，请稍候。", "A task operation is in progress. Please wait.", "タスク処理を実行中です。しばらくお待ちください。"],
  "error.taskFailed": ["任务操作失败，请检查文件关联、目录权限或任务服务。", "The task operation failed. Check the file associations, folder permissions and the task service.", "タスク処理に失敗しました。ファイルの関連付け、フォルダーの権限、タスクサービスを確認してください。"],
  "error.readFailed": ["读取失败，请检查文件格式或重新选择目录。", "Reading failed. Check the file format or choose the folder again.", "読み込みに失敗しました。ファイル形式を確認するか、フォルダーを選び直してください。"],
  "error.requestShape": ["请求结构或大小不正确。", "The request structure or size is not valid.", "リクエストの構造またはサイズが正しくありません。"],
  "error.timeout": ["桌面程序没有回应（{op}）。", "The desktop program did not answer ({op}).", "デスクトッププログラムが応答しませんでした（{op}）。"],
  "error.unknown": ["操作失败：{message}", "The operation failed: {message}", "処理に失敗しました：{message}"],
  "job.error": ["分析失败（{code}）", "The analysis failed ({code})", "分析に失敗しました（{code}）"],
  "job.input_unavailable": ["输入文件已不可用（{code}）", "An input is no longer available ({code})", "入力ファイルを利用できません（{code}）"],
  "job.deadline_exceeded": ["分析超时（{code}）", "The analysis ran out of time ({code})", "分析が時間切れになりました（{code}）"],
  "job.cancelled": ["已取消（{code}）", "Cancelled ({code})", "キャンセルされました（{code}）"],
  "job.limit": ["录音超出分析上限（{code}）", "The recording exceeds an analysis limit ({code})", "録音が分析の上限を超えています（{code}）"],
  "job.textgrid": ["TextGrid 或其层无效（{code}）", "The TextGrid or its tier is not valid ({code})", "TextGrid またはその層が無効です（{code}）"],
  "job.audio": ["音频无法解码（{code}）", "The audio cannot be decoded ({code})", "音声をデコードできません（{code}）"],
  "job.stage": ["分析步骤失败（{code}）", "An analysis step failed ({code})", "分析の処理段階が失敗しました（{code}）"],
  "job.disk": ["磁盘空间或存储配额不足（{code}）", "Not enough disk space or storage quota ({code})", "ディスク容量または保存容量が不足しています（{code}）"],
};

Object.assign(T, EGG_TEXTS, LPC_TEXTS, M07_TEXTS, M08_TEXTS, PHONOLOGY_TEXTS, RESEARCH_TEXTS, ICON_TEXTS, COMPUTE_TEXTS, SPECTROGRAM_AUDIO_TEXTS, ACCOUNT_TEXTS, ANNOTATION_TEXTS, KLATT_TEXTS, VOCAL_TEXTS, LIP_TEXTS, ALIGNER_TEXTS, RECORDING_TEXTS, UPDATES_TEXTS, FEEDBACK_TEXTS, PAPERS_TEXTS, PARAMETER_DISPLAY_TEXTS);
Object.assign(T, SETTINGS_DIALOG_TEXTS, HOME_TEXTS, CODE_TEXTS);

export const PAGE_LOCALES = ["zh-CN", "en", "ja"];

export function pageText(key, values = {}, locale = "zh-CN") {
  const row = T[key];
  if (!row) return key;
  const at = Math.max(0, PAGE_LOCALES.indexOf(locale));
  const raw = row[at] ?? row[0];
  return raw.replace(/\{([A-Za-z_][A-Za-z0-9_]*)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}

export function hasPageText(key) {
  return Object.prototype.hasOwnProperty.call(T, key);
}

// A name that a service reports in Chinese as part of its data (the
// vocal-tract engine's parameter and speaker labels, the name of the first
// configuration set): the page's own name for it in the locale when the
// catalogue has one under `key` and the service still reports the text that
// name stands for; otherwise the reported text as it came (a name the user
// gave, a label the page does not know).
export function engineText(key, reported, locale = "zh-CN") {
  if (!hasPageText(key) || T[key][0] !== reported) return reported;
  return pageText(key, {}, locale);
}

// The page's wording of a job's public error code; the code stays visible
// beside it so a user can report it.
export function jobErrorKey(code) {
  if (code === "input_unavailable" || code === "parent_result_source_mismatch") return "job.input_unavailable";
  if (code === "deadline_exceeded" || code === "resource_queue_timeout") return "job.deadline_exceeded";
  if (code === "cancelled") return "job.cancelled";
  if (/^(analysis_(sample|output|resource)_limit|m01_(duration_limit|frame_budget|output_budget)|segment_budget_exceeded|snapshot_too_large)$/.test(code)) return "job.limit";
  if (/^(invalid_textgrid|missing_or_invalid_tier|no_labelled_segments)$/.test(code)) return "job.textgrid";
  if (/^(invalid_audio|m01_invalid_source|m01_channel_invalid)$/.test(code)) return "job.audio";
  if (/^analysis_[a-z_]+_failed$/.test(code)) return "job.stage";
  if (/^(disk_space_low|quota_exceeded|storage_write_failed)$/.test(code)) return "job.disk";
  return "job.error";
}

// Fixed texts of the desktop slots that the catalogue does not carry.
export const SLOT_TEXTS = new Map([
  ["任务操作正在进行，请稍候。", "error.taskBusy"],
  ["任务操作失败，请检查文件关联、目录权限或任务服务。", "error.taskFailed"],
  ["读取失败，请检查文件格式或重新选择目录。", "error.readFailed"],
  ["请求结构或大小不正确。", "error.requestShape"],
]);
