// Decimal numbers as people type them: a point, or a comma where their
// locale writes one ("75,5"). A comma that could as well group thousands
// ("1,000") is refused rather than guessed.

const POINT = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
const COMMA = /^[+-]?(\d+,\d+|,\d+)([eE][+-]?\d+)?$/;
const GROUPED = /^[+-]?\d{1,3},\d{3}$/;

// The text of a decimal with a point: {text} or {error: "not_number" |
// "ambiguous_comma"}.
export function decimalText(raw) {
  const text = String(raw ?? "").trim();
  if (POINT.test(text)) return { text };
  if (GROUPED.test(text)) return { error: "ambiguous_comma" };
  if (COMMA.test(text)) return { text: text.replace(",", ".") };
  return { error: "not_number" };
}

// The number a form field holds, or NaN.
export function parseDecimal(raw) {
  if (typeof raw === "number") return raw;
  const { text } = decimalText(raw);
  return text === undefined ? NaN : Number(text);
}
