// How Quick Chat shows a provider's rejection: the Gateway escapes the
// provider's detail for Markdown ("LLM request rejected: " and the detail
// with a backslash before its punctuation), and Quick Chat shows plain text.
// The detail is unescaped only when escaping it again gives back exactly the
// summary, so that a text that merely contains a backslash stays as it is.
const PROVIDER_REJECTION_PREFIX = 'LLM request rejected: ';

function plainTextProviderRejection(summary) {
  if (typeof summary !== 'string' || !summary.startsWith(PROVIDER_REJECTION_PREFIX) || !summary.includes('\\')) {
    return summary;
  }
  const escaped = summary.slice(PROVIDER_REJECTION_PREFIX.length);
  let detail = '';
  for (let i = 0; i < escaped.length; i += 1) {
    if (escaped[i] === '\\' && i + 1 < escaped.length) i += 1;
    detail += escaped[i];
  }
  const again = detail.replace(/[!-/:-@[-`{-~]/g, '\\$&');
  return PROVIDER_REJECTION_PREFIX + again === summary ? PROVIDER_REJECTION_PREFIX + detail : summary;
}
