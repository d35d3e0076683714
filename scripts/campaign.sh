#!/usr/bin/env bash
# The full fault campaign: scripts/campaign.sh [runs, default 10000] [first seed, default 1]
# Builds the campaign with the `ci` preset and prints its table of outcomes
# by fault kind (the table in docs/reliability.md comes from here); every seed
# runs twice, and a run its seed does not replay exactly breaks a rule.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-10000}
seed=${2:-1}
cmake --preset ci >/dev/null
cmake --build --preset ci --target varlo-campaign
# The table holds for this commit only.
echo "== commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- || echo ' with local changes')"
started=$SECONDS
build/ci/bench/varlo-campaign --runs "$runs" --seed "$seed" --jobs 4 --replay
echo "== ${runs} runs in $((SECONDS - started)) s of real time"
