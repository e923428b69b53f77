#!/bin/sh
for dir in /usr/local/bin "$HOME/bin"; do
  case ":$PATH:" in
    *":$dir:"*) ;;
    *) [ -d "$dir" ] && PATH="$dir:$PATH" ;;
  esac
done
export PATH
if [ -z "${EDITOR:-}" ]; then
  EDITOR=vi
fi
export EDITOR
