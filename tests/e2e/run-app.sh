#!/bin/sh
# The browser binary WebKitWebDriver starts: runs the program and records when it started and
# its exit status. The program ends with this script (SIGTERM) if the driver kills the script.
date +%s.%N > "$KAVRI_E2E_STATUS_FILE.started"
setpriv --pdeathsig TERM -- "$KAVRI_APP" "$@"
echo $? > "$KAVRI_E2E_STATUS_FILE.tmp"
mv "$KAVRI_E2E_STATUS_FILE.tmp" "$KAVRI_E2E_STATUS_FILE"
