// The hub's frame and pages reach each other only through this table, which the
// entry module (app.js) fills before anything draws; so no hub module imports the
// frame or a page, and the modules form a tree.
const table = {};
const names = [];

// Fills the table from the frame's and the pages' exports; a name left out fails here
// at start, not at its first use.
export function link(exports) {
  Object.assign(table, exports);
  const missing = names.filter((name) => typeof table[name] !== 'function');
  if (missing.length > 0) throw new Error(`hub links not filled: ${missing.join(', ')}`);
}

function later(name) {
  names.push(name);
  return (...args) => table[name](...args);
}

// The frame: the redraw request and what the settings change in the frame.
export const draw = later('draw');
export const drawOverlay = later('drawOverlay');
export const drawRail = later('drawRail');
export const setTheme = later('setTheme');

// The page table: what the frame draws, focuses and loads, and what one page asks of another.
export const renderHome = later('renderHome');
export const focusHome = later('focusHome');
export const refreshHome = later('refreshHome');
export const keyBoxes = later('keyBoxes');

export const renderLexicon = later('renderLexicon');
export const focusLexicon = later('focusLexicon');
export const loadLex = later('loadLex');
export const clearLexUi = later('clearLexUi');

export const renderStyle = later('renderStyle');
export const focusStyle = later('focusStyle');
export const loadStyles = later('loadStyles');

export const renderSettingsLayer = later('renderSettingsLayer');
export const openSettings = later('openSettings');
export const closeSettings = later('closeSettings');
export const openModal = later('openModal');
export const closeModal = later('closeModal');
export const openMicDialog = later('openMicDialog');
export const startCapture = later('startCapture');
export const keysHelpHtml = later('keysHelpHtml');
export const installUpdate = later('installUpdate');

export const renderSetup = later('renderSetup');
export const renderHelp = later('renderHelp');
export const focusSetup = later('focusSetup');
export const goStep = later('goStep');
export const micChanged = later('micChanged');

export const placeSignin = later('placeSignin');
export const renderSignin = later('renderSignin');
export const renderSheet = later('renderSheet');
export const focusSignin = later('focusSignin');
export const signinBody = later('signinBody');
export const restartSignin = later('restartSignin');
export const renderAccountTab = later('renderAccountTab');
export const refreshAccount = later('refreshAccount');
export const renderAccountModal = later('renderAccountModal');
