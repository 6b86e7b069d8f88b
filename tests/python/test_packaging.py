"""What the module needs on a Debian machine is what scripts/debian-packages.txt
lists: every shared library the built module loads comes from a run-time
package of this machine's release."""
import os
import subprocess

import tavreldb_lite

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def listed_packages(*groups):
    out = subprocess.run(["bash", os.path.join(ROOT, "scripts", "debian_packages.sh"), *groups],
                         capture_output=True, text=True, check=True).stdout
    return set(out.split())


def owning_package(path):
    """The package that installed `path`; on merged-/usr systems dpkg may
    know the file under /lib instead of /usr/lib, or the other way round."""
    real = os.path.realpath(path)
    candidates = [path, real]
    for p in (path, real):
        if p.startswith("/usr/lib/"):
            candidates.append(p[len("/usr"):])
        elif p.startswith("/lib/"):
            candidates.append("/usr" + p)
    for candidate in candidates:
        owner = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if owner.returncode == 0:
            return owner.stdout.split(":")[0]
    return None


def test_every_library_the_module_loads_comes_from_a_listed_run_time_package():
    needed = subprocess.run(["readelf", "-d", tavreldb_lite.__file__], capture_output=True, text=True,
                            check=True).stdout
    names = [line.split("[")[1].rstrip("]") for line in needed.splitlines() if "(NEEDED)" in line]
    resolved = {}
    for line in subprocess.run(["ldd", tavreldb_lite.__file__], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "=>":
            resolved[parts[0]] = parts[2]
    owners = {}
    for name in names:
        if name.startswith("ld-linux"):
            continue  # the dynamic loader itself, part of libc6
        owners[name] = owning_package(resolved[name])
    run_time = listed_packages("run")
    assert {n: p for n, p in owners.items() if p not in run_time} == {}
    # The list holds nothing the module does not load.
    assert run_time == set(owners.values())
