#!/usr/bin/env bash
# Runs scripts/setup's install path with stand-ins for dpkg-query, apt-get and
# sudo first on PATH: one package reported missing, with and without a
# policy-rc.d present, and with a failing install.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# dpkg-query: every package installed except $MISSING_PACKAGE.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
package=${!#}
[[ $package == "$MISSING_PACKAGE" ]] && exit 1
printf 'install ok installed'
STUB
# apt-get: logs each call and whether the policy file refused starts during
# the install; fails the install when APT_FAIL is set.
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >>"$APT_LOG"
if [[ $* == *install* ]]; then
  if [[ -x $NORVANE_POLICY_RC_D ]] && ! "$NORVANE_POLICY_RC_D"; then
    echo "policy refuses starts" >>"$APT_LOG"
  fi
  [[ -z ${APT_FAIL:-} ]] || exit 100
fi
exit 0
STUB
printf '#!/usr/bin/env bash\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin"/*

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run_setup NAME: runs setup, leaves its status in $status.
run_setup() {
  : >"$work/apt.log"
  set +e
  PATH="$work/bin:$PATH" APT_LOG="$work/apt.log" NORVANE_POLICY_RC_D="$work/policy-rc.d" \
    "$REPO/scripts/setup" >"$work/out.log" 2>&1
  status=$?
  set -e
}

export MISSING_PACKAGE=rsync

# 1. No policy file: one is made for the install and removed afterwards.
rm -f "$work/policy-rc.d"
run_setup
[[ $status -eq 0 ]] || fail "no policy file: exit $status: $(cat "$work/out.log")"
grep -q 'install .*rsync' "$work/apt.log" || fail "no policy file: rsync not installed"
grep -q 'policy refuses starts' "$work/apt.log" || fail "no policy file: starts not refused during install"
[[ ! -e $work/policy-rc.d ]] || fail "no policy file: the temporary one was left behind"

# 2. A policy file already there: used as it is and kept.
printf '#!/bin/sh\n# site policy\nexit 101\n' >"$work/policy-rc.d"
chmod 755 "$work/policy-rc.d"
cp "$work/policy-rc.d" "$work/policy.orig"
run_setup
[[ $status -eq 0 ]] || fail "policy file present: exit $status: $(cat "$work/out.log")"
cmp -s "$work/policy-rc.d" "$work/policy.orig" || fail "policy file present: it was changed or removed"

# 3. A failing install fails setup and still removes the temporary policy.
rm -f "$work/policy-rc.d"
APT_FAIL=1 run_setup
[[ $status -ne 0 ]] || fail "failing install: setup exited 0"
[[ ! -e $work/policy-rc.d ]] || fail "failing install: the temporary policy was left behind"

# 4. Nothing missing: apt-get is never called.
MISSING_PACKAGE=none-of-ours run_setup
[[ $status -eq 0 ]] || fail "nothing missing: exit $status"
[[ ! -s $work/apt.log ]] || fail "nothing missing: apt-get was called"

if ((failures)); then exit 1; fi
echo "setup_test: all cases passed"
