// The wording of the application icon panel and the colour fields in the
// page's three languages (zh-CN, en, ja), joined into the page's texts by
// messages.js.

export const ICON_TEXTS = {
  "icon.panel": ["应用图标", "Application icon", "アプリのアイコン"],
  "icon.builtin": ["内置图标", "Built-in icons", "内蔵アイコン"],
  "icon.custom": ["自定义图标", "Custom icons", "カスタムアイコン"],
  "icon.import": ["导入 PNG…", "Import PNG…", "PNG を読み込む…"],
  "icon.importHint": ["图片会裁成正方形并缩放为 256 × 256 像素；最多保留 8 张。", "The picture is cut to a square and scaled to 256 × 256 pixels; up to 8 are kept.", "画像は正方形に切り取られ 256 × 256 ピクセルに縮小されます。最大 8 枚まで保存します。"],
  "icon.remove": ["移除", "Remove", "削除"],
  "icon.selected": ["当前图标", "Current icon", "現在のアイコン"],
  "icon.preview": ["预览（16、32、256 像素）", "Preview (16, 32 and 256 pixels)", "プレビュー（16・32・256 ピクセル）"],
  "icon.default": ["默认图标", "Default icon", "既定のアイコン"],
  "icon.builtinName": ["内置图标 {number}", "Built-in icon {number}", "内蔵アイコン {number}"],
  "icon.unavailable": ["此窗口不能更换应用图标。", "This window cannot change the application icon.", "このウィンドウではアプリのアイコンを変更できません。"],
  "icon.notPng": ["请选择 PNG 图片。", "Choose a PNG picture.", "PNG 画像を選択してください。"],
  "color.surface": ["工作台背景色", "Workbench background", "ワークベンチの背景色"],
  "color.pick": ["选择颜色…", "Pick colour…", "色を選択…"],
  "color.invalid": ["颜色应为 # 加六位十六进制数字。", "A colour is # followed by six hexadecimal digits.", "色は # と 16 進数 6 桁で指定してください。"],
};
