#!/usr/bin/env bash
# SPDX-FileCopyrightText: The Vistrel developers
# SPDX-License-Identifier: MIT
# Installs a built tree (build/ or $VISTREL_BUILD_DIR) under a temporary
# prefix and checks it as an outside program would use it:
#  - every installed public header compiles on its own, with only the
#    installed tree and Qt on the include path (found through pkg-config);
#  - the libraries carry versioned SONAMEs, and the program loads neither
#    control library;
#  - the control libraries export their own class and nothing of the service,
#    the toolkit or the protocol; libvosk and libvistreltoolkit export only
#    their public classes;
#  - examples/consumer builds with find_package(Sketchwell) and
#    find_package(Vistrelkit) against the installed tree, shows its window
#    headless, and its two controls meet in one service (in a network
#    namespace of its own, since that uses the default port).
# Set VISTREL_KEEP_STAGE=1 to keep the prefix for a look.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VISTREL_BUILD_DIR:-$root/build}
stage=$(mktemp -d /tmp/vistrel-install.XXXXXX)
if [[ -z ${VISTREL_KEEP_STAGE:-} ]]; then
  trap 'rm -rf "$stage"' EXIT
fi
prefix=$stage/prefix
failures=0
# The headless runs below: quiet about what offscreen windows cannot do.
export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES='qt.qpa.*=false'
export XDG_RUNTIME_DIR=$stage/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

echo "== install to $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libvosk.so' -print -quit)")
[[ -d $libdir ]] || { echo "FAIL: libvosk.so was not installed" >&2; exit 1; }
for program in vistrel voskdictd voskdict; do
  [[ -x $prefix/bin/$program ]] || fail "bin/$program was not installed"
done

echo "== public headers compile on their own"
export PKG_CONFIG_PATH=$libdir/pkgconfig
cflags=$(pkg-config --cflags vosk vistreltoolkit sketchwell vistrelkit)
headers=()
while IFS= read -r -d '' header; do headers+=("$header"); done \
  < <(find "$prefix/include" -name '*.h' ! -name '*_impl.h' -print0 | sort -z)
for header in "${headers[@]}"; do
  rel=${header#"$prefix"/include/}
  rel=${rel#vistreltoolkit/}
  printf '#include <%s>\n#include <%s>\n' "$rel" "$rel" > "$stage/tu.cpp"
  # shellcheck disable=SC2086 # the flags are a list of words
  if ! c++ -std=c++20 -fPIC -Wall -Wextra -Werror -fsyntax-only $cflags "$stage/tu.cpp" 2>"$stage/tu.log"; then
    fail "<$rel> does not compile on its own:"; cat "$stage/tu.log" >&2
  fi
done
echo "${#headers[@]} headers"

echo "== linking through pkg-config"
cat > "$stage/pc.cpp" <<'CPP'
#include <sketchwell/ShDictCanvas.h>
#include <vistrelkit/Vistrel.h>
#include <QApplication>
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    ShDictCanvas canvas;
    Vistrel overview;
    return canvas.ViewableWidth() + int(overview.scaleX()) - 1;
}
CPP
# shellcheck disable=SC2046
if c++ -std=c++20 -fPIC -o "$stage/pc" "$stage/pc.cpp" $(pkg-config --cflags --libs sketchwell vistrelkit) \
     -Wl,-rpath,"$libdir"; then
  "$stage/pc" || fail "the program linked through pkg-config did not run cleanly"
else
  fail "a program does not link with pkg-config --libs sketchwell vistrelkit"
fi

echo "== SONAMEs and what the program loads"
for lib in vosk vistreltoolkit Sketchwell Vistrelkit; do
  soname=$(readelf -d "$libdir/lib$lib.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [[ $soname =~ ^lib$lib\.so\.[0-9]+$ ]] || fail "lib$lib.so has SONAME '$soname', not lib$lib.so.<major>"
  echo "lib$lib.so: $soname"
done
if readelf -d "$prefix/bin/vistrel" | grep -E 'NEEDED.*(Sketchwell|Vistrelkit)'; then
  fail "the program vistrel loads a control library"
fi

# What a library exports, demangled: one "<type> <name>" a line.
exports() { nm -D --defined-only "$1" | c++filt | sed -E 's/^[0-9a-f]+ //'; }
# Fails for every exported symbol whose owner is not one of the allowed
# names (an extended regular expression, matched at the start of the
# symbol's own name). Weak instantiations of the standard library's templates
# are allowed: libstdc++ gives them default visibility, and they hold no
# state of ours. The linker's own symbols are allowed too.
check_exports() {
  local lib=$1 allowed=$2 bad
  bad=$(exports "$lib" | while read -r type name; do
    owner=${name#typeinfo for }; owner=${owner#typeinfo name for }; owner=${owner#vtable for }
    owner=${owner#non-virtual thunk to }; owner=${owner#virtual thunk to }; owner=${owner#guard variable for }
    case $owner in
      __bss_start|_edata|_end|_init|_fini) continue ;;
    esac
    # A function template's instance is named with its return type first
    # ("void std::..."); a return type holds no '<' before the name.
    if [[ $type =~ ^[WVu]$ && $owner =~ ^([^\(\<]*\ )?std:: ]]; then continue; fi
    [[ $owner =~ ^($allowed)(::|\(|$) ]] || echo "  $type $name"
  done)
  if [[ -n $bad ]]; then
    fail "$(basename "$lib") exports what is not its own:"; echo "$bad" >&2
  else
    echo "$(basename "$lib"): $(exports "$lib" | wc -l) symbols, all its own"
  fi
}
echo "== exported symbols"
check_exports "$libdir/libSketchwell.so" 'ShDictCanvas'
check_exports "$libdir/libVistrelkit.so" 'Vistrel'
check_exports "$libdir/libvosk.so" \
  'vosk::(SharedDictionary|DictionaryServer|Value|LocalDictionary|Location|Error|Credentials|roundHalfEvenToInt32)|IVoskShDictSubscriber'
check_exports "$libdir/libvistreltoolkit.so" \
  'toolkit::(Element|ShapeElement|ImageElement|DrawingSurface|PropertyBag|HostedControl|ToolkitError|getProperty|setProperty|invoke|twipsToPixelRect|placeTwips|placementTwips|titleBarText|windowText|ScrollBar|focusNextTabStop|passedOverByTab)'

echo "== the consumer project against the installed tree"
cmake -S "$root/examples/consumer" -B "$stage/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$stage/consumer" --parallel 6 >/dev/null
if readelf -d "$stage/consumer/consumer" | grep -q "$root"; then
  fail "the consumer reaches into the source or build tree"
fi
"$stage/consumer/consumer" --quit-after-ms 300 \
  || fail "the consumer did not show its window and close it"
if unshare -n true 2>/dev/null; then
  unshare -n sh -c 'ip link set lo up && exec "$0" --self-test' \
    "$stage/consumer/consumer" || fail "the consumer's canvas and overview did not meet"
else
  fail "no network namespace (unshare -n needs root): the consumer's self-test cannot run"
fi

if ((failures)); then
  echo "check-install: $failures failure(s)" >&2
  exit 1
fi
echo "check-install: all passed"
