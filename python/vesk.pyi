# vesk.pyi - type stubs of the Python module vesk (veskmodule.cpp), installed
# as the stub-only package vesk-stubs.
import builtins
import os
import shelve
from collections.abc import Iterator, MutableMapping
from types import TracebackType
from typing import Literal, TypeVar, Union, overload

_Bytes = Union[bytes, bytearray, memoryview, str]
_T = TypeVar("_T")

__version__: str
version: str

class error(OSError):
    code: int | None

# Both vesk.error and the builtin OSError subclass of their errno.
class FileNotFoundError(error, builtins.FileNotFoundError): ...
class FileExistsError(error, builtins.FileExistsError): ...
class PermissionError(error, builtins.PermissionError): ...
class IsADirectoryError(error, builtins.IsADirectoryError): ...
class NotADirectoryError(error, builtins.NotADirectoryError): ...
class InterruptedError(error, builtins.InterruptedError): ...
class BlockingIOError(error, builtins.BlockingIOError): ...

class Transaction:
    def __enter__(self) -> Database: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> Literal[False]: ...

class Database(MutableMapping[bytes, bytes]):
    @property
    def closed(self) -> bool: ...
    @property
    def filename(self) -> str: ...
    def __getitem__(self, key: _Bytes) -> bytes: ...  # type: ignore[override]
    def __setitem__(self, key: _Bytes, value: _Bytes) -> None: ...  # type: ignore[override]
    def __delitem__(self, key: _Bytes) -> None: ...  # type: ignore[override]
    def __contains__(self, key: object) -> bool: ...
    def __iter__(self) -> Iterator[bytes]: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    @overload  # type: ignore[override]
    def get(self, key: _Bytes) -> bytes | None: ...
    @overload
    def get(self, key: _Bytes, default: bytes | _T) -> bytes | _T: ...
    def firstkey(self) -> bytes | None: ...
    def nextkey(self, key: _Bytes) -> bytes | None: ...
    def clear(self) -> None: ...
    def reorganize(self, *, block_size: int = 0, record_by_record: bool = False) -> None: ...
    def sync(self) -> None: ...
    def close(self) -> None: ...
    def transaction(self) -> Transaction: ...
    def __enter__(self) -> Database: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None: ...

def open(
    filename: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    flag: Literal["r", "w", "c", "n"] = "r",
    mode: int = 0o666,
    *,
    block_size: int = 0,
    cache_size: int | None = None,
    sync: bool = False,
    lock: bool = True,
    journal: bool = True,
    shared: bool = False,
    timeout: float | None = None,
) -> Database: ...

def open_shelf(
    filename: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    flag: Literal["r", "w", "c", "n"] = "c",
    protocol: int | None = None,
    writeback: bool = False,
) -> shelve.Shelf[object]: ...

ERR_MALLOC: int
ERR_BLOCK_SIZE: int
ERR_FILE_OPEN: int
ERR_FILE_WRITE: int
ERR_FILE_SEEK: int
ERR_FILE_READ: int
ERR_BAD_MAGIC: int
ERR_EMPTY_DATABASE: int
ERR_CANT_BE_READER: int
ERR_CANT_BE_WRITER: int
ERR_READER_CANT_DELETE: int
ERR_READER_CANT_STORE: int
ERR_READER_CANT_REORGANIZE: int
ERR_ITEM_NOT_FOUND: int
ERR_REORGANIZE_FAILED: int
ERR_CANNOT_REPLACE: int
ERR_ILLEGAL_DATA: int
ERR_OPT_ALREADY_SET: int
ERR_OPT_REJECTED: int
ERR_UNSPLITTABLE: int
ERR_FILE_TOO_LARGE: int
ERR_IO: int
ERR_DAMAGED: int
ERR_NEEDS_ROLLBACK: int
ERR_NOT_WRITER: int
ERR_TX_OPEN: int
ERR_NO_TX: int
ERR_NO_JOURNAL: int
ERR_BAD_JOURNAL: int
