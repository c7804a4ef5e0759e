  // ================================================================ themes
  var darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  var curTheme = 'light';
  function applyTheme() {
    var dark = curTheme === 'dark' || (curTheme === 'system' && !!darkQuery && darkQuery.matches);
    document.documentElement.classList.toggle('dark', dark);
    // The browser draws scroll bars and form controls from the scheme the document declares.
    var meta = document.querySelector('meta[name="color-scheme"]');
    if (meta) meta.setAttribute('content', dark ? 'dark' : 'light');
  }
  function setTheme(t) {
    curTheme = t === 'dark' || t === 'system' ? t : 'light';
    if (curTheme === 'light') lsDel('dv_theme'); else lsSet('dv_theme', curTheme);
    applyTheme();
  }
  if (darkQuery) {
    if (darkQuery.addEventListener) darkQuery.addEventListener('change', applyTheme);
    else if (darkQuery.addListener) darkQuery.addListener(applyTheme);
  }
