# SPDX-License-Identifier: MIT
"""Reading, writing and extracting tar archives, sparse members included,
through libzembra.

    import zembra

    with zembra.open("backup.tar") as archive:
        for member in archive:
            print(member.name, member.size, member.sparse)
            data = member.read()          # the holes read as zeros

    with zembra.open("backup.tar", "w") as archive:
        archive.add("disk.img")           # its holes found and left out

    with zembra.open("backup.tar") as archive:
        archive.extract_all("restored")

Every format libzembra reads is read here: ustar, pax, old GNU, and GNU
tar's four sparse encodings (old GNU 'S' headers, pax 0.0, 0.1 and 1.0).
Every number and map is checked by the library before it reaches Python.

Errors are zembra.Error, with the library's .status (one of the E...
constants below) and .message. Iteration works as it does over a tarfile:
it yields members, and a problem is raised, not passed over in silence.

- A member the library refuses (a bad map, number or header) raises
  zembra.Error with status EREFUSED when iteration reaches it. The message
  starts with the member's name and .member holds what could be read of it
  (its data cannot be read). The archive goes on: iterating again, or
  calling next(), gives the member after it.
- A broken archive (EBROKEN), a compressed one (ECOMPRESSED), or input that
  cannot be read (EIO) raises the same error on every later call.
- A record the library could not apply, but which does not make the member
  unusable, is a warning of category zembra.Notice (see the warnings
  module); the member is still yielded.
- An exception raised by the file object's read comes out unchanged, from
  the call that made the library read.

Reading is forward only, as through a pipe: a member's data can be read
(read() or pieces(), which may be mixed) only until the archive moves on to
the next member. Its other fields stay valid for good. An archive must not
be used from two threads at once; different archives may.

Writing (mode "w") stores what add() is given as zembra-tar -c does: pax
headers, a file with holes as a GNU sparse 1.0 member of its data alone,
hard links as links, symlinks never followed. A file that cannot be read is
left out, the rest is stored, and add() then raises Error (status EFILE);
a file that changed while it was read is stored as read, with a Notice.

Extraction (extract(), extract_all()) is the library's: nothing is made
outside the target directory or through a symlink, names with ".." are
refused, set-id bits go only with the archive's owner, and no file is left
half-written, whatever fails. A member that cannot be made raises Error
with its status (EUNSAFE, EFILE, ...) and leaves nothing of itself;
extract_all() makes every other member first.

The library is libzembra.so.0, or the file the ZEMBRA_LIBRARY environment
variable names.
"""

import ctypes
import errno
import os
import warnings

__all__ = ["open", "Archive", "ArchiveWriter", "Member", "Error", "Notice"]

END = -40
EREFUSED = -41
EBROKEN = -42
ECOMPRESSED = -43
EIO = -44
ENOMEM = -45
EINVAL = -46
EFILE = -47
EUNSAFE = -50
ECREATE = -51
EEXISTS = -52
EATTR = -53
EUNSUPPORTED = -54
_NOTICE = 1
_CHANGED = 2
_ADDED = 3
_AT_FDCWD = -100
_WRITE_RECURSIVE = 2
_SPARSE_END = -20

# Member.type: what the member is, whatever its header's own typeflag.
REGTYPE = "0"
LNKTYPE = "1"
SYMTYPE = "2"
CHRTYPE = "3"
BLKTYPE = "4"
DIRTYPE = "5"
FIFOTYPE = "6"

_CHUNK = 1 << 16


class Error(Exception):
    """A status of the library, with its message; .member for a refused one."""

    def __init__(self, status, message, member=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.member = member


class Notice(UserWarning):
    """A record of the archive that was passed over; the reading goes on."""


_READ_FUNCTION = ctypes.CFUNCTYPE(
    ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, use_errno=True
)

_WRITE_FUNCTION = ctypes.CFUNCTYPE(
    ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, use_errno=True
)
_REPORT_FUNCTION = ctypes.CFUNCTYPE(
    None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p
)

_SIGNATURES = {
    "zembra_strerror": (ctypes.c_char_p, [ctypes.c_int]),
    "zembra_reader_open_fd": (ctypes.c_void_p, [ctypes.c_int]),
    "zembra_reader_open": (ctypes.c_void_p, [_READ_FUNCTION, ctypes.c_void_p]),
    "zembra_reader_free": (None, [ctypes.c_void_p]),
    "zembra_reader_next": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]),
    "zembra_reader_read_piece": (
        ctypes.c_int,
        [
            ctypes.c_void_p,
            ctypes.POINTER(ctypes.c_int64),
            ctypes.c_void_p,
            ctypes.c_size_t,
            ctypes.POINTER(ctypes.c_size_t),
        ],
    ),
    "zembra_reader_read": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)],
    ),
    "zembra_reader_message": (ctypes.c_char_p, [ctypes.c_void_p]),
    "zembra_member_name": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]),
    "zembra_member_linkname": (
        ctypes.c_void_p,
        [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)],
    ),
    "zembra_member_uname": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]),
    "zembra_member_gname": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]),
    "zembra_member_type": (ctypes.c_int, [ctypes.c_void_p]),
    "zembra_member_typeflag": (ctypes.c_int, [ctypes.c_void_p]),
    "zembra_member_mode": (ctypes.c_uint32, [ctypes.c_void_p]),
    "zembra_member_uid": (ctypes.c_int64, [ctypes.c_void_p]),
    "zembra_member_gid": (ctypes.c_int64, [ctypes.c_void_p]),
    "zembra_member_mtime": (ctypes.c_int64, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32)]),
    "zembra_member_size": (ctypes.c_int64, [ctypes.c_void_p]),
    "zembra_member_device": (
        None,
        [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int64), ctypes.POINTER(ctypes.c_int64)],
    ),
    "zembra_member_pax_count": (ctypes.c_size_t, [ctypes.c_void_p]),
    "zembra_member_pax_record": (
        ctypes.c_int,
        [
            ctypes.c_void_p,
            ctypes.c_size_t,
            ctypes.POINTER(ctypes.c_void_p),
            ctypes.POINTER(ctypes.c_size_t),
            ctypes.POINTER(ctypes.c_void_p),
            ctypes.POINTER(ctypes.c_size_t),
        ],
    ),
    "zembra_member_sparse_map": (ctypes.c_void_p, [ctypes.c_void_p]),
    "zembra_writer_open_fd": (ctypes.c_void_p, [ctypes.c_int]),
    "zembra_writer_open": (ctypes.c_void_p, [_WRITE_FUNCTION, ctypes.c_void_p]),
    "zembra_writer_free": (None, [ctypes.c_void_p]),
    "zembra_writer_set_report": (None, [ctypes.c_void_p, _REPORT_FUNCTION, ctypes.c_void_p]),
    "zembra_writer_set_option": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int64]),
    "zembra_writer_add_path": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p],
    ),
    "zembra_writer_close": (ctypes.c_int, [ctypes.c_void_p]),
    "zembra_writer_message": (ctypes.c_char_p, [ctypes.c_void_p]),
    "zembra_extractor_new": (ctypes.c_void_p, [ctypes.c_int]),
    "zembra_extractor_free": (None, [ctypes.c_void_p]),
    "zembra_extractor_set_report": (None, [ctypes.c_void_p, _REPORT_FUNCTION, ctypes.c_void_p]),
    "zembra_extractor_extract": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p],
    ),
    "zembra_extractor_finish": (ctypes.c_int, [ctypes.c_void_p]),
    "zembra_extractor_message": (ctypes.c_char_p, [ctypes.c_void_p]),
    "zembra_entry_sparse_reset": (ctypes.c_int, [ctypes.c_void_p]),
    "zembra_entry_sparse_next": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int64), ctypes.POINTER(ctypes.c_int64)],
    ),
}

_lib = None


def _library():
    global _lib
    if _lib is None:
        # By soname: find_library("zembra") could give another major version.
        path = os.environ.get("ZEMBRA_LIBRARY") or "libzembra.so.0"
        lib = ctypes.CDLL(path)
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(lib, name)
            function.restype, function.argtypes = restype, argtypes
        _lib = lib
    return _lib


def _text(raw):
    # Names are bytes in the archive; surrogateescape keeps any of them, as
    # tarfile and os.fsdecode do, so text.encode(..., "surrogateescape")
    # gives the archive's bytes back.
    return raw.decode("utf-8", "surrogateescape")


def _counted(function, handle):
    length = ctypes.c_size_t()
    address = function(handle, ctypes.byref(length))
    return _text(ctypes.string_at(address, length.value)) if address else ""


class Member:
    """One member's record, copied out of the library when it is read.

    Fields as tarfile's TarInfo names them where it has them: name,
    linkname, type (REGTYPE, SYMTYPE, ... as a one-character str; typeflag
    is the header's own byte), size (holes included), mode (the permission
    bits), uid, gid, uname, gname, mtime (float seconds), mtime_ns (int),
    devmajor, devminor, pax_records (the member's own extended header
    records, all of them in archive order, as (key, value) str pairs) and
    sparse: the (offset, length) stretches of data of a member with holes,
    or None for a member without any.
    """

    def __init__(self, archive, handle, generation):
        lib = _library()
        self._archive = archive
        self._generation = generation
        # The library's record, valid while the archive is at this member.
        self._handle = handle
        self.name = _counted(lib.zembra_member_name, handle)
        self.linkname = _counted(lib.zembra_member_linkname, handle)
        self.uname = _counted(lib.zembra_member_uname, handle)
        self.gname = _counted(lib.zembra_member_gname, handle)
        self.type = chr(lib.zembra_member_type(handle))
        self.typeflag = chr(lib.zembra_member_typeflag(handle))
        self.mode = lib.zembra_member_mode(handle)
        self.uid = lib.zembra_member_uid(handle)
        self.gid = lib.zembra_member_gid(handle)
        self.size = lib.zembra_member_size(handle)
        nanoseconds = ctypes.c_uint32()
        seconds = lib.zembra_member_mtime(handle, ctypes.byref(nanoseconds))
        self.mtime_ns = seconds * 1_000_000_000 + nanoseconds.value
        self.mtime = seconds + nanoseconds.value / 1e9
        major, minor = ctypes.c_int64(), ctypes.c_int64()
        lib.zembra_member_device(handle, ctypes.byref(major), ctypes.byref(minor))
        self.devmajor, self.devminor = major.value, minor.value
        self.pax_records = _pax_records(lib, handle)
        self.sparse = _sparse_map(lib, lib.zembra_member_sparse_map(handle))

    def __repr__(self):
        return f"<zembra.Member {self.name!r} type {self.type!r} size {self.size}>"

    def isfile(self):
        return self.type == REGTYPE

    def isdir(self):
        return self.type == DIRTYPE

    def issym(self):
        return self.type == SYMTYPE

    def islnk(self):
        return self.type == LNKTYPE

    def read(self, size=-1):
        """The member's data from where reading stopped, holes as zeros:
        all of it, or at most `size` bytes. b"" at the end."""
        self._archive._check_current(self)
        chunks = []
        wanted = size if size >= 0 else None
        while wanted is None or wanted > 0:
            capacity = _CHUNK if wanted is None else min(wanted, _CHUNK)
            chunk = self._archive._read(capacity)
            if not chunk:
                break
            chunks.append(chunk)
            if wanted is not None:
                wanted -= len(chunk)
        return b"".join(chunks)

    def pieces(self):
        """The member's data as it is stored, as (offset, bytes) pairs in
        order; the holes between them and after the last read as zeros."""
        self._archive._check_current(self)
        while True:
            piece = self._archive._read_piece(_CHUNK)
            if piece is None:
                return
            yield piece
            self._archive._check_current(self)


def _pax_records(lib, handle):
    records = []
    key, value = ctypes.c_void_p(), ctypes.c_void_p()
    key_length, value_length = ctypes.c_size_t(), ctypes.c_size_t()
    for index in range(lib.zembra_member_pax_count(handle)):
        lib.zembra_member_pax_record(
            handle,
            index,
            ctypes.byref(key),
            ctypes.byref(key_length),
            ctypes.byref(value),
            ctypes.byref(value_length),
        )
        records.append(
            (
                _text(ctypes.string_at(key.value, key_length.value)),
                _text(ctypes.string_at(value.value, value_length.value)),
            )
        )
    return records


def _sparse_map(lib, entry):
    if not entry:
        return None
    regions = []
    offset, length = ctypes.c_int64(), ctypes.c_int64()
    if lib.zembra_entry_sparse_reset(entry) < 0:
        return regions
    while lib.zembra_entry_sparse_next(entry, ctypes.byref(offset), ctypes.byref(length)) == 0:
        # A last region of length 0 only marks a trailing hole: size says that.
        if length.value > 0:
            regions.append((offset.value, length.value))
    return regions


class _Calls:
    """Calls into the library on one handle, whose callbacks into Python
    (a file object's read or write) may raise: no Python exception may
    unwind through C frames, so a callback keeps it with _kept() and
    _call() raises it again once the library has returned."""

    _pending = None

    def _handle(self):
        raise NotImplementedError

    def _kept(self, exception):
        self._pending = exception
        ctypes.set_errno(errno.EIO)
        return -1

    def _call(self, function, *arguments):
        handle = self._handle()
        if not handle:
            raise ValueError("zembra: the archive is closed")
        status = function(handle, *arguments)
        if self._pending is not None:
            pending, self._pending = self._pending, None
            raise pending
        return status


class Archive(_Calls):
    """An archive open for reading; iterate over it for its members."""

    def __init__(self, source):
        self._reader = None
        self._fd = None
        self._file = None
        self._callback = None
        self._pending = None
        self._generation = 0
        self._current = None
        # Kept here, so that close() from __del__ at exit needs no module global.
        self._lib = lib = _library()
        if isinstance(source, (str, bytes, os.PathLike)):
            self._fd = os.open(source, os.O_RDONLY | os.O_CLOEXEC)
            self._reader = lib.zembra_reader_open_fd(self._fd)
        else:
            if not hasattr(source, "readinto") and not hasattr(source, "read"):
                raise TypeError("zembra.open() takes a path or a binary file object")
            self._file = source
            self._callback = _READ_FUNCTION(self._fill)
            self._reader = lib.zembra_reader_open(self._callback, None)
        if not self._reader:
            self.close()
            raise MemoryError("zembra: no memory for a reader")

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        self.close()

    def close(self):
        """Releases the reader, and the descriptor of a path it opened. A
        file object given to open() stays open."""
        if self._reader:
            self._lib.zembra_reader_free(self._reader)
            self._reader = None
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
        self._current = None

    def __iter__(self):
        return self

    def __next__(self):
        member = self.next()
        if member is None:
            raise StopIteration
        return member

    def next(self):
        """The next member, or None at the end of the archive."""
        lib = self._lib
        handle = ctypes.c_void_p()
        while True:
            status = self._call(lib.zembra_reader_next, ctypes.byref(handle))
            self._generation += 1
            self._current = None
            if status == END:
                return None
            if status == _NOTICE:
                warnings.warn(self._message(), Notice, stacklevel=3)
                continue
            if status == EREFUSED:
                refused = Member(self, handle.value, None) if handle.value else None
                raise Error(status, self._message(), refused)
            if status < 0:
                raise self._error(status)
            self._current = Member(self, handle.value, self._generation)
            return self._current

    def _handle(self):
        return self._reader

    # The library calls this for bytes.
    def _fill(self, _user_data, buffer, capacity):
        try:
            view = memoryview((ctypes.c_char * capacity).from_address(buffer)).cast("B")
            if hasattr(self._file, "readinto"):
                count = self._file.readinto(view)
            else:
                data = self._file.read(capacity)
                count = len(data)
                view[:count] = data
            if count is None:
                raise BlockingIOError(errno.EAGAIN, "the file object has no bytes ready")
            return count
        except BaseException as exception:  # pylint: disable=broad-except
            return self._kept(exception)

    def extract(self, member, path="."):
        """Makes `member`, the one iteration last gave, beneath the
        directory `path` (made if missing), its data read from the
        archive; a directory's mode and times are set at once."""
        self._check_current(member)
        with _Extraction(self._lib, path) as extraction:
            failure = extraction.extract(self, member._handle)
            failure = failure or extraction.finish()
        if failure:
            raise Error(*failure, member)

    def extract_all(self, path="."):
        """Makes every member left beneath the directory `path` (made if
        missing), then the directories' modes and times. A member that cannot
        be made is passed over; when any was, Error is raised at the end
        with the first one's status and every message."""
        failures = []
        with _Extraction(self._lib, path) as extraction:
            ended = self._extract_each(extraction, failures)
            finished = extraction.finish()
        if finished:
            failures.append(finished)
        if ended is not None:
            raise ended
        if failures:
            raise Error(failures[0][0], "\n".join(message for _, message in failures))

    def _extract_each(self, extraction, failures):
        while True:
            try:
                member = self.next()
            except Error as error:
                if error.status != EREFUSED:
                    return error
                failures.append((error.status, error.message))
                continue
            if member is None:
                return None
            failure = extraction.extract(self, member._handle)
            if failure and failure[0] in (EBROKEN, EIO, ENOMEM, ECOMPRESSED):
                return Error(*failure)
            if failure:
                failures.append(failure)

    def _message(self):
        return _text(self._lib.zembra_reader_message(self._reader))

    def _error(self, status):
        return Error(status, self._message())

    def _check_current(self, member):
        if member._generation is None:
            raise Error(EREFUSED, f"{member.name}: a refused member has no data to read")
        if not self._reader or member._generation != self._generation:
            raise Error(EINVAL, f"{member.name}: the archive has moved past this member")

    def _read(self, capacity):
        buffer = ctypes.create_string_buffer(capacity)
        length = ctypes.c_size_t()
        status = self._call(
            self._lib.zembra_reader_read, buffer, capacity, ctypes.byref(length)
        )
        if status == END:
            return b""
        if status < 0:
            raise self._error(status)
        return buffer.raw[: length.value]

    def _read_piece(self, capacity):
        buffer = ctypes.create_string_buffer(capacity)
        offset, length = ctypes.c_int64(), ctypes.c_size_t()
        status = self._call(
            self._lib.zembra_reader_read_piece,
            ctypes.byref(offset),
            buffer,
            capacity,
            ctypes.byref(length),
        )
        if status == END:
            return None
        if status < 0:
            raise self._error(status)
        return offset.value, buffer.raw[: length.value]


class _Reports:
    """What the library reports during one call, kept until it returns: a
    warning raised inside a ctypes callback would be lost."""

    def __init__(self):
        self.heard = []
        self.function = _REPORT_FUNCTION(self._hear)

    def _hear(self, _user_data, status, _name, message):
        self.heard.append((status, _text(message or b"")))

    def failures(self):
        """Notices and changes as warnings; the failures, as (status, message)."""
        heard, self.heard = self.heard, []
        for status, message in heard:
            if status in (_NOTICE, _CHANGED):
                warnings.warn(message, Notice, stacklevel=3)
        return [(status, message) for status, message in heard if status < 0]


class _Extraction:
    """One extractor beneath the directory `path`."""

    def __init__(self, lib, path):
        self._lib = lib
        self._reports = _Reports()
        os.makedirs(path, exist_ok=True)  # as tarfile makes it
        self._fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        self._extractor = lib.zembra_extractor_new(self._fd)
        if not self._extractor:
            os.close(self._fd)
            raise MemoryError("zembra: no memory for an extractor")
        lib.zembra_extractor_set_report(self._extractor, self._reports.function, None)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        # Freed without finishing: a file being made is removed.
        self._lib.zembra_extractor_free(self._extractor)
        os.close(self._fd)

    def extract(self, archive, handle):
        """None, or the member's (status, message)."""
        status = archive._call(
            lambda reader: self._lib.zembra_extractor_extract(self._extractor, reader, handle)
        )
        self._reports.failures()
        return (status, self._message()) if status < 0 else None

    def finish(self):
        status = self._lib.zembra_extractor_finish(self._extractor)
        self._reports.failures()
        return (status, self._message()) if status < 0 else None

    def _message(self):
        return _text(self._lib.zembra_extractor_message(self._extractor))


class ArchiveWriter(_Calls):
    """An archive open for writing: add() stores files, close() ends it."""

    def __init__(self, target):
        self._writer = None
        self._fd = None
        self._file = None
        self._pending = None
        self._reports = _Reports()
        self._lib = lib = _library()
        if isinstance(target, (str, bytes, os.PathLike)):
            flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
            self._fd = os.open(target, flags, 0o666)
            self._writer = lib.zembra_writer_open_fd(self._fd)
        else:
            if not hasattr(target, "write"):
                raise TypeError('zembra.open(..., "w") takes a path or a binary file object')
            self._file = target
            self._callback = _WRITE_FUNCTION(self._drain)
            self._writer = lib.zembra_writer_open(self._callback, None)
        if not self._writer:
            self._release()
            raise MemoryError("zembra: no memory for a writer")
        lib.zembra_writer_set_report(self._writer, self._reports.function, None)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc_info):
        # As tarfile: after an exception the archive is left without its end.
        if exc_type is None:
            self.close()
        else:
            self._release()

    def __del__(self):
        self._release()

    def add(self, path, arcname=None, *, recursive=True):
        """Stores the file, directory (with its contents unless `recursive`
        is false), symlink or other node at `path` as the member `arcname`;
        by default the path without its leading "/" and "../" parts."""
        lib = self._lib
        self._call(lib.zembra_writer_set_option, _WRITE_RECURSIVE, 1 if recursive else 0)
        name = None if arcname is None else os.fsencode(arcname)
        status = self._call(lib.zembra_writer_add_path, _AT_FDCWD, os.fsencode(path), name)
        failures = self._reports.failures()
        if status in (0, _CHANGED):
            return
        if status == EFILE and failures:
            raise Error(status, "\n".join(message for _, message in failures))
        raise Error(status, self._message())

    def close(self):
        """Writes the end of the archive and releases the writer, and the
        descriptor of a path it opened; a file object stays open."""
        if not self._writer:
            return
        try:
            status = self._call(self._lib.zembra_writer_close)
            if status < 0:
                raise Error(status, self._message())
        finally:
            self._release()

    def _release(self):
        if self._writer:
            self._lib.zembra_writer_free(self._writer)
            self._writer = None
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def _handle(self):
        return self._writer

    # The library calls this with bytes.
    def _drain(self, _user_data, data, length):
        try:
            count = self._file.write(ctypes.string_at(data, length))
            return length if count is None else count
        except BaseException as exception:  # pylint: disable=broad-except
            return self._kept(exception)

    def _message(self):
        return _text(self._lib.zembra_writer_message(self._writer))


def open(target, mode="r"):  # pylint: disable=redefined-builtin
    """An Archive reading `target` (mode "r"), or an ArchiveWriter writing
    it (mode "w"): a path, or a binary file object, read through its
    readinto() or read(), written through its write()."""
    if mode == "r":
        return Archive(target)
    if mode == "w":
        return ArchiveWriter(target)
    raise ValueError(f'zembra.open(): mode must be "r" or "w", not {mode!r}')
