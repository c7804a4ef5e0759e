  // ================================================================ dialogs
  // Escape closes the dialog on top as its dismissing button would (the one marked data-esc:
  // "取消", "稍后再说", "关闭"), or, without one, by hiding it.
  function topDialog() {
    var open = document.querySelectorAll('.dlg.open');
    return open.length ? open[open.length - 1] : null;
  }
  document.addEventListener('keydown', function (e) {
    var d = e.key === 'Escape' ? topDialog() : null;
    if (!d) return;
    e.preventDefault();  // this Escape is spent: the picker under the dialog stays open
    var dismiss = d.querySelector('[data-esc]');
    if (dismiss) dismiss.click(); else d.classList.remove('open');
  });
