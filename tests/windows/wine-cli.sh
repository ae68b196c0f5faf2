#!/bin/sh
# amperize-cli.exe under Wine, for scripts that run a command-line program.
exec wine "$AMPERIZE_WINDOWS_CLI" "$@"
