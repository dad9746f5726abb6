// One corpus of hostile texts that every field from data is fed.
export const XSS = [
  '<img src=x onerror="window.__pwned=1">',
  '"><svg onload="window.__pwned=1"></svg>',
  "'><script>window.__pwned=1</script>",
  '<a href="javascript:window.__pwned=1" data-act="nav" data-arg="settings">x</a>',
  '&amp; &lt;b&gt; &#39; &quot;',
  '<style>*{display:none}</style><b style="color:red">s</b>',
];
export const ONE = XSS.join(' ');

// Nothing ran, and no element came in from the texts.
export async function assertInert(page, assert, roots = ['#top', '#rail', '#card', '#overlay', '#notice']) {
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const sel = roots.flatMap((r) => ['img', 'svg', 'script', 'style', 'a[href]', '[style]'].map((t) => `${r} ${t}`)).join(', ');
  const found = await page.$$eval(sel, (els) => els.map((e) => e.outerHTML));
  assert.deepEqual(found, []);
}
