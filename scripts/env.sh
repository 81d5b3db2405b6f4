# Sourced by the run scripts: where things are.
VT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VT_BUILD="${VT_BUILD:-$VT_ROOT/build}"
_pyroot="${PYENV_ROOT:-$HOME/.pyenv}"
VT_PYTHON="${VT_PYTHON:-$(ls -d "$_pyroot"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V | tail -n 1)}"
# Debian's pytest is pure Python: the host interpreter runs it from dist-packages.
export PYTHONPATH="$VT_BUILD/python:$VT_BUILD/testmods:${PYTHONPATH:+$PYTHONPATH:}/usr/lib/python3/dist-packages"
export PYTHONDONTWRITEBYTECODE=1
# Paths relative to the checkout, so ccache hits across clones and worktrees.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$VT_ROOT}"
vt_build() {
  cmake -S "$VT_ROOT" -B "$VT_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_PYTHON="$VT_PYTHON" >/dev/null
  cmake --build "$VT_BUILD" -j"$(nproc)"
}
