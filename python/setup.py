"""setup.py - builds the Python module vesk from this checkout.

The extension is veskmodule.cpp compiled together with the library's own
sources, the list VESK_SOURCES that ../CMakeLists.txt gives (read from it,
so that a source added there comes here too), as the CMake build compiles
them: C++20, the private include directories, VESK_BUILDING and hidden
visibility. The build checks that the list it read names every source of
the library's folders, and stops if not: a list it failed to read whole
would otherwise give a module with missing symbols.

pip runs it through setuptools' build backend (pyproject.toml). Install
without network access, in an environment that sees Debian's setuptools
and wheel (python3 -m venv --system-site-packages):
    pip install --no-build-isolation ./python
VESK_WERROR=1 in the environment makes compiler warnings errors (CI);
JOBS sets the number of parallel compilations.
"""

import os
import re
import shutil
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
PRIVATE_INCLUDES = ["src/format", "src/engine", "src/check", "src/platform"]
# The folders whose sources make the library; platform folders other than
# this system's are left out.
LIBRARY_FOLDERS = ["src/format", "src/engine", "src/check", "src/platform"]


def platform_folder():
    return "src/platform/windows" if sys.platform == "win32" else "src/platform/posix"


def cmake_sources(root=ROOT):
    """The VESK_SOURCES of CMakeLists.txt for this system: the set() list
    and every list(APPEND VESK_SOURCES ...), with the sources of other
    systems' platform folders left out."""
    text = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    text = re.sub(r"#[^\n]*", "", text)
    blocks = re.findall(r"\bset\(\s*VESK_SOURCES\b([^)]*)\)", text)
    blocks += re.findall(r"\blist\(\s*APPEND\s+VESK_SOURCES\b([^)]*)\)", text)
    if not blocks:
        raise SystemExit("setup.py: no VESK_SOURCES in CMakeLists.txt")
    mine = platform_folder()
    sources = []
    for block in blocks:
        for name in block.split():
            folder = name.rsplit("/", 1)[0]
            if folder.startswith("src/platform/") and folder != mine:
                continue
            sources.append(name)
    return sources


def check_sources(sources, root=ROOT):
    """Stops the build unless the sources read from CMakeLists.txt exist and
    are exactly the .cpp files of the library's folders (and this system's
    platform folder)."""
    missing = [s for s in sources if not (root / s).is_file()]
    on_disk = set()
    for folder in LIBRARY_FOLDERS + [platform_folder()]:
        on_disk.update(p.relative_to(root).as_posix() for p in (root / folder).glob("*.cpp"))
    unlisted = sorted(on_disk - set(sources))
    if missing or unlisted:
        raise SystemExit(
            "setup.py: the sources read from CMakeLists.txt VESK_SOURCES do not match the tree"
            + (f"; listed but missing: {', '.join(missing)}" if missing else "")
            + (f"; in the library's folders but not read: {', '.join(unlisted)}" if unlisted else "")
            + " (update CMakeLists.txt, or the reading of it in python/setup.py)"
        )


def project_version(root=ROOT):
    match = re.search(r"project\(\s*vesk\s+VERSION\s+([0-9.]+)", (root / "CMakeLists.txt").read_text(encoding="utf-8"))
    return match.group(1) if match else "0"


def build_jobs():
    """Parallel compilations: JOBS from the environment, else one per processor."""
    try:
        return max(1, int(os.environ["JOBS"]))
    except (KeyError, ValueError):
        return os.cpu_count() or 1


class BuildExt(build_ext):
    """Compiles the sources of the extension in parallel, build_jobs() at
    a time (setuptools alone runs one compiler at a time within an
    extension), and puts vesk.pyi beside the module as the stub-only
    package vesk-stubs, where type checkers look for the stubs of a module
    that is not a package."""

    def build_extension(self, ext):
        compiler = self.compiler

        def compile_parallel(sources, output_dir=None, macros=None, include_dirs=None, debug=0,
                             extra_preargs=None, extra_postargs=None, depends=None):
            macros, objects, extra_postargs, pp_opts, build = compiler._setup_compile(
                output_dir, macros, include_dirs, sources, depends, extra_postargs)
            cc_args = compiler._get_cc_args(pp_opts, debug, extra_preargs)

            def one(obj):
                src, ext = build[obj]
                compiler._compile(obj, src, ext, cc_args, extra_postargs, pp_opts)

            with ThreadPoolExecutor(max_workers=build_jobs()) as pool:
                list(pool.map(one, objects))
            return objects

        compiler.compile = compile_parallel
        super().build_extension(ext)

    def run(self):
        super().run()
        stubs = Path(self.build_lib) / "vesk-stubs"
        stubs.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(HERE / "vesk.pyi", stubs / "__init__.pyi")


def extension():
    sources = cmake_sources()
    check_sources(sources)
    version = project_version()
    # Sources are named relative to this folder: setuptools wants relative paths.
    rel = lambda p: os.path.relpath(ROOT / p, HERE)
    compile_args = ["-std=c++20", "-fvisibility=hidden", "-fvisibility-inlines-hidden", "-Wall", "-Wextra"]
    if os.environ.get("VESK_WERROR") == "1":
        compile_args.append("-Werror")
    link_args = []
    if sys.platform.startswith("linux"):
        # The module exports its init function only, none of the library's names.
        link_args.append(f"-Wl,--version-script={rel('python/exports.map')}")
    headers = [rel(p.relative_to(ROOT)) for d in ["include", *PRIVATE_INCLUDES] for p in (ROOT / d).rglob("*.h")]
    return Extension(
        "vesk",
        sources=["veskmodule.cpp"] + [rel(s) for s in sources],
        include_dirs=[rel("include")] + [rel(d) for d in PRIVATE_INCLUDES],
        define_macros=[("VESK_BUILDING", None), ("VESK_STATIC", None), ("VESK_PY_VERSION", f'"{version}"')],
        extra_compile_args=compile_args,
        extra_link_args=link_args,
        depends=headers + ["exports.map", "setup.py", rel("CMakeLists.txt")],
        language="c++",
    )


if __name__ == "__main__":
    os.chdir(HERE)
    setup(
        name="vesk",
        version=project_version(),
        description="Python bindings of vesk, an embedded key/value database library",
        python_requires=">=3.9",
        ext_modules=[extension()],
        cmdclass={"build_ext": BuildExt},
        # Build products go to the checkout's build folder, not into python/.
        options={"build": {"build_base": os.path.relpath(ROOT / "build" / "python", HERE)}},
        zip_safe=False,
    )
