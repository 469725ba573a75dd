// Placeholder translation table until the real front end lands.
const i18n = { t: (key) => key };
