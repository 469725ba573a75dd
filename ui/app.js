// The page's controller: one App instance, `app`, drives the page. Each section of the class
// belongs to one area of the page.
'use strict';

// Input extensions the page offers and keeps.
const UI_MEDIA_EXTENSIONS = Object.freeze(['flv', 'avi', 'mp4', 'm4v', 'webm', 'mkv', 'mov', 'wmv']);
// Inputs the back end accepts and the page hides.
const HIDDEN_FLASH_EXTENSIONS = Object.freeze(new Set(['swf', 'exe']));

const JOB_STATUSES = Object.freeze(['Pending', 'Running', 'Paused', 'Completed', 'Failed', 'Cancelled']);
const ACTIVE_STATUSES = Object.freeze(['Running', 'Paused']);
const UNFINISHED_STATUSES = Object.freeze(['Pending', 'Running', 'Paused']);
const JOB_POLL_INTERVAL_MS = 1000;

const FILE_SIZE_UNITS = Object.freeze(['B', 'KB', 'MB', 'GB', 'TB']);

const AUDIO_ONLY_FORMATS = Object.freeze(new Set(['mp3', 'wav']));
const FORMATS_WITHOUT_SIDECAR = Object.freeze(
  new Set(['mp3', 'wav', 'gif', 'png_seq', 'bmp_seq', 'jpg_seq', 'tiff_seq']));
const FORMATS_WITHOUT_QUALITY = Object.freeze(
  new Set(['avi_alpha', 'mov', 'gif', 'png_seq', 'bmp_seq', 'tiff_seq', 'mp3', 'wav']));
// Largest output width and height per format; the others take DEFAULT_SIZE_LIMIT.
const FORMAT_SIZE_LIMITS = Object.freeze({
  avi: [1920, 1080], avi_alpha: [3840, 2160], flv: [1920, 1080], wmv: [1920, 1080],
  gif: [1920, 1080], mpeg: [1920, 1080], '3gp': [1280, 720],
});
const DEFAULT_SIZE_LIMIT = Object.freeze([7680, 4320]);
// Device presets: a listed resolution, or a custom width and height.
const DEVICE_PRESETS = Object.freeze({
  iphone: { format: 'mp4', resolution: '1280x720', fps: '30' },
  ipod: { format: 'mp4', resolution: '640x360', fps: '30' },
  psp: { format: 'mp4', width: 480, height: 272, fps: '30' },
  '3gp': { format: '3gp', width: 320, height: 240, fps: '15' },
  mpeg_dvd: { format: 'mpeg', width: 720, height: 480, fps: '30' },
});
const WATERMARK_IMAGE_EXTENSIONS = Object.freeze(['png', 'jpg', 'jpeg', 'gif']);
const DEFAULT_TEXT_WATERMARK_SIZE = 36;
// The back end reads sizes, frame numbers and crop values as unsigned 32-bit numbers.
const U32_MAX = 4294967295;

// Runs one of the program's commands: resolves with its JSON result, rejects with its error text.
function invoke(command, args) {
  return window.kavri.invoke(command, args);
}

// The preview's current frame ('frame') or its next one ('advance') as a binary body: the fields
// of get_preview_frame / advance_preview_frame with typed arrays, and the same error texts. A
// `compact` frame carries a decoded JPEG as `picture` in place of the exact `rgba`.
function previewFrame(step, compact) {
  return window.kavri.previewFrame(step, compact);
}

// The shell's file or folder picker for one path: the chosen path, or null when cancelled.
async function pickPath(options) {
  const path = await window.kavri.dialog.open(options);
  return path == null || path === '' ? null : path;
}

function byId(id) {
  return document.getElementById(id);
}

// The controls inside `root` that take the keyboard focus, in tab order (no positive tabindex).
function focusableIn(root) {
  if (!root) return [];
  return [...root.querySelectorAll('button, input, select, textarea, [tabindex]')].filter((el) =>
    !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0);
}

function setShown(element, shown, display = '') {
  element.style.display = shown ? display : 'none';
}

// The whole number at the start of a text as typed ("12px" reads 12), or null when there is none.
function parseWholeNumber(text) {
  const n = parseInt(String(text == null ? '' : text).trim(), 10);
  return Number.isSafeInteger(n) ? n : null;
}

function isUnsigned32(n) {
  return Number.isInteger(n) && n >= 0 && n <= U32_MAX;
}

// The last component of a path, split at "/" and "\".
function lastPathComponent(path) {
  const text = String(path);
  return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
}

// Puts a source-pixel rectangle {x, y, width, height} into the crop inputs.
function writeCropInputs(rect) {
  byId('inp-crop-x').value = String(rect.x);
  byId('inp-crop-y').value = String(rect.y);
  byId('inp-crop-w').value = String(rect.width);
  byId('inp-crop-h').value = String(rect.height);
}

// "1280x720" -> [1280, 720]; null for a value that is not a size.
function parseListedSize(value) {
  const match = /^(\d+)x(\d+)$/.exec(value);
  return match ? [Number(match[1]), Number(match[2])] : null;
}

class App {
  constructor() {
    this.jobs = [];
    this.selectedJobId = null;
    this.checkedJobs = new Set();
    this.previewInfo = null;
    this.currentPreviewFrame = 0;
    this.previewPlaying = false;
    this.previewPlaybackToken = 0;
    this.previewLoading = false;
    this.settings = null;
    this.currentTheme = App.storedTheme();
    this.watermarkPath = null;
    this.jobOutputDir = null;
    this.swfImportDefaultPath = null;
    this.lastPreviewFrame = null;
    this.previewImageData = null;
    this.previewSeekDragging = false;
    this.previewAudioContext = null;
    this.previewAudioSources = new Set();
    this.previewAudioNextTime = 0;
    this.previewAudioEnabled = true;
    this.previewNeedsResync = false;
    this.previewSuspendedForConversion = false;
    this.previewConversionStarting = false;
    this.previewConversionJobIds = new Set();
    this.previewRestoreInProgress = false;
    this.cropDrag = null;
    this._applyingPreset = false;
    this.updateInfo = null;
    this.updateChecking = false;
    this.updateInstalling = false;
    this.updateError = null;
    this.updateCheckDone = false;
    this.openModalId = null;
    this.modalReturnFocus = null;

    i18n.apply();
    // The stored theme is known now; applying it before the first await keeps the page from
    // showing the other theme while the settings load.
    this.applyTheme();
    // Before the first await too: a dialog holds the keyboard from the start.
    document.addEventListener('keydown', (e) => this.onDialogKeydown(e));
    this.init();
  }

  // ---- Controller (start-up, imports, polling) -----------------------------------------------
  async init() {
    try {
      this.settings = await invoke('get_settings');
      this.updateOutputDirLabel();
      await this.refreshSwfImportDir();
    } catch (e) {
      console.error('Failed to load settings:', e);
    }
    this.applyTheme();
    this.updateThemeMenuState();
    byId('lbl-watermark').textContent = i18n.t('watermark.none');
    this.setupDragDrop();
    this.setupCropDrag();
    this.setupMenus();
    this.startJobPolling();
    this.refreshJobs();
    this.checkForUpdate();
  }

  async refreshSwfImportDir() {
    try {
      this.swfImportDefaultPath = await invoke('get_swf_import_dir');
    } catch (e) {
      this.swfImportDefaultPath = null;
    }
  }

  // The remembered start folder of the add dialogs, or undefined for the dialog's own default.
  getSwfImportDefaultPath() {
    return this.swfImportDefaultPath || undefined;
  }

  // Every tick while a job is active; every second tick otherwise.
  startJobPolling() {
    setInterval(() => {
      if (this.hasActiveJob()) {
        this.refreshJobs();
        this._idlePollSkip = false;
        return;
      }
      if (!this._idlePollSkip) this.refreshJobs();
      this._idlePollSkip = !this._idlePollSkip;
    }, JOB_POLL_INTERVAL_MS);
  }

  findJob(jobId) {
    return this.jobs.find((job) => job.job_id === jobId) || null;
  }

  hasActiveJob() {
    return this.jobs.some((job) => ACTIVE_STATUSES.includes(job.status));
  }

  getInputExtension(value) {
    let text = value == null ? '' : String(value);
    const cut = text.search(/[?#]/);
    if (cut >= 0) text = text.slice(0, cut);
    const name = lastPathComponent(text);
    const dot = name.lastIndexOf('.');
    return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  }

  isHiddenFlashInput(value) {
    return HIDDEN_FLASH_EXTENSIONS.has(this.getInputExtension(value));
  }

  filterUiMediaPaths(paths) {
    return paths.filter((path) => UI_MEDIA_EXTENSIONS.includes(this.getInputExtension(path)));
  }

  async addFiles() {
    let answer;
    try {
      answer = await window.kavri.dialog.open({
        multiple: true,
        defaultPath: this.getSwfImportDefaultPath(),
        filters: [{ name: i18n.t('dialog.mediaFiles'), extensions: [...UI_MEDIA_EXTENSIONS] }],
      });
    } catch (e) {
      console.error('Failed to add files:', e);
      return;
    }
    if (answer == null) return;
    const paths = this.filterUiMediaPaths([].concat(answer));
    if (paths.length === 0) return;
    await this.importJobs('add_files', { paths }, 'Failed to add files:');
  }

  async addFolder() {
    let folder;
    try {
      folder = await pickPath({ directory: true, defaultPath: this.getSwfImportDefaultPath() });
    } catch (e) {
      console.error('Failed to add folder:', e);
      return;
    }
    if (folder === null) return;
    await this.importJobs('add_folder', { path: folder }, 'Failed to add folder:');
  }

  // A shown dialog blocks the page, drops included.
  setupDragDrop() {
    const container = byId('file-list-container');
    const events = window.kavri.event;
    events.listen('drag-enter', () => {
      if (this.openModalId === null) container.classList.add('drag-over');
    });
    events.listen('drag-leave', () => container.classList.remove('drag-over'));
    events.listen('drag-drop', (event) => {
      container.classList.remove('drag-over');
      if (this.openModalId !== null) return;
      const dropped = event && event.payload && Array.isArray(event.payload.paths) ? event.payload.paths : [];
      const paths = this.filterUiMediaPaths(dropped);
      if (paths.length > 0) this.importJobs('add_files', { paths }, 'Failed to add dropped files:');
    });
  }

  // The import tail: add, re-read the settings and the list, drop hidden Flash jobs, tick the new.
  async importJobs(command, args, failureText) {
    try {
      const before = new Set(this.jobs.map((job) => job.job_id));
      await invoke(command, args);
      this.settings = await invoke('get_settings');
      await this.refreshSwfImportDir();
      await this.refreshJobs();
      await this.removeNewHiddenFlashJobs(before);
      await this.afterJobsAdded(before);
    } catch (e) {
      console.error(failureText, e);
    }
  }

  async removeNewHiddenFlashJobs(previousIds) {
    const hidden = this.jobs.filter((job) =>
      !previousIds.has(job.job_id) && this.isHiddenFlashInput(job.file_name));
    for (const job of hidden) {
      await invoke('remove_job', { jobId: job.job_id });
      this.checkedJobs.delete(job.job_id);
    }
    if (hidden.length > 0) await this.refreshJobs();
    return hidden.length;
  }

  async afterJobsAdded(previousIds) {
    for (const job of this.jobs) {
      if (!previousIds.has(job.job_id)) this.checkedJobs.add(job.job_id);
    }
    if (this.jobs.length === 0) {
      this.selectedJobId = null;
      this.updateFrameRangeLimits(0, { reset: true });
      this.renderJobList();
      this.updateStartStopButton();
    } else if (this.jobs.length === 1 || !this.findJob(this.selectedJobId)) {
      await this.selectJob(this.jobs[0].job_id);
    } else {
      this.renderJobList();
      this.updateStartStopButton();
      this.updateFrameRangeLimits(this.findJob(this.selectedJobId).total_frames);
    }
  }

  // The ticked jobs in ticking order, else the selected job, else none.
  getTargetJobIds() {
    if (this.checkedJobs.size > 0) return [...this.checkedJobs];
    return this.selectedJobId != null ? [this.selectedJobId] : [];
  }

  getJobsWithStatus(statuses) {
    return this.getTargetJobIds().filter((id) => {
      const job = this.findJob(id);
      return job !== null && statuses.includes(job.status);
    });
  }

  async removeSelected() {
    const targets = this.getTargetJobIds();
    if (targets.length === 0) return;
    const selectedIsTarget = targets.includes(this.selectedJobId);
    try {
      for (const id of targets) {
        await invoke('remove_job', { jobId: id });
        this.checkedJobs.delete(id);
      }
    } catch (e) {
      console.error('Failed to remove job:', e);
      return;
    }
    if (selectedIsTarget) this.selectedJobId = null;
    await this.refreshJobs();
    if (this.selectedJobId == null && this.jobs.length > 0) {
      await this.selectJob(this.jobs[0].job_id);
    } else if (this.selectedJobId == null) {
      this.updateFrameRangeLimits(0, { reset: true });
      this.resetPreview();
    } else {
      this.renderJobList();
    }
  }

  async clearAll() {
    try {
      await invoke('clear_all_jobs');
    } catch (e) {
      console.error('Failed to clear:', e);
      return;
    }
    this.checkedJobs.clear();
    this.selectedJobId = null;
    this.updateFrameRangeLimits(0, { reset: true });
    this.resetPreview();
    this.refreshJobs();
  }

  // Releases the preview so that the conversions can use the input files.
  async suspendPreviewForConversion(jobIds) {
    this.previewConversionStarting = true;
    this.previewSuspendedForConversion = true;
    this.previewConversionJobIds = new Set(jobIds);
    this.stopPreviewPlayback();
    try {
      await invoke('unload_preview');
    } catch (e) {
      console.error('Failed to release preview before conversion:', e);
    }
    this.previewInfo = null;
    setShown(byId('preview-controls'), false);
    this.updatePlayButton(false);
    this.updatePreviewAudioButton(null);
  }

  // Reloads the selected job's preview once the conversions it was released for have ended.
  async maybeRestorePreviewAfterConversion() {
    if (!this.previewSuspendedForConversion || this.previewConversionStarting || this.previewRestoreInProgress) return;
    const awaited = this.jobs.some((job) =>
      this.previewConversionJobIds.has(job.job_id) && UNFINISHED_STATUSES.includes(job.status));
    if (awaited || this.hasActiveJob()) return;
    this.previewRestoreInProgress = true;
    this.previewSuspendedForConversion = false;
    this.previewConversionJobIds = new Set();
    try {
      if (this.findJob(this.selectedJobId)) await this.loadPreview(this.selectedJobId);
    } finally {
      this.previewRestoreInProgress = false;
    }
  }

  // Sends the panel's settings to each job; a refusal is logged and the next job goes on.
  async sendSettingsToJobs(jobIds) {
    for (const id of jobIds) {
      try {
        await invoke('update_job_settings', { jobId: id, settings: this.getSettingsForJob(id) });
      } catch (e) {
        console.error(`Failed to update settings for ${id}:`, e);
      }
    }
  }

  async startSelected() {
    const targets = this.getTargetJobIds();
    if (targets.length === 0) return;
    if (this.getJobsWithStatus(ACTIVE_STATUSES).length > 0) {
      await this.stopSelectedConversion();
      return;
    }
    await this.sendSettingsToJobs(targets);
    await this.suspendPreviewForConversion(targets);
    try {
      await invoke('start_jobs', { jobIds: targets });
    } catch (e) {
      this.previewConversionJobIds = new Set();
      console.error('Failed to start jobs:', e);
    }
    this.previewConversionStarting = false;
    await this.refreshJobs();
  }

  stopSelectedConversion() {
    return this.sendToTargetJobs('cancel_job', UNFINISHED_STATUSES, 'Failed to stop conversion:');
  }

  async startAll() {
    const idle = this.jobs.filter((job) => !ACTIVE_STATUSES.includes(job.status)).map((job) => job.job_id);
    idle.forEach((id) => this.checkedJobs.add(id));
    await this.sendSettingsToJobs(idle);
    try {
      await this.suspendPreviewForConversion(this.jobs.map((job) => job.job_id));
      try {
        await invoke('start_all_jobs');
      } finally {
        this.previewConversionStarting = false;
        await this.refreshJobs();
      }
    } catch (e) {
      this.previewConversionStarting = false;
      this.previewConversionJobIds = new Set();
      console.error('Failed to start jobs:', e);
      await this.maybeRestorePreviewAfterConversion();
    }
  }

  pauseSelected() {
    return this.sendToTargetJobs('pause_job', ['Running'], 'Failed to pause:');
  }

  resumeSelected() {
    return this.sendToTargetJobs('resume_job', ['Paused'], 'Failed to resume:');
  }

  cancelSelected() {
    return this.sendToTargetJobs('cancel_job', ACTIVE_STATUSES, 'Failed to cancel:');
  }

  // Sends `command` for each target job in one of `statuses`; a failure ends the loop. The
  // returned promise ends with the refresh that follows.
  async sendToTargetJobs(command, statuses, failureText) {
    const ids = this.getJobsWithStatus(statuses);
    if (ids.length === 0) return;
    try {
      for (const id of ids) await invoke(command, { jobId: id });
    } catch (e) {
      console.error(failureText, e);
    }
    await this.refreshJobs();
  }

  async refreshJobs() {
    try {
      const jobs = await invoke('get_jobs');
      this.jobs = Array.isArray(jobs) ? jobs : [];
    } catch (e) {
      console.error('Failed to refresh jobs:', e);
      return;
    }
    this.renderJobList();
    this.updateOverallProgress();
    this.updateStartStopButton();
    await this.maybeRestorePreviewAfterConversion();
  }

  updateStartStopButton() {
    const button = byId('btn-start-convert');
    const active = this.getJobsWithStatus(ACTIVE_STATUSES).length > 0;
    const key = active ? 'settings.stopConvert' : 'settings.startConvert';
    // The key goes into the markup too, so that a change of language keeps the right label.
    button.setAttribute('data-i18n', key);
    button.textContent = i18n.t(key);
    button.classList.toggle('stop', active);
    button.disabled = this.getTargetJobIds().length === 0;
  }

  async selectJob(jobId) {
    this.selectedJobId = jobId;
    this.renderJobList();
    this.updateStartStopButton();
    const job = this.findJob(jobId);
    this.updateFrameRangeLimits(job ? job.total_frames : 0, { clamp: false });
    if (this.previewSuspendedForConversion || this.hasActiveJob()) return;
    await this.loadPreview(jobId);
  }

  // The folder part of a file path; undefined for an empty value.
  parentDir(filePath) {
    if (!filePath) return undefined;
    const match = /^([\s\S]*)[/\\][^/\\]+$/.exec(filePath);
    return match ? match[1] : filePath;
  }

  // ---- Job table -------------------------------------------------------------------------------
  renderJobList() {
    setShown(byId('empty-state'), this.jobs.length === 0, 'flex');
    byId('file-count').textContent = i18n.fileCount(this.jobs.length);
    this.updateCheckAllBox();
    byId('file-list').innerHTML = this.jobs.map((job) => this.renderJobRow(job)).join('');
  }

  // Checked when every listed job is ticked, indeterminate when some are.
  updateCheckAllBox() {
    const box = byId('check-all');
    if (!box) return;
    const ticked = this.jobs.filter((job) => this.checkedJobs.has(job.job_id)).length;
    box.checked = this.jobs.length > 0 && ticked === this.jobs.length;
    box.indeterminate = ticked > 0 && ticked < this.jobs.length;
  }

  // The class suffix of a status: only the six known statuses make one ("pending" otherwise).
  static statusClass(status) {
    return JOB_STATUSES.includes(status) ? status.toLowerCase() : 'pending';
  }

  renderJobRow(job) {
    const esc = (value) => this.escapeHtml(value);
    const classes = [`status-${App.statusClass(job.status)}`];
    if (job.job_id === this.selectedJobId) classes.push('selected');
    const name = job.file_name ? job.file_name : `${String(job.job_id == null ? '' : job.job_id).slice(0, 8)}...`;
    const size = job.file_size > 0 ? this.formatFileSize(job.file_size) : '-';
    const dims = job.width && job.height ? `${job.width}x${job.height}` : '-';
    const frames = job.total_frames > 0 ? String(job.total_frames) : '-';
    const fps = Number.isFinite(job.fps) && job.fps !== 0 ? job.fps.toFixed(1) : '-';
    const checked = this.checkedJobs.has(job.job_id) ? ' checked' : '';
    return `<tr class="${classes.join(' ')}" data-job-id="${esc(job.job_id)}"`
      + ' onclick="app.selectJob(this.dataset.jobId)" ondblclick="app.loadPreview(this.dataset.jobId)">'
      + `<td class="col-check"><input type="checkbox"${checked}`
      + ' onclick="event.stopPropagation(); app.toggleJob(this.closest(\'tr\').dataset.jobId, this)"'
      + ' ondblclick="event.stopPropagation()"></td>'
      + `<td class="col-name" title="${esc(name)}">${esc(name)}</td>`
      + `<td class="col-size">${esc(size)}</td>`
      + `<td class="col-dims">${esc(dims)}</td>`
      + `<td class="col-frames">${esc(frames)}</td>`
      + `<td class="col-fps">${esc(fps)}</td>`
      + `<td class="col-compat">${this.renderCompatCell(job)}</td>`
      + `<td class="col-status">${this.renderStatusBadge(job.status)}</td>`
      + `<td class="col-progress">${this.renderMiniProgress(job)}</td>`
      + '</tr>';
  }

  renderStatusBadge(status) {
    const label = i18n.status(status == null ? 'Pending' : status);
    return `<span class="status-badge ${App.statusClass(status)}">${this.escapeHtml(label)}</span>`;
  }

  escapeHtml(value) {
    if (value == null) return '';
    return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  formatContentType(contentType) {
    return i18n.contentType(contentType);
  }

  renderCompatCell(job) {
    const score = typeof job.compat_score === 'number' ? job.compat_score : 0;
    let key = 'compat.notRecommended';
    let cls = 'compat-bad';
    if (job.is_convertible && score >= 70) {
      key = 'compat.recommended';
      cls = 'compat-recommend';
    } else if (job.is_convertible) {
      key = 'compat.tryAnyway';
      cls = 'compat-maybe';
    }
    const summary = job.compat_summary == null ? '' : job.compat_summary;
    const tooltip = `${this.formatContentType(job.content_type)} | ${summary}`;
    return `<span class="compat-badge ${cls}" title="${this.escapeHtml(tooltip)}">${i18n.t(key)}</span>`;
  }

  renderMiniProgress(job) {
    const progress = Number.isFinite(job.progress) ? job.progress : 0;
    // `tone` is the theme colour of the text: warning, success or error.
    const text = (content, tone = '', extra = '') =>
      `<span class="mini-progress-text${tone ? ` ${tone}` : ''}"${extra}>${content}</span>`;
    const bar = '<div class="mini-progress"><div class="mini-progress-track">'
      + `<div class="mini-progress-fill" style="width: ${progress}%"></div></div></div>`;
    const line = (content) => `<div class="mini-progress-line">${bar}${text(content)}</div>`;
    switch (job.status) {
      case 'Running':
        return line(`${progress}%`);
      case 'Paused':
        return line(this.escapeHtml(i18n.t('progress.paused', { progress })));
      case 'Cancelled':
        return text(i18n.t('progress.cancelled'), 'warning');
      case 'Completed': {
        const path = job.output_path;
        const label = path ? lastPathComponent(path) || path : i18n.t('progress.done');
        return text(this.escapeHtml(label), 'success', ` title="${this.escapeHtml(path)}"`);
      }
      case 'Failed':
        return text(i18n.t('progress.error'), 'error', ` title="${this.escapeHtml(job.error)}"`);
      default:
        return text('-');
    }
  }

  toggleAll(box) {
    if (box.checked) this.checkedJobs = new Set(this.jobs.map((job) => job.job_id));
    else this.checkedJobs.clear();
    this.renderJobList();
    this.updateStartStopButton();
  }

  toggleJob(jobId, box) {
    if (box.checked) this.checkedJobs.add(jobId);
    else this.checkedJobs.delete(jobId);
    this.updateCheckAllBox();
    this.updateStartStopButton();
  }

  // Powers of 1024; one decimal from KB on, an exact half rounded up.
  formatFileSize(bytes) {
    const n = Number(bytes);
    if (!(n > 0)) return '0 B';
    let unit = 0;
    while (unit < FILE_SIZE_UNITS.length - 1 && n >= 1024 ** (unit + 1)) unit += 1;
    const value = n / 1024 ** unit;
    return `${unit === 0 ? value.toFixed(0) : value.toFixed(1)} ${FILE_SIZE_UNITS[unit]}`;
  }

  updateOverallProgress() {
    const total = this.jobs.length;
    const counted = (status) => this.jobs.filter((job) => job.status === status).length;
    const completed = counted('Completed');
    const failed = counted('Failed');
    let percent;
    let text;
    if (total === 0) {
      percent = 0;
      text = i18n.t('overall.ready');
    } else if (counted('Running') > 0) {
      const sum = this.jobs.reduce((acc, job) => acc + (Number.isFinite(job.progress) ? job.progress : 0), 0);
      percent = Math.round(sum / total);
      text = i18n.t('overall.converting', { completed, total });
    } else if (failed > 0) {
      percent = 100;
      text = i18n.t('overall.completedFailed', { completed, failed });
    } else if (completed === total) {
      percent = 100;
      text = i18n.t('overall.allSuccess', { total });
    } else {
      percent = Math.round((completed / total) * 100);
      text = i18n.t('overall.partialCompleted', { completed, total });
    }
    byId('overall-status').textContent = text;
    byId('overall-percent').textContent = percent > 0 ? `${percent}%` : '';
    byId('overall-progress-fill').style.width = `${percent}%`;
  }

  // ---- Output settings -------------------------------------------------------------------------
  // The panel's settings as the back end reads them; every number is within its unsigned range.
  getBatchSettings() {
    const format = byId('sel-format').value;
    const audioOnly = AUDIO_ONLY_FORMATS.has(format);
    const [width, height] = audioOnly ? [null, null] : this.readOutputSizeFromUi();
    const fps = byId('sel-fps').value;
    return {
      output_format: format,
      video_codec: null,
      width,
      height,
      fps: audioOnly || fps === 'original' ? null : Number(fps),
      quality: parseWholeNumber(byId('rng-quality').value),
      start_frame: null,
      end_frame: null,
      watermark: audioOnly ? null : this.readWatermarkFromUi(),
      crop: audioOnly ? null : this.readCropFromUi(),
      alpha_channel: format === 'avi_alpha',
      output_dir: this.jobOutputDir || null,
      background_color: audioOnly ? null : this.readBgColorFromUi(),
      export_audio_sidecar: byId('chk-export-audio-sidecar').checked,
      text_watermark: audioOnly ? null : this.readTextWatermarkFromUi(),
    };
  }

  // [width, height] of the chosen resolution; null for Original or a missing custom number.
  readOutputSizeFromUi() {
    const choice = byId('sel-resolution').value;
    if (choice === 'custom') {
      const read = (id) => {
        const n = parseWholeNumber(byId(id).value);
        return isUnsigned32(n) && n > 0 ? n : null;
      };
      return [read('inp-width'), read('inp-height')];
    }
    return parseListedSize(choice) || [null, null];
  }

  readWatermarkFromUi() {
    if (!this.watermarkPath) return null;
    return {
      image_path: this.watermarkPath,
      position: byId('sel-watermark-position').value,
      opacity: Number(byId('rng-watermark-opacity').value) / 100,
      scale: Number(byId('rng-watermark-scale').value) / 100,
    };
  }

  getSettingsForJob(jobId) {
    const job = this.findJob(jobId);
    const total = job && job.total_frames > 0 ? job.total_frames : 0;
    return { ...this.getBatchSettings(), ...this.frameRangeToBackend(this.readFrameRangeFromUi(), total) };
  }

  // 1-based inclusive {start, end} -> 0-based start_frame and end_frame, fitted to the frame count.
  frameRangeToBackend(range, frameCount) {
    const max = frameCount > 0 ? frameCount : null;
    const fit = (n) => (max === null ? n : Math.min(Math.max(n, 1), max));
    const start = range.start === null ? null : Math.max(0, fit(range.start) - 1);
    const end = range.end === null ? null : fit(range.end);
    return {
      start_frame: isUnsigned32(start) ? start : null,
      end_frame: isUnsigned32(end) ? end : null,
    };
  }

  readFrameRangeFromUi() {
    return {
      start: parseWholeNumber(byId('inp-start-frame').value),
      end: parseWholeNumber(byId('inp-end-frame').value),
    };
  }

  getSelectedTotalFrames() {
    const job = this.findJob(this.selectedJobId);
    if (job && job.total_frames > 0) return job.total_frames;
    if (this.previewInfo && this.previewInfo.total_frames > 0) return this.previewInfo.total_frames;
    return 0;
  }

  updateFrameRangeLimits(frameCount, { reset = false, clamp = true } = {}) {
    const max = Math.max(0, Math.floor(Number(frameCount) || 0));
    const inputs = [byId('inp-start-frame'), byId('inp-end-frame')];
    const hint = byId('lbl-frame-range-hint');
    if (max > 0) {
      const typed = inputs.map((input) => parseWholeNumber(input.value)).filter((n) => n !== null);
      const text = i18n.t('frame.rangeHint', { max });
      for (const input of inputs) {
        input.min = '1';
        input.max = String(Math.max(max, ...typed));
        input.title = text;
      }
      hint.textContent = text;
    } else {
      for (const input of inputs) {
        input.removeAttribute('max');
        input.removeAttribute('title');
      }
      hint.textContent = i18n.t('frame.rangeHintEmpty');
    }
    if (reset) inputs.forEach((input) => { input.value = ''; });
    else if (clamp) this.clampFrameRangeInputs();
  }

  clampFrameRangeInputs() {
    const max = this.getSelectedTotalFrames();
    if (max === 0) return;
    const startInput = byId('inp-start-frame');
    const endInput = byId('inp-end-frame');
    const clampInput = (input) => {
      if (input.value.trim() === '') return null;
      const n = parseWholeNumber(input.value);
      input.value = n === null ? '' : String(Math.min(Math.max(n, 1), max));
      return n === null ? null : Number(input.value);
    };
    const start = clampInput(startInput);
    const end = clampInput(endInput);
    if (start !== null && end !== null && start > end) {
      if (document.activeElement === startInput) endInput.value = String(start);
      else startInput.value = String(end);
    }
  }

  onFrameRangeChange() {
    this.clampFrameRangeInputs();
  }

  onFormatChange() {
    const format = byId('sel-format').value;
    const audioOnly = AUDIO_ONLY_FORMATS.has(format);
    const sidecarShown = !FORMATS_WITHOUT_SIDECAR.has(format);
    setShown(byId('row-export-audio-sidecar'), sidecarShown);
    if (!sidecarShown) byId('chk-export-audio-sidecar').checked = false;
    if (!this._applyingPreset) byId('sel-preset').value = 'custom';
    this.updateResolutionLimits(format, audioOnly);
    this.updateFormatDependentControls(format, audioOnly);
    this.updateTextWatermarkUi();
  }

  updateResolutionLimits(format, audioOnly) {
    const [maxWidth, maxHeight] = FORMAT_SIZE_LIMITS[format] || DEFAULT_SIZE_LIMIT;
    const select = byId('sel-resolution');
    const widthInput = byId('inp-width');
    const heightInput = byId('inp-height');
    [select, widthInput, heightInput].forEach((control) => { control.disabled = audioOnly; });
    widthInput.max = String(maxWidth);
    heightInput.max = String(maxHeight);
    for (const option of select.options) {
      const size = parseListedSize(option.value);
      option.disabled = size !== null && (size[0] > maxWidth || size[1] > maxHeight);
    }
    const chosen = select.options[select.selectedIndex];
    const customTooLarge = select.value === 'custom'
      && ((parseWholeNumber(widthInput.value) || 0) > maxWidth || (parseWholeNumber(heightInput.value) || 0) > maxHeight);
    if ((chosen && chosen.disabled) || customTooLarge) {
      select.value = 'original';
      this.onResolutionChange();
    }
  }

  updateFormatDependentControls(format, audioOnly) {
    const videoOnly = [
      'sel-fps', 'chk-bg-color', 'chk-crop', 'inp-text-watermark', 'btn-select-watermark', 'btn-clear-watermark',
    ].map(byId);
    const grouped = document.querySelectorAll(
      '#crop-options input, #text-watermark-options input, #text-watermark-options select,'
      + ' #watermark-options select, #watermark-opacity-row input[type="range"],'
      + ' #watermark-scale-row input[type="range"]');
    [...videoOnly, ...grouped].forEach((control) => { control.disabled = audioOnly; });
    byId('inp-bg-color').disabled = audioOnly || !byId('chk-bg-color').checked;
    byId('rng-quality').disabled = FORMATS_WITHOUT_QUALITY.has(format);
  }

  onPresetChange() {
    const name = byId('sel-preset').value;
    const preset = DEVICE_PRESETS[name];
    if (!preset) return;
    this._applyingPreset = true;
    try {
      byId('sel-format').value = preset.format;
      const custom = preset.resolution === undefined;
      byId('sel-resolution').value = custom ? 'custom' : preset.resolution;
      setShown(byId('custom-res'), custom, 'flex');
      if (custom) {
        byId('inp-width').value = String(preset.width);
        byId('inp-height').value = String(preset.height);
      }
      byId('sel-fps').value = preset.fps;
      this.onFormatChange();
    } finally {
      this._applyingPreset = false;
      byId('sel-preset').value = name;
    }
  }

  onResolutionChange() {
    setShown(byId('custom-res'), byId('sel-resolution').value === 'custom', 'flex');
    if (!this._applyingPreset) byId('sel-preset').value = 'custom';
  }

  onFpsChange() {
    if (!this._applyingPreset) byId('sel-preset').value = 'custom';
  }

  updateQualityLabel() {
    byId('lbl-quality').textContent = `${byId('rng-quality').value}%`;
  }

  onBgColorToggle() {
    byId('inp-bg-color').disabled = !byId('chk-bg-color').checked;
  }

  readBgColorFromUi() {
    if (!byId('chk-bg-color').checked) return null;
    return byId('inp-bg-color').value || '#000000';
  }

  onCropToggle() {
    const on = byId('chk-crop').checked;
    setShown(byId('crop-options'), on);
    if (on && this.lastPreviewFrame && this.previewInfo && this.cropInputsUntouched()) {
      const { width, height } = this.lastPreviewFrame;
      writeCropInputs(this.previewRectToSource({ x: 0, y: 0, width, height }, width, height));
    }
    this.paintPreview();
    this.updateCropModeUi();
  }

  cropInputsUntouched() {
    return ['inp-crop-x', 'inp-crop-y', 'inp-crop-w', 'inp-crop-h'].map((id) => byId(id).value).join(',') === '0,0,100,100';
  }

  onCropInputsChange() {
    if (byId('chk-crop').checked) this.paintPreview();
  }

  // The crop inputs in source pixels; x and y at least 0, width and height at least 1.
  readCropFromUi() {
    if (!byId('chk-crop').checked) return null;
    const offset = (id) => {
      const n = parseWholeNumber(byId(id).value);
      return isUnsigned32(n) ? n : 0;
    };
    const extent = (id) => {
      const n = parseWholeNumber(byId(id).value);
      return isUnsigned32(n) ? Math.max(1, n) : 1;
    };
    return { x: offset('inp-crop-x'), y: offset('inp-crop-y'), width: extent('inp-crop-w'), height: extent('inp-crop-h') };
  }

  readTextWatermarkFromUi() {
    const text = byId('inp-text-watermark').value.trim();
    if (text === '') return null;
    const fontSize = parseWholeNumber(byId('rng-text-watermark-size').value);
    return {
      text,
      position: byId('sel-text-watermark-position').value,
      opacity: Number(byId('rng-text-watermark-opacity').value) / 100,
      font_size: isUnsigned32(fontSize) ? fontSize : DEFAULT_TEXT_WATERMARK_SIZE,
      color: byId('inp-text-watermark-color').value,
      outline_color: byId('inp-text-watermark-outline').value,
    };
  }

  updateTextWatermarkUi() {
    setShown(byId('text-watermark-options'), byId('inp-text-watermark').value.trim() !== '', 'flex');
    this.updateWatermarkUi();
  }

  updateTextWmSizeLabel() {
    byId('lbl-text-watermark-size').textContent = byId('rng-text-watermark-size').value;
  }

  updateTextWmOpacityLabel() {
    byId('lbl-text-watermark-opacity').textContent = `${byId('rng-text-watermark-opacity').value}%`;
  }

  async selectWatermark() {
    try {
      const path = await pickPath({
        filters: [{ name: i18n.t('dialog.images'), extensions: [...WATERMARK_IMAGE_EXTENSIONS] }],
      });
      if (path === null) return;
      this.watermarkPath = path;
      byId('lbl-watermark').textContent = lastPathComponent(path);
      this.updateWatermarkUi();
    } catch (e) {
      console.error('Failed to select watermark:', e);
    }
  }

  clearWatermark() {
    this.watermarkPath = null;
    byId('lbl-watermark').textContent = i18n.t('watermark.none');
    this.updateWatermarkUi();
  }

  updateWatermarkUi() {
    const chosen = Boolean(this.watermarkPath);
    ['btn-clear-watermark', 'watermark-options', 'watermark-opacity-row', 'watermark-scale-row']
      .forEach((id) => setShown(byId(id), chosen));
  }

  updateWatermarkOpacityLabel() {
    byId('lbl-watermark-opacity').textContent = `${byId('rng-watermark-opacity').value}%`;
  }

  updateWatermarkScaleLabel() {
    byId('lbl-watermark-scale').textContent = `${byId('rng-watermark-scale').value}%`;
  }

  async selectOutputDir() {
    try {
      const start = this.jobOutputDir || (this.settings && this.settings.output_dir) || undefined;
      const folder = await pickPath({ directory: true, defaultPath: start });
      if (folder === null) return;
      if (this.settings) {
        const updated = { ...this.settings, output_dir: folder };
        await invoke('save_settings', { settings: updated });
        this.settings = updated;
      }
      this.jobOutputDir = folder;
      this.updateOutputDirLabel();
    } catch (e) {
      console.error('Failed to select output dir:', e);
    }
  }

  updateOutputDirLabel() {
    const folder = this.jobOutputDir || (this.settings && this.settings.output_dir) || null;
    const label = byId('lbl-output-dir');
    if (folder) {
      label.textContent = lastPathComponent(folder) || folder;
      label.title = folder;
    } else {
      label.textContent = i18n.t('output.default');
      label.removeAttribute('title');
    }
  }

  // ---- Preview player and crop -----------------------------------------------------------------
  async loadPreview(jobId) {
    if (!this.findJob(jobId)) return;
    this.stopPreviewPlayback();
    this.previewLoading = true;
    this.showPreviewLoading();
    try {
      const detail = await invoke('get_job_detail', { jobId });
      const path = detail && detail.swf_info ? detail.swf_info.file_path : null;
      if (!path) throw new Error('Missing media path for preview');
      this.previewInfo = await invoke('load_preview', { path });
      this.currentPreviewFrame = 0;
      this.previewNeedsResync = false;
      this.showPreviewControls(this.previewInfo);
      this.updateFrameRangeLimits(this.previewInfo.total_frames || this.getSelectedTotalFrames());
    } catch (e) {
      console.error('Failed to load preview:', e);
      this.resetPreview();
      this.previewLoading = false;
      return;
    }
    await this.refreshPreviewFrame();
    this.previewLoading = false;
  }

  async refreshPreviewFrame() {
    try {
      this.updatePreviewFrameDisplay(await previewFrame('frame'));
    } catch (e) {
      console.error('Failed to render preview frame:', e);
    }
  }

  // The placeholder with `textKey`; stage, canvas and controls hidden; no frame kept.
  showPreviewPlaceholder(textKey) {
    this.stopPreviewPlayback();
    this.releasePreviewPicture(null);
    this.lastPreviewFrame = null;
    this.previewImageData = null;
    this.previewSeekDragging = false;
    this.cropDrag = null;
    setShown(byId('preview-placeholder'), true);
    byId('preview-placeholder-text').textContent = i18n.t(textKey);
    setShown(byId('preview-stage'), false);
    setShown(byId('preview-canvas'), false);
    setShown(byId('preview-controls'), false);
    byId('preview-media-meta').textContent = '';
    this.updatePlayButton(false);
  }

  showPreviewLoading() {
    this.showPreviewPlaceholder('preview.loading');
    this.previewNeedsResync = false;
    this.updateCropModeUi();
  }

  resetPreview() {
    this.showPreviewPlaceholder('preview.selectFile');
    this.previewInfo = null;
    this.currentPreviewFrame = 0;
    this.updatePlayButton(false);
    this.updateCropModeUi();
  }

  showPreviewControls(info) {
    setShown(byId('preview-placeholder'), false);
    setShown(byId('preview-controls'), true);
    const fps = Number.isFinite(info.fps) ? Math.round(info.fps * 100) / 100 : 0;
    byId('preview-media-meta').textContent = `${info.width} × ${info.height} · ${fps} fps`;
    const seek = byId('preview-seek');
    seek.min = '0';
    seek.max = String(Math.max(0, (info.total_frames || 1) - 1));
    seek.value = '0';
    const limit = (id, value) => { byId(id).max = String(value); };
    limit('inp-crop-x', Math.max(0, info.width - 1));
    limit('inp-crop-y', Math.max(0, info.height - 1));
    limit('inp-crop-w', Math.max(1, info.width));
    limit('inp-crop-h', Math.max(1, info.height));
    this.syncPreviewTimeline(0);
    this.updatePreviewAudioButton(info);
    this.updatePlayButton(false);
  }

  updatePreviewFrameDisplay(frame) {
    this.currentPreviewFrame = frame.frame;
    this.releasePreviewPicture(frame);
    this.lastPreviewFrame = frame;
    this.drawPreviewFrame(frame);
    this.syncPreviewTimeline(frame.frame);
  }

  // Puts the frame's pixels on the canvas, then the crop overlay.
  drawPreviewFrame(frame) {
    const canvas = byId('preview-canvas');
    if (canvas.width !== frame.width || canvas.height !== frame.height) {
      canvas.width = frame.width;
      canvas.height = frame.height;
      this.previewImageData = null;
    }
    setShown(byId('preview-stage'), true);
    setShown(byId('preview-canvas'), true);
    const ctx = canvas.getContext('2d');
    if (frame.picture) {
      ctx.drawImage(frame.picture, 0, 0);
    } else {
      if (!this.previewImageData) this.previewImageData = ctx.createImageData(frame.width, frame.height);
      const pixels = this.previewImageData.data;
      const rgba = frame.rgba || [];
      pixels.set(rgba.length > pixels.length ? rgba.slice(0, pixels.length) : rgba);
      ctx.putImageData(this.previewImageData, 0, 0);
    }
    this.drawCropOverlay(ctx, frame.width, frame.height);
    this.updateCropModeUi();
  }

  // A compact picture holds decoded pixels until closed; the one shown last is kept for repaints.
  releasePreviewPicture(next) {
    const shown = this.lastPreviewFrame;
    if (shown && shown.picture && shown !== next) shown.picture.close();
  }

  paintPreview() {
    if (this.lastPreviewFrame) this.drawPreviewFrame(this.lastPreviewFrame);
  }

  formatPreviewTime(seconds) {
    const value = Number(seconds);
    const whole = Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
    const h = Math.floor(whole / 3600);
    const m = Math.floor((whole % 3600) / 60);
    const s = whole % 60;
    const two = (n) => String(n).padStart(2, '0');
    return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
  }

  // The input's frame rate for the timeline; 1 stands in for 0 or a missing rate.
  previewTimelineFps() {
    return Math.max(1, Number(this.previewInfo.fps) || 1);
  }

  syncPreviewTimeline(frame) {
    const info = this.previewInfo;
    if (!info) return;
    const fps = this.previewTimelineFps();
    const total = Math.max(1, Number(info.total_frames) || 1);
    if (!this.previewSeekDragging) {
      const seek = byId('preview-seek');
      seek.max = String(total - 1);
      seek.value = String(Math.max(0, Math.min(total - 1, frame)));
    }
    byId('preview-time-current').textContent = this.formatPreviewTime(frame / fps);
    const duration = Number(info.duration_secs);
    byId('preview-time-total').textContent =
      this.formatPreviewTime(duration > 0 ? duration : (total - 1) / fps);
  }

  previewSeekInput(value) {
    if (!this.previewInfo) return;
    this.previewSeekDragging = true;
    this.stopPreviewPlayback();
    const frame = Math.max(0, Number(value) || 0);
    byId('preview-time-current').textContent = this.formatPreviewTime(frame / this.previewTimelineFps());
  }

  async previewSeekCommit(value) {
    if (!this.previewInfo) return;
    this.previewSeekDragging = false;
    this.previewNeedsResync = false;
    await this.seekPreview(Math.max(0, Math.floor(Number(value) || 0)));
  }

  async seekPreview(frame) {
    if (!this.previewInfo) return;
    this.stopPreviewPlayback();
    try {
      await invoke('seek_preview', { frame });
      await this.refreshPreviewFrame();
      this.previewNeedsResync = false;
    } catch (e) {
      console.error('Failed to seek:', e);
    }
  }

  previewPlay() {
    if (!this.previewInfo || this.previewLoading) return;
    if (this.previewPlaying) {
      this.stopPreviewPlayback();
    } else {
      this.startPreviewPlayback();
    }
  }

  async startPreviewPlayback() {
    if (!this.previewInfo || this.previewPlaying) return;
    if (this.previewNeedsResync) {
      try {
        await invoke('seek_preview', { frame: this.currentPreviewFrame });
        await this.refreshPreviewFrame();
        this.previewNeedsResync = false;
      } catch (e) {
        console.error('Failed to resync preview:', e);
      }
    }
    await this.ensurePreviewAudioContext();
    if (!this.previewInfo || this.previewPlaying) return;
    this.previewPlaying = true;
    this.updatePlayButton(true);
    this.previewPlaybackToken += 1;
    const token = this.previewPlaybackToken;
    const period = this.previewPeriodMs();
    let deadline = performance.now();
    while (this.previewPlaying && this.previewPlaybackToken === token && this.previewInfo) {
      try {
        const frame = await previewFrame('advance', true);
        this.updatePreviewFrameDisplay(frame);
        this.queuePreviewAudio(frame);
      } catch (e) {
        console.error('Failed to advance preview:', e);
        this.stopPreviewPlayback();
        return;
      }
      deadline += period;
      const wait = deadline - performance.now();
      if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    }
    await this.showExactPreviewFrame();
  }

  // Milliseconds from one frame of playback to the next: at most 24 frames per second, 12 when
  // the input gives no rate.
  previewPeriodMs() {
    const rate = Math.min(24, Number(this.previewInfo && this.previewInfo.fps) || 12);
    return Math.max(42, Math.round(1000 / rate));
  }

  // Playback paints compact pictures; once it has stopped, the exact frame takes the last one's
  // place, unless something else has been shown, started or released since.
  async showExactPreviewFrame() {
    const compact = this.lastPreviewFrame;
    const untouched = () => this.lastPreviewFrame === compact && !this.previewPlaying && this.previewInfo
      && !this.previewLoading && !this.previewSeekDragging && !this.previewSuspendedForConversion;
    if (!compact || !compact.picture || !untouched()) return;
    let frame;
    try {
      frame = await previewFrame('frame');
    } catch (e) {
      console.error('Failed to render preview frame:', e);
      return;
    }
    if (untouched()) this.updatePreviewFrameDisplay(frame);
  }

  stopPreviewPlayback() {
    const wasPlaying = this.previewPlaying;
    this.previewPlaying = false;
    this.previewPlaybackToken += 1;
    this.stopPreviewAudio();
    if (wasPlaying) this.previewNeedsResync = true;
    this.updatePlayButton(false);
  }

  updatePlayButton(playing) {
    const button = byId('btn-play');
    button.innerHTML = playing ? '&#9646;&#9646;' : '&#9654;';
    const key = playing ? 'preview.pause' : 'preview.play';
    button.setAttribute('data-i18n-title', key);
    button.title = i18n.t(key);
    button.disabled = this.previewInfo == null;
  }

  async ensurePreviewAudioContext() {
    if (!this.previewAudioEnabled || !this.previewInfo || this.previewInfo.has_audio !== true) return null;
    const Context = window.AudioContext || window.webkitAudioContext;
    if (!Context) return null;
    try {
      if (!this.previewAudioContext) this.previewAudioContext = new Context();
      if (this.previewAudioContext.state === 'suspended') await this.previewAudioContext.resume();
    } catch (e) {
      console.error('Failed to start preview audio:', e);
    }
    return this.previewAudioContext;
  }

  // How long after the audio clock's present a chunk starts when nothing plays before it.
  static get PREVIEW_AUDIO_LEAD_SECS() { return 0.025; }

  queuePreviewAudio(frame) {
    const context = this.previewAudioContext;
    if (!this.previewAudioEnabled || !context) return;
    const pcm = frame.audio_pcm;
    if (!pcm || !(pcm.length > 0)) return;
    const channels = Math.floor(Number(frame.audio_channels) || 0);
    const rate = Number(frame.audio_sample_rate) || 0;
    if (channels <= 0 || rate <= 0) return;
    const n = Math.floor(pcm.length / channels);
    if (n === 0) return;
    // Nothing is queued while the clock stands.
    if (context.state !== 'running') return;
    let buffer;
    try {
      buffer = context.createBuffer(channels, n, rate);
    } catch (e) {
      console.error('Failed to queue preview audio:', e);
      return;
    }
    for (let c = 0; c < channels; c += 1) {
      const data = buffer.getChannelData(c);
      for (let i = 0; i < n; i += 1) data[i] = Math.max(-1, Math.min(1, pcm[i * channels + c] / 32768));
    }
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    // A chunk follows the one before it, unless that would start it more than a period after its
    // picture, which has just been painted: then the lag is dropped, the queued sound ends and
    // the chunk starts with its picture.
    const pictureTime = context.currentTime;
    let start = Math.max(pictureTime + App.PREVIEW_AUDIO_LEAD_SECS, this.previewAudioNextTime);
    if (start - pictureTime > this.previewPeriodMs() / 1000) {
      this.endPreviewAudioAt(pictureTime);
      start = pictureTime;
    }
    source.start(start);
    this.previewAudioNextTime = start + buffer.duration;
    this.previewAudioSources.add(source);
    source.onended = () => this.previewAudioSources.delete(source);
  }

  // Every scheduled chunk ends at `time` on the audio clock (0: now); one not started by then
  // does not play.
  endPreviewAudioAt(time) {
    for (const source of this.previewAudioSources) {
      try {
        source.stop(time);
      } catch (e) {
        // Already stopped.
      }
    }
  }

  stopPreviewAudio() {
    this.endPreviewAudioAt(0);
    this.previewAudioSources.clear();
    this.previewAudioNextTime = 0;
  }

  togglePreviewAudio() {
    if (!this.previewInfo || this.previewInfo.has_audio !== true) return;
    this.previewAudioEnabled = !this.previewAudioEnabled;
    if (!this.previewAudioEnabled) {
      this.stopPreviewAudio();
    } else if (this.previewPlaying) {
      this.previewNeedsResync = true;
    }
    this.updatePreviewAudioButton(this.previewInfo);
  }

  updatePreviewAudioButton(info) {
    const button = byId('btn-preview-audio');
    const hasAudio = !!info && info.has_audio === true;
    button.disabled = !hasAudio;
    button.classList.toggle('is-muted', hasAudio && !this.previewAudioEnabled);
    const key = this.previewAudioEnabled ? 'preview.mute' : 'preview.unmute';
    button.setAttribute('data-i18n-title', key);
    button.title = i18n.t(key);
  }

  // v rounded to the nearest whole number, halves upward.
  static nearest(v) {
    return Math.floor(v + 0.5);
  }

  static clamp(v, low, high) {
    return Math.max(low, Math.min(high, v));
  }

  // The source size: the input's, else the frame's.
  previewSourceSize(frameW, frameH) {
    const info = this.previewInfo;
    return {
      W: Math.max(1, (info && info.width) || frameW),
      H: Math.max(1, (info && info.height) || frameH),
    };
  }

  previewRectToSource(rect, frameW, frameH) {
    const { W, H } = this.previewSourceSize(frameW, frameH);
    const x1 = App.clamp(App.nearest((rect.x * W) / frameW), 0, W - 1);
    const y1 = App.clamp(App.nearest((rect.y * H) / frameH), 0, H - 1);
    const x2 = Math.max(x1 + 1, Math.min(W, App.nearest(((rect.x + rect.width) * W) / frameW)));
    const y2 = Math.max(y1 + 1, Math.min(H, App.nearest(((rect.y + rect.height) * H) / frameH)));
    return { x: x1, y: y1, width: x2 - x1, height: y2 - y1 };
  }

  sourceRectToPreview(rect, frameW, frameH) {
    const { W, H } = this.previewSourceSize(frameW, frameH);
    const x1 = App.clamp(rect.x, 0, W - 1);
    const y1 = App.clamp(rect.y, 0, H - 1);
    const x2 = Math.max(x1 + 1, Math.min(W, rect.x + rect.width));
    const y2 = Math.max(y1 + 1, Math.min(H, rect.y + rect.height));
    const X1 = App.clamp(App.nearest((x1 * frameW) / W), 0, frameW - 1);
    const Y1 = App.clamp(App.nearest((y1 * frameH) / H), 0, frameH - 1);
    const X2 = Math.max(X1 + 1, Math.min(frameW, App.nearest((x2 * frameW) / W)));
    const Y2 = Math.max(Y1 + 1, Math.min(frameH, App.nearest((y2 * frameH) / H)));
    return { x: X1, y: Y1, width: X2 - X1, height: Y2 - Y1 };
  }

  getActiveCropRect(frameW, frameH) {
    const drag = this.cropDrag;
    if (drag) {
      const left = Math.max(0, Math.min(drag.x0, drag.x1));
      const top = Math.max(0, Math.min(drag.y0, drag.y1));
      return {
        x: left,
        y: top,
        width: Math.max(1, Math.min(frameW, Math.max(drag.x0, drag.x1)) - left),
        height: Math.max(1, Math.min(frameH, Math.max(drag.y0, drag.y1)) - top),
      };
    }
    const crop = byId('chk-crop').checked ? this.readCropFromUi() : null;
    return crop ? this.sourceRectToPreview(crop, frameW, frameH) : null;
  }

  drawCropOverlay(ctx, frameW, frameH) {
    const rect = this.getActiveCropRect(frameW, frameH);
    if (!rect) return;
    const { x, y, width: w, height: h } = rect;
    ctx.save();
    ctx.fillStyle = 'rgba(0, 0, 0, 0.45)';
    ctx.fillRect(0, 0, frameW, y);
    ctx.fillRect(0, y + h, frameW, Math.max(0, frameH - y - h));
    ctx.fillRect(0, y, x, h);
    ctx.fillRect(x + w, y, Math.max(0, frameW - x - w), h);
    ctx.strokeStyle = 'rgba(255, 220, 80, 0.95)';
    ctx.lineWidth = Math.max(1, App.nearest(Math.min(frameW, frameH) / 240));
    ctx.setLineDash([6, 4]);
    ctx.strokeRect(x + 0.5, y + 0.5, Math.max(0, w - 1), Math.max(0, h - 1));
    ctx.restore();
  }

  updateCropModeUi() {
    const on = byId('chk-crop').checked && !!this.lastPreviewFrame;
    byId('preview-canvas').classList.toggle('crop-mode', on);
    const hint = byId('preview-crop-hint');
    hint.classList.toggle('visible', on);
    hint.textContent = i18n.t('preview.cropHint');
  }

  frameCoordsFromEvent(e) {
    const canvas = byId('preview-canvas');
    if (!canvas || !this.lastPreviewFrame) return null;
    const box = canvas.getBoundingClientRect();
    if (box.width <= 0 || box.height <= 0) return null;
    return {
      x: App.clamp(App.nearest(((e.clientX - box.left) * canvas.width) / box.width), 0, canvas.width),
      y: App.clamp(App.nearest(((e.clientY - box.top) * canvas.height) / box.height), 0, canvas.height),
    };
  }

  setupCropDrag() {
    const canvas = byId('preview-canvas');
    if (canvas.dataset.cropBound === '1') return;
    canvas.dataset.cropBound = '1';
    canvas.addEventListener('mousedown', (e) => {
      if (e.button !== 0 || !byId('chk-crop').checked || !this.lastPreviewFrame) return;
      e.preventDefault();
      const point = this.frameCoordsFromEvent(e);
      if (!point) return;
      this.stopPreviewPlayback();
      this.cropDrag = { x0: point.x, y0: point.y, x1: point.x, y1: point.y };
      this.paintPreview();
    });
    window.addEventListener('mousemove', (e) => {
      if (!this.cropDrag) return;
      this.moveCropDragCorner(e);
      this.paintPreview();
    });
    window.addEventListener('mouseup', (e) => {
      if (!this.cropDrag || e.button !== 0) return;
      this.moveCropDragCorner(e);
      const frame = this.lastPreviewFrame;
      const rect = frame ? this.getActiveCropRect(frame.width, frame.height) : null;
      this.cropDrag = null;
      if (rect && rect.width >= 2 && rect.height >= 2) this.applyPreviewCropRectToUi(rect, frame.width, frame.height);
      this.paintPreview();
    });
  }

  moveCropDragCorner(e) {
    const point = this.frameCoordsFromEvent(e);
    if (!point) return;
    this.cropDrag.x1 = point.x;
    this.cropDrag.y1 = point.y;
  }

  applyPreviewCropRectToUi(rect, frameW, frameH) {
    byId('chk-crop').checked = true;
    setShown(byId('crop-options'), true);
    writeCropInputs(this.previewRectToSource(rect, frameW, frameH));
    this.updateCropModeUi();
  }

  // ---- Menus and dialogs -----------------------------------------------------------------------
  // The menus open on hover through the style sheet alone.
  setupMenus() {}

  // A shown dialog holds the keyboard: the rest of the page is inert, focus moves into the dialog
  // and goes back where it was when the dialog closes.
  showModal(id) {
    const overlay = byId(id);
    if (this.openModalId === null) this.modalReturnFocus = document.activeElement;
    this.openModalId = id;
    for (const element of document.body.children) element.inert = element !== overlay;
    setShown(overlay, true, 'flex');
    const first = focusableIn(overlay.querySelector('.modal-body'))[0] || focusableIn(overlay)[0];
    if (first) first.focus();
  }

  closeModal(id) {
    setShown(byId(id), false);
    if (this.openModalId !== id) return;
    this.openModalId = null;
    for (const element of document.body.children) element.inert = false;
    const back = this.modalReturnFocus;
    this.modalReturnFocus = null;
    if (back && back.isConnected && typeof back.focus === 'function') back.focus();
  }

  // While a dialog is shown, Escape closes it as its Cancel button does and Tab goes round its
  // own controls.
  onDialogKeydown(e) {
    if (this.openModalId === null) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      this.closeModal(this.openModalId);
    } else if (e.key === 'Tab') {
      e.preventDefault();
      const controls = focusableIn(byId(this.openModalId));
      if (controls.length === 0) return;
      const at = controls.indexOf(document.activeElement);
      const next = at === -1 ? (e.shiftKey ? controls.length - 1 : 0)
        : (at + (e.shiftKey ? -1 : 1) + controls.length) % controls.length;
      controls[next].focus();
    }
  }

  exit() {
    window.kavri.window.close().catch((e) => console.error('Failed to close window:', e));
  }

  async openOutputFolder() {
    try {
      await invoke('open_output_folder');
    } catch (e) {
      console.error('Failed to open output folder:', e);
    }
  }

  addFromUrl() {
    const field = byId('inp-media-url');
    field.value = '';
    this.showUrlStatus(null);
    byId('btn-url-import').disabled = false;
    this.showModal('modal-url');
    setTimeout(() => field.focus(), 50);
  }

  // Shows `text` in the URL dialog's status line; null hides and empties it.
  showUrlStatus(text) {
    const status = byId('url-status');
    status.textContent = text == null ? '' : text;
    setShown(status, text != null);
  }

  async confirmAddFromUrl() {
    const url = byId('inp-media-url').value.trim();
    if (url === '') {
      this.showUrlStatus(i18n.t('url.failed'));
      return;
    }
    if (this.isHiddenFlashInput(url)) {
      this.showUrlStatus(i18n.t('url.unsupportedFormat'));
      return;
    }
    const button = byId('btn-url-import');
    this.showUrlStatus(i18n.t('url.downloading'));
    button.disabled = true;
    try {
      const before = new Set(this.jobs.map((job) => job.job_id));
      await invoke('add_media_from_url', { url });
      await this.refreshJobs();
      if (await this.removeNewHiddenFlashJobs(before) > 0) {
        this.showUrlStatus(i18n.t('url.unsupportedFormat'));
        return;
      }
      this.closeModal('modal-url');
      await this.afterJobsAdded(before);
    } catch (e) {
      this.showUrlStatus(`${i18n.t('url.failed')}: ${e}`);
    } finally {
      button.disabled = false;
    }
  }

  openSettings() {
    const s = this.settings;
    if (s) {
      byId('set-output-dir').value = s.output_dir || '';
      if (typeof s.default_format === 'string') {
        byId('set-default-format').value = s.default_format.toLowerCase();
      } else if (s.default_format != null) {
        byId('set-default-format').value = 'mp4';
      }
      byId('set-default-quality').value = String(s.default_quality || 80);
      byId('set-max-concurrent').value = String(s.max_concurrent_jobs || 1);
      byId('set-ffmpeg-path').value = s.ffmpeg_path || '';
    }
    this.showModal('modal-settings');
  }

  async saveSettings() {
    try {
      // Without the loaded settings the recent files and the import folder would be sent empty.
      const loaded = this.settings || await invoke('get_settings');
      const ffmpeg = byId('set-ffmpeg-path').value;
      const settings = {
        output_dir: byId('set-output-dir').value,
        default_format: byId('set-default-format').value,
        default_quality: parseInt(byId('set-default-quality').value, 10),
        max_concurrent_jobs: parseInt(byId('set-max-concurrent').value, 10),
        ffmpeg_path: ffmpeg === '' ? null : ffmpeg,
        recent_files: loaded.recent_files || [],
        last_import_dir: loaded.last_import_dir == null ? null : loaded.last_import_dir,
      };
      await invoke('save_settings', { settings });
      this.settings = settings;
      this.jobOutputDir = settings.output_dir || null;
      this.updateOutputDirLabel();
      this.closeModal('modal-settings');
    } catch (e) {
      console.error('Failed to save settings:', e);
    }
  }

  async browseOutputDir() {
    try {
      const field = byId('set-output-dir');
      const start = field.value || (this.settings && this.settings.output_dir) || undefined;
      const folder = await pickPath({ directory: true, defaultPath: start });
      if (folder !== null) field.value = folder;
    } catch (e) {
      // A failed picker changes nothing.
    }
  }

  async browseFfmpeg() {
    try {
      const field = byId('set-ffmpeg-path');
      const loaded = this.settings || {};
      const start = this.parentDir(field.value) || this.parentDir(loaded.ffmpeg_path) || loaded.output_dir || undefined;
      // The program has no extension here: the filter goes by its file name.
      const file = await pickPath({
        defaultPath: start,
        filters: [{ name: i18n.t('dialog.ffmpeg'), names: ['ffmpeg*'] }],
      });
      if (file !== null) field.value = file;
    } catch (e) {
      // A failed picker changes nothing.
    }
  }

  showAbout() {
    // The check's button is disabled first, so that the dialog's focus does not land on it.
    if (!this.updateChecking && !this.updateInstalling) {
      this.checkForUpdate();
    } else {
      this.renderUpdatePanel();
    }
    this.showModal('modal-about');
  }

  async checkForUpdate() {
    if (this.updateChecking || this.updateInstalling) return;
    this.updateChecking = true;
    this.updateError = null;
    this.renderUpdatePanel();
    try {
      this.updateInfo = await invoke('check_app_update_cmd');
      this.updateCheckDone = true;
    } catch (e) {
      this.updateError = String(e);
    }
    this.updateChecking = false;
    this.renderUpdatePanel();
  }

  async installUpdate() {
    const info = this.updateInfo;
    if (!info || info.updateAvailable !== true || this.updateInstalling) return;
    if (!window.confirm(i18n.t('appUpdate.confirm', { version: info.latestVersion }))) return;
    this.updateInstalling = true;
    this.updateError = null;
    this.renderUpdatePanel();
    try {
      // On success the program ends.
      await invoke('install_app_update', { downloadUrl: info.downloadUrl });
    } catch (e) {
      this.updateError = String(e);
      this.updateInstalling = false;
      this.renderUpdatePanel();
    }
  }

  renderUpdatePanel() {
    const ids = ['update-current-version', 'about-current-version', 'update-latest-version', 'update-available-msg',
      'update-uptodate-msg', 'update-error-msg', 'btn-check-update', 'btn-install-update'];
    const el = Object.fromEntries(ids.map((id) => [id, byId(id)]));
    if (ids.some((id) => !el[id])) return;
    const info = this.updateInfo;
    const busy = this.updateChecking || this.updateInstalling;
    const available = !!info && info.updateAvailable === true;
    const current = info && info.currentVersion ? info.currentVersion : '—';
    el['update-current-version'].textContent = current;
    el['about-current-version'].textContent = current;
    el['update-latest-version'].textContent = this.updateChecking
      ? i18n.t('appUpdate.checking') : (info && info.latestVersion) || '—';
    setShown(el['update-available-msg'], available);
    setShown(el['update-uptodate-msg'],
      this.updateCheckDone && !this.updateChecking && !available && !this.updateError);
    const error = el['update-error-msg'];
    error.textContent = this.updateError || '';
    error.className = this.updateError ? 'update-message error' : 'update-message';
    setShown(error, !!this.updateError);
    const check = el['btn-check-update'];
    check.disabled = busy;
    check.textContent = i18n.t(this.updateChecking ? 'appUpdate.checking' : 'appUpdate.check');
    const install = el['btn-install-update'];
    setShown(install, available);
    install.disabled = busy;
    install.textContent = i18n.t(this.updateInstalling ? 'appUpdate.installing' : 'appUpdate.install');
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
    const watermarkName = this.watermarkPath ? lastPathComponent(this.watermarkPath) : null;
    i18n.setLocale(code);
    this.updateThemeMenuState();
    this.updateOutputDirLabel();
    byId('lbl-watermark').textContent = watermarkName !== null ? watermarkName : i18n.t('watermark.none');
    this.renderJobList();
    this.updateOverallProgress();
    if (!this.previewInfo && !this.previewLoading) {
      byId('preview-placeholder-text').textContent = i18n.t('preview.selectFile');
    }
    this.updatePlayButton(this.previewPlaying);
    this.updatePreviewAudioButton(this.previewInfo);
    this.renderUpdatePanel();
    this.updateFrameRangeLimits(this.getSelectedTotalFrames());
    this.updateCropModeUi();
    this.updateTextWatermarkUi();
  }
}

const app = new App();
window.app = app;
