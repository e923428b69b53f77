#!/bin/sh
count=0
for f in *.txt; do
  if [ -f "$f" ]; then
    count=$((count + 1))
done
echo "$count files"
