// The settings dialog's wording: zh-CN, en, ja.
export const SETTINGS_DIALOG_TEXTS = {
  "settingsDialog.open": ["设置", "Settings", "設定"],
  "settingsDialog.title": ["设置", "Settings", "設定"],
  "settingsDialog.close": ["关闭对话框", "Close dialog", "ダイアログを閉じる"],
  "settingsDialog.zoom": ["页面缩放", "Page zoom", "ページの拡大縮小"],
  "settingsDialog.zoomIn": ["放大页面", "Enlarge page", "ページを拡大"],
  "settingsDialog.zoomOut": ["缩小页面", "Shrink page", "ページを縮小"],
  "settingsDialog.zoomReset": ["恢复 100%", "Back to 100%", "100% に戻す"],
  "settingsDialog.zoomNotKept": ["页面缩放未能随账户保存。", "The page zoom could not be kept with your account.", "ページの倍率をアカウントに保存できませんでした。"],
  "settingsDialog.zoomHintDesktop": [
    "缩放从 90% 到 150%，下次启动仍然有效。Ctrl + 滚轮不缩放页面（图上仍用于缩放时间轴）；Ctrl + +、Ctrl + − 与 Ctrl + 0 调整这里的缩放。",
    "From 90% to 150%, kept for the next start. Ctrl + wheel does not zoom the page (on a plot it still zooms the time axis); Ctrl + +, Ctrl + − and Ctrl + 0 change the zoom here.",
    "90%〜150%。次回の起動でも有効です。Ctrl + ホイールではページを拡大縮小しません（グラフ上では時間軸の拡大縮小に使われます）。Ctrl + +、Ctrl + −、Ctrl + 0 でここの倍率を変えます。",
  ],
  "settingsDialog.zoomHint": [
    "缩放从 90% 到 150%，登录后随账户保存。",
    "From 90% to 150%, kept with your account when signed in.",
    "90%〜150%。ログイン中はアカウントに保存されます。",
  ],
};
