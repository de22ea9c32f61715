"""Builds the package zavsort (python/zavsort/) and its extensions with the
project's CMake build, for the Python that runs this script (also inside a
venv). Each extension zavsort._<name> is the CMake target zavsort_<name>."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


def project_version():
    """The project's one version number, from project(... VERSION x.y ...) in
    CMakeLists.txt."""
    text = (SOURCE / "CMakeLists.txt").read_text()
    found = re.search(r"^project\(\w+ VERSION ([0-9.]+)", text, re.MULTILINE)
    if found is None:
        sys.exit("zavsort: CMakeLists.txt names no project version")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(SOURCE), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DZAV_SORT_TESTS=OFF",
            "-DZAV_SORT_SHARED=OFF",
            "-DZAV_SORT_PYTHON=ON",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        name = ext.name.split(".")[-1]  # _core
        subprocess.run(["cmake", "--build", str(build), "--target", "zavsort" + name, "-j", jobs],
                       check=True)
        folder = build / "python" / "zavsort"
        built = list(folder.glob(name + "*" + (".pyd" if os.name == "nt" else ".so")))
        if len(built) != 1:
            sys.exit(f"zavsort: the CMake build left {len(built)} files {name}* in {folder}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


(SOURCE / "build-python").mkdir(exist_ok=True)
# setuptools' own build folder is kept apart from the CMake build folders
# (build*/), which a developer may have in the source tree.
setup(version=project_version(), ext_modules=[Extension("zavsort._core", sources=[]),
                                           Extension("zavsort._parts", sources=[])],
      cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}})
