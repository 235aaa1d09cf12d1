// Words for the public codes the service refuses a job with that no module
// words itself (lib/code_texts.js), and how a text carries its code.
export const CODE_TEXTS = {
  "error.coded": ["{text}（{code}）", "{text} ({code})", "{text}（{code}）"],
  "code.m06_platform_unverified": ["本机的共振峰合成尚未通过运行检查。", "Formant synthesis has not passed its runtime check on this computer.", "このコンピューターではフォルマント合成が実行環境の確認をまだ通過していません。"],
  "code.m07_platform_unverified": ["本机的发声类型连续统合成尚未通过运行检查。", "Phonation continua have not passed their runtime check on this computer.", "このコンピューターでは発声タイプ連続体の合成が実行環境の確認をまだ通過していません。"],
  "code.m08_platform_unverified": ["本机的变速变调尚未通过运行检查。", "Pitch manipulation has not passed its runtime check on this computer.", "このコンピューターではピッチ操作が実行環境の確認をまだ通過していません。"],
  "code.scientific_platform_unavailable": ["本机的科学计算运行环境不可用。", "The scientific runtime is not available on this computer.", "このコンピューターでは科学計算の実行環境を利用できません。"],
  "code.font_unavailable": ["图表所需的字体不可用。", "A font the figures need is not available.", "図に必要なフォントを利用できません。"],
  "code.resource_queue_full": ["等待运行的任务过多，请稍后再试。", "Too many jobs are waiting to run; try again later.", "実行待ちのジョブが多すぎます。しばらくしてからやり直してください。"],
};
