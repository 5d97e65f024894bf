#!/bin/sh
# Neovim's built-in LSP client against telvo-lsp, headless, on copies of the fixtures.
#   check_nvim.sh TELVO_LSP DATA_DIR
# Exit 77 (a skipped test) when nvim is not installed.
set -eu
if ! command -v nvim >/dev/null 2>&1; then
  echo "nvim is not installed: the Neovim checks are skipped (.ci/deps installs neovim)"
  exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/telvo-nvim.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R "$2/masm" "$2/nasm" "$work/"
# No user or system configuration, no swap files, no shada: only the script.
TELVO_LSP=$1 TELVO_ROOT=$work HOME=$work XDG_STATE_HOME=$work XDG_DATA_HOME=$work \
  timeout 120 nvim --headless --clean -n -i NONE -c "luafile $here/nvim_check.lua"
