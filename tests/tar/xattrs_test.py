# SPDX-License-Identifier: MIT
# Extended attributes, POSIX ACLs and SELinux contexts both ways with GNU
# tar: each row of the table creates an archive with one program and
# extracts it with the other, and the attributes of the tree made are
# compared with those GNU tar makes from its own archive; the records of
# zembra-tar's archives are compared with GNU tar's.
#   python3 xattrs_test.py ZEMBRA_TAR
import os
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest

from treecheck import runnable_by_nobody

ZTAR = ""
GTAR = "tar"
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
AS_ROOT = os.geteuid() == 0
NOBODY = 65534
UNPRIVILEGED = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
# Values no text form survives: a NUL inside, bytes that are not UTF-8.
AWKWARD = b"v\x00\xff\xfe\n=x"
# A version 2 capability set: CAP_NET_BIND_SERVICE permitted and effective.
CAPABILITY = struct.pack("<IIIII", 0x02000001, 1 << 10, 0, 0, 0)
SELINUX = b"system_u:object_r:tmp_t:s0\x00"
METADATA_KEYS = ("SCHILY.xattr.", "SCHILY.acl.", "RHT.security.selinux")


def acl(entries):
    """The kernel's form of an ACL: (tag, permissions, id) triples, sorted."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


NO_ID = 0xFFFFFFFF
FILE_ACL = acl([(1, 6, NO_ID), (2, 4, NOBODY), (4, 4, NO_ID), (0x10, 4, NO_ID), (0x20, 4, NO_ID)])
DEFAULT_ACL = acl([(1, 7, NO_ID), (2, 5, NOBODY), (4, 5, NO_ID), (0x10, 5, NO_ID),
                   (0x20, 5, NO_ID)])


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, env=kwargs.pop("env", ENV), **kwargs)


def try_setxattr(path, name, value):
    try:
        os.setxattr(path, name, value, follow_symlinks=False)
        return True
    except OSError:
        return False


def make_tree(root, privileged):
    """d/f and g with user attributes, d/sub with a default ACL, d/l a
    symlink to f; as root also trusted.*, a capability and a context.
    Returns what could be set beyond user attributes."""
    os.makedirs(f"{root}/d/sub")
    for path, data in (("d/f", b"file\n"), ("g", b"g\n")):
        with open(f"{root}/{path}", "wb") as f:
            f.write(data)
    os.symlink("f", f"{root}/d/l")
    os.setxattr(f"{root}/d/f", "user.a", AWKWARD)
    os.setxattr(f"{root}/d/f", "user.b", b"b")
    os.setxattr(f"{root}/g", "user.a", b"1")
    os.setxattr(f"{root}/d", "user.dir", b"D")
    extras = {"acl": try_setxattr(f"{root}/d/f", "system.posix_acl_access", FILE_ACL)
              and try_setxattr(f"{root}/d/sub", "system.posix_acl_default", DEFAULT_ACL)}
    if privileged:
        extras["trusted"] = (try_setxattr(f"{root}/g", "trusted.t", b"T")
                             and try_setxattr(f"{root}/d/l", "trusted.link", b"L"))
        extras["capability"] = try_setxattr(f"{root}/g", "security.capability", CAPABILITY)
        extras["selinux"] = try_setxattr(f"{root}/d/f", "security.selinux", SELINUX)
    for path in ("d/f", "g", "d/l", "d/sub", "d"):
        os.utime(f"{root}/{path}", (1_500_000_000, 1_500_000_000), follow_symlinks=False)
    return extras


def attributes(root):
    """Every object's attributes beneath `root`, symlinks' own."""
    found = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, root)] = {
                a: os.getxattr(path, a, follow_symlinks=False)
                for a in os.listxattr(path, follow_symlinks=False)}
    return found


def records(archive):
    """The metadata records of each member, as raw bytes."""
    with tarfile.open(archive, encoding="utf-8", errors="surrogateescape") as t:
        return {m.name: {k: v.encode("utf-8", "surrogateescape")
                         for k, v in m.pax_headers.items() if k.startswith(METADATA_KEYS)}
                for m in t}


# Create options, extract options, and what must (True) or must not (False)
# be in the tree GNU tar makes, (path, attribute) pairs, so that no row
# passes with nothing restored; `needs` the extras the row asks for.
ROWS = [
    ("--xattrs", "--xattrs", {("d/f", "user.a"): True, ("d", "user.dir"): True,
                              ("g", "trusted.t"): False}, ()),
    ("--xattrs", "--xattrs --xattrs-include=*",
     {("g", "trusted.t"): True, ("d/l", "trusted.link"): True}, ("trusted",)),
    ("--xattrs", "--xattrs --xattrs-include=*", {("g", "security.capability"): True},
     ("capability",)),
    ("--xattrs --xattrs-include=user.a", "--xattrs",
     {("d/f", "user.a"): True, ("d/f", "user.b"): False}, ()),
    ("--xattrs --xattrs-exclude=user.a", "--xattrs",
     {("d/f", "user.a"): False, ("d/f", "user.b"): True}, ()),
    ("--xattrs-include=user.*", "--xattrs-exclude=user.b",
     {("d/f", "user.a"): True, ("d/f", "user.b"): False}, ()),
    ("--xattrs", "--xattrs-include=user.b --xattrs-include=user.dir",
     {("d", "user.dir"): True, ("d/f", "user.a"): False}, ()),
    ("--xattrs --no-xattrs", "--xattrs", {("d/f", "user.a"): False}, ()),
    ("--xattrs --acls --selinux", "", {("d/f", "user.a"): False}, ()),
    ("--acls", "--acls", {("d/f", "system.posix_acl_access"): True,
                          ("d/sub", "system.posix_acl_default"): True}, ("acl",)),
    ("--acls", "--xattrs", {("d/f", "system.posix_acl_access"): False}, ("acl",)),
    ("--selinux", "--selinux", {("d/f", "security.selinux"): True}, ("selinux",)),
    ("--xattrs --acls --selinux", "--xattrs --xattrs-include=* --acls --selinux",
     {("d/f", "user.a"): True, ("g", "trusted.t"): True}, ("trusted",)),
]


class Metadata(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zembra-tar-xattrs-")
        os.chmod(cls.work, 0o755)
        probe = f"{cls.work}/probe"
        open(probe, "w").close()
        if not try_setxattr(probe, "user.probe", b"1"):
            raise unittest.SkipTest(f"{cls.work}: the file system takes no user attributes")
        cls.src = f"{cls.work}/src"
        os.mkdir(cls.src)
        cls.extras = make_tree(cls.src, AS_ROOT)
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        run(["rm", "-rf", cls.work])

    def fresh(self, name):
        type(self).count += 1
        path = f"{self.work}/{name}{self.count}"
        os.mkdir(path)
        return path

    def tar(self, program, args, prefix=(), env=ENV):
        return run([*prefix, program, *args], env=env)

    def create(self, program, options, prefix=(), env=ENV, src=None):
        archive = f"{self.fresh('archive')}/a.tar"
        os.chmod(os.path.dirname(archive), 0o777)
        r = self.tar(program, [*options.split(), "-cf", archive, "-C", src or self.src,
                               "d", "g"], prefix, env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return archive

    def extract(self, program, archive, options, prefix=(), env=ENV, owner=None):
        into = self.fresh("tree")
        if owner is not None:
            os.chown(into, owner, owner)
        r = self.tar(program, [*options.split(), "-xf", archive, "-C", into], prefix, env)
        return r, attributes(into)

    def needs(self, extras):
        missing = [e for e in extras if not self.extras.get(e)]
        if missing:
            self.skipTest(f"cannot set {', '.join(missing)} here")

    def check_row(self, create, extract, expected):
        reference = self.create(GTAR, create)
        made = self.create(ZTAR, create)
        self.assertEqual(records(made), records(reference))
        r_ref, want = self.extract(GTAR, reference, extract)
        for (path, name), present in expected.items():
            self.assertEqual(name in want[path], present, (path, name, want[path]))
        for program, archive in ((GTAR, made), (ZTAR, reference)):
            with self.subTest(extracted_by=program):
                r, got = self.extract(program, archive, extract)
                self.assertEqual(got, want)
                self.assertEqual(r.returncode, r_ref.returncode, r.stderr)

    def test_table(self):
        for create, extract, expected, extras in ROWS:
            with self.subTest(create=create, extract=extract):
                if any(not self.extras.get(e) for e in extras):
                    continue  # told by test_extras_settable
                self.check_row(create, extract, expected)

    def test_extras_settable(self):
        wanted = ["acl", "trusted", "capability", "selinux"] if AS_ROOT else ["acl"]
        self.needs(wanted)

    def test_listing_unchanged(self):
        """-tv shows no attribute, as GNU tar's."""
        archive = self.create(GTAR, "--xattrs --acls --selinux")
        mine = self.tar(ZTAR, ["-tvf", archive])
        theirs = self.tar(GTAR, ["-tvf", archive])
        self.assertEqual(mine.stdout, theirs.stdout)
        self.assertEqual(mine.returncode, 0, mine.stderr)

    def test_capability_restored_after_owner(self):
        """A capability survives the owner's change, which clears it."""
        if not AS_ROOT:
            self.skipTest("capabilities need root")
        self.needs(["capability"])
        src = self.fresh("owned")
        with open(f"{src}/g", "wb"):
            pass
        os.chown(f"{src}/g", 1234, 1234)
        os.setxattr(f"{src}/g", "security.capability", CAPABILITY)
        archive = f"{self.fresh('archive')}/a.tar"
        self.assertEqual(self.tar(ZTAR, ["--xattrs", "-cf", archive, "-C", src, "g"]).returncode,
                         0)
        for program in (ZTAR, GTAR):
            r, got = self.extract(program, archive, "--xattrs --xattrs-include=*")
            self.assertEqual(got["g"].get("security.capability"), CAPABILITY, (program, r.stderr))

    def test_nothing_set_through_a_symlink(self):
        """A member's attributes go on the symlink it is, never on what it
        leads to, here a file outside the target."""
        outside = f"{self.fresh('outside')}/victim"
        with open(outside, "wb"):
            pass
        archive = f"{self.fresh('archive')}/a.tar"
        with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as t:
            link = tarfile.TarInfo("l")
            link.type, link.linkname = tarfile.SYMTYPE, outside
            link.pax_headers = {"SCHILY.xattr.user.evil": "1", "SCHILY.xattr.trusted.evil": "1",
                                "SCHILY.acl.access": "user::rwx\ngroup::rwx\nother::rwx\n"}
            t.addfile(link)
        for program in (ZTAR, GTAR):
            r, got = self.extract(program, archive, "--xattrs --xattrs-include=* --acls")
            self.assertEqual(os.listxattr(outside), [], (program, r.stderr))
            self.assertNotIn("user.evil", got["l"], program)
            self.assertEqual(os.stat(outside).st_mode & 0o777, 0o644)

    def test_bad_acl_is_a_warning(self):
        archive = f"{self.fresh('archive')}/a.tar"
        with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as t:
            member = tarfile.TarInfo("f")
            member.pax_headers = {"SCHILY.acl.access": "user::rw-\nuser:no-such-user-zz:r--\n"
                                  "group::r--\nmask::r--\nother::r--\n"}
            t.addfile(member)
        results = [self.extract(p, archive, "--acls")[0] for p in (ZTAR, GTAR)]
        self.assertEqual([r.returncode for r in results], [0, 0])
        for r in results:
            self.assertIn(b"f: Warning: Cannot acl_from_text: Invalid argument", r.stderr)

    def test_user_attributes_as_nobody(self):
        """uid 65534 stores and restores user.*, and is told of those it
        cannot set, with GNU tar's status."""
        program, env = runnable_by_nobody(self, ZTAR, self.fresh("bin"), env=ENV)
        src = self.fresh("mine")
        os.chown(src, NOBODY, NOBODY)
        r = run([*UNPRIVILEGED, "sh", "-c", "mkdir d && echo x > d/f && echo y > g",
                 ], cwd=src, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        for path in ("d/f", "g"):
            os.setxattr(f"{src}/{path}", "user.a", AWKWARD)
        made = self.create(program, "--xattrs", UNPRIVILEGED, env, src=src)
        reference = self.create(GTAR, "--xattrs", UNPRIVILEGED, env, src=src)
        self.assertEqual(records(made), records(reference))
        self.assertEqual(records(made)["d/f"], {"SCHILY.xattr.user.a": AWKWARD})
        privileged = reference
        if AS_ROOT:
            # An archive with an attribute no user may set.
            privileged = self.create(GTAR, "--xattrs")
        for options in ("--xattrs", "--xattrs --xattrs-include=*"):
            with self.subTest(options=options):
                r_ref, want = self.extract(GTAR, privileged, options, UNPRIVILEGED, env, NOBODY)
                r, got = self.extract(program, privileged, options, UNPRIVILEGED, env, NOBODY)
                self.assertEqual(got, want)
                self.assertEqual(got["d/f"].get("user.a"), AWKWARD)
                self.assertEqual(r.returncode, r_ref.returncode, r.stderr)
                refused = b"Cannot set 'trusted.t' extended attribute for file 'g'"
                self.assertEqual(refused in r.stderr, refused in r_ref.stderr, r.stderr)


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
