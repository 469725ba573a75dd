// Placeholder controller: shows that the shell's script API is there.
'use strict';
(() => {
  const status = document.getElementById('status');
  status.textContent = window.kavri ? 'Shell ready' : 'Shell API missing';
})();
