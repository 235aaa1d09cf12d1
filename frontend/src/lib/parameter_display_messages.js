// The parameter display's wording (module M02) in the page's three
// languages (zh-CN, en, ja), joined into the page's texts by messages.js.

export const PARAMETER_DISPLAY_TEXTS = {
  "module.M02": ["参数显示 (M02)", "Parameter display (M02)", "パラメーター表示 (M02)"],
  "app.titleParameters": ["参数显示", "Parameter display", "パラメーター表示"],
  "nav.parameters": ["参数曲线", "Parameter curves", "パラメーター曲線"],
  "m02.chooseFolder": ["选择音频目录", "Choose audio folder", "音声フォルダーを選択"],
  "m02.recordings": ["录音", "Recordings", "録音"],
  "m02.noRecordings": ["此文件夹中没有 WAV 录音。", "This folder holds no WAV recordings.", "このフォルダーには WAV 録音がありません。"],
  "m02.noResult": ["此录音旁没有保存的参数结果（.zav.sqlite 或 .xlsx）；请先在声学分析中分析并保存，或在下方选择参数表。",
    "No parameter result is saved beside this recording (.zav.sqlite or .xlsx); analyse and save it in the acoustic analysis first, or pick a parameter table below.",
    "この録音の横に保存されたパラメーター結果（.zav.sqlite または .xlsx）がありません。先に音響分析で分析して保存するか、下でパラメーター表を選んでください。"],
  "m02.table": ["参数表", "Parameter table", "パラメーター表"],
  "m02.pickTable": ["选择参数表…", "Pick a parameter table…", "パラメーター表を選択…"],
  "m02.looseTables": ["另有 {count} 个参数表不属于任何录音，可在上方选择。", "{count} more parameter tables belong to no recording; pick them above.", "どの録音にも属さないパラメーター表が {count} 件あります。上で選べます。"],
  "m02.groupNumbered": ["组 {n}", "Group {n}", "グループ {n}"],
  "m02.groupTitle": ["组名", "Group name", "グループ名"],
  "m02.addGroup": ["添加参数组", "Add a group", "グループを追加"],
  "m02.removeGroup": ["删除此组", "Remove group", "グループを削除"],
  "m02.addParameter": ["添加参数…", "Add a parameter…", "パラメーターを追加…"],
  "m02.removeParameter": ["从此组移除", "Remove from this group", "このグループから外す"],
  "m02.notInTable": ["此参数表中没有该参数。", "This table does not hold this parameter.", "このパラメーター表にはこのパラメーターがありません。"],
  "m02.reaper": ["谐波参数按 REAPER F0", "Harmonic measures along the REAPER F0", "倍音の測定値を REAPER F0 で"],
  "m02.correction": ["共振峰校正的谐波参数", "Formant-corrected harmonic measures", "フォルマント補正した倍音の測定値"],
  "m02.showSpectrogram": ["显示语谱图", "Show the spectrogram", "スペクトログラムを表示"],
  "m02.noRecordingForSpectrogram": ["此参数表旁没有同名录音，无法显示语谱图。", "No recording of this table's name lies beside it; no spectrogram can be shown.", "このパラメーター表と同じ名前の録音がないため、スペクトログラムを表示できません。"],
  "m02.range": ["显示 {start}–{end} s", "Showing {start}–{end} s", "表示 {start}–{end} s"],
};
