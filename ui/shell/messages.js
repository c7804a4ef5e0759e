  // ================================================================ messages and busy buttons
  var toastTimer = 0, messageShown = false;
  function toast(text, isErr) {
    var t = $('toast');
    t.textContent = text;
    t.className = 'show' + (isErr ? ' err' : '');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { t.className = isErr ? 'err' : ''; }, 2400);
    messageShown = true;
  }
  // What a request that failed itself (no answer, a timeout, an HTTP error) says: the action's
  // own failure text and the reason.
  function failedRequest(fallback, e) { return fallback + '：' + errText(e); }
  function formLine(id, text, ok) { var n = $(id); n.textContent = text || ''; n.className = 'form-err' + (ok ? ' ok' : ''); }

  // Runs `work` with `btn` disabled (and showing `busyText`); a click on a disabled button does
  // nothing, so an action never runs twice at once.
  function withBusy(btn, busyText, work) {
    if (btn.disabled) return Promise.resolve();
    var old = sourceText(btn);
    btn.disabled = true;
    if (busyText) btn.textContent = busyText;
    return Promise.resolve().then(work).finally(function () {
      btn.disabled = false;
      if (busyText) btn.textContent = old;
    });
  }

  // Opens a link the service handed back: done when the service opened it, else through the
  // host's hook when there is one.
  function linkOpened(data) {
    if (data && data.opened === true) return true;
    var nat = window.DorvinetNative;
    if (data && data.url && nat && typeof nat.openUrl === 'function') {
      try { nat.openUrl(data.url); return true; } catch (e) { return false; }
    }
    return false;
  }
