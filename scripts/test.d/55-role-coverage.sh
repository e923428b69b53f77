#!/usr/bin/env bash
# Prints the share of named syntax-tree nodes the tree-sitter role tables annotate, per language,
# over our samples, and fails if a language falls under 90%. Takes about a second.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QUORLE_BUILD_DIR:-build}
"$build/drivers/treesitter/ts_role_coverage" --min 90
