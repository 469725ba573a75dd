#!/bin/sh
# The browser binary WebKitWebDriver starts: runs the program and records when it started and
# its exit status. The program ends with this script (SIGTERM) if the driver kills the script.
date +%s.%N > "$KAVRI_E2E_STATUS_FILE.started"
# The test's own HOME is the working folder, so the default output folder (".") lands there.
cd "$HOME" || exit 1
setpriv --pdeathsig TERM -- "$KAVRI_APP" "$@"
echo $? > "$KAVRI_E2E_STATUS_FILE.tmp"
mv "$KAVRI_E2E_STATUS_FILE.tmp" "$KAVRI_E2E_STATUS_FILE"
