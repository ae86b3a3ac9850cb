#!/usr/bin/env bash
# Sets up what is missing, builds the enclave, the simulated host and the
# tools, and runs the main job. The end-to-end enrol-and-verify demonstration
# joins here once the device layer stands; until then this sets up and builds.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" normal
echo "Built: the enclave library, the simulated host and the provisioning tool (build/)."
echo "The enrol-and-verify demonstration is not built yet; run scripts/test.sh for the tests."
