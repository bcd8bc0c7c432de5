#!/bin/sh
# check_fixed_log_texts.sh MODULE_DIR
# Fails when a text of the fixed log text table (common/fixed_log_texts.h)
# is spelled out as a literal anywhere else in the module's sources: every
# call site logs the table's constant, so the text has one place to stay
# unchanged in.
dir="$1"
table="$dir/common/fixed_log_texts.h"
[ -f "$table" ] || { echo "no table: $table"; exit 1; }
texts=$(grep -v '^[[:space:]]*//' "$table" | grep -o '"[^"]*"')
[ -n "$texts" ] || { echo "no texts in $table"; exit 1; }
status=0
printf '%s\n' "$texts" | while IFS= read -r text; do
  hits=$(grep -rlF --include='*.cc' --include='*.h' -e "$text" "$dir" | grep -vxF "$table")
  [ -z "$hits" ] || { echo "fixed text $text spelled out in: $hits"; exit 1; }
done || status=1
exit $status
