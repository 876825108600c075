#!/usr/bin/python3
"""Runs the project's suites on Debian's own kernels under qemu-system.

  tests/steps/guest-run.py [--step STEP] [--list] [WORD...]

The kernels are the lines of tests/steps/guest-kernels (a guest is named
SUITE-ARCH[-FLAVOUR]); STEP picks those of that step (guests, the default,
which run-all runs; another word of the table's step column; or all), and
WORDs (a guest, a suite, an architecture) pick among those.  Every fact of
an architecture (qemu binary, machine, cpu, console, disk and 9p devices,
toolchain) is read from cmake/architectures, the filesystems' recipes
from tests/filesystems.

For each guest: its kernel packages and busybox-static are fetched once
into PROBES_GUEST_CACHE (default ~/.cache/fs-probes-guests)/SUITE/ARCH with
a private apt configuration of the suite (nothing is installed); the
suites are built by CMake for the architecture (build/guests/ARCH, the
files it lists in guest-files); the modules that the filesystems need are
resolved by kmod; the initramfs is made by bsdtar from an mtree spec (newc,
/dev/console included, no root needed); the disks by the filesystems'
mkfs recipes; qemu-system boots it, its console is watched for a kernel
fault, and the results disk is read back with mtools.  Every junit file
the guest wrote is copied to build/guests/GUEST/; a guest that cannot run
writes skipped.junit.xml, one that faulted, hung or left no result a
failed case named after it (guest.junit.xml).

The filesystems' table (tests/steps/guest-filesystems.md) is made again
from what the cases recorded into build/guests/guest-filesystems.md; a
cell that differs from the kept one is a notice, not a failure
(PROBES_KEEP_TABLE=1 writes the new table over the kept one).

Exit status: 0, 1 when a guest failed, 77 when every guest skipped, 2 on
a usage error.

  PROBES_GUEST_JOBS     boots at once (default: the processors usable)
  PROBES_GUEST_CACHE    the package cache
  PROBES_GUEST_REPEAT   runs of the page-cache cases in each guest
  PROBES_GUEST_FILTER   a gtest filter for the suites in the guest
  PROBES_GUEST_TIMEOUT  seconds of a silent console before a guest counts as hung (900)
  PROBES_GUEST_FILESYSTEMS  only these of each guest's filesystems (a comma list)
  PROBES_KEEP_TABLE=1   the table found replaces the kept one
"""

import concurrent.futures
import fcntl
import lzma
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
from pathlib import Path
from xml.sax.saxutils import quoteattr

SRC = Path(__file__).resolve().parents[2]
BUILD = SRC / "build" / "guests"
CACHE = Path(os.environ.get("PROBES_GUEST_CACHE") or Path(
    os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "fs-probes-guests")
KEPT_TABLE = SRC / "tests" / "steps" / "guest-filesystems.md"
TIMEOUT = int(os.environ.get("PROBES_GUEST_TIMEOUT", "900"))
REPEAT = os.environ.get("PROBES_GUEST_REPEAT", "1")
FILTER = os.environ.get("PROBES_GUEST_FILTER", "")
os.environ["PATH"] += ":/usr/local/sbin:/usr/sbin:/sbin"  # the mkfs tools

# What a kernel prints when it faults.
FAULT = re.compile(r"Oops|BUG:|Kernel panic|Unable to handle kernel|general protection fault")
FAULT_END = re.compile(r"---\[ end (trace|Kernel panic)")

# The modules every guest loads before the filesystems' own: the disk and
# 9p transports (by the bus of the architecture's devices: -pci, -ccw).
TRANSPORT = {"pci": ["virtio_pci"], "ccw": ["virtio_ccw"]}
DEVICE_MODULES = {"virtio-blk": ["virtio_blk"], "virtio-9p": ["9pnet_virtio"]}

# Which suites run where: each of these on every filesystem of the guest
# (TMPDIR there) with its gtest filter (PROBES_GUEST_FILTER, a gtest filter,
# replaces that of the case tables), and their other cases once (None:
# none; the Mounted/ cases make their own filesystems with the host's mkfs,
# which the guests have not); every other suite the build lists once, with
# TMPDIR on a tmpfs.
ON_EACH = {"tryflags_test": ("Table/*", None), "rawblock_test": ("Table/*", None),
           "kernel_test": ("Tmpdir*", None), "filesystems_test": ("Tmpdir*", None)}
# The case tables expect what a Linux filesystem offers (O_TMPFILE, 512-byte
# direct I/O or its refusal on 4096-byte sectors): they run on these.
TABLES = ("tryflags_test", "rawblock_test")
TABLES_ON = "ext4,xfs,ext4-4k,tmpfs"
# The kernel-dependent calls run on the Linux filesystems (a symlink on
# vfat is refused, and the case does not skip for it yet).
KERNEL_ON = "ext4,xfs,ext4-4k,btrfs,tmpfs"

# The filesystems one boot mounts at most: a guest of more is booted
# several times at once, its filesystems dealt out, so that it ends with
# the others.
PER_BOOT = 6
# The guests booted at once (PROBES_GUEST_JOBS, default: the processors
# usable); the others are made ready meanwhile.
JOBS = int(os.environ.get("PROBES_GUEST_JOBS") or len(os.sched_getaffinity(0)))
BOOTS = threading.BoundedSemaphore(JOBS)

# The tools the host needs, and their packages.
TOOLS = {"bsdtar": "libarchive-tools", "modprobe": "kmod", "depmod": "kmod", "modinfo": "kmod", "mcopy": "mtools",
         "readelf": "binutils",
         "mkfs.vfat": "dosfstools", "dpkg-deb": "dpkg", "apt-get": "apt", "cmake": "cmake"}

print_lock = threading.Lock()


def say(*words):
    with print_lock:
        print(*words, flush=True)


# --- the tables -----------------------------------------------------------

def table_lines(path):
    """The lines of a table: whitespace-separated words, without comments."""
    for line in Path(path).read_text().splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            yield line.split()


def architectures():
    """cmake/architectures as {debian name: {column: value}}; the column
    names are those its comment numbers ("#  6 qemu-sys ...")."""
    path = SRC / "cmake" / "architectures"
    names = {}
    for line in path.read_text().splitlines():
        m = re.match(r"#\s*(\d+)\s+(\S+)\s", line)
        if m:
            names[int(m.group(1))] = m.group(2)
    columns = [names[i] for i in sorted(names)]
    return {words[0]: dict(zip(columns, words)) for words in table_lines(path)}


def kernels():
    """tests/steps/guest-kernels: the guests in table order and the known faults."""
    guests, known = {}, []
    for words in table_lines(SRC / "tests" / "steps" / "guest-kernels"):
        if words[0] == "known":
            known.append({"suite": words[1], "arch": words[2], "release": words[3],
                          "filesystems": words[4].split(","), "reason": " ".join(words[5:])})
            continue
        suite, arch, package, flavour, step, fss = words[:6]
        name = f"{suite}-{arch}" + ("" if flavour == "-" else f"-{flavour}")
        guests[name] = {"name": name, "suite": suite, "arch": arch, "package": package, "step": step,
                        "filesystems": fss}
    return guests, known


def filesystems():
    """tests/filesystems' lines for the guests (where guest, both or
    results), in table order: {name: recipe}."""
    out = {}
    for w in table_lines(SRC / "tests" / "filesystems"):
        if w[1] not in ("guest", "both", "results"):
            continue
        out[w[0]] = {"name": w[0], "where": w[1], "size": w[2], "sector": w[3], "type": w[4],
                     "options": w[5], "modules": [] if w[6] == "-" else w[6].split(","),
                     "mkfs": w[7:] if w[7:] != ["-"] else []}
    return out


# --- running tools ----------------------------------------------------------

def run(args, log=None, env=None, cwd=None, check=True):
    """Runs a tool; its output goes to LOG (a path) or is returned."""
    if log:
        with open(log, "a") as f:
            f.write("$ " + " ".join(map(str, args)) + "\n")
            f.flush()
            rc = subprocess.run(args, stdout=f, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                stdin=subprocess.DEVNULL).returncode
        if check and rc:
            raise Failure(f"{args[0]} failed (exit {rc}; see {log})")
        return rc
    p = subprocess.run(args, capture_output=True, text=True, env=env, cwd=cwd, stdin=subprocess.DEVNULL)
    if check and p.returncode:
        raise Failure(f"{' '.join(map(str, args))}: {(p.stderr or p.stdout).strip()[-400:]}")
    return p.stdout


class Failure(Exception):
    """The guest fails with this message."""


class Skip(Exception):
    """The guest skips with this reason."""


# --- fetching ---------------------------------------------------------------

def host_sources():
    """The machine's Debian sources as apt knows them: (uri, suite suffix,
    component) of each index target whose release is this machine's
    codename or one of its -updates/-security suites."""
    codename = ""
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            codename = line.split("=", 1)[1].strip('"')
    out = set()
    text = run(["apt-get", "indextargets", "--format", "$(REPO_URI) $(RELEASE) $(COMPONENT)"], check=False)
    for line in text.splitlines():
        w = line.split()
        if len(w) == 3 and codename and (w[1] == codename or w[1].startswith(codename + "-")):
            out.add((w[0], w[1][len(codename):], w[2]))
    return sorted(out)


class Apt:
    """A private apt configuration of one suite, for every architecture of
    the table's guests of that suite, its lists fetched once."""

    def __init__(self, suite, archs):
        self.suite, self.dir = suite, CACHE / suite / "apt"
        self.env = dict(os.environ, APT_CONFIG=str(self.dir / "apt.conf"))
        self.archs = sorted(archs)
        self.ready = False

    def setup(self):
        if self.ready:
            return
        d = self.dir
        for sub in ("sources.list.d", "state/lists/partial", "cache/archives/partial"):
            (d / sub).mkdir(parents=True, exist_ok=True)
        stanzas = []
        sid = self.suite in ("sid", "unstable", "experimental")
        keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
        for uri, suffix, component in host_sources():
            if sid and suffix:
                continue
            stanzas.append(f"Types: deb\nURIs: {uri}\nSuites: {self.suite}{suffix}\nComponents: {component}\n"
                           + (f"Signed-By: {keyring}\n" if os.path.exists(keyring) else ""))
        if not stanzas:
            raise Skip("no Debian package source in the machine's apt to fetch kernels from")
        (d / "sources.list.d" / "debian.sources").write_text("\n".join(stanzas))
        (d / "sources.list").write_text("")
        archs = " ".join(f'"{a}";' for a in self.archs)
        (d / "apt.conf").write_text(
            f'Dir::State "{d}/state";\nDir::State::status "/dev/null";\nDir::Cache "{d}/cache";\n'
            f'Dir::Etc::SourceList "{d}/sources.list";\nDir::Etc::SourceParts "{d}/sources.list.d";\n'
            'Dir::Etc::Preferences "/dev/null";\nDir::Etc::PreferencesParts "/dev/null";\n'
            f'APT::Architecture "amd64";\nAPT::Architectures {{ {archs} }};\n'
            'Dir::Cache::pkgcache "pkgcache.bin";\nDir::Cache::srcpkgcache "srcpkgcache.bin";\n'
            'APT::Sandbox::User "root";\nAcquire::Languages "none";\n')
        log = d / "update.log"
        log.write_text("")
        run(["apt-get", "update", "-q"], log=log, env=self.env, check=False)
        lists = list((d / "state" / "lists").glob(f"*_dists_{self.suite}_*Release"))
        if not lists:
            text = log.read_text()
            first = next((line for line in text.splitlines() if re.match(r"(W|E|Err):", line)), "")
            if re.search(r"resolve|connect|timed out|Temporary failure", text, re.I):
                raise Skip(f"the package source is unreachable: {first}")
            raise Skip(f"the package source serves no {self.suite}: {first}")
        self.ready = True

    def records(self, packages):
        """{package: each listed version, newest first, with its file, its
        checksum, its dependencies and the archives that list it}, asked of
        apt once for all PACKAGES (NAME:ARCH)."""
        out = {p.split(":")[0]: {} for p in packages}
        if not packages:
            return {}
        text = run(["apt-cache", "show"] + packages, env=self.env, check=False)
        for stanza in text.split("\n\n"):
            fields = dict(re.findall(r"^([A-Za-z0-9-]+): (.*)$", stanza, re.M))
            if {"Package", "Version", "Filename"} <= fields.keys():
                out.setdefault(fields["Package"], {}).setdefault(fields["Version"], dict(fields, bases=[]))
        for line in run(["apt-cache", "madison"] + packages, env=self.env, check=False).splitlines():
            w = [x.strip() for x in line.split("|")]
            if len(w) >= 3 and w[1] in out.get(w[0].split(":")[0], {}):
                out[w[0].split(":")[0]][w[1]]["bases"].append(w[2].split()[0])
        return {p: sorted(v.values(), key=lambda r: version_key(r["Version"]), reverse=True)
                for p, v in out.items()}

    def pkgnames(self, prefix):
        return run(["apt-cache", "pkgnames", prefix], env=self.env, check=False).split()


def version_key(version):
    """A key that orders versions as sort -V does (numbers as numbers)."""
    return [(0, int(x), "") if x.isdigit() else (1, 0, x) for x in re.findall(r"\d+|\D+", version)]


def deps(record, pattern):
    """The names of a record's dependencies that match PATTERN."""
    names = []
    for alt in record.get("Depends", "").split(","):
        for d in alt.split("|"):
            name = d.strip().split(" ")[0].split(":")[0]
            if re.match(pattern, name):
                names.append(name)
    return names


class Downloads:
    """Downloads files side by side with apt's own helper, each checked
    against its checksum; those of a choice that lost are stopped."""

    def __init__(self, log):
        self.log, self.procs, self.lock = log, {}, threading.Lock()

    def get(self, key, urls, dest, sha256):
        """Tries each URL in turn; True once DEST holds the file."""
        if dest.exists() and dest.stat().st_size:
            return True
        part = dest.with_name(dest.name + ".part")
        for url in urls:
            with self.lock:
                if key in self.procs and self.procs[key] is None:
                    return False  # stopped
                p = subprocess.Popen(["/usr/lib/apt/apt-helper", "download-file", url, str(part),
                                      "SHA256:" + sha256], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, stdin=subprocess.DEVNULL)
                self.procs[key] = p
            text = p.communicate()[0]
            with self.lock:
                stopped = self.procs.get(key) is None
            with open(self.log, "a") as f:
                f.write(f"{url}: exit {p.returncode}{' (stopped)' if stopped else ''}\n{text}")
            if p.returncode == 0 and not stopped:
                part.rename(dest)
                return True
            part.unlink(missing_ok=True)
            if stopped:
                return False
        return False

    def stop(self, key):
        with self.lock:
            p = self.procs.get(key)
            self.procs[key] = None
        if p and p.poll() is None:
            p.kill()


def fetch(guest, apt, lock):
    """The guest's kernel packages and busybox-static in the cache, their
    file names in CACHE/SUITE/ARCH/PACKAGE.debs (a later run reads that and
    downloads nothing).  The versions of the kernel are found side by side:
    every listed candidate is asked at once and the newest served one is
    kept; those listed but not served are remembered in PACKAGE.unserved."""
    arch, package = guest["arch"], guest["package"]
    d = CACHE / guest["suite"] / arch
    listfile = d / f"{package}.debs"

    def cached():
        if listfile.exists():
            files = listfile.read_text().split()
            if files and all((d / f).exists() and (d / f).stat().st_size for f in files):
                return [d / f for f in files]
        return None

    if cached():
        return cached()
    d.mkdir(parents=True, exist_ok=True)
    # One apt at a time in a suite's configuration (the bash runner too).
    with lock, open(CACHE / guest["suite"] / ".lock", "w") as lockf:
        fcntl.flock(lockf, fcntl.LOCK_EX)
        if cached():
            return cached()
        apt.setup()
        unserved_file = d / f"{package}.unserved"
        unserved = set(unserved_file.read_text().split()) if unserved_file.exists() else set()
        meta = apt.records([f"{package}:{arch}"])[package]
        if not meta:
            raise Skip(f"{guest['suite']} lists no {package} for {arch}")
        # The candidates newest first: the images the metapackage's versions
        # depend on, then the other releases of its flavour listed.
        images = []
        for r in meta:
            images += deps(r, r"linux-image-")
        flavour = re.escape(package[len("linux-image-"):])
        others = [n for n in apt.pkgnames("linux-image-")
                  if re.fullmatch(rf"linux-image-[0-9][0-9.]*[-+][^-]*-{flavour}", n)]
        images = list(dict.fromkeys(images + sorted(others, key=version_key, reverse=True)))
        listed = apt.records([f"{i}:{arch}" for i in images])
        parts = apt.records(sorted({f"{n}:{arch}" for rs in listed.values() for r in rs
                                    for n in deps(r, r"linux-(binary|modules)-")}))
        candidates = []
        for image in images:
            for r in listed.get(image, []):
                files = [r]
                for dep in deps(r, r"linux-(binary|modules)-"):
                    files += [x for x in parts.get(dep, []) if x["Version"] == r["Version"]][:1]
                key = Path(r["Filename"]).name
                if key not in unserved:
                    candidates.append((key, files))
        downloads = Downloads(d / "download.log")
        found = choose(candidates, downloads, d, unserved)
        unserved_file.write_text("".join(f"{k}\n" for k in sorted(unserved)))
        if not found:
            raise Skip(f"no version of {package} for {arch} that the package source serves")
        busybox = [(Path(r["Filename"]).name, [r]) for r in apt.records([f"busybox-static:{arch}"])["busybox-static"]]
        bb = choose(busybox, downloads, d, set())
        if not bb:
            raise Skip(f"no busybox-static for {arch} that the package source serves")
        listfile.write_text("".join(f"{p.name}\n" for p in found + bb))
        return cached()


def choose(candidates, downloads, d, unserved):
    """Downloads the newest candidate whose files are all served, asking
    every candidate at once; returns its paths (or None)."""
    if not candidates:
        return None

    def files_of(files):
        return [d / Path(r["Filename"]).name.replace(":", "%3a") for r in files]

    def one(i):
        key, files = candidates[i]
        for r, dest in zip(files, files_of(files)):
            urls = [b.rstrip("/") + "/" + r["Filename"] for b in r["bases"]]
            if not downloads.get(key, urls, dest, r.get("SHA256", "")):
                return False
        return True

    done = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, len(candidates))) as pool:
        futures = {pool.submit(one, i): i for i in range(len(candidates))}
        for f in concurrent.futures.as_completed(futures):
            i = futures[f]
            done[i] = f.result()
            if not done[i] and downloads.procs.get(candidates[i][0]) is not None:
                unserved.add(candidates[i][0])
            # The newest that is served, once every newer one has answered.
            best = next((j for j in range(len(candidates)) if done.get(j) is not False), None)
            if best is not None and done.get(best):
                for j in range(best + 1, len(candidates)):
                    downloads.stop(candidates[j][0])
    best = next((j for j in range(len(candidates)) if done.get(j)), None)
    if best is None:
        return None
    for j, (key, files) in enumerate(candidates):
        if j != best and not done.get(j):
            for p in files_of(files):
                p.with_name(p.name + ".part").unlink(missing_ok=True)
    return files_of(candidates[best][1])


# --- the servers' user space ------------------------------------------------

def userspace_table():
    """tests/steps/guest-userspace: {mount type: ([packages], [programs])}."""
    return {w[0]: (w[1].split(","), w[2].split(","))
            for w in table_lines(SRC / "tests" / "steps" / "guest-userspace")}


def fetch_userspace(guest, types, apt, lock):
    """The packages that the served filesystems of mount TYPES need, and
    their dependencies as apt resolves them for the guest's suite and
    architecture (nothing installed), in the cache; the list in
    CACHE/SUITE/ARCH/userspace-PACKAGES.debs (a later run downloads
    nothing).  Returns (the packages named, the files of all of them of
    the guest's architecture or of all)."""
    table = userspace_table()
    names = sorted({p for t in types for p in table.get(t, ([], []))[0]})
    if not names:
        return [], []
    arch = guest["arch"]
    d = CACHE / guest["suite"] / arch
    listfile = d / f"userspace-{'+'.join(names)}.debs"

    def cached():
        if listfile.exists():
            pairs = [line.split() for line in listfile.read_text().splitlines() if line.strip()]
            if pairs and all((d / f).exists() for _, f in pairs):
                return names, [d / f for _, f in pairs if f.endswith((f"_{arch}.deb", "_all.deb"))]
        return None

    if cached():
        return cached()
    d.mkdir(parents=True, exist_ok=True)
    with lock, open(CACHE / guest["suite"] / ".lock", "w") as lockf:
        fcntl.flock(lockf, fcntl.LOCK_EX)
        if cached():
            return cached()
        apt.setup()
        args = ["apt-get", "install", "-d", "-y", "-q", "--no-install-recommends"] + [f"{n}:{arch}" for n in names]
        p = subprocess.run(args + ["-s"], capture_output=True, text=True, env=apt.env, stdin=subprocess.DEVNULL)
        if p.returncode:
            raise Skip(f"{guest['suite']} gives no {', '.join(names)} for {arch}: "
                       f"{' '.join((p.stderr or p.stdout).strip().splitlines()[-1:])}")
        # "Inst NAME[:ARCH] (VERSION SOURCES [ARCH])": the file apt names NAME_VERSION_ARCH.deb.
        pairs = [(m.group(1), f"{m.group(1)}_{m.group(2).replace(':', '%3a')}_{m.group(3)}.deb")
                 for m in re.finditer(r"^Inst ([^\s:]+)\S* \((\S+) .*\[(\S+)\]\)", p.stdout, re.M)]
        # apt downloads them into its archives and checks them.
        run(args, log=d / "download.log", env=apt.env)
        archives = apt.dir / "cache" / "archives"
        for _, f in pairs:
            shutil.copy(archives / f, d / f)
        listfile.write_text("".join(f"{p} {f}\n" for p, f in pairs))
        return cached()


def userspace_entries(guest):
    """The initramfs entries of the served filesystems' user space: the
    programs of the packages named in /sbin, the libraries they link (each
    NEEDED found by readelf among the packages' libraries, again for
    theirs) in /lib, the dynamic loader where the programs ask for it, and
    the packages' /etc."""
    types = {fs["type"] for n, fs in guest.fss.items() if n in guest.mounted()}
    names, files = fetch_userspace(guest.g, types, guest.apt, guest.lock)
    wanted = {p for t in types for p in userspace_table().get(t, ([], []))[1]}
    if not files:
        return []
    root = guest.out / "userspace"
    stamp = root / ".from"
    want = "\n".join(map(str, files))
    if not (stamp.exists() and stamp.read_text() == want):
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        for f in files:
            run(["dpkg-deb", "-x", str(f), str(root)], log=guest.log)
        stamp.write_text(want)

    def inside(path):
        """PATH under ROOT with its symlinks resolved inside ROOT."""
        for _ in range(40):
            if not path.is_symlink():
                return path
            target = os.readlink(path)
            path = root / target.lstrip("/") if target.startswith("/") else path.parent / target
        return path

    libs = {}
    for d in ("lib", "usr/lib", "lib64", "usr/lib64"):
        for pattern in ("*.so*", "*/*.so*"):
            for p in (root / d).glob(pattern):
                libs.setdefault(p.name, p)
    entries, programs = {}, []
    for f in files:
        if f.name.split("_")[0] not in names:
            continue
        for line in run(["dpkg-deb", "-c", str(f)]).splitlines():
            path = line.split()[5] if len(line.split()) > 5 else ""
            if re.fullmatch(r"\./(usr/)?s?bin/[^/]+", path) and os.path.basename(path) in wanted:
                p = inside(root / path)
                if p.is_file():
                    entries[f"/sbin/{os.path.basename(path)}"] = (str(p), 0o755)
                    programs.append(p)
    seen = set()
    while programs:
        p = programs.pop()
        if p in seen:
            continue
        seen.add(p)
        text = subprocess.run(["readelf", "-d", "-l", "-W", str(p)], capture_output=True, text=True).stdout
        for m in re.finditer(r"program interpreter: (\S+)\]", text):
            lib = libs.get(os.path.basename(m.group(1)))
            if lib is None:
                raise Failure(f"{p.name} asks for {m.group(1)}, which its packages have not")
            entries[m.group(1)] = (str(inside(lib)), 0o755)
        for m in re.finditer(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", text):
            lib = libs.get(m.group(1))
            if lib is None:
                raise Failure(f"{p.name} links {m.group(1)}, which the packages' closure has not")
            entries[f"/lib/{m.group(1)}"] = (str(inside(lib)), 0o755)
            programs.append(inside(lib))
    for p in (root / "etc").rglob("*"):
        if p.is_file() and not p.is_symlink():
            entries[f"/{p.relative_to(root)}"] = (str(p), 0o644)
    lost = wanted - {os.path.basename(g) for g in entries}
    if lost:
        raise Failure(f"the packages {', '.join(names)} have no {', '.join(sorted(lost))}")
    guest.say(f"user space of {', '.join(sorted(types))}: {', '.join(names)}; "
              f"{sum(1 for g in entries if g.startswith('/sbin/'))} programs, "
              f"{sum(1 for g in entries if g.startswith('/lib/'))} libraries")
    return [(g, h, mode) for g, (h, mode) in sorted(entries.items())]


def boot_entries(boot):
    """The initramfs entries of one boot: the guest's, with only the
    modules that its own filesystems need (and the transports'), in load
    order, and the served filesystems' user space only where it serves one
    (the kernel holds the archive and its files in the guest's memory at
    once while it unpacks)."""
    g = boot.guest
    mine = [fs for n, fs in g.fss.items() if n in boot.fss or fs["where"] == "results"]
    order, _ = closure(g.root, g.release, list(dict.fromkeys(g.transport + [m for fs in mine for m in fs["modules"]])))
    names = [f"/lib/modules/{re.sub(r'[.]ko([.]xz|[.]zst|[.]gz)?$', '.ko', os.path.basename(p))}" for p in order]
    listed = boot.dir / "modules.list"
    listed.write_text("".join(n + "\n" for n in names))
    modules = {e[0]: e for e in g.entries if e[0].startswith("/lib/modules/")}
    entries = [e for e in g.entries if not e[0].startswith("/lib/modules/") and e[0] != "/modules"]
    entries += [modules[n] for n in names] + [("/modules", str(listed), 0o644)]
    if any(fs["type"] in userspace_table() for fs in mine):
        entries += g.userspace
    return entries


# --- virtiofs: the host's virtiofsd, one a share ------------------------------
# A virtiofs line's options are virtiofsd's (cache=...), its name the tag;
# the guest's memory is a shared memfd, which vhost-user needs.

VIRTIOFSD = ["/usr/libexec/virtiofsd", "/usr/lib/qemu/virtiofsd"]  # Debian's: virtiofsd, qemu-system-common
MEMORY = "256"  # MiB of guest memory (NFS sizes rsize/wsize and st_blksize by it)


def virtiofsd():
    return next((p for p in VIRTIOFSD if os.access(p, os.X_OK)), None)


def virtiofs_skips(guest):
    """{name: reason} for the guest's virtiofs lines that cannot run here."""
    out = {}
    qemu = guest.arch["qemu-sys"]
    device = f"vhost-user-fs-{guest.arch['disk'].rpartition('-')[2]}"
    for n, fs in guest.fss.items():
        if fs["type"] != "virtiofs":
            continue
        if not virtiofsd():
            out[n] = f"no virtiofsd on the host ({' or '.join(VIRTIOFSD)}: package virtiofsd or qemu-system-common)"
        elif guest.arch["processor"] != os.uname().machine:
            # Seen with strace on virtiofsd: an arm64 guest's O_DIRECT
            # create reached it as openat(O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_DIRECTORY).
            out[n] = (f"a fault of the rig: the {guest.arch['debian']} guest's open flags reach the "
                      f"{os.uname().machine} host's virtiofsd as they are, and their numbers differ "
                      "(arm64's O_DIRECT 0x10000 and O_LARGEFILE 0x20000 are x86-64's O_DIRECTORY and "
                      "O_NOFOLLOW), so every O_DIRECT open is EINVAL")
        elif "dax" in fs["options"].split(","):
            props = subprocess.run([qemu, "-device", f"{device},help"], capture_output=True, text=True).stdout
            if "cache-size" not in props:
                out[n] = (f"DAX needs a cache size (a DAX window) on {device}, which this {qemu} "
                          f"({run([qemu, '--version']).splitlines()[0]}) lacks")
    return out


def virtiofs_args(boot, name, fs, disks):
    """Starts virtiofsd for the share NAME (an empty directory under
    DISKS) and returns qemu's arguments for it; the first share also
    brings the shared memory backend."""
    share = disks / name
    share.mkdir()
    sock = disks / f"{name}.sock"
    log = open(disks / f"{name}.virtiofsd.log", "w")
    options = [] if fs["options"] == "-" else sum((["-o", o] for o in fs["options"].split(",") if o != "dax"), [])
    p = subprocess.Popen([virtiofsd(), f"--socket-path={sock}", "-o", f"source={share}"] + options,
                         stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    boot.daemons = getattr(boot, "daemons", []) + [(p, log)]
    for _ in range(100):  # its socket, before qemu connects (10 s at most)
        if sock.exists() or p.poll() is not None:
            break
        time.sleep(0.1)
    if not sock.exists():
        raise Failure(f"virtiofsd for {name} made no socket: {(disks / f'{name}.virtiofsd.log').read_text()[-400:]}")
    bus = boot.guest.arch["disk"].rpartition("-")[2]
    args = ["-chardev", f"socket,id=vfs-{name},path={sock}",
            "-device", f"vhost-user-fs-{bus},chardev=vfs-{name},tag={name}"]
    if len(boot.daemons) == 1:
        args += ["-object", f"memory-backend-memfd,id=mem,size={MEMORY}M,share=on", "-numa", "node,memdev=mem"]
    return args


def stop_virtiofsd(boot):
    for p, log in getattr(boot, "daemons", []):
        if p.poll() is None:
            p.kill()
        p.wait()
        log.close()
    boot.daemons = []


# --- the kernel and its modules --------------------------------------------

def unpack(debs, out, log):
    """The kernel image and modules of the packages in OUT (once per set of
    packages); returns (image, release, modules root)."""
    stamp = out / ".from"
    want = "\n".join(str(p) for p in debs)
    if not (stamp.exists() and stamp.read_text() == want):
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir(parents=True)
        for deb in debs:
            run(["dpkg-deb", "-x", str(deb), str(out)], log=log)
        stamp.write_text(want)
    # Newer packages keep everything under /usr/lib/modules/RELEASE.
    base = out / "usr" / "lib" / "modules"
    if not base.is_dir():
        base = out / "lib" / "modules"
    releases = [p.name for p in base.iterdir()] if base.is_dir() else []
    if len(releases) != 1:
        raise Failure(f"no single kernel release in {' '.join(p.name for p in debs)}: {releases}")
    release = releases[0]
    images = list((out / "boot").glob(f"vmlinu?-{release}")) + list((base / release).glob("vmlinu?"))
    if not images:
        raise Failure(f"no kernel image in {' '.join(p.name for p in debs)}")
    # kmod's root: ROOT/lib/modules/RELEASE.
    root = base.parent.parent
    if not (base / release / "modules.dep").exists():
        run(["depmod", "-b", str(root), release], log=log)
    return images[0], release, root


def closure(root, release, modules):
    """The module files to load, in order, for MODULES (each with what it
    depends on first); a module built in or missing is left out, the
    missing ones named."""
    order, missing = [], []

    def add(m):
        p = subprocess.run(["modprobe", "--show-depends", "-d", str(root), "-S", release, m],
                           capture_output=True, text=True)
        for line in p.stdout.splitlines():
            w = line.split()
            if w and w[0] == "insmod" and w[1] not in order:
                order.append(w[1])
        return p.returncode == 0

    for m in modules:
        # What it asks for by name alone (its softdeps: the crypto of
        # cifs and ksmbd), which modprobe's --show-depends leaves out; one
        # built in is none.
        for soft in softdeps(root, release, m):
            add(soft)
        if not add(m):
            missing.append(m)
    return order, missing


def softdeps(root, release, module):
    """The modules a module names in its softdep lines (kmod's modinfo)."""
    p = subprocess.run(["modinfo", "-b", str(root), "-k", release, "-F", "softdep", module],
                       capture_output=True, text=True)
    return [w for line in p.stdout.splitlines() for w in line.split() if w not in ("pre:", "post:")]


def module_bytes(path):
    """A module file as the guest's insmod reads it (decompressed)."""
    data = Path(path).read_bytes()
    if path.endswith(".xz"):
        return lzma.decompress(data)
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-dc", path], capture_output=True, check=True).stdout
    return data


# --- the initramfs --------------------------------------------------------

def mtree_name(path):
    return "./" + re.sub(r"[^A-Za-z0-9_./+-]", lambda m: "\\%03o" % ord(m.group()), path.lstrip("/"))


def initramfs(out, entries, directories):
    """OUT/initrd, a newc archive made by bsdtar from an mtree spec:
    ENTRIES are (guest path, host file, mode); /dev/console is a device node
    (5, 1), which the kernel opens before /init runs."""
    lines = ["#mtree", "/set uid=0 gid=0 uname=root gname=root"]
    dirs = set(directories)
    for guest_path, _, _ in entries:
        parent = os.path.dirname(guest_path.lstrip("/"))
        while parent:
            dirs.add(parent)
            parent = os.path.dirname(parent)
    for d in sorted(dirs):
        lines.append(f"{mtree_name(d)} type=dir mode=0755")
    lines.append("./dev/console type=char mode=0600 device=native,5,1")
    for guest_path, host, mode in entries:
        if host.startswith("->"):
            lines.append(f"{mtree_name(guest_path)} type=link mode=0777 link={host[2:]}")
        else:
            lines.append(f"{mtree_name(guest_path)} type=file mode={mode:04o} contents={mtree_name(host)[1:]}")
    spec = out / "initrd.mtree"
    spec.write_text("\n".join(lines) + "\n")
    # Run in an empty directory: an mtree entry takes nothing from a file of
    # the same name there.
    empty = out / "initrd.empty"
    empty.mkdir(exist_ok=True)
    run(["bsdtar", "--format", "newc", "-cf", str(out / "initrd"), f"@{spec}"], cwd=empty)


# --- the guest --------------------------------------------------------------

class Guest:
    def __init__(self, g, arch, fss, known):
        self.g, self.name, self.arch = g, g["name"], arch
        self.out = BUILD / self.name
        self.fss, self.known = fss, known
        self.skipped, self.absent, self.each = {}, {}, []
        self.log = self.out / "guest.log"

    def say(self, text):
        with open(self.log, "a") as f:
            f.write(text + "\n")

    def build_suites(self):
        """The suites as CMake builds them for the architecture, once per
        run for all its guests; returns the (host, guest) paths of
        guest-files."""
        a = self.arch
        bdir = BUILD / a["debian"]
        bdir.mkdir(parents=True, exist_ok=True)
        with open(bdir / ".lock", "w") as lockf:
            fcntl.flock(lockf, fcntl.LOCK_EX)
            stamp = bdir / ".built"
            if not (stamp.exists() and stamp.stat().st_mtime >= STARTED):
                # Linked without symbols: the initramfs is held twice in
                # the guest's memory while the kernel unpacks it.
                args = ["cmake", "-S", str(SRC), "-B", str(bdir), "-DPROBES_STATIC=ON", "-DPROBES_GUEST=ON",
                        "-DCMAKE_EXE_LINKER_FLAGS=-s"]
                if a["toolchain"] != "-":
                    args.append(f"-DCMAKE_TOOLCHAIN_FILE={SRC / a['toolchain']}")
                log = bdir / "build.log"
                log.write_text("")
                run(args, log=log)
                run(["cmake", "--build", str(bdir), "--parallel", str(JOBS)], log=log)
                stamp.touch()
        listed = bdir / "guest-files"
        if not listed.exists():
            raise Failure(f"the build lists no files for the guest ({listed})")
        return [tuple(line.split()[:2]) for line in listed.read_text().splitlines() if line.strip()]

    def prepare(self, debs):
        out = self.out
        kernel, release, root = unpack([p for p in debs if not p.name.startswith("busybox-static_")],
                                       out / "kernel", self.log)
        self.kernel, self.release = kernel, release
        (out / "release").write_text(release + "\n")
        skipped = {}
        for k in self.known:
            if (k["suite"], k["arch"]) == (self.g["suite"], self.g["arch"]) and \
                    re.fullmatch(k["release"].replace(".", r"\.").replace("*", ".*"), release):
                for fs in k["filesystems"]:
                    skipped[fs] = f"{k['reason']}; a known fault, left out on {k['release']}"
        self.skipped = skipped
        for n, why in virtiofs_skips(self).items():
            skipped.setdefault(n, why)
        for n, fs in self.fss.items():
            if fs["mkfs"] and not shutil.which(fs["mkfs"][0]):
                skipped.setdefault(n, f"no {fs['mkfs'][0]} on the host")
        a = self.arch
        wanted = []
        for dev in (a["disk"], a["9p"]):
            kind, _, bus = dev.rpartition("-")
            wanted += TRANSPORT.get(bus, []) + DEVICE_MODULES.get(kind, [])
        self.root, self.transport = root, list(wanted)  # for each boot's modules
        chosen = self.g["filesystems"]
        only = os.environ.get("PROBES_GUEST_FILESYSTEMS", "").split(",")
        self.fss = {n: fs for n, fs in self.fss.items() if fs["where"] == "results" or (
            (chosen == "all" or n in chosen.split(",")) and (only == [""] or n in only))}
        for fs in self.fss.values():
            wanted += fs["modules"]
        order, missing = closure(root, release, list(dict.fromkeys(wanted)))
        self.say(f"modules not in {release} (built in, or not needed): {' '.join(missing) or 'none'}")
        # A filesystem whose own module the kernel lacks is a row saying so.
        self.absent = {n: f"no {fs['type']} module" for n, fs in self.fss.items() if fs["type"] in missing}
        (out / "absent").write_text("".join(f"{n} {why}\n" for n, why in self.absent.items()))
        mods = out / "modules"
        shutil.rmtree(mods, ignore_errors=True)
        mods.mkdir(parents=True)
        entries, names = [], []
        for path in order:
            name = re.sub(r"\.ko(\.xz|\.zst|\.gz)?$", ".ko", os.path.basename(path))
            (mods / name).write_bytes(module_bytes(path))
            entries.append((f"/lib/modules/{name}", str(mods / name), 0o644))
            names.append(f"/lib/modules/{name}")
        (out / "modules.list").write_text("".join(n + "\n" for n in names))
        entries.append(("/modules", str(out / "modules.list"), 0o644))
        busybox = next(p for p in debs if p.name.startswith("busybox-static_"))
        bb = out / "busybox"
        shutil.rmtree(bb, ignore_errors=True)
        run(["dpkg-deb", "-x", str(busybox), str(bb)], log=self.log)
        bbin = next(p for p in (bb / "bin" / "busybox", bb / "usr" / "bin" / "busybox") if p.exists())
        entries += [("/bin/busybox", str(bbin), 0o755), ("/bin/sh", "->busybox", 0)]
        files = self.build_suites()
        for host, guest in files:
            entries.append((guest, host, 0o755 if os.access(host, os.X_OK) else 0o644))
        self.suites = [os.path.basename(g) for _, g in files if re.fullmatch(r"/tests/\w+_test", g)]
        self.userspace = userspace_entries(self)
        self.entries = entries

    def boots(self):
        """The guest's boots: its filesystems dealt out, at most PER_BOOT
        to a boot, the suites that run once in the first."""
        fss = self.mounted()
        n = max(1, -(-len(fss) // PER_BOOT))
        return [Boot(self, i + 1, fss[i::n], once=(i == 0)) for i in range(n)]

    def mounted(self):
        """The filesystems the guest mounts: not the results disk, nor one
        left out (a known fault, no module, no mkfs on the host)."""
        return [n for n, fs in self.fss.items() if fs["where"] != "results"
                and n not in self.skipped and n not in self.absent]

    def conf(self, fss, first):
        each, once = [], []
        for suite in self.suites:
            if suite in ON_EACH:
                if suite in TABLES:
                    each.append(f"{suite}={FILTER or ON_EACH[suite][0]}@{TABLES_ON}")
                elif suite == "kernel_test":
                    each.append(f"{suite}={ON_EACH[suite][0]}@{KERNEL_ON}")
                else:
                    each.append(f"{suite}={ON_EACH[suite][0]}")
                if ON_EACH[suite][1]:
                    once.append(f"{suite}={ON_EACH[suite][1]}")
            else:
                once.append(f"{suite}=*")
        self.each = each
        once = once if first else []
        return (f"ARCH={self.g['arch']}\nFILESYSTEMS='{' '.join(fss)}'\n"
                f"SUITES='{' '.join(each)}'\nONCE='{' '.join(once)}'\nREPEAT={REPEAT}\n")

class Boot:
    """One boot of a guest: the filesystems FSS (a list) and, in the
    first, the suites that run once; its files in GUEST/bootN."""

    def __init__(self, guest, n, fss, once):
        self.guest, self.n, self.fss, self.once = guest, n, fss, once
        self.dir = guest.out / f"boot{n}"
        self.many = len(guest.mounted()) > PER_BOOT

    def where(self):
        return f" in boot {self.n} ({', '.join(self.fss)})" if self.many else ""

    def images(self):
        """The disks (by the filesystems' recipes, side by side) and 9p shares."""
        disks = self.dir / "disks"
        shutil.rmtree(disks, ignore_errors=True)
        disks.mkdir(parents=True)
        args, procs = [], []
        a = self.guest.arch
        for n, fs in self.guest.fss.items():
            if fs["where"] != "results" and n not in self.fss:
                continue  # another boot's, or left out
            if fs["type"] == "virtiofs":
                args += virtiofs_args(self, n, fs, disks)
                continue
            if fs["type"] == "9p":
                share = disks / n
                share.mkdir()
                args += ["-fsdev", f"local,path={share},security_model=none,id=fs-{n}",
                         "-device", f"{a['9p']},fsdev=fs-{n},mount_tag={n}"]
                continue
            if not fs["mkfs"]:
                continue  # in memory
            img = disks / f"{n}.img"
            with open(img, "wb") as f:
                f.truncate(size_bytes(fs["size"]))
            logf = open(disks / f"{n}.log", "w")
            procs.append((n, subprocess.Popen(fs["mkfs"] + [str(img)], stdout=logf, stderr=subprocess.STDOUT,
                                              stdin=subprocess.DEVNULL), logf))
            extra = ""
            if fs["sector"] not in ("-", "512"):
                extra = f",logical_block_size={fs['sector']},physical_block_size={fs['sector']}"
            args += ["-drive", f"if=none,id={n},format=raw,cache=unsafe,file={img}",
                     "-device", f"{a['disk']},drive={n},serial={n}{extra}"]
        for n, p, logf in procs:
            if p.wait():
                raise Failure(f"cannot make the {n} disk: {(disks / f'{n}.log').read_text()[-400:]}")
            logf.close()
        return args

    def boot(self, disk_args):
        a = self.guest.arch
        qemu = a["qemu-sys"]
        machine = ["-M", a["machine"]] + ([] if a["cpu"] == "-" else ["-cpu", a["cpu"]])
        accel = "tcg"
        if a["debian"] == "amd64" and os.uname().machine == "x86_64" and os.access("/dev/kvm", os.W_OK) \
                and re.search(r"\b(vmx|svm)\b", Path("/proc/cpuinfo").read_text()):
            accel, machine = "kvm", ["-M", a["machine"], "-cpu", "host"]
        args = [qemu] + machine + ["-accel", accel, "-m", MEMORY, "-smp", "1", "-nographic", "-no-reboot",
                                   "-nic", "none", "-kernel", str(self.guest.kernel), "-initrd", str(self.dir / "initrd"),
                                   "-append", f"console={a['console']} panic=-1 quiet"] + disk_args
        console = self.dir / "console.log"
        self.guest.say("$ " + " ".join(args))
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        state = {"fault": None, "last": time.monotonic()}

        def watch():
            with open(console, "wb") as f:
                for line in p.stdout:
                    f.write(line)
                    f.flush()
                    state["last"] = time.monotonic()
                    text = line.decode(errors="replace")
                    if state["fault"] is None and FAULT.search(text):
                        state["fault"] = time.monotonic()
                    elif state["fault"] is not None and FAULT_END.search(text):
                        p.kill()

        t = threading.Thread(target=watch, daemon=True)
        t.start()
        hung = False
        while p.poll() is None:
            time.sleep(0.5)
            now = time.monotonic()
            # A kernel that faulted may hang on what the faulting task held:
            # it is stopped once the report ended or it said nothing for 10 s.
            if state["fault"] is not None and now - state["last"] > 10:
                p.kill()
            # The init tells each run's start and end: a guest whose console
            # says nothing for TIMEOUT s hangs.
            if now - state["last"] > TIMEOUT:
                hung = True
                p.kill()
        t.join()
        text = console.read_text(errors="replace")
        m = FAULT.search(text)
        if m:
            lines = text[m.start():].splitlines()[:25]
            raise Failure(f"the kernel faulted{self.where()}; its console:\n" + "\n".join("    " + x for x in lines))
        return p.returncode, hung

    def results(self, rc, hung):
        """The results disk read back (mtools, no root): its junit files."""
        r = self.dir / "results"
        shutil.rmtree(r, ignore_errors=True)
        r.mkdir()
        img = self.dir / "disks" / "results.img"
        subprocess.run(["mcopy", "-s", "-n", "-i", str(img), "::*", str(r)], capture_output=True)
        if not (r / "done").exists():
            tail = "\n".join("    " + x for x in
                             (self.dir / "console.log").read_text(errors="replace").splitlines()[-20:])
            if hung:
                raise Failure(f"the guest hung{self.where()} (its console said nothing for {TIMEOUT} s); "
                              f"its console ended:\n{tail}")
            raise Failure(f"the guest ended before its last result{self.where()} (qemu exit {rc}); "
                          f"its console ended:\n{tail}")
        files = sorted(r.glob("*.junit.xml"))
        for f in files:
            shutil.copy(f, self.guest.out / f.name)
        # What the init ran: each run has its junit file, or it failed; a
        # filesystem it could not mount fails.
        problems = []
        status = (r / "status").read_text().splitlines() if (r / "status").exists() else []
        for line in status:
            w = line.split()
            if len(w) < 4:
                continue
            suite, fs, run_, rc = w[:4]
            name = suite + ("" if fs == "-" else f".{fs}") + ("" if REPEAT == "1" else f".{run_}")
            if rc == "unmounted":
                problems.append((f"{fs}", f"the guest could not mount {fs}"))
            elif not (r / f"{name}.junit.xml").exists():
                log = (r / f"{name}.log").read_text(errors="replace") if (r / f"{name}.log").exists() else ""
                problems.append((name, f"{suite} on {fs} exited with {rc} and wrote no junit file:\n"
                                 + "\n".join("    " + x for x in log.splitlines()[-10:])))
            elif rc != "0" and "<failure" not in (r / f"{name}.junit.xml").read_text(errors="replace"):
                problems.append((name, f"{suite} on {fs} exited with {rc} without a failed case"))
        ran = {(w.split() + ["", ""])[1] for w in status}
        for fs in self.fss:
            if fs not in ran and self.guest.each:
                problems.append((fs, f"nothing ran on {fs}"))
        return [self.guest.out / f.name for f in files], problems

    def run(self):
        """Made, booted (when a processor is free) and read back: the junit
        files and the problems found; a fault, hang or lost result is a
        problem of the boot."""
        try:
            self.dir.mkdir(parents=True, exist_ok=True)
            conf = self.dir / "guest.conf"
            conf.write_text(self.guest.conf(self.fss, self.once))
            initramfs(self.dir, boot_entries(self) + [("/guest.conf", str(conf), 0o644)],
                      ["dev", "proc", "sys", "mnt", "tmp", "results"])
            disk_args = self.images()
            try:
                with BOOTS:
                    rc, hung = self.boot(disk_args)
            finally:
                stop_virtiofsd(self)
            return self.results(rc, hung)
        except Failure as e:
            return [], [(f"boot{self.n}" if self.many else "boot", str(e))]




def size_bytes(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def junit_case(path, name, status, message, details=""):
    """A junit file of one case named after the guest."""
    junit_cases(path, [(name, status, message + ("\n" + details if details else ""))])


def junit_cases(path, cases):
    """A junit file of the cases (name, failed|skipped, message)."""
    body = []
    for name, status, message in cases:
        first = message.split("\n")[0]
        inner = (f"<failure message={quoteattr(first)}>{escape(message)}</failure>" if status == "failed"
                 else f"<skipped message={quoteattr(first)}/>")
        body.append(f'  <testcase name={quoteattr(name)} classname="guests">{inner}</testcase>')
    failed = sum(1 for c in cases if c[1] == "failed")
    path.write_text(f'<?xml version="1.0" encoding="UTF-8"?>\n<testsuites tests="{len(cases)}" '
                    f'failures="{failed}" name="guests">\n <testsuite name="guests" tests="{len(cases)}" '
                    f'failures="{failed}">\n' + "\n".join(body) + '\n </testsuite>\n</testsuites>\n')


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def one(g, arch, fss, known, apt, lock):
    """Everything for one guest: returns (status, summary line)."""
    name = g["name"]
    guest = Guest(g, arch, fss, known)
    out = guest.out
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    start = time.monotonic()
    try:
        if not shutil.which(arch["qemu-sys"]):
            raise Skip(f"{arch['qemu-sys']} is not installed ({arch['sys-pkg']})")
        if arch["compiler"] != "-" and not shutil.which(arch["compiler"]):
            raise Skip(f"{arch['compiler']} is not installed ({arch['cc-pkg']})")
        debs = fetch(g, apt, lock)
        guest.apt, guest.lock = apt, lock  # for the served filesystems' user space
        guest.say(f"fetched in {time.monotonic() - start:.0f} s: {' '.join(p.name for p in debs)}")
        guest.prepare(debs)
        t = time.monotonic()
        boots = guest.boots()
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(boots)) as pool:
            ran = list(pool.map(Boot.run, boots))
        files = [f for fs, _ in ran for f in fs]
        problems = [p for _, ps in ran for p in ps]
        left = {**guest.skipped, **guest.absent}
        if left or problems:
            cases = [(f"{name} {n}", "skipped", why) for n, why in left.items()]
            cases += [(f"{name} {n}", "failed", why) for n, why in problems]
            junit_cases(out / "guest.junit.xml", cases)
            files.append(out / "guest.junit.xml")
        guest.say(f"booted {len(boots)} time(s) and ran in {time.monotonic() - t:.0f} s")
        return report(guest, files, time.monotonic() - start)
    except Skip as e:
        junit_case(out / "skipped.junit.xml", name, "skipped", str(e))
        return "skipped", f"SKIP: {name}: {e}"
    except Failure as e:
        junit_case(out / "guest.junit.xml", name, "failed", str(e).split("\n")[0], str(e))
        return "failed", f"FAIL: {name}: {e}"


def report(guest, files, seconds):
    """Each failed case by guest, filesystem and name; the counts."""
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    lines = []
    for f in files:
        where = f.name[:-len(".junit.xml")]  # SUITE.FS or SUITE
        for case in ET.parse(f).iter("testcase"):
            full = f"{case.get('classname')}.{case.get('name')}"
            failure = case.find("failure")
            if failure is None:
                failure = case.find("error")
            if failure is not None:
                counts["failed"] += 1
                if where == "guest":
                    lines.append(f"FAIL: {case.get('name')}: {failure.get('message')}")
                    lines += ["    " + x for x in (failure.text or "").splitlines()[1:20]]
                    continue
                lines.append(f"FAIL: {guest.name} {where} {full}")
                lines += ["    " + x for x in (failure.get("message") or failure.text or "").splitlines()[:12]]
            elif case.find("skipped") is not None or case.get("result") == "skipped":
                counts["skipped"] += 1
            else:
                counts["passed"] += 1
    for fs, why in {**guest.skipped, **guest.absent}.items():
        lines.append(f"SKIP: {guest.name} {fs}: {why}")
    lines.append(f"{guest.name} ({guest.release}, {guest.g['arch']}): {counts['passed']} passed, "
                 f"{counts['failed']} failed, {counts['skipped']} skipped in {seconds:.0f} s")
    return ("failed" if counts["failed"] else "passed"), "\n".join(lines)


# --- the filesystems' table ---------------------------------------------------
# filesystems_test records, in each case that measures one cell, the
# properties "cell" (odirect, blksize, ..., or BLOCKS/ACTION) and "class"
# (what the kernel did: direct, cache-dropped, cache-kept, ok, EINVAL, ...;
# the blksize case also "dioalign"); the filesystem is the one of the file's
# name (filesystems_test.FS.junit.xml).  A filesystem the guest left out
# for want of its module is a row saying so.

FACTS = ["odirect", "blksize", "dioalign", "dir_direct", "tmpfile", "noatime", "excl"]
SIZES = ["default", "512", "4096", "1000", "4MiB", "copyup"]  # copyup: overlayfs's lower-only file
ACTIONS = ["write", "overwrite", "read", "rdwr", "readhole"]


def cells_found(files, absent):
    """{(fs, cell): value} from the properties of the cases."""
    out = {}
    for f in files:
        parts = f.name.split(".")
        if parts[0] != "filesystems_test" or len(parts) < 4:
            continue
        fs = parts[1]
        for case in ET.parse(f).iter("testcase"):
            props = {p.get("name"): p.get("value") for p in case.iter("property")}
            if "cell" in props and "class" in props:
                out[(fs, props["cell"])] = props["class"]
            if "dioalign" in props:
                out[(fs, "dioalign")] = props["dioalign"]
    if out:
        for fs, why in absent.items():
            out[(fs, "odirect")] = f"skipped: {why}"
            for fact in FACTS[1:]:
                out[(fs, fact)] = "-"
    return out


def split_row(line):
    line = line.replace("\\|", "\x01")
    return [c.strip().replace("\x01", "|") for c in line.strip().strip("|").split("|")]


def parse_table(text):
    """The kept table: its text above the sections, and for each series
    {(fs, cell): value} and the kernels it names."""
    head, sections, series, kind = [], {}, None, 0
    for line in text.splitlines():
        m = re.match(r"## Linux (\S+)", line)
        if m:
            series, kind = m.group(1), 0
            sections[series] = {"cells": {}, "kernels": ""}
            continue
        if series is None:
            head.append(line)
            continue
        m = re.match(r"Measured on (.*)\.$", line)
        if m:
            sections[series]["kernels"] = m.group(1)
        if line.startswith("| filesystem | O_DIRECT"):
            kind = 1
        elif line.startswith("| filesystem | blocks"):
            kind = 2
        elif line.startswith("|---") or not line.startswith("|"):
            continue
        else:
            c = split_row(line)
            if kind == 1:
                for fact, v in zip(FACTS, c[1:]):
                    sections[series]["cells"][(c[0], fact)] = v
            elif kind == 2:
                for action, v in zip(ACTIONS, c[2:]):
                    sections[series]["cells"][(c[0], f"{c[1]}/{action}")] = v
    return "\n".join(head).rstrip() + "\n", sections


def fits(value, kept, arch):
    """Whether a value found fits a kept cell (a|b: either; "arch: v; ...":
    one value for each architecture)."""
    if f"{arch}: " in kept:
        kept = kept.split(f"{arch}: ", 1)[1].split(";")[0]
    return value in kept.split("|")


def cell_text(values):
    """One cell from each architecture's value."""
    distinct = sorted(set(values.values()))
    if len(distinct) == 1:
        text = distinct[0]
    else:
        text = "; ".join(f"{a}: {v}" for a, v in sorted(values.items()))
    return text.replace("|", "\\|")


def table(results, names):
    """The table made again from what the guests found; each cell that
    differs from the kept one a notice.  RESULTS: (guest, arch, release,
    junit files).  Returns the notices."""
    kept_text = KEPT_TABLE.read_text() if KEPT_TABLE.exists() else "# The filesystems' table\n"
    head, kept = parse_table(kept_text)
    found, kernels = {}, {}
    for guest, arch, release, files, absent in results:
        cells = cells_found(files, absent)
        if not cells:
            continue
        series = ".".join(release.split(".")[:2])
        kernels.setdefault(series, set()).add(release)
        for (fs, cell), v in cells.items():
            found.setdefault(series, {}).setdefault((fs, cell), {})[arch] = (v, f"{guest} {release}")
    notices = []
    new = dict((s, {"cells": dict(v["cells"]), "kernels": v["kernels"]}) for s, v in kept.items())
    for series, cells in found.items():
        if series not in kept:
            notices.append(f"NOTICE: the kept table has no section for Linux {series} "
                           f"({', '.join(sorted(kernels[series]))}): {len(cells)} cells found, written to the new table")
        old = kept.get(series, {"cells": {}})["cells"]
        sec = new.setdefault(series, {"cells": {}, "kernels": ""})
        for key, by_arch in cells.items():
            keep = old.get(key)
            values = {}
            for arch, (v, guest) in by_arch.items():
                if keep is not None and fits(v, keep, arch):
                    values[arch] = keep.split(f"{arch}: ", 1)[1].split(";")[0] if f"{arch}: " in keep else keep
                else:
                    values[arch] = v
                    if series in kept:
                        notices.append(f"NOTICE: {guest} {key[0]} {key[1]}: kept [{keep or 'nothing'}], found [{v}]")
            sec["cells"][key] = cell_text(values).replace("\\|", "|")
        sec["kernels"] = ", ".join(sorted(kernels[series]))
    text = [head]
    for series in sorted(new, key=lambda s: [int(x) for x in s.split(".")]):
        cells = new[series]["cells"]
        fss = [n for n in names if any(k[0] == n for k in cells)] + \
            sorted({k[0] for k in cells} - set(names))
        text.append(f"## Linux {series}\n")
        if new[series]["kernels"]:
            text.append(f"Measured on {new[series]['kernels']}.\n")
        text.append("| filesystem | O_DIRECT open | st_blksize | direct-I/O alignment (memory/offset) | "
                    "O_DIRECT on a directory | O_TMPFILE | O_NOATIME | O_CREAT\\|O_EXCL on an existing file |")
        text.append("|---|---|---|---|---|---|---|---|")
        for fs in fss:
            if any((fs, f) in cells for f in FACTS):
                text.append("| " + " | ".join([fs] + [cells.get((fs, f), "").replace("|", "\\|")
                                                      for f in FACTS]) + " |")
        text.append("\n| filesystem | blocks | write | overwrite | read | rdwr | readhole |")
        text.append("|---|---|---|---|---|---|---|")
        for fs in fss:
            for size in SIZES:
                if any((fs, f"{size}/{a}") in cells for a in ACTIONS):
                    text.append("| " + " | ".join([fs, size] + [cells.get((fs, f"{size}/{a}"), "").replace("|", "\\|")
                                                              for a in ACTIONS]) + " |")
        text.append("")
    made = BUILD / "guest-filesystems.md"
    made.write_text("\n".join(text) + "\n")
    if os.environ.get("PROBES_KEEP_TABLE") == "1" and made.read_text() != kept_text:
        shutil.copy(made, KEPT_TABLE)
        notices.append(f"guest-run: PROBES_KEEP_TABLE=1: {made} copied over {KEPT_TABLE.relative_to(SRC)}")
    return notices


# --- the step -----------------------------------------------------------------

STARTED = time.time()


def main(argv):
    step, words, listing = None, [], False
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--step" and i + 1 < len(argv):
            step, i = argv[i + 1], i + 1
        elif a.startswith("--step="):
            step = a.split("=", 1)[1]
        elif a == "--list":
            listing = True
        elif a.startswith("-"):
            print("usage: tests/steps/guest-run [--step guests|all|STEP] [--list] [GUEST|SUITE|ARCH...]",
                  file=sys.stderr)
            return 2
        else:
            words.append(a)
        i += 1
    step = step or ("all" if words else "guests")
    archs = architectures()
    guests, known = kernels()
    for g in guests.values():
        if g["arch"] not in archs:
            print(f"guest-run: {g['name']}: no architecture {g['arch']} in cmake/architectures", file=sys.stderr)
            return 2
    chosen = [g for g in guests.values() if (step == "all" or g["step"] == step)
              and (not words or {g["name"], g["suite"], g["arch"]} & set(words))]
    if listing:
        for g in chosen:
            a = archs[g["arch"]]
            print(g["name"], g["package"], a["qemu-sys"], a["machine"], a["console"], a["disk"])
        return 0
    if not chosen:
        if not words:
            print(f"SKIP: guest-run: no kernel of tests/steps/guest-kernels is in step {step}")
            return 77
        print(f"guest-run: no guest of the table is named by: --step {step} {' '.join(words)}", file=sys.stderr)
        return 2
    fss = filesystems()
    missing = sorted({f"{t} ({p})" for t, p in TOOLS.items() if not shutil.which(t)})
    if missing:
        print(f"SKIP: guest-run: missing {', '.join(missing)}")
        return 77
    BUILD.mkdir(parents=True, exist_ok=True)
    for old in BUILD.glob("*/*.junit.xml"):
        old.unlink()
    apts, locks = {}, {}
    for g in chosen:
        apts.setdefault(g["suite"], Apt(g["suite"], {x["arch"] for x in guests.values()
                                                     if x["suite"] == g["suite"]}))
        locks.setdefault(g["suite"], threading.Lock())
    # The order they start in: the architectures in turn, so that the
    # guests of one architecture do not wait on each other's build.
    by_arch = {}
    for g in chosen:
        by_arch.setdefault(g["arch"], []).append(g)
    order = []
    while any(by_arch.values()):
        for a in list(by_arch):
            if by_arch[a]:
                order.append(by_arch[a].pop(0))
    outcome = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(order)) as pool:
        futures = {pool.submit(one, g, archs[g["arch"]], fss, known, apts[g["suite"]], locks[g["suite"]]): g
                   for g in order}
        for f in concurrent.futures.as_completed(futures):
            g = futures[f]
            try:
                outcome[g["name"]] = f.result()
            except Exception as e:  # a fault of the runner itself
                out = BUILD / g["name"]
                out.mkdir(parents=True, exist_ok=True)
                junit_case(out / "guest.junit.xml", g["name"], "failed", f"guest-run: {e!r}")
                outcome[g["name"]] = ("failed", f"FAIL: {g['name']}: guest-run: {e!r}")
            say(f"=== {g['name']}: {outcome[g['name']][0]}")
    results = []
    for g in chosen:
        status, text = outcome[g["name"]]
        log = BUILD / g["name"] / "guest.log"
        print(f"=== {g['name']}")
        if log.exists() and status == "failed":
            print(log.read_text().rstrip()[-3000:])
        print(text)
        release = BUILD / g["name"] / "release"
        if status != "skipped" and release.exists():
            absent = BUILD / g["name"] / "absent"
            absent = dict(line.split(" ", 1) for line in absent.read_text().splitlines()) if absent.exists() else {}
            results.append((g["name"], g["arch"], release.read_text().strip(),
                            sorted((BUILD / g["name"]).glob("*.junit.xml")), absent))
    for line in table(results, list(fss)):
        print(line)
    summary = ", ".join(f"{g['name']} {outcome[g['name']][0]}" for g in chosen)
    print(f"guest-run: {summary}")
    statuses = [outcome[g["name"]][0] for g in chosen]
    if "failed" in statuses:
        return 1
    if all(s == "skipped" for s in statuses):
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
