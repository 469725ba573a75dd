// The page's controller. Each section below belongs to one area of the page.
'use strict';

class App {
  constructor() {
    this.currentTheme = App.storedTheme();
  }

  // ---- Themes and language -------------------------------------------------------------------
  // The stored theme as it stands (missing or empty: "light").
  static storedTheme() {
    try {
      return localStorage.getItem('theme') || 'light';
    } catch (e) {
      return 'light';
    }
  }

  setTheme(theme) {
    if (theme !== 'dark' && theme !== 'light') return;
    this.currentTheme = theme;
    try { localStorage.setItem('theme', theme); } catch (e) { console.error('Failed to store theme:', e); }
    this.applyTheme();
    this.updateThemeMenuState();
  }

  toggleTheme() { this.setTheme(this.currentTheme === 'dark' ? 'light' : 'dark'); }

  applyTheme() { document.body.classList.toggle('light-theme', this.currentTheme === 'light'); }

  updateThemeMenuState() {
    document.querySelectorAll('.theme-option').forEach((el) =>
      el.classList.toggle('checked', el.getAttribute('data-theme') === this.currentTheme));
  }

  setLanguage(code) {
    i18n.setLocale(code);
    this.updateThemeMenuState();
  }
}

const app = new App();
window.app = app;
document.addEventListener('DOMContentLoaded', () => {
  i18n.apply();
  app.applyTheme();
  app.updateThemeMenuState();
});
