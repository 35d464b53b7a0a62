#!/usr/bin/env bash
# Configures the macOS desktop application for Darwin without a Mac
# (tests/cmake/apple_desktop, compiler checks skipped, nothing built) and
# checks what CMake generates: the adapter's sources without the GNUstep
# compatibility files, the frameworks, the bundle's Info.plist and the
# branding image in the bundle's resources.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clangxx=$(command -v clang++)
mkdir -p "$work/build/.cmake/api/v1/query"
touch "$work/build/.cmake/api/v1/query/codemodel-v2"
cmake -S "$REPO/tests/cmake/apple_desktop" -B "$work/build" -G Ninja \
  -DCMAKE_SYSTEM_NAME=Darwin -DCMAKE_OSX_SYSROOT=/ \
  -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_OBJCXX_COMPILER="$clangxx" \
  -DCMAKE_CXX_COMPILER_WORKS=1 -DCMAKE_OBJCXX_COMPILER_WORKS=1 >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }

python3 - "$REPO" "$work/build" <<'CHECK'
import glob, json, os, plistlib, sys

repo, build = sys.argv[1], sys.argv[2]
failures = []

def expect(cond, what):
    if not cond:
        failures.append(what)

reply = os.path.join(build, ".cmake/api/v1/reply")
index = json.load(open(sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1]))
codemodel = json.load(open(os.path.join(reply, index["reply"]["codemodel-v2"]["jsonFile"])))
targets = {}
for t in codemodel["configurations"][0]["targets"]:
    targets[t["name"]] = json.load(open(os.path.join(reply, t["jsonFile"])))

def sources(name):
    return sorted(os.path.relpath(os.path.join(repo, s["path"]) if not os.path.isabs(s["path"]) else s["path"], repo)
                  for s in targets[name]["sources"])

adapter = "src/norvane/desktop/macos/"
expect(sources("norvane_appkit") == [adapter + "appkit_front_end.mm", adapter + "appkit_platform.mm",
                                     adapter + "appkit_window.mm"], "adapter sources: %s" % sources("norvane_appkit"))
app = targets["norvane-connector-desktop"]
expect(app["type"] == "EXECUTABLE", "bundle type")
expect(sources("norvane-connector-desktop") == ["apps/desktop_main_macos.cpp", "assets/norvane-connector-512.png"],
       "bundle sources: %s" % sources("norvane-connector-desktop"))
expect(app["nameOnDisk"] == "norvane-connector-desktop", "executable name")
for name in ("norvane_appkit", "norvane-connector-desktop"):
    for group in targets[name].get("compileGroups", []):
        flags = " ".join(f["fragment"] for f in group.get("compileCommandFragments", []))
        includes = " ".join(i["path"] for i in group.get("includes", []))
        expect("gnustep" not in (flags + includes).lower(), "GNUstep flags in the Apple build of " + name)

ninja = open(os.path.join(build, "build.ninja")).read()
expect("-framework AppKit" in ninja and "-framework UserNotifications" in ninja, "frameworks linked")
expect("norvane-connector-desktop.app/Contents/Resources/assets/norvane-connector-512.png" in ninja,
       "branding image copied into the bundle's resources")
expect("norvane-connector-desktop.app/Contents/MacOS/norvane-connector-desktop" in ninja, "bundle executable")

with open(os.path.join(build, "norvane-connector-desktop.app/Contents/Info.plist"), "rb") as f:
    plist = plistlib.load(f)
expect(plist.get("LSUIElement") is False, "LSUIElement false")
expect(plist.get("CFBundleExecutable") == "norvane-connector-desktop", "CFBundleExecutable")
expect(plist.get("CFBundleName") == "Norvane Connector", "CFBundleName")
expect(plist.get("CFBundlePackageType") == "APPL", "CFBundlePackageType")
expect(plist.get("CFBundleShortVersionString") == "0.1.0", "version")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
CHECK
echo "apple desktop configuration: ok"
